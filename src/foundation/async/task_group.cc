#include "foundation/async/task_group.h"

namespace qel::async {

TaskGroup::TaskGroup(std::string name, const runtime::Context& parent) : name_(std::move(name)) {
  auto [ctx, cancel] = runtime::WithCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
}

TaskGroup::~TaskGroup() { Stop(); }

void TaskGroup::Run(std::string task_name, Task task, ErrorHandler handler) {
  if (!handler) handler = DefaultErrorHandler;
  std::lock_guard lock(mu_);
  threads_.emplace_back([task = std::move(task), handler = std::move(handler)] {
    try {
      if (auto st = task(); !st) handler(st.error());
    } catch (...) {
      handler(Error("panic"));
    }
  });
}

void TaskGroup::Cancel() { cancel_(); }

StopReport TaskGroup::Stop(std::chrono::nanoseconds) {
  cancel_();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
  return {};
}

}  // namespace qel::async
