#include "foundation/async/backoff.h"

#include <atomic>
#include <cmath>
#include <mutex>
#include <utility>
#include <limits>
#include <memory>

#include "foundation/async/task_group.h"
#include "foundation/log/log.h"

namespace qel::async {

std::chrono::nanoseconds BackoffOptions::NextDelay() {
  int64_t d = InitialDelay.count();
  for (uint64_t i = 0; i < attempt_; ++i) {
    const double product = static_cast<double>(d) * Factor;
    int64_t next;
    if (std::isnan(product)) {
      next = 0;
    } else if (product >= 9.2e18) {
      next = std::numeric_limits<int64_t>::max();
    } else if (product <= -9.2e18) {
      next = std::numeric_limits<int64_t>::min();
    } else {
      next = static_cast<int64_t>(product);  // cuts toward zero
    }
    next = std::min(next, MaxDelay.count());
    if (next == d) break;  // a fixed point: later steps change nothing
    d = next;
  }
  ++attempt_;
  return std::chrono::nanoseconds(d);
}

namespace {

struct Series {
  runtime::Context ctx;
  TaskLauncher tasks;  // the owner's group; its stop ends the series
  Task task;
  ErrorHandler handler;
  BackoffOptions options;
  runtime::Clock clock;
};

// One wait between attempts: a clock callback and a done-callback on the
// series' context race for it, and the first to claim it decides. No thread
// waits meanwhile, so a failed attempt's thread (or the caller's, when no
// thread could be started) returns at once. The clock's entry holds the wait;
// the wait holds only a weak registration, and the done-callback holds the
// timer, so no cycle keeps either alive.
struct PendingWait {
  std::atomic<bool> claimed{false};
  std::mutex mu;  // guards on_done, which is set after arming
  runtime::CallbackRegistration on_done;
};

void StartAttempt(const std::shared_ptr<Series>& series, int retries);

void LogContextDone(const Series& s) {
  log::Debug("Stopping retries: context done", {{"error", *s.ctx.Err()}});
}

void WaitThenRetry(const std::shared_ptr<Series>& s, int retries, std::chrono::nanoseconds delay) {
  if (s->ctx.IsDone()) {
    LogContextDone(*s);
    return;
  }
  auto wait = std::make_shared<PendingWait>();
  runtime::FuncTimer timer = s->clock.AfterFunc(delay, [s, wait, retries] {
    if (wait->claimed.exchange(true)) return;
    runtime::CallbackRegistration reg;
    {
      std::lock_guard lock(wait->mu);
      reg = std::exchange(wait->on_done, {});
    }
    reg.Remove();
    if (s->ctx.IsDone()) {
      LogContextDone(*s);
      return;
    }
    StartAttempt(s, retries < 0 ? -1 : retries - 1);
  });
  runtime::CallbackRegistration reg = s->ctx.OnDone([s, wait, timer]() mutable {
    if (wait->claimed.exchange(true)) return;
    timer.Stop();
    LogContextDone(*s);
  });
  std::lock_guard lock(wait->mu);
  if (!wait->claimed.load()) wait->on_done = reg;
}

void AfterFailure(const std::shared_ptr<Series>& s, int retries, const Error& err) {
  if (s->handler) s->handler(err);
  if (retries == 0) return;
  if (IsErrorInSlice(err, s->options.StopOnErrors)) {
    log::Debug("Stopping retries due to matching stop error", {{"error", err}});
    return;
  }
  WaitThenRetry(s, retries, s->options.NextDelay());
}

void StartAttempt(const std::shared_ptr<Series>& series, int retries) {
  if (series->tasks.Context().IsDone()) {
    log::Debug("Stopping retries: task group stopped");
    return;
  }
  series->tasks.Run("backoff", series->task,
                    [series, retries](const Error& err) { AfterFailure(series, retries, err); });
}

}  // namespace

void RunWithBackoff(TaskGroup& group, const runtime::Context& ctx, Task task, ErrorHandler handler,
                    int retries, BackoffOptions options, const runtime::Clock& clock) {
  auto series = std::make_shared<Series>(Series{ctx, group.Launcher(), std::move(task),
                                                std::move(handler), std::move(options), clock});
  StartAttempt(series, retries);
}

}  // namespace qel::async
