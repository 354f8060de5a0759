// A fixed set of threads running submitted jobs from a bounded queue: the
// pool on which a server runs its handlers.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qel::http {

class WorkerPool {
 public:
  // Starts `workers` threads (at least one) named "<name>-N"; at most
  // `queue_limit` jobs wait beyond those running.
  WorkerPool(std::string name, size_t workers, size_t queue_limit);
  // Stop().
  ~WorkerPool();

  // Queues `job`; false (the job is dropped) when the queue is full or the
  // pool is stopping. Any thread; never blocks.
  bool TrySubmit(std::function<void()> job);

  // Lets queued jobs run, then joins every thread. Jobs submitted from now on
  // are refused. Idempotent; not from a job of this pool.
  void Stop();

 private:
  void Loop();
  void WakeOneIfNeeded();  // with mu_ held

  size_t queue_limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  size_t idle_ = 0;      // workers waiting for work
  size_t spinning_ = 0;  // workers awake and not running a job
  size_t notified_ = 0;  // wake-ups sent and not yet taken
  std::vector<std::thread> threads_;
};

}  // namespace qel::http
