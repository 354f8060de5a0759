// Temporary stand-in for foundation/async/task_group.h until that lands on
// main; same interface, removed at the merge.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/async/run.h"
#include "foundation/runtime/context.h"

namespace qel::async {

struct StopReport {
  std::vector<std::string> unfinished;
  bool Ok() const { return unfinished.empty(); }
};

class TaskGroup {
 public:
  explicit TaskGroup(std::string name, const runtime::Context& parent = runtime::Background())
      : name_(std::move(name)) {
    auto [ctx, cancel] = runtime::WithCancel(parent);
    ctx_ = ctx;
    cancel_ = cancel;
  }
  // After an explicit Stop this second one finds no threads left to join.
  ~TaskGroup() { Stop(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  const runtime::Context& Context() const { return ctx_; }

  void Run(std::string task_name, Task task, ErrorHandler handler = nullptr) {
    if (!handler) handler = DefaultErrorHandler;
    std::lock_guard lock(mu_);
    // Checked under the same lock as the emplace below, so a thread is either in the list Stop
    // takes or never started.
    if (stopped_) {
      handler(Error("task group stopped"));
      return;
    }
    threads_.emplace_back([task = std::move(task), handler = std::move(handler)] {
      // An exception that leaves a thread's function terminates the process, so a std::exception
      // is turned into an Error for the handler.
      try {
        if (Status st = task(); !st) handler(st.error());
      } catch (const std::exception& e) {
        handler(Error(std::string("async.Run panic recovered: ") + e.what()));
      }
    });
  }

  void Cancel() { cancel_(); }

  StopReport Stop(std::chrono::nanoseconds = std::chrono::seconds(1)) {
    // Cancelling comes before joining: a task that waits for the context to end would otherwise
    // keep the join waiting.
    cancel_();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      // The threads are moved out so that the joins run without mu_. A task that calls Run
      // meanwhile is refused through its handler instead of deadlocking against the join.
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    return {};
  }

 private:
  std::string name_;
  runtime::Context ctx_;
  runtime::CancelFunc cancel_;
  std::mutex mu_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

}  // namespace qel::async
