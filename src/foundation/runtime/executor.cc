#include "foundation/runtime/executor.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/log/log.h"
#include "foundation/runtime/thread.h"

namespace qel::runtime {

struct Executor::State {
  Options options;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  std::vector<std::thread> workers;
  bool shut_down = false;
  // Workers waiting for work, and wake-ups sent that no worker has taken yet:
  // one wake-up at a time is enough, since the worker it wakes hands on to
  // the next when it finds more queued. Waking a worker per submission would
  // cost a context switch each for bursts of short callbacks.
  size_t idle = 0;
  size_t waking = 0;
  uint64_t overflows = 0;
  uint64_t reported_overflows = 0;

  // mu held: starts one more worker when fewer than the configured number
  // run; false when none could be started (retried at the next submission).
  bool StartWorkerLocked(const std::shared_ptr<State>& self) {
    if (workers.size() >= options.threads) return false;
    auto t = StartThread(options.name, [self] { self->Work(self); });
    if (!t) return false;
    workers.push_back(std::move(*t));
    return true;
  }

  // mu held: wakes one waiting worker unless a wake-up is on its way.
  void WakeOneLocked() {
    if (waking == 0 && idle > 0) {
      ++waking;
      cv.notify_one();
    }
  }

  // mu held, work queued: a waiting worker is woken for it unless one is on
  // its way (it hands on in turn); with every worker busy, one more starts.
  void DispatchLocked(const std::shared_ptr<State>& self) {
    if (idle > 0) {
      WakeOneLocked();
    } else {
      StartWorkerLocked(self);
    }
  }

  void Work(const std::shared_ptr<State>& self) {
    std::unique_lock lock(mu);
    for (;;) {
      while (!shut_down && queue.empty()) {
        ++idle;
        cv.wait(lock);
        --idle;
        if (waking > 0) --waking;
      }
      if (queue.empty()) return;  // shut down and drained
      std::function<void()> fn = std::move(queue.front());
      queue.pop_front();
      if (!queue.empty()) DispatchLocked(self);
      const uint64_t unreported = overflows - reported_overflows;
      reported_overflows = overflows;
      lock.unlock();
      if (unreported > 0) {
        log::Warn("executor queue full", {{"executor", options.name},
                                          {"refused", unreported},
                                          {"capacity", options.queue_capacity}});
      }
      Call(fn);
      fn = nullptr;  // what it captured is released outside the lock
      lock.lock();
    }
  }

  void Call(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      log::Error("executor callback threw", {{"executor", options.name}, {"error", e.what()}});
    } catch (...) {
      log::Error("executor callback threw", {{"executor", options.name}});
    }
  }
};

Executor::Executor(Options options) : s_(std::make_shared<State>()) {
  if (options.threads == 0) options.threads = 1;
  if (options.queue_capacity == 0) options.queue_capacity = 1;
  s_->options = std::move(options);
  std::lock_guard lock(s_->mu);
  s_->StartWorkerLocked(s_);
}

Executor::~Executor() { Shutdown(); }

bool Executor::TrySubmit(std::function<void()> fn) {
  std::lock_guard lock(s_->mu);
  if (s_->shut_down) return false;
  if (s_->workers.empty() && !s_->StartWorkerLocked(s_)) return false;
  if (s_->queue.size() >= s_->options.queue_capacity) {
    ++s_->overflows;
    return false;
  }
  s_->queue.push_back(std::move(fn));
  s_->DispatchLocked(s_);
  return true;
}

void Executor::Shutdown() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(s_->mu);
    s_->shut_down = true;
    workers.swap(s_->workers);
    s_->cv.notify_all();
  }
  for (auto& w : workers) w.join();
}

uint64_t Executor::Overflows() const {
  std::lock_guard lock(s_->mu);
  return s_->overflows;
}

size_t Executor::Queued() const {
  std::lock_guard lock(s_->mu);
  return s_->queue.size();
}

bool Executor::OnWorker() const {
  const auto me = std::this_thread::get_id();
  std::lock_guard lock(s_->mu);
  for (const auto& w : s_->workers) {
    if (w.get_id() == me) return true;
  }
  return false;
}

Executor& DefaultExecutor() {
  // Never destroyed: callbacks may still be queued while the process exits.
  static Executor* executor = new Executor(Executor::Options{.threads = 4, .queue_capacity = 4096,
                                                   .name = "qel-exec"});
  return *executor;
}

}  // namespace qel::runtime
