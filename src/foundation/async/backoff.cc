#include "foundation/async/backoff.h"

#include <cmath>
#include <limits>
#include <memory>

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
  Task task;
  ErrorHandler handler;
  BackoffOptions options;
  runtime::Clock clock;
};

void StartAttempt(const std::shared_ptr<Series>& series, int retries);

void AfterFailure(const std::shared_ptr<Series>& s, int retries, const Error& err) {
  if (s->handler) s->handler(err);
  if (retries == 0) return;
  if (IsErrorInSlice(err, s->options.StopOnErrors)) {
    log::Debug("Stopping retries due to matching stop error", {{"error", err}});
    return;
  }
  const auto delay = s->options.NextDelay();
  (void)s->clock.Sleep(s->ctx, delay);
  if (auto done = s->ctx.Err()) {
    log::Debug("Stopping retries: context done", {{"error", *done}});
    return;
  }
  StartAttempt(s, retries < 0 ? -1 : retries - 1);
}

void StartAttempt(const std::shared_ptr<Series>& series, int retries) {
  Run(series->task, [series, retries](const Error& err) { AfterFailure(series, retries, err); });
}

}  // namespace

void RunWithBackoff(const runtime::Context& ctx, Task task, ErrorHandler handler, int retries,
                    BackoffOptions options, const runtime::Clock& clock) {
  auto series = std::make_shared<Series>(
      Series{ctx, std::move(task), std::move(handler), std::move(options), clock});
  StartAttempt(series, retries);
}

}  // namespace qel::async
