// RunWithBackoff: repeat a failing background task with growing waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "foundation/async/run.h"
#include "foundation/async/task_group.h"
#include "foundation/errors/error.h"
#include "foundation/runtime/clock.h"
#include "foundation/runtime/context.h"

namespace qel::async {

// The retry schedule of one RunWithBackoff series. The series keeps its own
// copy, shared by all its attempts; build a fresh record for each series.
class BackoffOptions {
 public:
  BackoffOptions() = default;
  BackoffOptions(std::chrono::nanoseconds initial_delay, std::chrono::nanoseconds max_delay,
                 double factor, std::vector<Error> stop_on_errors = {})
      : InitialDelay(initial_delay),
        MaxDelay(max_delay),
        Factor(factor),
        StopOnErrors(std::move(stop_on_errors)) {}

  std::chrono::nanoseconds InitialDelay{0};
  std::chrono::nanoseconds MaxDelay{0};
  double Factor = 0;
  // Errors (matched through wrapping) that end the series.
  std::vector<Error> StopOnErrors;

  // The wait before the next attempt. Starting from InitialDelay, applies
  // once per delay already handed out: multiply by Factor, cut toward zero to
  // whole nanoseconds, cap at MaxDelay. So the first wait is InitialDelay
  // itself (even above MaxDelay). Not thread-safe: one series, one attempt
  // at a time.
  std::chrono::nanoseconds NextDelay();

 private:
  uint64_t attempt_ = 0;  // delays handed out so far
};

// Starts `task` at once as a task of `group` and returns at once. After a failed
// attempt (error or exception E), on that attempt's thread: `handler` (when
// given) receives E; the series stops when `retries` is 0, or when E matches
// options.StopOnErrors (debug log "Stopping retries due to matching stop
// error"); otherwise it waits NextDelay() on `clock` and, unless `ctx` ended
// meanwhile (debug log "Stopping retries: context done" with the context's
// error, written as soon as the context ends), starts the next attempt with
// `retries` - 1 (negative: unlimited). A success ends the series. `ctx` is
// only consulted between attempts. The wait is a clock callback, not a
// sleeping thread: when no thread can be started for an attempt, the
// handler runs on the caller's thread and the call still returns at once.
// The series also ends, before its next attempt, once `group` is stopped or
// cancelled (the series holds only a TaskLauncher, so the group may be
// destroyed while a wait is pending).
void RunWithBackoff(TaskGroup& group, const runtime::Context& ctx, Task task, ErrorHandler handler,
                    int retries, BackoffOptions options,
                    const runtime::Clock& clock = runtime::RealClock());

}  // namespace qel::async
