#include "net/http/worker_pool.h"

#include <pthread.h>

namespace qel::http {

WorkerPool::WorkerPool(std::string name, size_t workers, size_t queue_limit)
    : queue_limit_(queue_limit) {
  if (workers == 0) workers = 1;
  for (size_t i = 0; i < workers; ++i) {
    threads_.emplace_back([this] { Loop(); });
    std::string thread_name = (name + "-" + std::to_string(i)).substr(0, 15);
    pthread_setname_np(threads_.back().native_handle(), thread_name.c_str());
  }
}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::TrySubmit(std::function<void()> job) {
  std::lock_guard lock(mu_);
  if (stopping_ || queue_.size() >= queue_limit_) return false;
  queue_.push_back(std::move(job));
  WakeOneIfNeeded();
  return true;
}

void WorkerPool::WakeOneIfNeeded() {
  // One worker awake and looking is enough: it takes the job, and hands on to
  // the next sleeper if more work is waiting. Waking a thread per job would
  // cost a context switch each for the short jobs that are the common case.
  if (spinning_ + notified_ == 0 && idle_ > notified_) {
    ++notified_;
    cv_.notify_one();
  }
}

void WorkerPool::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

void WorkerPool::Loop() {
  std::unique_lock lock(mu_);
  ++spinning_;
  while (true) {
    while (queue_.empty() && !stopping_) {
      --spinning_;
      ++idle_;
      cv_.wait(lock);
      --idle_;
      if (notified_ > 0) --notified_;
      ++spinning_;
    }
    if (queue_.empty()) {  // stopping, nothing left
      --spinning_;
      return;
    }
    std::function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    --spinning_;
    if (!queue_.empty()) WakeOneIfNeeded();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
    ++spinning_;
  }
}

}  // namespace qel::http
