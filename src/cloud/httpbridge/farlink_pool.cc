/*
 * Keeps two maps in step under one lock: the client with its unregister function, and the time of
 * its last access. AddClient, RemoveClient and Cleanup change both together, GetClient renews the
 * time, and Cleanup scans the times to find idle ids.
 */
#include "cloud/httpbridge/farlink_pool.h"

#include <vector>

#include "foundation/log/log.h"

namespace qel::httpbridge {

const Error kErrClientNotFound("client not found");

FarlinkPool::FarlinkPool(runtime::Clock clock) : clock_(std::move(clock)) {}

std::shared_ptr<farlink::Client> FarlinkPool::GetClient(std::string_view qel_id) {
  std::lock_guard lock(mu_);
  auto it = clients_.find(qel_id);
  if (it == clients_.end()) return nullptr;
  last_access_[std::string(qel_id)] = clock_.Now();
  return it->second.client;
}

bool FarlinkPool::AddClient(std::string_view qel_id, std::shared_ptr<farlink::Client> client,
                            Unregister unregister) {
  {
    std::lock_guard lock(mu_);
    // Tested before anything is moved, so when the id is taken both arguments are still intact for
    // the disposal below.
    if (!clients_.contains(qel_id)) {
      clients_.emplace(std::string(qel_id), Pooled{std::move(client), std::move(unregister)});
      last_access_[std::string(qel_id)] = clock_.Now();
      return true;
    }
  }
  // Calling an empty std::function throws, so a client pooled without an unregister function needs
  // this test.
  if (unregister) unregister();
  if (client) {
    if (auto st = client->Close(); !st) {
      log::Warn("Error closing redundant farlink client",
                {{"qel_id", qel_id}, {"error", st.error()}});
    }
  }
  return false;
}

Expected<std::shared_ptr<farlink::Client>> FarlinkPool::RemoveClient(std::string_view qel_id) {
  // Declared outside the locked block so that the entry outlives the lock.
  Pooled removed;
  {
    std::lock_guard lock(mu_);
    auto it = clients_.find(qel_id);
    if (it == clients_.end()) return Unexpected(kErrClientNotFound);
    removed = std::move(it->second);
    clients_.erase(it);
    if (auto at = last_access_.find(qel_id); at != last_access_.end()) last_access_.erase(at);
  }
  if (removed.unregister) removed.unregister();
  return removed.client;
}

void FarlinkPool::Cleanup() {
  std::vector<std::pair<std::string, Pooled>> expired;
  {
    std::lock_guard lock(mu_);
    const auto now = clock_.Now();
    for (auto it = last_access_.begin(); it != last_access_.end();) {
      // Strictly greater: a client idle for exactly 300 s stays, one idle for 301 s goes.
      if (now - it->second > kFarlinkIdleLimit) {
        if (auto c = clients_.find(it->first); c != clients_.end()) {
          expired.emplace_back(it->first, std::move(c->second));
          clients_.erase(c);
        }
        // Erased last, because the lookup above still uses the key. The result is already the next
        // entry, so this branch must not advance again.
        it = last_access_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& [qel_id, pooled] : expired) {
    if (pooled.unregister) pooled.unregister();
    if (!pooled.client) continue;
    if (auto st = pooled.client->Close(); !st) {
      log::Warn("Error closing farlink client", {{"qel_id", qel_id}, {"error", st.error()}});
    }
  }
}

qel::Status FarlinkPool::StartCleanupLoop(const runtime::Context& ctx) {
  for (;;) {
    // A client fetched 1 s after a pass is about 299 s idle at the next one and stays, so it may
    // remain pooled for almost 10 minutes.
    if (auto slept = clock_.Sleep(ctx, kFarlinkIdleLimit); !slept) return slept;
    if (ctx.IsDone()) return Unexpected(*ctx.Err());
    Cleanup();
  }
}

size_t FarlinkPool::Size() const {
  std::lock_guard lock(mu_);
  return clients_.size();
}

}  // namespace qel::httpbridge
