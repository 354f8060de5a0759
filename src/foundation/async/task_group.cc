#include "foundation/async/task_group.h"

#include <fmt/format.h>

#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include "foundation/async/panic.h"
#include "foundation/runtime/executor.h"
#include "foundation/runtime/thread.h"
#include "foundation/log/log.h"
#include "foundation/runtime/wait.h"

namespace qel::async {

// Tasks and their threads. A task's thread marks its entry ended as its last
// act; the entry's thread is joined by whoever next reaps (Run, Stop,
// Wait), so finished threads never pile up.
struct TaskGroup::State {
  struct Entry {
    std::string name;
    std::thread thread;
    bool ended = false;
  };

  // Threads still joinable here belong to tasks that ended after their
  // group's Stop gave up on them; the last of them releases the state, on its
  // own thread, which it cannot join: that one is let go as it exits.
  ~State() {
    for (auto& e : tasks) {
      if (!e.thread.joinable()) continue;
      if (e.thread.get_id() == std::this_thread::get_id()) {
        e.thread.detach();
      } else {
        e.thread.join();
      }
    }
  }

  // mu held: whether the calling thread is one of the group's tasks.
  bool OnTaskLocked() const {
    const auto me = std::this_thread::get_id();
    for (const auto& e : tasks) {
      if (!e.ended && e.thread.get_id() == me) return true;
    }
    return false;
  }

  std::string name;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::list<Entry> tasks;
  size_t running = 0;
  size_t joining = 0;  // ended tasks whose threads the executor is joining
  bool stopped = false;

  // mu held: moves the threads of ended tasks into `out`, to be joined
  // outside the lock.
  void TakeEndedLocked(std::vector<std::thread>& out) {
    for (auto it = tasks.begin(); it != tasks.end();) {
      if (it->ended && it->thread.joinable()) {
        out.push_back(std::move(it->thread));
        it = tasks.erase(it);
      } else {
        ++it;
      }
    }
  }
};

namespace {

// Process-wide count of running tasks, for WaitForLiveTasks.
struct LiveCount {
  std::mutex mu;
  std::condition_variable cv;
  size_t n = 0;
};

LiveCount& Live() {
  static LiveCount* live = new LiveCount();  // never destroyed: tasks may outlive main
  return *live;
}

// Only ended tasks are reaped, so a task never joins its own thread.
void JoinAll(std::vector<std::thread>& threads) {
  for (auto& t : threads) t.join();
  threads.clear();
}

void RunGuarded(const Task& task, const ErrorHandler& handler, std::string_view where) {
  try {
    if (Status st = task(); !st) handler(st.error());
  } catch (...) {
    Error panic = detail::RecoveredPanic(where);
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

// Starts a task in the group `s`: the body of TaskGroup::Run, shared with
// TaskLauncher.
void RunInGroup(const std::shared_ptr<TaskGroup::State>& s_, std::string task_name, Task task,
                ErrorHandler handler);

}  // namespace

TaskGroup::TaskGroup(std::string name, const runtime::Context& parent)
    : s_(std::make_shared<State>()) {
  s_->name = std::move(name);
  auto [ctx, cancel] = runtime::WithCancel(parent);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

TaskGroup::~TaskGroup() {
  bool stopped;
  {
    std::lock_guard lock(s_->mu);
    stopped = s_->stopped;
  }
  if (!stopped) StopAndWait();
}

void TaskGroup::StopAndWait(std::chrono::nanoseconds deadline) {
  StopReport report = Stop(deadline);
  if (report.Ok()) return;
  std::string names;
  for (const auto& n : report.unfinished) names += (names.empty() ? "" : ",") + n;
  log::Warn("task group did not stop in time", {{"group", s_->name}, {"tasks", names}});
  std::vector<std::thread> ended;
  {
    std::unique_lock lock(s_->mu);
    const size_t self = s_->OnTaskLocked() ? 1 : 0;
    s_->cv.wait(lock, [&] { return s_->running <= self && s_->joining == 0; });
    s_->TakeEndedLocked(ended);
  }
  JoinAll(ended);
}

void TaskGroup::Run(std::string task_name, Task task, ErrorHandler handler) {
  RunInGroup(s_, std::move(task_name), std::move(task), std::move(handler));
}

TaskLauncher TaskGroup::Launcher() const { return TaskLauncher(s_, ctx_); }

void TaskLauncher::Run(std::string task_name, Task task, ErrorHandler handler) const {
  RunInGroup(s_, std::move(task_name), std::move(task), std::move(handler));
}

namespace {

void RunInGroup(const std::shared_ptr<TaskGroup::State>& s_, std::string task_name, Task task,
                ErrorHandler handler) {
  if (!handler) handler = DefaultErrorHandler;
  std::vector<std::thread> ended;
  std::list<TaskGroup::State::Entry>::iterator entry;
  {
    std::lock_guard lock(s_->mu);
    s_->TakeEndedLocked(ended);
    if (s_->stopped) {
      entry = s_->tasks.end();
    } else {
      entry = s_->tasks.insert(s_->tasks.end(), TaskGroup::State::Entry{task_name, {}, false});
      ++s_->running;
    }
  }
  JoinAll(ended);
  if (entry == s_->tasks.end()) {
    handler(Error(fmt::format("async.Run: task group {} is stopped", s_->name)));
    return;
  }
  {
    std::lock_guard lock(Live().mu);
    ++Live().n;
  }
  auto state = s_;
  // The thread starts with the group's lock held, so that it cannot mark its
  // entry ended before the entry holds its thread.
  std::unique_lock lock(s_->mu);
  auto thread = runtime::StartThread(
      s_->name.empty() ? task_name : s_->name + ":" + task_name,
      [state, entry, task = std::move(task), handler]() {
        RunGuarded(task, handler, "async.Run");
        bool handed_over = false;
        {
          std::lock_guard lock(state->mu);
          entry->ended = true;
          --state->running;
          // The thread cannot join itself: the executor joins it as it exits,
          // so that a finished task's stack is released at once rather than
          // at the group's next Run or Stop. Until that join is done the
          // task still counts for Stop, Wait and WaitForLiveTasks: a thread
          // still exiting (running thread-local destructors) must not
          // outlive whoever waited for it, such as main returning.
          if (entry->thread.joinable()) {
            auto self = std::make_shared<std::thread>(std::move(entry->thread));
            handed_over = runtime::DefaultExecutor().TrySubmit([state, self] {
              self->join();
              {
                std::lock_guard lock(state->mu);
                --state->joining;
                state->cv.notify_all();
              }
              std::lock_guard live(Live().mu);
              --Live().n;
              Live().cv.notify_all();
            });
            if (handed_over) {
              ++state->joining;
              state->tasks.erase(entry);
            } else {
              entry->thread = std::move(*self);  // reaped by the next Run, Stop or Wait
            }
          }
          state->cv.notify_all();
        }
        if (!handed_over) {
          std::lock_guard live(Live().mu);
          --Live().n;
          Live().cv.notify_all();
        }
      });
  if (thread) {
    entry->thread = std::move(*thread);
    return;
  }
  s_->tasks.erase(entry);
  --s_->running;
  s_->cv.notify_all();
  lock.unlock();
  {
    std::lock_guard live(Live().mu);
    --Live().n;
    Live().cv.notify_all();
  }
  handler(Error(fmt::format("async.Run: {}", thread.error().Message())));
}

}  // namespace

void TaskGroup::Cancel() { cancel_(); }

StopReport TaskGroup::Stop(std::chrono::nanoseconds deadline) {
  cancel_();
  StopReport report;
  std::vector<std::thread> ended;
  {
    std::unique_lock lock(s_->mu);
    s_->stopped = true;
    // Stopped from one of its own tasks (its owner released it there): that
    // task cannot be waited for.
    const size_t self = s_->OnTaskLocked() ? 1 : 0;
    runtime::detail::WaitCapped(s_->cv, lock, deadline,
                                [&] { return s_->running <= self && s_->joining == 0; });
    s_->TakeEndedLocked(ended);
    for (const auto& e : s_->tasks) {
      if (!e.ended && e.thread.get_id() != std::this_thread::get_id()) {
        report.unfinished.push_back(e.name);
      }
    }
  }
  JoinAll(ended);
  return report;
}

bool TaskGroup::Wait(std::chrono::nanoseconds timeout) const {
  std::vector<std::thread> ended;
  bool none;
  {
    std::unique_lock lock(s_->mu);
    none = runtime::detail::WaitCapped(s_->cv, lock, timeout,
                                       [&] { return s_->running == 0 && s_->joining == 0; });
    s_->TakeEndedLocked(ended);
  }
  JoinAll(ended);
  return none;
}

size_t TaskGroup::Running() const {
  std::lock_guard lock(s_->mu);
  return s_->running;
}

TaskGroup& ProcessTasks() {
  // Never destroyed: its tasks may run while the process exits.
  static TaskGroup* group = new TaskGroup("qel");
  return *group;
}

StopReport StopProcessTasks(std::chrono::nanoseconds deadline) {
  return ProcessTasks().Stop(deadline);
}

size_t LiveTasks() {
  std::lock_guard lock(Live().mu);
  return Live().n;
}

bool WaitForLiveTasks(size_t at_most, std::chrono::nanoseconds timeout) {
  std::unique_lock lock(Live().mu);
  return runtime::detail::WaitCapped(Live().cv, lock, timeout,
                                     [&] { return Live().n <= at_most; });
}

}  // namespace qel::async
