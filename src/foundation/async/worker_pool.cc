#include "foundation/async/worker_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "foundation/async/panic.h"
#include "foundation/runtime/context.h"

namespace qel::async {

struct WorkerPool::State : std::enable_shared_from_this<WorkerPool::State> {
  struct Job {
    Task task;
    ErrorHandler handler;
  };

  State(TaskLauncher l, Options o) : launcher(std::move(l)), options(std::move(o)) {}

  const TaskLauncher launcher;
  const Options options;
  runtime::CallbackRegistration on_group_done;

  mutable std::mutex mu;
  std::condition_variable cv;        // wakes idle workers
  std::condition_variable quiet_cv;  // wakes WaitIdle
  std::deque<Job> queue;  // guarded by mu
  size_t jobs = 0;        // guarded by mu; queued or running
  size_t workers = 0;     // guarded by mu; started and not yet ended
  size_t idle = 0;        // guarded by mu; waiting in cv
  uint64_t started = 0;   // guarded by mu; workers ever started
  // The group was cancelled, or the pool object has gone: workers end once
  // the queue is empty.
  bool winding_down = false;  // guarded by mu

  void WindDown() {
    std::lock_guard lock(mu);
    winding_down = true;
    cv.notify_all();
  }

  static void RunJob(const Job& job) {
    try {
      if (Status st = job.task(); !st) job.handler(st.error());
    } catch (...) {
      Error panic = detail::RecoveredPanic("async.Run");
      try {
        job.handler(panic);
      } catch (...) {
        try {
          DefaultErrorHandler(panic);
        } catch (...) {
        }
      }
    }
  }

  void WorkerLoop() {
    std::unique_lock lock(mu);
    for (;;) {
      if (queue.empty()) {
        const auto deadline = std::chrono::steady_clock::now() + options.idle_timeout;
        bool timed_out = false;
        while (queue.empty() && !winding_down && !timed_out) {
          ++idle;
          if (workers > options.min_idle) {
            // Checked again after the wait: other workers may have ended
            // meanwhile, and the last `min_idle` stay.
            timed_out = cv.wait_until(lock, deadline) == std::cv_status::timeout &&
                        workers > options.min_idle;
          } else {
            cv.wait(lock);
          }
          --idle;
        }
        if (queue.empty()) {  // wound down, or idle for too long
          --workers;
          cv.notify_all();
          return;
        }
      }
      Job job = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      RunJob(job);
      job = Job{};  // the job's captures go before the lock is taken again
      lock.lock();
      if (--jobs == 0) quiet_cv.notify_all();
    }
  }

  // Reached only when the worker could not start (the group is stopped, or
  // no thread could be had): with no worker left, nobody would run the
  // queued jobs, so they fail with that error.
  void WorkerFailed(const Error& err) {
    std::vector<Job> failed;
    {
      std::lock_guard lock(mu);
      --workers;
      if (workers == 0) {
        failed.assign(std::make_move_iterator(queue.begin()), std::make_move_iterator(queue.end()));
        queue.clear();
      }
    }
    for (Job& job : failed) job.handler(err);
    if (!failed.empty()) {
      std::lock_guard lock(mu);
      jobs -= failed.size();
      if (jobs == 0) quiet_cv.notify_all();
    }
  }

  void StartWorker() {
    std::weak_ptr<State> weak = weak_from_this();
    launcher.Run(
        options.name + "-worker",
        [self = shared_from_this()]() -> Status {
          self->WorkerLoop();
          return Ok();
        },
        [weak](const Error& err) {
          if (auto self = weak.lock()) self->WorkerFailed(err);
        });
  }
};

WorkerPool::WorkerPool(TaskGroup& group, Options options) {
  options.max_workers = std::max<size_t>(options.max_workers, 1);
  s_ = std::make_shared<State>(group.Launcher(), std::move(options));
  std::weak_ptr<State> weak = s_;
  s_->on_group_done = s_->launcher.Context().OnDone([weak] {
    if (auto s = weak.lock()) s->WindDown();
  });
}

WorkerPool::~WorkerPool() {
  s_->on_group_done.Remove();
  s_->WindDown();
}

void WorkerPool::Run(Task job, ErrorHandler handler) {
  if (!handler) handler = DefaultErrorHandler;
  bool start = false;
  {
    std::lock_guard lock(s_->mu);
    s_->queue.push_back(State::Job{std::move(job), std::move(handler)});
    ++s_->jobs;
    if (s_->idle >= s_->queue.size()) {
      s_->cv.notify_one();
    } else if (s_->workers < s_->options.max_workers) {
      ++s_->workers;
      ++s_->started;
      start = true;
    }
  }
  if (start) s_->StartWorker();
}

bool WorkerPool::WaitIdle(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(s_->mu);
  return s_->quiet_cv.wait_for(lock, timeout, [&] { return s_->jobs == 0; });
}

size_t WorkerPool::Workers() const {
  std::lock_guard lock(s_->mu);
  return s_->workers;
}

uint64_t WorkerPool::WorkersStarted() const {
  std::lock_guard lock(s_->mu);
  return s_->started;
}

size_t WorkerPool::IdleWorkers() const {
  std::lock_guard lock(s_->mu);
  return s_->idle;
}

}  // namespace qel::async
