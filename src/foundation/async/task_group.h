// TaskGroup: tasks that are started, cancelled and joined together.
//
// Every long-lived worker of the system belongs to a group, and whoever owns
// the group stops it: Stop cancels the group's context, which every task of
// the group watches, then joins the tasks with a deadline and reports the
// ones that did not finish. Nothing detaches: a task that outlives its
// group's Stop stays tracked and is joined once it ends.
//
// A task is a thread of its own (blocking waits are plain blocking calls with
// the group's context). Short callbacks belong on the executor instead
// (runtime/executor.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "foundation/async/run.h"
#include "foundation/runtime/context.h"

namespace qel::async {

// What Stop found. Never ignore it: an owner freed while one of its tasks
// still runs leaves that task with dangling state (warn, then wait).
struct [[nodiscard]] StopReport {
  // Names of the tasks still running when the deadline passed.
  std::vector<std::string> unfinished;
  bool Ok() const { return unfinished.empty(); }
};

class TaskLauncher;

class TaskGroup {
 public:
  // A group whose context is a child of `parent`: cancelling the parent
  // cancels the group. `name` prefixes its tasks' thread names.
  explicit TaskGroup(std::string name, const runtime::Context& parent = runtime::Background());
  // Stop(kDefaultStopDeadline) unless stopped already; tasks that outlive
  // that deadline are logged ("task group did not stop in time", with their
  // names) and then waited for, since they may use their owner's state. A
  // group destroyed by one of its own tasks does not wait for that task.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  static constexpr std::chrono::seconds kDefaultStopDeadline{1};

  // Done once the group is cancelled or stopped (or its parent ends). Tasks
  // watch it.
  const runtime::Context& Context() const { return ctx_; }

  // Starts `task` on a thread of its own, as async::Run does: an error it
  // returns, or an exception escaping it ("async.Run panic recovered: %v
  // stack: %v"), goes to `handler` (DefaultErrorHandler when empty) on the
  // task's thread. When no thread can be started, or the group is stopped
  // already, the handler receives that error on the caller's thread. Any
  // thread, a task of this group included.
  void Run(std::string task_name, Task task, ErrorHandler handler = nullptr);

  // A handle that starts tasks in this group without keeping the group
  // object alive: once the group is stopped (or destroyed, which stops it),
  // its Run is refused like this group's. For callbacks that may fire after
  // their owner is gone, such as a retry's timer.
  TaskLauncher Launcher() const;

  // Cancels the group's context. Tasks end when they notice. Any thread.
  void Cancel();

  // Cancels, then waits until every task has ended or `deadline` of real time
  // has passed, and joins the ended ones. Later Run calls are refused. Call
  // from outside the group's tasks; calling it again reports what still runs.
  StopReport Stop(std::chrono::nanoseconds deadline = kDefaultStopDeadline);

  // Stop(deadline); tasks that outlive the deadline are logged ("task group
  // did not stop in time", with the group's and the tasks' names) and then
  // waited for without limit, since they may use their owner's state. From
  // one of the group's own tasks, that task is not waited for. For owners
  // that have nothing better to do with a late task than wait for it.
  void StopAndWait(std::chrono::nanoseconds deadline = kDefaultStopDeadline);

  // Blocks until no task runs or `timeout` of real time passes (true when
  // none runs), without cancelling. For owners that wait for a group's work to
  // finish by itself, and tests.
  bool Wait(std::chrono::nanoseconds timeout) const;

  // The number of tasks that have not ended.
  size_t Running() const;

  struct State;

 private:
  runtime::Context ctx_;
  runtime::CancelFunc cancel_;
  std::shared_ptr<State> s_;
};

// See TaskGroup::Launcher. Copyable; any thread.
class TaskLauncher {
 public:
  // As TaskGroup::Run.
  void Run(std::string task_name, Task task, ErrorHandler handler = nullptr) const;
  // The group's context: done once the group is cancelled or stopped.
  const runtime::Context& Context() const { return ctx_; }

 private:
  friend class TaskGroup;
  TaskLauncher(std::shared_ptr<TaskGroup::State> s, runtime::Context ctx)
      : s_(std::move(s)), ctx_(std::move(ctx)) {}
  std::shared_ptr<TaskGroup::State> s_;
  runtime::Context ctx_;
};

// The group behind async::Run: tasks that belong to no component of their
// own. Never destroyed; StopProcessTasks stops it at process exit.
TaskGroup& ProcessTasks();

// Stops the process-wide group (see TaskGroup::Stop): for the service's exit.
StopReport StopProcessTasks(std::chrono::nanoseconds deadline);

}  // namespace qel::async
