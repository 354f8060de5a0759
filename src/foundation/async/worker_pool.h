// WorkerPool: long-lived tasks of a group that run short-lived jobs, so that
// work arriving again and again (a measurement every second, its pings) does
// not start a thread each time.
//
// A job may block (a ping waits for its answer, a measurement for its
// pings), so the pool is elastic: a job that finds no idle worker starts
// another worker, as a task of the owner's group, up to `max_workers`;
// beyond that, jobs wait in order for the next free worker. A worker that
// has had nothing to do for `idle_timeout` (real time) ends, down to
// `min_idle` workers that stay for the pool's whole life. So a steady rate
// of work keeps the same few threads, and a burst's extra threads go away.
//
// The workers belong to the group: they end when the group is cancelled or
// stopped, after running the jobs already queued (jobs watch their own
// contexts and end early when those end); the group's Stop joins them. The
// group must outlive the pool's last Run; the pool object itself may go
// before the group (the workers keep what they share).
//
// Threads: Run from any thread, a job of this pool included.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "foundation/async/run.h"
#include "foundation/async/task_group.h"

namespace qel::async {

class WorkerPool {
 public:
  struct Options {
    // Names the workers' tasks ("<name>-worker").
    std::string name = "pool";
    // The most workers at once (at least 1).
    size_t max_workers = 64;
    // Workers that never end for idleness.
    size_t min_idle = 0;
    // How long a worker beyond `min_idle` waits for a job before it ends.
    std::chrono::nanoseconds idle_timeout = std::chrono::seconds(30);
  };

  WorkerPool(TaskGroup& group, Options options);
  // Lets the workers end once the queue is empty (the group still joins
  // them); jobs queued already still run.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `job` on an idle worker, or on a new one (a task of the group) when
  // none is idle and the limit allows, else as soon as a worker is free;
  // returns at once. As with TaskGroup::Run, an error the job returns, or an
  // exception escaping it ("async.Run panic recovered: %v stack: %v"), goes
  // to `handler` (DefaultErrorHandler when empty) on the worker. When the
  // group is stopped already, or no worker runs and none can be started,
  // `handler` receives that error on the caller's thread and the job is
  // dropped unrun.
  void Run(Task job, ErrorHandler handler = nullptr);

  // Blocks until no job is queued or running (true), or until `timeout` of
  // real time passes (false). Idle workers do not count. For owners and
  // tests that must see the work end without ending the pool. Not from a
  // job of this pool.
  bool WaitIdle(std::chrono::nanoseconds timeout) const;

  // Workers alive, and of those the ones waiting for a job (for inspection).
  size_t Workers() const;
  size_t IdleWorkers() const;
  // Workers this pool has started since it was made.
  uint64_t WorkersStarted() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace qel::async
