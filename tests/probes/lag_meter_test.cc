// The lag meter on the manual clock with scripted pingers: re-send timing,
// the shared retry delay and its bounds, timeouts, Stop, wall-clock
// alignment, and the callbacks running as tasks of their own.
#include "probes/anyping/lag/lag_meter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "foundation/async/run.h"
#include "foundation/runtime/manual_clock.h"
#include "probes/anyping/selection/metrics_aggregator.h"
#include "probes/anyping/pings.h"
#include "probes/fake_pinger.h"

namespace qel::anyping {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using testing::FakePinger;
using Script = std::deque<testing::Step>;

// Every callback of a meter, recorded.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<uint32_t> starts;
  std::vector<LagResult> ends;
  std::vector<nanoseconds> recv, lost;
  std::vector<ActionPingResult> action_ends;

  // The callbacks hold the recorder: callbacks still queued when a test
  // ends write into a live one.
  static LagCallbacks Callbacks(std::shared_ptr<Recorder> self) {
    auto add = [self](auto member, auto value) {
      std::lock_guard lock(self->mu);
      ((*self).*member).push_back(value);
      self->cv.notify_all();
    };
    return LagCallbacks([=](uint32_t id) { add(&Recorder::starts, id); },
                        [=](const LagResult& r) { add(&Recorder::ends, r); },
                        [=](nanoseconds d) { add(&Recorder::lost, d); },
                        [=](nanoseconds d) { add(&Recorder::recv, d); }, nullptr,
                        [=](const ActionPingResult& r) { add(&Recorder::action_ends, r); });
  }
  // Waits (in real time, bounded) until `done()` holds under the lock.
  template <class F>
  bool Wait(F done) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, done);
  }
};

// Waits until the code under test has `pending` timers armed, then moves the
// clock: the measurement's threads re-arm their waits after every firing.
void AdvanceWhen(runtime::ManualClock& clock, size_t pending, nanoseconds d) {
  ASSERT_TRUE(clock.BlockUntilWaiters(pending, 10s)) << "pending " << clock.PendingTimers();
  clock.Advance(d);
}

testing::Step Answer(nanoseconds after) { return {after, after}; }
testing::Step NoAnswer(nanoseconds max_lag) { return {Unexpected(kPingerTimeout), max_lag}; }

struct MeterFixture {
  explicit MeterFixture(Script script, nanoseconds max_lag = 1s, double multiplier = 1.5,
                        runtime::WallTime start = runtime::ManualClock::kDefaultStart)
      : clock(start), meter(max_lag, multiplier, 5, clock) {
    meter.SetPinger(FakePinger("icmp", "10.0.0.1", std::move(script), clock).first);
    meter.SetCallbacks(Recorder::Callbacks(recorder));
  }
  // Pings still in flight sleep on the manual clock: move it on until the
  // meter's work has ended, so that none outlives the clock.
  ~MeterFixture() {
    meter.Stop();
    for (int i = 0; i < 100 && !meter.WaitIdle(10ms); ++i) clock.Advance(1s);
  }

  std::future<Expected<LagResult>> Measure() {
    return std::async(std::launch::async, [this] { return meter.MeasureLag(runtime::Background()); });
  }

  runtime::ManualClock clock;
  LagMeter meter;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  Recorder& rec = *recorder;
};

TEST(LagMeterTest, ResendsAtTenAndTwentyFiveMsAndTheAnswerResetsTheSharedDelay) {
  MeterFixture f({Answer(30ms)});
  EXPECT_EQ(f.meter.CurrentRetryDelay(), 10ms);
  auto measuring = f.Measure();
  AdvanceWhen(f.clock, 3, 10ms);  // deadline, ping 1, retry wait
  AdvanceWhen(f.clock, 4, 15ms);  // + ping 2 (sent at 10 ms)
  AdvanceWhen(f.clock, 5, 5ms);   // + ping 3 (sent at 25 ms); ping 1 answers at 30 ms
  Expected<LagResult> r = measuring.get();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->LagID, 1u);
  EXPECT_EQ(r->StartTS, runtime::ManualClock::kDefaultStart);
  EXPECT_EQ(r->Lag, 30ms);
  EXPECT_EQ(r->RetryCount, 2);
  EXPECT_EQ(r->SuccessfulPingID, 1u);
  EXPECT_FALSE(r->Err);

  // The re-sends still in flight answer too; each answer resets the delay
  // to the window's largest RTT (30 ms) times 1.5.
  AdvanceWhen(f.clock, 2, 30ms);
  ASSERT_TRUE(
      f.rec.Wait([&] { return f.rec.action_ends.size() == 3 && f.rec.recv.size() == 3; }));
  {
    std::lock_guard lock(f.rec.mu);
    std::vector<ActionPingResult> pings = f.rec.action_ends;
    std::sort(pings.begin(), pings.end(),
              [](const auto& a, const auto& b) { return a.PingID < b.PingID; });
    const nanoseconds sent_at[] = {0ms, 10ms, 25ms};
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(pings[i].PingID, uint32_t(i + 1));
      EXPECT_EQ(pings[i].LagID, 1u);
      EXPECT_EQ(pings[i].AccumulatedDelay, sent_at[i]);
      EXPECT_EQ(pings[i].StartTS, runtime::ManualClock::kDefaultStart + sent_at[i]);
      EXPECT_EQ(pings[i].RTT, 30ms);
    }
    EXPECT_THAT(f.rec.recv, ::testing::ElementsAre(30ms, 30ms, 30ms));
  }
  EXPECT_EQ(f.meter.CurrentRetryDelay(), 45ms);

  // With 45 ms to wait, the next measurement needs no re-send.
  auto next = f.Measure();
  AdvanceWhen(f.clock, 3, 30ms);
  Expected<LagResult> r2 = next.get();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->LagID, 2u);
  EXPECT_EQ(r2->Lag, 30ms);
  EXPECT_EQ(r2->RetryCount, 0);
  EXPECT_EQ(r2->SuccessfulPingID, 4u);
  ASSERT_TRUE(f.rec.Wait([&] { return f.rec.ends.size() == 2 && f.rec.starts.size() == 2; }));
  std::lock_guard lock(f.rec.mu);
  std::set<uint32_t> ended;
  for (const auto& e : f.rec.ends) ended.insert(e.LagID);
  EXPECT_EQ(ended, (std::set<uint32_t>{1, 2}));
}

TEST(LagMeterTest, AnAnsweredResendCountsItsWaitIntoTheLag) {
  // Three pings answered after 40 ms leave the delay at 60 ms; then a ping
  // that is never answered and a re-send answered after 30 ms.
  MeterFixture f({Answer(40ms), Answer(40ms), Answer(40ms), NoAnswer(1s), Answer(30ms)});
  auto first = f.Measure();
  AdvanceWhen(f.clock, 3, 10ms);
  AdvanceWhen(f.clock, 4, 15ms);
  AdvanceWhen(f.clock, 5, 15ms);
  ASSERT_TRUE(first.get());
  AdvanceWhen(f.clock, 2, 25ms);
  ASSERT_TRUE(f.rec.Wait([&] { return f.rec.action_ends.size() == 3; }));
  ASSERT_EQ(f.meter.CurrentRetryDelay(), 60ms);

  auto second = f.Measure();
  AdvanceWhen(f.clock, 3, 60ms);  // the re-send goes out after 60 ms
  AdvanceWhen(f.clock, 4, 30ms);  // and is answered 30 ms later
  Expected<LagResult> r = second.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Lag, 90ms);
  EXPECT_EQ(r->RetryCount, 1);
  EXPECT_EQ(r->SuccessfulPingID, 5u);
  EXPECT_FALSE(r->Err);

  // The first ping of that measurement runs into its timeout on its own.
  AdvanceWhen(f.clock, 1, 1s);
  ASSERT_TRUE(f.rec.Wait([&] { return f.rec.lost.size() == 1; }));
  EXPECT_EQ(f.rec.lost[0], 1s);
}

TEST(LagMeterTest, TheRetryDelayStaysWithinItsBounds) {
  // A window maximum of 800 ms times 2 is 1.6 s: the delay is 1 s.
  MeterFixture slow({{800ms, 0ns}}, 5s, 2.0);
  ASSERT_TRUE(slow.Measure().get());
  ASSERT_TRUE(slow.rec.Wait([&] { return slow.rec.action_ends.size() == 1; }));
  EXPECT_EQ(slow.meter.CurrentRetryDelay(), 1s);

  // A fast answer times the multiplier is raised to 10 ms.
  MeterFixture fast({{1ms, 0ns}});
  ASSERT_TRUE(fast.Measure().get());
  ASSERT_TRUE(fast.rec.Wait([&] { return fast.rec.action_ends.size() == 1; }));
  EXPECT_EQ(fast.meter.CurrentRetryDelay(), 10ms);

  // A multiplier below 1 would shrink the delay towards nothing and re-send
  // in a tight loop: it stays at 10 ms.
  MeterFixture shrinking({NoAnswer(100ms)}, 100ms, 0.5);
  auto measuring = shrinking.Measure();
  AdvanceWhen(shrinking.clock, 3, 10ms);
  AdvanceWhen(shrinking.clock, 4, 0ns);
  EXPECT_EQ(shrinking.meter.CurrentRetryDelay(), 10ms);
  shrinking.clock.Advance(200ms);
  ASSERT_TRUE(measuring.get());
}

TEST(LagMeterTest, ATargetThatNeverAnswersTimesOutAtTheMaximumLag) {
  MeterFixture f({NoAnswer(100ms)}, 100ms, 2.0);
  auto measuring = f.Measure();
  AdvanceWhen(f.clock, 3, 10ms);  // re-sends at 10, 30 and 70 ms
  AdvanceWhen(f.clock, 4, 20ms);
  AdvanceWhen(f.clock, 5, 40ms);
  ASSERT_TRUE(f.clock.BlockUntilWaiters(6, 10s));
  EXPECT_EQ(measuring.wait_for(0s), std::future_status::timeout);
  f.clock.Advance(30ms);
  Expected<LagResult> r = measuring.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->LagID, 1u);
  EXPECT_EQ(r->Lag, 100ms);
  ASSERT_TRUE(r->Err);
  EXPECT_TRUE(r->Err->SameAs(kPingerTimeout));
  EXPECT_TRUE(r->TimedOut());
  ASSERT_TRUE(f.rec.Wait([&] { return f.rec.ends.size() == 1; }));
  EXPECT_EQ(f.rec.ends[0].Lag, 100ms);
  EXPECT_TRUE(f.rec.ends[0].TimedOut());
  f.clock.Advance(100ms);  // the re-sends time out as well, each a lost ping
  ASSERT_TRUE(f.rec.Wait([&] { return f.rec.lost.size() == 4; }));
}

TEST(LagMeterTest, StopEndsAWaitingMeasurementWithAnEmptyResult) {
  MeterFixture f({NoAnswer(1s)});
  auto running = std::async(std::launch::async,
                            [&] { return f.meter.Start(runtime::Background(), 1s); });
  ASSERT_TRUE(f.clock.BlockUntilWaiters(4, 10s));  // ticker, deadline, retry wait, ping
  EXPECT_TRUE(f.meter.IsRunning());
  f.meter.Stop();
  ASSERT_TRUE(running.get());
  EXPECT_FALSE(f.meter.IsRunning());
  ASSERT_TRUE(f.rec.Wait([&] { return f.rec.ends.size() == 1; }));
  EXPECT_EQ(f.rec.ends[0].LagID, 0u);
  EXPECT_EQ(f.rec.ends[0].Lag, 0ns);
  EXPECT_FALSE(f.rec.ends[0].SuccessfulPingID);
  EXPECT_FALSE(f.rec.ends[0].Err);
  f.meter.Stop();  // idle: no effect
  f.clock.Advance(1s);
}

TEST(LagMeterTest, AStartOffsetAlignsMeasurementsToTheWallClockSecond) {
  const runtime::WallTime noon = runtime::ManualClock::kDefaultStart + 12h;
  MeterFixture f({{5ms, 0ns}}, 1s, 1.5, noon + 700ms);
  f.meter.SetStartOffset(10ms);
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  auto running = std::async(std::launch::async, [&, ctx = ctx] { return f.meter.Start(ctx, 1s); });
  AdvanceWhen(f.clock, 1, 310ms);
  ASSERT_TRUE(f.rec.Wait([&] { return f.rec.ends.size() == 1; }));
  Status again = f.meter.Start(runtime::Background(), 1s);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "lag meter is already running");
  AdvanceWhen(f.clock, 1, 1s);  // the ticker
  ASSERT_TRUE(f.rec.Wait([&] { return f.rec.ends.size() == 2; }));
  cancel();
  EXPECT_TRUE(running.get());
  std::lock_guard lock(f.rec.mu);
  std::vector<LagResult> ends = f.rec.ends;
  std::sort(ends.begin(), ends.end(), [](auto& a, auto& b) { return a.LagID < b.LagID; });
  EXPECT_EQ(ends[0].LagID, 1u);
  EXPECT_EQ(ends[0].StartTS, noon + 1s + 10ms);
  EXPECT_EQ(ends[1].LagID, 2u);
  EXPECT_EQ(ends[1].StartTS, noon + 2s + 10ms);
}

TEST(LagMeterTest, AContextEndingDuringTheAlignedWaitLeavesTheMeterIdle) {
  MeterFixture f({{5ms, 0ns}});
  f.meter.SetStartOffset(10ms);
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  auto running = std::async(std::launch::async, [&, ctx = ctx] { return f.meter.Start(ctx, 1s); });
  ASSERT_TRUE(f.clock.BlockUntilWaiters(1, 10s));
  cancel();
  Status st = running.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), runtime::kCanceled));
  EXPECT_FALSE(f.meter.IsRunning());
  {
    std::lock_guard lock(f.rec.mu);
    EXPECT_TRUE(f.rec.starts.empty());
  }
  EXPECT_EQ(f.meter.Start(runtime::Background(), 0s).error().Message(),
            "lag meter interval must be positive");
}

TEST(LagMeterTest, ACancelledMeasurementReturnsTheContextsErrorWithoutLagEnd) {
  MeterFixture f({NoAnswer(1s)});
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  auto measuring = std::async(std::launch::async, [&, ctx = ctx] { return f.meter.MeasureLag(ctx); });
  ASSERT_TRUE(f.clock.BlockUntilWaiters(3, 10s));
  cancel();
  Expected<LagResult> r = measuring.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), runtime::kCanceled));
  ASSERT_TRUE(f.rec.Wait([&] { return f.rec.starts.size() == 1; }));
  EXPECT_TRUE(f.rec.ends.empty());

  LagMeter empty(1s, 1.5, 5, f.clock);
  EXPECT_EQ(empty.MeasureLag(runtime::Background()).error().Message(), "lag meter has no pinger");
  EXPECT_EQ(empty.URL(), "");
  EXPECT_FALSE(empty.PingerInfo());
  EXPECT_EQ(f.meter.URL(), "icmp://10.0.0.1");
  EXPECT_EQ(f.meter.PingerInfo()->IPVersion, 0);
}

// A pinger that re-sends by itself, scripted.
class FakeResendPinger : public Pinger, public PingerWithResend {
 public:
  explicit FakeResendPinger(LagResult result) : result_(std::move(result)) {}
  std::string Address() const override { return "example.test:443"; }
  int IPVersion() const override { return 0; }
  const PingerOptions& Options() const override { return options_; }
  Expected<nanoseconds> Ping(const runtime::Context&, nanoseconds) override {
    return Unexpected("not used");
  }
  Status PingN(const runtime::Context&, const Stopper&, int, OnPingRecvType,
               OnPingLostType) override {
    return Unexpected("not implemented");
  }
  Status PingOngoing(const runtime::Context&, const Stopper&, OnPingRecvType,
                     OnPingLostType) override {
    return Unexpected("not implemented");
  }
  PingProtocol Protocol() const override { return "h3"; }
  Status ResolveHostname(nanoseconds) override { return Ok(); }

  void EnablePacketLogging() override {}
  LagResult PingWithResend(const runtime::Context&, uint32_t lag_id, runtime::WallTime start,
                           nanoseconds max_lag, const LagCallbacks& callbacks) override {
    max_lag_ = max_lag;
    callbacks.OnActionPingStart(7, lag_id);
    LagResult r = result_;
    r.LagID = lag_id;
    r.StartTS = start;
    return r;
  }
  void SubscribePacketEvents(OnPingRecvType on_recv, OnPingLostType on_lost) override {
    std::lock_guard lock(mu_);
    on_recv_ = std::move(on_recv);
    on_lost_ = std::move(on_lost);
    events_.push_back("subscribe");
  }
  void UnsubscribePacketEvents() override {
    std::lock_guard lock(mu_);
    on_recv_ = nullptr;
    on_lost_ = nullptr;
    events_.push_back("unsubscribe");
  }

  void PacketAnswered(nanoseconds rtt) {
    std::lock_guard lock(mu_);
    if (on_recv_) on_recv_(rtt);
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  nanoseconds max_lag_{0};

 private:
  PingerOptions options_;
  LagResult result_;
  std::mutex mu_;
  OnPingRecvType on_recv_;
  OnPingLostType on_lost_;
  std::vector<std::string> events_;
};

TEST(LagMeterTest, APingerThatResendsByItselfMeasuresAndReportsPacketEvents) {
  runtime::ManualClock clock;
  LagMeter meter(2s, 1.5, 5, clock);
  auto recorder = std::make_shared<Recorder>();
  Recorder& rec = *recorder;
  LagCallbacks all = Recorder::Callbacks(recorder);
  // Built as the collectors build theirs: three fields set on an empty record.
  meter.SetCallbacks(LagCallbacks(nullptr, nullptr, nullptr, nullptr,
                                  [all](uint32_t, uint32_t lag_id) { all.OnLagStart(lag_id); },
                                  nullptr)
                         .WithLagEnd([all](const LagResult& r) { all.OnLagEnd(r); })
                         .WithPingRecv([all](nanoseconds d) { all.OnPingRecv(d); }));
  auto h3 = std::make_shared<FakeResendPinger>(LagResult{0, {}, 25ms, 3u, 2, std::nullopt});
  meter.SetPinger(h3);
  EXPECT_THAT(h3->events(), ::testing::ElementsAre("subscribe"));
  EXPECT_EQ(meter.URL(), "h3://example.test:443");

  Expected<LagResult> r = meter.MeasureLag(runtime::Background());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Lag, 25ms);
  EXPECT_EQ(r->RetryCount, 2);
  EXPECT_EQ(h3->max_lag_, 2s);
  h3->PacketAnswered(12ms);  // the subscription reaches the meter's callbacks
  ASSERT_TRUE(rec.Wait([&] { return rec.ends.size() == 1 && rec.recv.size() == 1; }));
  EXPECT_EQ(rec.recv[0], 12ms);

  // An inconclusive result never reaches onLagEnd.
  auto inconclusive = std::make_shared<FakeResendPinger>(
      LagResult{0, {}, 0ns, std::nullopt, 0, kInconclusive});
  meter.SetPinger(inconclusive);
  EXPECT_THAT(h3->events(), ::testing::ElementsAre("subscribe", "unsubscribe"));
  ASSERT_TRUE(meter.MeasureLag(runtime::Background()));
  meter.SetPinger(nullptr);
  EXPECT_THAT(inconclusive->events(), ::testing::ElementsAre("subscribe", "unsubscribe"));
  // The fake's action-ping starts, recorded as lag starts by `all`.
  ASSERT_TRUE(rec.Wait([&] { return rec.starts.size() == 2; }));
  std::lock_guard lock(rec.mu);
  EXPECT_EQ(rec.ends.size(), 1u);
}

// Labelled tsan: the callbacks of overlapping measurements run at once on
// the executor and feed the consumers the collectors use (an aggregator, a
// Stats record).
// A measurement waits for its pings on its own worker: one after another,
// measurements take the same two workers (the measurement and its ping), not
// a third for a task that only waited.
TEST(LagMeterTest, MeasurementsOneAfterAnotherReuseTwoWorkers) {
  MeterFixture f({Answer(0ns)});
  for (int i = 0; i < 10; ++i) {
    f.meter.StartMeasurement(runtime::Background());
    ASSERT_TRUE(f.rec.Wait([&] { return f.rec.ends.size() == static_cast<size_t>(i + 1); }));
    ASSERT_TRUE(f.meter.WaitIdle(10s));
  }
  EXPECT_EQ(f.meter.WorkersStarted(), 2u);
  for (const LagResult& r : f.rec.ends) EXPECT_FALSE(r.Err.has_value());
}

TEST(LagMeterTest, CallbacksRunConcurrentlyAsTasksOfTheirOwn) {
  runtime::ManualClock clock;
  LagMeter meter(1s, 1.5, 5, clock);
  meter.SetPinger(FakePinger("icmp", "10.0.0.1", {{3ms, 0ns}}, clock).first);
  auto agg = MetricsAggregator::New(1s, [](runtime::WallTime, const PingMetrics&) {}, clock);
  ASSERT_TRUE(agg);
  Stats stats;
  std::mutex mu;
  std::condition_variable cv;
  int lag_ends = 0;
  bool overlapped = false;
  int recvs = 0;
  std::atomic<bool> probing{false};
  const std::string url = meter.URL();
  meter.SetCallbacks(
      LagCallbacks()
          .WithLagEnd([&](const LagResult& r) {
            (*agg)->AddLag(url, r.Lag);
            stats.Lag.Add(r.Lag);
            std::lock_guard lock(mu);
            ++lag_ends;
            cv.notify_all();
          })
          .WithPingRecv([&](nanoseconds rtt) {
            (*agg)->AddRTT(url, rtt);
            stats.Rtt.Add(rtt);
            // Once: waits for a lag end that is dispatched after this
            // call, only possible when the two run at the same time.
            std::unique_lock lock(mu);
            if (!probing.exchange(true)) {
              int seen = lag_ends;
              if (cv.wait_for(lock, 5s, [&] { return lag_ends > seen; })) overlapped = true;
            }
            ++recvs;
            cv.notify_all();
          }));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) ASSERT_TRUE(meter.MeasureLag(runtime::Background()));
    });
  }
  for (auto& t : threads) t.join();
  std::unique_lock lock(mu);
  // Every callback has run before the test's state goes.
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return lag_ends == 40 && recvs == 40; }));
  lock.unlock();
  ASSERT_TRUE(meter.WaitIdle(10s));
  EXPECT_TRUE(overlapped);
  EXPECT_EQ(stats.Lag.Received().size(), 40u);
  EXPECT_EQ(stats.Lag.Max(), 3ms);
}

}  // namespace
}  // namespace qel::anyping
