/*
 * Holds the parts of the retry loop that need no template: its argument error and the jittered
 * wait, which uses the background context and ignores the sleep's result.
 */
#include "foundation/retry/retry.h"

#include "foundation/random/random.h"

namespace qel::retry {

const Error kAttemptsMustBePositive("attempts must be positive");

namespace detail {

void SleepWithJitter(const runtime::Clock& clock, std::chrono::nanoseconds delay,
                     std::chrono::nanoseconds jitter) {
  (void)clock.Sleep(runtime::Background(), delay + random::DurationBelow(jitter));
}

}  // namespace detail
}  // namespace qel::retry
