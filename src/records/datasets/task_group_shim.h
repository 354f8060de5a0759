// TEMPORARY stand-in for foundation/async/task_group.h until the runtime's
// TaskGroup is merged; same interface, minimal behaviour. Delete at merge.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/async/run.h"
#include "foundation/runtime/context.h"
#include "foundation/text/format.h"

namespace qel::async {

struct StopReport {
  std::vector<std::string> unfinished;
};

// Gives each task a thread of its own and shares one cancellable context among them. Run doesn't
// hand the context to the task, so a task that runs long must watch Context() itself and return
// once it is done: the destructor joins the threads and blocks until they end.
class TaskGroup {
 public:
  explicit TaskGroup(std::string name, const runtime::Context& parent = runtime::Background())
      : name_(std::move(name)) {
    auto [ctx, cancel] = runtime::WithCancel(parent);
    ctx_ = ctx;
    cancel_ = cancel;
  }
  ~TaskGroup() { Stop(); }
  const runtime::Context& Context() const { return ctx_; }
  void Run(std::string task_name, Task task, ErrorHandler handler = nullptr) {
    std::lock_guard lock(mu_);
    threads_.emplace_back([task = std::move(task), handler = std::move(handler)] {
      auto report = handler ? handler : ErrorHandler(DefaultErrorHandler);
      try {
        if (auto st = task(); !st) report(st.error());
      } catch (const std::exception& e) {
        report(Error(text::Sprintf("async.Run panic recovered: %v stack: ", e.what())));
      }
    });
  }
  void Cancel() { cancel_(); }
  StopReport Stop(std::chrono::nanoseconds = std::chrono::seconds(1)) {
    // Cancel comes before the joins, as a task that waits for the context's end would otherwise
    // never return.
    cancel_();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      // Swapped out under the lock but joined outside it, so a task may still call Run meanwhile
      // and a later Stop doesn't join the same thread twice.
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
};

}  // namespace qel::async
