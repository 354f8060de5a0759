#include "foundation/retry/retry.h"

#include <random>

namespace qel::retry {

const Error kAttemptsMustBePositive("attempts must be positive");

namespace detail {

void SleepWithJitter(const runtime::Clock& clock, std::chrono::nanoseconds delay,
                     std::chrono::nanoseconds jitter) {
  std::chrono::nanoseconds extra{0};
  if (jitter.count() > 0) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    extra = std::chrono::nanoseconds(
        std::uniform_int_distribution<int64_t>(0, jitter.count() - 1)(rng));
  }
  (void)clock.Sleep(runtime::Background(), delay + extra);
}

}  // namespace detail
}  // namespace qel::retry
