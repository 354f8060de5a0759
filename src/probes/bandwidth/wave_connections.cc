/*
 * Runs each connection as a task and keeps its cancel function in a table under a mutex. Whether a
 * task returns, throws or cannot start, its end goes through Ended, which marks the entry inactive
 * but leaves it in the table. Cancel functions are copied out under the lock and called after it
 * is released.
 */
#include "probes/bandwidth/wave_connections.h"

namespace qel::bandwidth {

ConnectionManager::ConnectionManager(async::TaskGroup& group, runtime::CancelFunc cancel_test)
    : group_(&group), cancel_test_(std::move(cancel_test)) {}

ConnectionManager::~ConnectionManager() { Wait(); }

int64_t ConnectionManager::Start(const runtime::Context& ctx, ConnectionFunc fn) {
  auto [conn_ctx, cancel] = runtime::WithCancel(ctx);
  int64_t id;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
    // The entry and the count must exist before the task runs, because Ended ignores an id it
    // cannot find.
    connections_[id] = Connection{cancel, true};
    ++running_;
  }
  // The handler is reached only when the task could not start, or threw.
  group_->Run(
      "wave-connection",
      [this, id, conn_ctx, fn = std::move(fn)]() -> Status {
        Ended(id, fn(conn_ctx));
        return Ok();
      },
      [this, id](const Error& err) { Ended(id, Unexpected(err)); });
  return id;
}

void ConnectionManager::Ended(int64_t id, const Status& st) {
  runtime::CancelFunc cancel;
  bool first = false;
  {
    std::lock_guard lock(mu_);
    auto it = connections_.find(id);
    // A second call for the same id stops here, so running_ drops once per connection.
    if (it == connections_.end() || !it->second.active) return;
    it->second.active = false;
    cancel = it->second.cancel;
    // An error returned after a Cancel counts too, so fn has to return Ok when cancelled if the
    // test is to go on.
    if (!st && !first_err_) {
      first_err_ = st.error();
      first = true;
    }
  }
  if (first) cancel_test_();
  cancel();
  // Lowered last, so that Wait, and with it the destructor, cannot finish while the cancel
  // functions above are still being called. ActiveCount may therefore be 0 while Wait still
  // blocks.
  std::lock_guard lock(mu_);
  --running_;
  cv_.notify_all();
}

void ConnectionManager::Cancel(const std::vector<int64_t>& ids) {
  std::vector<runtime::CancelFunc> cancels;
  {
    std::lock_guard lock(mu_);
    for (int64_t id : ids) {
      auto it = connections_.find(id);
      if (it != connections_.end() && it->second.active) cancels.push_back(it->second.cancel);
    }
  }
  for (auto& cancel : cancels) cancel();
}

void ConnectionManager::CancelAll() {
  std::vector<runtime::CancelFunc> cancels;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, c] : connections_) {
      if (c.active) cancels.push_back(c.cancel);
    }
  }
  for (auto& cancel : cancels) cancel();
}

int64_t ConnectionManager::ActiveCount() const {
  std::lock_guard lock(mu_);
  int64_t n = 0;
  for (const auto& [id, c] : connections_) n += c.active ? 1 : 0;
  return n;
}

std::optional<Error> ConnectionManager::Err() const {
  std::lock_guard lock(mu_);
  return first_err_;
}

void ConnectionManager::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return running_ == 0; });
}

}  // namespace qel::bandwidth
