#include "foundation/async/run.h"

#include <fmt/format.h>
#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "foundation/async/panic.h"
#include "foundation/log/log.h"

namespace qel::async {
namespace {

struct LiveCount {
  std::mutex mu;
  std::condition_variable cv;
  size_t n = 0;

  void Add() {
    std::lock_guard lock(mu);
    ++n;
  }
  void Done() {
    std::lock_guard lock(mu);
    --n;
    cv.notify_all();
  }
};

LiveCount& Live() {
  static LiveCount* live = new LiveCount();  // never destroyed: tasks may outlive main
  return *live;
}

void RunGuarded(const Task& task, const ErrorHandler& handler) {
  try {
    if (Status st = task(); !st) handler(st.error());
  } catch (...) {
    Error panic = detail::RecoveredPanic("async.Run");
    try {
      handler(panic);
    } catch (...) {
      // The handler failed on its own report; keep the report in the log.
      try {
        DefaultErrorHandler(panic);
      } catch (...) {
      }
    }
  }
}

}  // namespace

void Run(Task task, ErrorHandler handler) {
  if (!handler) handler = DefaultErrorHandler;
  Live().Add();
  try {
    std::thread([task = std::move(task), handler]() {
      pthread_setname_np(pthread_self(), "qel-task");
      RunGuarded(task, handler);
      Live().Done();
    }).detach();
  } catch (const std::system_error& e) {
    Live().Done();
    handler(Error(fmt::format("async.Run: cannot start task: {}", e.what())));
  }
}

void DefaultErrorHandler(const Error& err) {
  log::Error("error in async run/retry", {{"error", err}});
}

bool IsErrorInSlice(const Error& err, const std::vector<Error>& list) {
  for (const Error& target : list) {
    if (Is(err, target)) return true;
  }
  return false;
}

size_t LiveTasks() {
  std::lock_guard lock(Live().mu);
  return Live().n;
}

bool WaitForLiveTasks(size_t at_most, std::chrono::nanoseconds timeout) {
  std::unique_lock lock(Live().mu);
  return Live().cv.wait_for(lock, timeout, [&] { return Live().n <= at_most; });
}

}  // namespace qel::async
