// Retry: a blocking repeat with a fixed wait plus random jitter, run on the
// caller's thread.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "foundation/async/run.h"
#include "foundation/errors/error.h"
#include "foundation/runtime/clock.h"

namespace qel::retry {

// "attempts must be positive".
extern const Error kAttemptsMustBePositive;

namespace detail {
// Sleeps `delay` plus a uniformly random whole number of nanoseconds in
// [0, jitter) on `clock`; a jitter of zero or less adds nothing.
void SleepWithJitter(const runtime::Clock& clock, std::chrono::nanoseconds delay,
                     std::chrono::nanoseconds jitter);
}  // namespace detail

// Calls `fn` until it succeeds or `attempts` calls have failed. After each
// failure `handler` (DefaultErrorHandler when empty) receives the error and
// the caller sleeps `delay` plus jitter, also after the last failure. Returns
// the first success, or the last error; fails with kAttemptsMustBePositive,
// without calling `fn`, when `attempts` is below 1. Exceptions from `fn` reach
// the caller.
template <class T>
Expected<T> Retry(int attempts, std::chrono::nanoseconds delay, std::chrono::nanoseconds jitter,
                  const std::function<Expected<T>()>& fn,
                  const async::ErrorHandler& handler = nullptr,
                  const runtime::Clock& clock = runtime::RealClock()) {
  if (attempts < 1) return Unexpected(kAttemptsMustBePositive);
  std::optional<Error> last;
  for (int i = 0; i < attempts; ++i) {
    Expected<T> result = fn();
    if (result) return result;
    last = result.error();
    if (handler) {
      handler(*last);
    } else {
      async::DefaultErrorHandler(*last);
    }
    detail::SleepWithJitter(clock, delay, jitter);
  }
  return Unexpected(*last);
}

// Retry with 4 attempts, a delay of 100 ms, a jitter of 25 ms and the
// default handler: at most four calls and 400 to 500 ms of sleep.
template <class T>
Expected<T> DefaultBackoff(const std::function<Expected<T>()>& fn,
                           const runtime::Clock& clock = runtime::RealClock()) {
  using namespace std::chrono_literals;
  return Retry<T>(4, 100ms, 25ms, fn, nullptr, clock);
}

}  // namespace qel::retry
