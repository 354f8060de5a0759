// The busy connections of one wave test: each runs back-to-back requests on
// a task of the tester's group, under a cancellable context of its own
// derived from the test's. The first connection to fail records its error
// and ends the whole test.
//
// Any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "foundation/async/task_group.h"
#include "foundation/errors/error.h"
#include "foundation/runtime/context.h"

namespace qel::bandwidth {

class ConnectionManager {
 public:
  // What one connection does until its context ends; an error ends it.
  using ConnectionFunc = std::function<Status(const runtime::Context&)>;

  // `cancel_test` ends the whole test; tasks start in `group`.
  ConnectionManager(async::TaskGroup& group, runtime::CancelFunc cancel_test);
  // Waits for every connection task (the owner cancels them first).
  ~ConnectionManager();
  ConnectionManager(const ConnectionManager&) = delete;
  ConnectionManager& operator=(const ConnectionManager&) = delete;

  // Starts `fn` on a connection of its own under a child of `ctx`; returns
  // its id (0, 1, 2, ...). A connection that cannot start fails the test as
  // a failing one does.
  int64_t Start(const runtime::Context& ctx, ConnectionFunc fn);
  // Cancels the listed connections that are still active.
  void Cancel(const std::vector<int64_t>& ids);
  void CancelAll();
  // Connections whose task has not ended.
  int64_t ActiveCount() const;
  // The first connection error, if any.
  std::optional<Error> Err() const;
  // Blocks until every connection task has ended.
  void Wait() const;

 private:
  struct Connection {
    runtime::CancelFunc cancel;
    bool active = true;
  };
  void Ended(int64_t id, const Status& st);

  async::TaskGroup* group_;
  runtime::CancelFunc cancel_test_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int64_t next_id_ = 0;
  std::map<int64_t, Connection> connections_;  // guarded by mu_
  int64_t running_ = 0;                        // guarded by mu_
  std::optional<Error> first_err_;             // guarded by mu_
};

}  // namespace qel::bandwidth
