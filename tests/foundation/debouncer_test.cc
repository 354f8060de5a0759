#include "foundation/debouncer/debouncer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "foundation/debouncer/debounced_value.h"
#include "foundation/runtime/manual_clock.h"

namespace qel::debouncer {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

struct Step {
  std::string value;
  bool changed;
  std::string stable_after;
};

void RunSteps(DebouncedValue<std::string>& d, const std::vector<Step>& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i) + " value " + steps[i].value);
    EXPECT_EQ(d.Update(steps[i].value), steps[i].changed);
    EXPECT_EQ(d.Value(), steps[i].stable_after);
  }
}

TEST(DebouncedValueTest, CountThresholdSequences) {
  struct Case {
    const char* name;
    int threshold;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"two in a row", 2, {{"high", false, "none"}, {"high", true, "high"}}},
      {"interrupted by the stable value",
       2,
       {{"high", false, "none"}, {"none", false, "none"}, {"high", false, "none"}}},
      {"interrupted by a third value",
       2,
       {{"high", false, "none"},
        {"low", false, "none"},
        {"high", false, "none"},
        {"high", true, "high"}}},
      {"threshold 0 accepts at the second", 0, {{"high", false, "none"}, {"high", true, "high"}}},
      {"threshold 1 accepts at the second", 1, {{"high", false, "none"}, {"high", true, "high"}}},
      {"threshold 3",
       3,
       {{"high", false, "none"},
        {"high", false, "none"},
        {"high", true, "high"},
        {"high", false, "high"}}},
      {"stable value again is no change", 2, {{"none", false, "none"}, {"none", false, "none"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DebouncedValue<std::string> d("none");
    d.WithCount(c.threshold);
    RunSteps(d, c.steps);
  }
}

TEST(DebouncedValueTest, StableObservationDiscardsPendingCandidate) {
  DebouncedValue<std::string> d("none");
  d.WithCount(3);
  RunSteps(d, {{"high", false, "none"},
               {"high", false, "none"},
               {"none", false, "none"},
               // The count starts again: two more are not enough.
               {"high", false, "none"},
               {"high", false, "none"},
               {"high", true, "high"}});
}

TEST(DebouncedValueTest, ResetRestartsTheCountButKeepsValues) {
  DebouncedValue<std::string> d("none");
  d.WithCount(2);
  EXPECT_FALSE(d.Update("high"));
  d.Reset();
  EXPECT_EQ(d.Value(), "none");
  // The pending value is kept: the next sighting counts 1 again, not 2.
  EXPECT_FALSE(d.Update("high"));
  EXPECT_TRUE(d.Update("high"));
}

TEST(DebouncedValueTest, IntervalNeedsTimeSinceFirstSighting) {
  runtime::ManualClock clock;
  auto d = NewDebouncedValue<std::string>("a", clock);
  d->WithCount(2).WithInterval(5s);
  EXPECT_FALSE(d->Update("b"));  // first sighting
  clock.Advance(4s);
  EXPECT_FALSE(d->Update("b"));  // count 2 but only 4s
  clock.Advance(999ms);
  EXPECT_FALSE(d->Update("b"));
  clock.Advance(1ms);
  EXPECT_TRUE(d->Update("b"));  // exactly 5s
  EXPECT_EQ(d->Value(), "b");

  // A wall-clock jump does not count as time passed.
  EXPECT_FALSE(d->Update("c"));
  clock.Set(runtime::ManualClock::kDefaultStart + 24h);
  EXPECT_FALSE(d->Update("c"));

  // Time alone (no count requirement) still needs a second sighting.
  d->WithCount(0);
  EXPECT_FALSE(d->Update("e"));
  clock.Advance(10s);
  EXPECT_TRUE(d->Update("e"));
}

TEST(DebouncedValueTest, ConcurrentUpdatesAreSafe) {
  DebouncedValue<int> d(0);
  d.WithCount(2);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        d.Update((i / 4 + t) % 3);
        (void)d.Value();
      }
    });
  }
  for (auto& t : threads) t.join();
  int v = d.Value();
  EXPECT_GE(v, 0);
  EXPECT_LE(v, 2);
}

TEST(DebouncerTest, NewestPendingRequestWinsAndReplacedOnesAreReported) {
  std::vector<std::string> debounced;
  Debouncer<std::string> d;
  d.WithOnDebounce([&](const std::string& v) { debounced.push_back(v); });
  d.Push("a");
  d.Push("b");
  d.Push("c");
  EXPECT_THAT(debounced, ElementsAre("a", "b"));
  auto v = d.TryRun();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, "c");
  EXPECT_FALSE(d.Done());
  EXPECT_FALSE(d.TryRun().has_value());
  // Nothing pending: a later push replaces nothing.
  d.Push("d");
  EXPECT_THAT(debounced, ElementsAre("a", "b"));
}

TEST(DebouncerTest, TryRunWhileBusyLeavesRequestPending) {
  Debouncer<int> d;
  d.Push(1);
  auto first = d.TryRun();
  ASSERT_TRUE(first.has_value());
  d.Push(2);
  std::optional<int> other;
  std::thread([&] { other = d.TryRun(); }).join();
  EXPECT_FALSE(other.has_value());
  EXPECT_TRUE(d.Done());
  auto second = d.TryRun();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, 2);
  EXPECT_FALSE(d.Done());
}

TEST(DebouncerTest, EmptyValueDebouncerReturnsOnlyTheFlag) {
  Debouncer<std::monostate> d;
  EXPECT_FALSE(d.TryRun().has_value());
  d.Push({});
  d.Push({});
  EXPECT_TRUE(d.TryRun().has_value());
  EXPECT_FALSE(d.Done());
  EXPECT_FALSE(d.TryRun().has_value());
}

// The fault this guards against: a runner that runs at most once (or checks
// for work before releasing the run) drops a request pushed after its last
// check. The request's own task found the run busy and gave up, so nobody
// would run it.
TEST(DebouncerTest, PushBetweenLastCheckAndReleaseIsNotLost) {
  Debouncer<std::string> d;
  std::vector<std::string> ran;
  d.Push("first");
  d.RunPending([&](const std::string& v) {
    ran.push_back(v);
    if (v == "first") {
      // Another task pushes now and starts its own drain, which finds the run
      // busy and returns without running anything.
      std::thread([&] {
        d.Push("second");
        d.RunPending([&](const std::string& w) { ADD_FAILURE() << "ran " << w; });
      }).join();
    }
  });
  EXPECT_THAT(ran, ElementsAre("first", "second"));
  EXPECT_FALSE(d.TryRun().has_value());
}

TEST(DebouncerTest, HandWrittenLoopSeesPendingAtRelease) {
  Debouncer<int> d;
  d.Push(1);
  auto v = d.TryRun();
  ASSERT_TRUE(v.has_value());
  // Last check of the runner: nothing else pending yet ...
  // ... then the push lands before the release.
  d.Push(2);
  EXPECT_TRUE(d.Done()) << "Done must report the request pushed during the run";
  EXPECT_EQ(d.TryRun(), std::optional<int>(2));
  EXPECT_FALSE(d.Done());
}

TEST(DebouncerTest, ExceptionInRunReleasesTheRun) {
  Debouncer<int> d;
  d.Push(1);
  EXPECT_THROW(d.RunPending([](int) { throw std::runtime_error("boom"); }), std::runtime_error);
  d.Push(2);
  std::vector<int> ran;
  d.RunPending([&](int v) { ran.push_back(v); });
  EXPECT_THAT(ran, ElementsAre(2));
}

TEST(DebouncerTest, ConcurrentPushersEveryLastPushIsRun) {
  // Many tasks push and drain; after all have finished, the last value pushed
  // must have been run (nothing left pending, nothing lost at the end).
  for (int round = 0; round < 50; ++round) {
    Debouncer<int> d;
    std::atomic<int> active{0};
    std::atomic<int> max_active{0};
    std::vector<int> ran;
    std::mutex ran_mu;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 20; ++i) {
          d.Push(t * 100 + i);
          d.RunPending([&](int v) {
            int a = ++active;
            int m = max_active.load();
            while (a > m && !max_active.compare_exchange_weak(m, a)) {
            }
            {
              std::lock_guard lock(ran_mu);
              ran.push_back(v);
            }
            --active;
          });
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(max_active.load(), 1);
    EXPECT_FALSE(d.TryRun().has_value()) << "a request was left pending";
  }
}

}  // namespace
}  // namespace qel::debouncer
