#include "foundation/async/group.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "foundation/async/panic.h"

namespace qel::async {
namespace {

// Runs `tasks` with at most `limit` at once (0: no limit) in a group of their
// own, which is joined before returning.
Status RunGroup(std::vector<Task> tasks, size_t limit, const char* where, const char* name) {
  auto errs = NewErrors();
  std::mutex mu;
  std::condition_variable cv;
  size_t running = 0;
  auto slot_freed = [&] {
    std::lock_guard lock(mu);
    --running;  // the slot is freed after the task's error is recorded
    cv.notify_all();
  };
  TaskGroup group(name);
  for (size_t i = 0; i < tasks.size(); ++i) {
    {
      std::unique_lock lock(mu);
      if (limit > 0) cv.wait(lock, [&] { return running < limit; });
      ++running;
    }
    const int index = static_cast<int>(i);
    group.Run(
        "task",
        [&, index, where, task = std::move(tasks[i])]() -> Status {
          try {
            if (Status st = task(); !st) errs->Add(index, st.error());
          } catch (...) {
            errs->Add(index, detail::RecoveredPanic(where));
          }
          slot_freed();
          return Ok();
        },
        // Reached only when the task could not start.
        [&, index, where](const Error& err) {
          errs->Add(index, Error(fmt::format("{}: {}", where, err.Message())));
          slot_freed();
        });
  }
  group.Wait(std::chrono::nanoseconds::max());
  if (errs->Any()) return Unexpected(Error(errs));
  return Ok();
}

}  // namespace

Status Parallel(std::vector<Task> tasks) {
  return RunGroup(std::move(tasks), 0, "async.Parallel", "parallel");
}

Status WithConcurrency(int limit, std::vector<Task> tasks) {
  return RunGroup(std::move(tasks), static_cast<size_t>(std::max(limit, 1)),
                  "async.WithConcurrency", "concurrency");
}

}  // namespace qel::async
