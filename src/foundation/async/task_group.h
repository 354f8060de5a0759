// TEMPORARY local stand-in for the task group being built on main; replaced
// by main's version at merge. Same API.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/async/run.h"
#include "foundation/runtime/context.h"

namespace qel::async {

struct StopReport {
  std::vector<std::string> unfinished;
};

class TaskGroup {
 public:
  explicit TaskGroup(std::string name, const runtime::Context& parent = runtime::Background());
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  const runtime::Context& Context() const { return ctx_; }
  void Run(std::string task_name, Task task, ErrorHandler handler = nullptr);
  void Cancel();
  StopReport Stop(std::chrono::nanoseconds deadline = std::chrono::seconds(1));

 private:
  std::string name_;
  runtime::Context ctx_;
  runtime::CancelFunc cancel_;
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

}  // namespace qel::async
