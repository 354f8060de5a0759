#include "foundation/async/group.h"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "foundation/async/panic.h"

namespace qel::async {
namespace {

// The shared state of one group: its errors, how many tasks still run and
// how many slots are taken. Each task thread holds it, so the waiting caller
// may return as soon as the count reaches zero.
struct Group {
  std::mutex mu;
  std::condition_variable cv;
  size_t remaining = 0;
  size_t running = 0;
  std::shared_ptr<Errors> errs = NewErrors();

  void Finished() {
    std::lock_guard lock(mu);
    --running;  // the slot is freed before the count goes down
    --remaining;
    cv.notify_all();
  }
};

// Runs `tasks` with at most `limit` at once (0: no limit).
Status RunGroup(std::vector<Task> tasks, size_t limit, const char* where) {
  auto group = std::make_shared<Group>();
  group->remaining = tasks.size();
  for (size_t i = 0; i < tasks.size(); ++i) {
    {
      std::unique_lock lock(group->mu);
      if (limit > 0) group->cv.wait(lock, [&] { return group->running < limit; });
      ++group->running;
    }
    const int index = static_cast<int>(i);
    try {
      std::thread([group, index, where, task = std::move(tasks[i])] {
        pthread_setname_np(pthread_self(), "qel-group");
        try {
          if (Status st = task(); !st) group->errs->Add(index, st.error());
        } catch (...) {
          group->errs->Add(index, detail::RecoveredPanic(where));
        }
        group->Finished();
      }).detach();
    } catch (const std::system_error& e) {
      group->errs->Add(index, Error(fmt::format("{}: cannot start task: {}", where, e.what())));
      group->Finished();
    }
  }
  std::unique_lock lock(group->mu);
  group->cv.wait(lock, [&] { return group->remaining == 0; });
  if (group->errs->Any()) return Unexpected(Error(group->errs));
  return Ok();
}

}  // namespace

Status Parallel(std::vector<Task> tasks) { return RunGroup(std::move(tasks), 0, "async.Parallel"); }

Status WithConcurrency(int limit, std::vector<Task> tasks) {
  return RunGroup(std::move(tasks), static_cast<size_t>(std::max(limit, 1)),
                  "async.WithConcurrency");
}

}  // namespace qel::async
