#include "foundation/scheduler/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log/log.h"
#include "foundation/runtime/manual_clock.h"
#include "foundation/scheduler/schedule.h"

namespace qel::scheduler {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Hands out scripted stagger fractions and counts the draws.
class ScriptedRandom {
 public:
  explicit ScriptedRandom(std::vector<double> values) : values_(values.begin(), values.end()) {}
  RandomSource Source() {
    return [this] {
      std::lock_guard lock(mu_);
      ++draws_;
      if (values_.empty()) return 0.0;
      double v = values_.front();
      values_.pop_front();
      return v;
    };
  }
  int draws() {
    std::lock_guard lock(mu_);
    return draws_;
  }

 private:
  std::mutex mu_;
  std::deque<double> values_;
  int draws_ = 0;
};

// Ticks and staggered starts run inside Advance on the manual clock, so the
// trigger queue can be read right after it without waiting.
bool Signalled(Trigger& trigger) { return trigger.TryReceive().has_value(); }

class SchedulerTest : public ::testing::Test {
 protected:
  runtime::ManualClock clock_;
};

TEST_F(SchedulerTest, WithoutStaggerTheFirstSignalComesAfterOnePeriod) {
  for (double stagger : {0.0, -5.0, 100.5}) {
    SCOPED_TRACE(stagger);
    ScriptedRandom random({0.9});
    Scheduler scheduler(clock_, random.Source());
    Trigger trigger = scheduler.ScheduleWithStaggeredStart("net.poll", 1s, stagger);
    clock_.Advance(1s - 1ns);
    EXPECT_FALSE(Signalled(trigger));
    clock_.Advance(1ns);
    EXPECT_TRUE(Signalled(trigger));
    clock_.Advance(1s);
    EXPECT_TRUE(Signalled(trigger));
    EXPECT_EQ(random.draws(), 0);
  }
}

TEST_F(SchedulerTest, StaggerDelaysTheStartByARandomPartOfThePeriod) {
  // 50% of an hour at a fraction of 0.5: a 15-minute delay, then one period.
  ScriptedRandom random({0.5});
  Scheduler scheduler(clock_, random.Source());
  Trigger trigger = scheduler.ScheduleWithStaggeredStart("speed.run", 1h, 50);
  clock_.Advance(1h + 15min - 1ns);
  EXPECT_FALSE(Signalled(trigger));
  clock_.Advance(1ns);
  EXPECT_TRUE(Signalled(trigger));
  clock_.Advance(1h);
  EXPECT_TRUE(Signalled(trigger));
  EXPECT_EQ(random.draws(), 1);
}

TEST_F(SchedulerTest, TheProcessSourceStaggerStaysBelowItsLargestDelay) {
  Scheduler scheduler(clock_);
  for (int i = 0; i < 20; ++i) {
    scheduler.ScheduleWithStaggeredStart("k" + std::to_string(i), 1h, 50);
  }
  // Only the staggered starts are pending; the earliest is below 30 minutes.
  EXPECT_EQ(clock_.PendingTimers(), 20u);
  ASSERT_TRUE(clock_.NextTimerIn().has_value());
  EXPECT_LT(*clock_.NextTimerIn(), 30min);
  for (int i = 0; i < 1000; ++i) {
    const double r = random::Process();
    ASSERT_GE(r, 0.0);
    ASSERT_LT(r, 1.0);
  }
}

TEST_F(SchedulerTest, MissedTicksLeaveExactlyOneSignal) {
  Scheduler scheduler(clock_);
  Trigger trigger = scheduler.ScheduleWithStaggeredStart("k", 1s, 0);
  clock_.Advance(1s);
  clock_.Advance(1s);
  clock_.Advance(1s);
  EXPECT_EQ(trigger.Len(), 1u);
  EXPECT_TRUE(Signalled(trigger));
  EXPECT_FALSE(Signalled(trigger));
  // Missing ticks does not move the grid: the next one is at 4 s.
  clock_.Advance(1s - 1ns);
  EXPECT_FALSE(Signalled(trigger));
  clock_.Advance(1ns);
  EXPECT_TRUE(Signalled(trigger));
}

TEST_F(SchedulerTest, ResetIntervalRestartsThePeriodFromNow) {
  Scheduler scheduler(clock_);
  Trigger trigger = scheduler.ScheduleWithStaggeredStart("k", 10s, 0);
  clock_.Advance(10s);
  ASSERT_TRUE(Signalled(trigger));
  clock_.Advance(5s);
  scheduler.ResetInterval("k");
  clock_.Advance(10s - 1ns);  // past the old next tick at 20 s
  EXPECT_FALSE(Signalled(trigger));
  clock_.Advance(1ns);
  EXPECT_TRUE(Signalled(trigger));
  clock_.Advance(10s);
  EXPECT_TRUE(Signalled(trigger));
}

TEST_F(SchedulerTest, UpdateIntervalChangesThePeriodFromNow) {
  Scheduler scheduler(clock_);
  Trigger trigger = scheduler.ScheduleWithStaggeredStart("k", 10s, 0);
  clock_.Advance(4s);
  scheduler.UpdateInterval("k", 3s);
  clock_.Advance(3s - 1ns);
  EXPECT_FALSE(Signalled(trigger));
  clock_.Advance(1ns);
  EXPECT_TRUE(Signalled(trigger));
  clock_.Advance(3s);
  EXPECT_TRUE(Signalled(trigger));
}

TEST_F(SchedulerTest, ZeroIntervalPausesAndAPositiveOneRestartsUnlessPaused) {
  auto capture = std::make_shared<log::CaptureHandler>();
  log::ScopedHandler scoped(capture);
  ScriptedRandom random({0.0, 0.5, 0.2});
  Scheduler scheduler(clock_, random.Source());
  Trigger trigger = scheduler.ScheduleWithStaggeredStart("k", 1min, 50);
  clock_.Advance(1min);
  ASSERT_TRUE(Signalled(trigger));

  scheduler.UpdateInterval("k", 0s);
  auto pausing = capture->Find("Pausing Schedule");
  ASSERT_EQ(pausing.size(), 1u);
  EXPECT_EQ(pausing[0].level, log::Level::kInfo);
  EXPECT_EQ(pausing[0].AttrText("key"), "k");
  clock_.Advance(10min);
  EXPECT_FALSE(Signalled(trigger));

  // A new staggered start: 50% of 2 min at 0.5 is 30 s, then one period.
  scheduler.UpdateInterval("k", 2min);
  auto updating = capture->Find("Updating Interval");
  ASSERT_EQ(updating.size(), 1u);
  EXPECT_EQ(updating[0].AttrText("key"), "k");
  EXPECT_EQ(updating[0].AttrText("interval"), "2m0s");
  EXPECT_EQ(random.draws(), 2);
  clock_.Advance(2min + 30s - 1ns);
  EXPECT_FALSE(Signalled(trigger));
  clock_.Advance(1ns);
  EXPECT_TRUE(Signalled(trigger));

  // While the scheduler is paused a positive period leaves the schedule idle.
  scheduler.PauseAll();
  scheduler.UpdateInterval("k", 0s);
  scheduler.UpdateInterval("k", 1min);
  clock_.Advance(1h);
  EXPECT_FALSE(Signalled(trigger));
  EXPECT_EQ(random.draws(), 2);

  // ResumeAll draws a new delay: 0.2 of 30 s is 6 s.
  scheduler.ResumeAll();
  EXPECT_EQ(random.draws(), 3);
  clock_.Advance(1min + 6s - 1ns);
  EXPECT_FALSE(Signalled(trigger));
  clock_.Advance(1ns);
  EXPECT_TRUE(Signalled(trigger));
}

TEST_F(SchedulerTest, PauseAllCancelsAPendingStaggeredStart) {
  ScriptedRandom random({0.5, 0.1});
  Scheduler scheduler(clock_, random.Source());
  Trigger trigger = scheduler.ScheduleWithStaggeredStart("k", 1h, 50);  // starts at 15 min
  clock_.Advance(10min);
  scheduler.PauseAll();
  EXPECT_TRUE(scheduler.IsPaused());
  clock_.Advance(3h);
  EXPECT_FALSE(Signalled(trigger));
  EXPECT_EQ(clock_.PendingTimers(), 0u);

  scheduler.ResumeAll();  // 0.1 of 30 min: starts 3 min from now
  EXPECT_EQ(random.draws(), 2);
  clock_.Advance(1h + 3min - 1ns);
  EXPECT_FALSE(Signalled(trigger));
  clock_.Advance(1ns);
  EXPECT_TRUE(Signalled(trigger));
}

TEST_F(SchedulerTest, ResumeAllLeavesARunningScheduleAlone) {
  Scheduler scheduler(clock_);
  Trigger trigger = scheduler.ScheduleWithStaggeredStart("k", 10s, 0);
  clock_.Advance(6s);
  scheduler.ResumeAll();
  clock_.Advance(4s);
  EXPECT_TRUE(Signalled(trigger));
}

TEST_F(SchedulerTest, AScheduleMadeWhilePausedStartsAnyway) {
  Scheduler scheduler(clock_);
  scheduler.PauseAll();
  Trigger trigger = scheduler.ScheduleWithStaggeredStart("k", 1s, 0);
  clock_.Advance(1s);
  EXPECT_TRUE(Signalled(trigger));
}

TEST_F(SchedulerTest, ANonPositivePeriodNeverSignalsUntilUpdated) {
  Scheduler scheduler(clock_);
  Trigger trigger = scheduler.ScheduleWithStaggeredStart("k", 0s, 0);
  clock_.Advance(24h);
  EXPECT_FALSE(Signalled(trigger));
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  scheduler.ResetInterval("k");
  clock_.Advance(24h);
  EXPECT_FALSE(Signalled(trigger));

  scheduler.UpdateInterval("k", 5s);
  clock_.Advance(5s);
  EXPECT_TRUE(Signalled(trigger));
}

TEST_F(SchedulerTest, ReusingAKeyClosesTheOldSchedule) {
  Scheduler scheduler(clock_);
  Trigger old_trigger = scheduler.ScheduleWithStaggeredStart("k", 1s, 0);
  Trigger new_trigger = scheduler.ScheduleWithStaggeredStart("k", 2s, 0);
  EXPECT_EQ(old_trigger.Receive(), std::nullopt) << "the old queue must read as closed";
  EXPECT_FALSE(old_trigger == new_trigger);
  clock_.Advance(2s);
  EXPECT_TRUE(Signalled(new_trigger));
}

TEST_F(SchedulerTest, CloseAndCloseAllEndTheQueues) {
  Scheduler scheduler(clock_);
  Trigger a = scheduler.ScheduleWithStaggeredStart("a", 1s, 0);
  Trigger b = scheduler.ScheduleWithStaggeredStart("b", 1s, 0);
  Trigger c = scheduler.ScheduleWithStaggeredStart("c", 1s, 50);
  clock_.Advance(1s);
  scheduler.Close("a");
  EXPECT_EQ(scheduler.Find("a"), nullptr);
  EXPECT_TRUE(Signalled(a)) << "a signal already queued stays readable";
  EXPECT_EQ(a.Receive(), std::nullopt);
  scheduler.CloseAll();
  EXPECT_EQ(b.TryReceive().has_value(), true);
  EXPECT_EQ(b.Receive(), std::nullopt);
  EXPECT_EQ(c.Receive(), std::nullopt);
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

TEST_F(SchedulerTest, AbsentKeysAreIgnored) {
  auto capture = std::make_shared<log::CaptureHandler>();
  log::ScopedHandler scoped(capture);
  Scheduler scheduler(clock_);
  scheduler.Close("missing");
  scheduler.ResetInterval("missing");
  scheduler.UpdateInterval("missing", 1s);
  scheduler.UpdateInterval("missing", 0s);
  EXPECT_TRUE(capture->Entries().empty());
  EXPECT_EQ(scheduler.Find("missing"), nullptr);
}

// A period as long as a duration can be (a mistyped configuration) means
// "practically never": no overflow when the next tick is worked out.
TEST_F(SchedulerTest, TheLongestPeriodNeverOverflows) {
  for (double stagger : {0.0, 100.0}) {
    SCOPED_TRACE(stagger);
    ScriptedRandom random({0.999});
    Scheduler scheduler(clock_, random.Source());
    Trigger trigger = scheduler.ScheduleWithStaggeredStart("k", nanoseconds::max(), stagger);
    clock_.Advance(24h);
    scheduler.ResetInterval("k");
    scheduler.UpdateInterval("k", nanoseconds::max());
    clock_.Advance(24h);
    EXPECT_FALSE(Signalled(trigger));
  }
}

// Pause, resume, reset and period changes racing with ticks on the real
// clock: once PauseAll has returned, nothing signals any more, not even a
// staggered start or a tick whose timer had already fired.
TEST(SchedulerRealClockTest, NoSignalAfterPauseAllDespiteRacingOperations) {
  log::ScopedHandler quiet(std::make_shared<log::CaptureHandler>(log::Level::kWarn));
  Scheduler scheduler;  // real clock, process random source
  constexpr int kKeys = 4;
  std::vector<Trigger> triggers;
  for (int k = 0; k < kKeys; ++k) {
    triggers.push_back(
        scheduler.ScheduleWithStaggeredStart("k" + std::to_string(k), 1ms, k % 2 == 0 ? 50 : 0));
  }
  // Touched only by PauseAll and ResumeAll, so it ticks whenever resumed.
  triggers.push_back(scheduler.ScheduleWithStaggeredStart("steady", 1ms, 0));
  std::atomic<bool> stop{false};
  std::atomic<int64_t> signals{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      while (!stop.load()) {
        const std::string key = "k" + std::to_string(rng() % kKeys);
        // Mostly period changes and resets; pausing and resuming now and then.
        const unsigned op = rng() % 40;
        if (op == 0) {
          scheduler.PauseAll();
        } else if (op == 1) {
          scheduler.ResumeAll();
        } else if (op < 14) {
          scheduler.ResetInterval(key);
        } else if (op < 27) {
          scheduler.UpdateInterval(key, std::chrono::microseconds(500 + rng() % 2000));
        } else {
          scheduler.UpdateInterval(key, rng() % 4 == 0 ? 0ms : 1ms);
        }
        for (auto& trigger : triggers) signals += trigger.TryReceive().has_value();
        // Leave the periods room to elapse now and then.
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
      }
    });
  }
  std::this_thread::sleep_for(300ms);
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_GT(signals.load(), 0);

  scheduler.PauseAll();
  for (auto& trigger : triggers) trigger.TryReceive();
  std::this_thread::sleep_for(30ms);  // many periods
  for (size_t k = 0; k < triggers.size(); ++k) {
    EXPECT_FALSE(triggers[k].TryReceive().has_value()) << "schedule " << k;
  }
}

}  // namespace
}  // namespace qel::scheduler
