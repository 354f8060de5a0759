// Background tasks: the one way the system starts background work.
//
// A task is a thread of its own that belongs to a task group
// (task_group.h): Run starts one in the process-wide group; components that
// must stop their work start it in a group of their own. Run reports a task's
// error, or an exception escaping it, to an error handler on the task's own
// thread; no task failure ends the process.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

#include "foundation/errors/error.h"

namespace qel::async {

// A unit of background work: returns an error or nothing.
using Task = std::function<Status()>;
// Receives one error. Handlers run on the thread of the task they report on
// and must be safe to call from any thread.
using ErrorHandler = std::function<void(const Error&)>;

// Starts `task` on a new thread of the process-wide group (ProcessTasks) and
// returns at once. When the task returns an error, `handler`
// (DefaultErrorHandler when empty) receives it on the task's thread. When an
// exception escapes the task, or the handler while it handles the task's
// error, the handler receives "async.Run panic recovered: %v stack: %v" with
// the exception's value and the call stack. When no thread can be started
// (or the process group is stopped), the handler receives that error on the
// caller's thread. Safe from any thread.
void Run(Task task, ErrorHandler handler = nullptr);

// Writes an error-level log "error in async run/retry" with the attribute
// "error" set to the error's text.
void DefaultErrorHandler(const Error& err);

// True when `err` is, or wraps at any depth, a member of `list`.
bool IsErrorInSlice(const Error& err, const std::vector<Error>& list);

// The number of tasks of every group that have not ended yet (process-wide).
size_t LiveTasks();

// Blocks until LiveTasks() is at most `at_most`; false when `timeout` of
// real time passes first. For tests that must see tasks end (and must not
// leave tasks running behind them).
bool WaitForLiveTasks(size_t at_most = 0,
                      std::chrono::nanoseconds timeout = std::chrono::seconds(30));

}  // namespace qel::async
