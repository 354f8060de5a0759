// Executor: a small pool of threads running short callbacks from a bounded
// queue. The pool starts with one worker and adds one whenever a callback
// arrives while every worker is busy, up to `threads`; workers then stay
// until Shutdown. A pool sized for load costs one thread while idle.
//
// Work that the system runs "as a task of its own" but that is short (timer
// callbacks, deadline expiries, log clean-ups, a lag meter's callbacks) goes
// here instead of onto a new thread each. The queue is bounded: a submission
// that finds it full is refused, counted, and reported by a warning log
// "executor queue full" (written from a worker, never from the submitter, so
// that the clock's timer thread may submit). A refused callback is the
// submitter's to keep: the clock delays a refused timer callback and submits
// it again rather than losing it.
//
// Callbacks must be short and must not wait for other callbacks of the same
// executor. An exception escaping a callback is caught and logged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qel::runtime {

class Executor {
 public:
  struct Options {
    size_t threads = 4;
    size_t queue_capacity = 4096;
    std::string name = "qel-exec";
  };

  // Starts the first worker thread. Workers that cannot be started are
  // retried on later submissions; with none at all, submissions are refused.
  explicit Executor(Options options);
  Executor() : Executor(Options{}) {}
  // Shutdown().
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Queues `fn`. False when the queue is full, no worker runs, or the
  // executor is shut down; `fn` is then not run. Never blocks on a callback;
  // any thread, the clock's timer thread included.
  bool TrySubmit(std::function<void()> fn);

  // Refuses new work, runs what is queued, and joins the workers. Idempotent;
  // must not be called from one of this executor's callbacks.
  void Shutdown();

  // Submissions refused because the queue was full, since the start.
  uint64_t Overflows() const;
  // Callbacks waiting in the queue.
  size_t Queued() const;
  // True when the calling thread is one of this executor's workers.
  bool OnWorker() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// The process-wide executor (4 workers, a queue of 4096), started on first
// use and never destroyed.
Executor& DefaultExecutor();

}  // namespace qel::runtime
