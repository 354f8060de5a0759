/*
 * Drives Retry and DefaultBackoff through failure, success and exceptions without real waiting.
 * The retry loop runs on its own thread and sleeps on a ManualClock, while the test thread waits
 * for each sleep, measures it and advances the clock by exactly that much. The results are written
 * by the retry thread and read only after DriveSleeps has joined it, so they need no lock.
 */
#include "foundation/retry/retry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/runtime/manual_clock.h"

namespace qel::retry {
namespace {

using namespace std::chrono_literals;
using runtime::ManualClock;

TEST(RetryTest, ZeroAttemptsFailWithoutCallingTheFunction) {
  int calls = 0;
  auto r = Retry<int>(0, 1s, 0s, [&]() -> Expected<int> {
    ++calls;
    return 1;
  });
  ASSERT_FALSE(r.has_value());
  // Is matches the error's identity, apart from the message text checked next.
  EXPECT_TRUE(Is(r.error(), kAttemptsMustBePositive));
  EXPECT_EQ(r.error().Message(), "attempts must be positive");
  EXPECT_EQ(calls, 0);
}

// Runs `run` on a thread while the test drives the manual clock: for each
// expected sleep, waits until it starts, checks its length lies in
// [min, max) and lets it pass.
template <class Fn>
void DriveSleeps(ManualClock& clock, int sleeps, std::chrono::nanoseconds min,
                 std::chrono::nanoseconds max, Fn run) {
  std::thread t(run);
  for (int i = 0; i < sleeps; ++i) {
    // The wait must come first: advancing before the sleep has armed its timer would move time
    // past nothing and leave the retry thread asleep.
    ASSERT_TRUE(clock.BlockUntilWaiters(1)) << "sleep " << i;
    auto wait = clock.NextTimerIn();
    ASSERT_TRUE(wait.has_value());
    EXPECT_GE(*wait, min) << "sleep " << i;
    EXPECT_LT(*wait, max) << "sleep " << i;
    clock.Advance(*wait);
  }
  t.join();
  // A timer left over here would mean more sleeps than the caller expected.
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(RetryTest, TwoFailingAttemptsReportBothAndSleepTwice) {
  ManualClock clock;
  std::vector<std::string> handled;
  int calls = 0;
  Expected<int> r = 0;
  // The range [1s, 1s + 1ns) admits only exactly 1s. Two sleeps for two attempts means that the
  // last failure is followed by a sleep too.
  DriveSleeps(clock, 2, 1s, 1s + 1ns, [&] {
    r = Retry<int>(
        2, 1s, 0s, [&]() -> Expected<int> { return Unexpected("fail " + std::to_string(++calls)); },
        [&](const Error& e) { handled.push_back(e.Message()); }, clock);
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "fail 2");
  EXPECT_EQ(handled, (std::vector<std::string>{"fail 1", "fail 2"}));
  EXPECT_EQ(calls, 2);
}

// The jitter is a random span below it; one of zero or less adds nothing
// (and draws nothing), so the sleep is exactly the delay.
TEST(RetryTest, NoPositiveJitterSleepsExactlyTheDelay) {
  for (std::chrono::nanoseconds jitter : {0ns, -1ns, std::chrono::nanoseconds(-25ms)}) {
    SCOPED_TRACE(jitter.count());
    ManualClock clock;
    int calls = 0;
    Expected<int> r = 0;
    DriveSleeps(clock, 1, 100ms, 100ms + 1ns, [&] {
      r = Retry<int>(
          1, 100ms, jitter, [&]() -> Expected<int> { return Unexpected(std::to_string(++calls)); },
          [](const Error&) {}, clock);
    });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(calls, 1);
  }
}

TEST(RetryTest, SuccessEndsTheRetriesAndJitterStaysInRange) {
  ManualClock clock;
  int calls = 0;
  Expected<std::string> r = Unexpected("not run");
  // Two failures give two sleeps of 100ms plus a jitter below 25ms, hence the open upper bound of
  // 125ms. The third call succeeds and returns without sleeping.
  DriveSleeps(clock, 2, 100ms, 125ms, [&] {
    r = Retry<std::string>(
        5, 100ms, 25ms,
        [&]() -> Expected<std::string> {
          if (++calls < 3) return Unexpected("not yet");
          return "done";
        },
        [](const Error&) {}, clock);
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "done");
  EXPECT_EQ(calls, 3);
}

TEST(RetryTest, DefaultBackoffTriesFourTimes) {
  ManualClock clock;
  int calls = 0;
  Expected<int> r = 0;
  DriveSleeps(clock, 4, 100ms, 125ms, [&] {
    r = DefaultBackoff<int>([&]() -> Expected<int> { return Unexpected(std::to_string(++calls)); },
                            clock);
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "4");
}

TEST(RetryTest, ExceptionsReachTheCaller) {
  ManualClock clock;
  // The throw leaves on the first attempt, before a sleep, so no second thread has to advance the
  // clock.
  EXPECT_THROW(
      Retry<int>(
          3, 1s, 0s, []() -> Expected<int> { throw std::runtime_error("x"); }, nullptr, clock),
      std::runtime_error);
}

}  // namespace
}  // namespace qel::retry
