// The metrics aggregator: the combination rules of one interval as a table
// of interval sequences, then the hand-over on the manual clock (ticks, Stop,
// a context ending) and the Start/Stop texts.
#include "probes/anyping/selection/metrics_aggregator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/async/run.h"
#include "foundation/runtime/manual_clock.h"

namespace qel::anyping {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using Bucket = std::map<std::string, PingMetrics>;

// One endpoint's sums from a single lag sample and extras.
PingMetrics Lag(nanoseconds lag, nanoseconds rtt = 0ns, int64_t loss = 0,
                nanoseconds inter_arrival = 0ns) {
  PingMetrics m;
  m.LagTotal = lag;
  m.LagCount = 1;
  if (rtt > 0ns) {
    m.RttTotal = rtt;
    m.RttCount = 1;
  }
  m.LossCount = loss;
  if (inter_arrival > 0ns) {
    m.InterArrivalTotal = inter_arrival;
    m.InterArrivalCount = 1;
  }
  return m;
}

PingMetrics Sum(std::initializer_list<PingMetrics> parts) {
  PingMetrics out;
  for (const auto& p : parts) {
    out.LagTotal += p.LagTotal;
    out.LagCount += p.LagCount;
    out.RttTotal += p.RttTotal;
    out.RttCount += p.RttCount;
    out.InterArrivalTotal += p.InterArrivalTotal;
    out.InterArrivalCount += p.InterArrivalCount;
    out.LossCount += p.LossCount;
  }
  return out;
}

struct Case {
  std::string name;
  std::vector<Bucket> intervals;  // combined in order; the last one is checked
  PingMetrics want;
  std::map<std::string, int> scores;
  std::string best;
};

TEST(MetricsAggregatorTest, CombinesEachIntervalByTheOutlierAndFlappingRules) {
  const PingMetrics rtts_only{0ns, 0, 25ms, 1, 0ns, 0, 0};
  const std::vector<Case> cases = {
      {"60 ms against 40 ms is an outlier: both bounds are inclusive",
       {{{"a", Lag(40ms, 41ms, 1)}, {"b", Lag(60ms, 61ms, 2)}}},
       Lag(40ms, 41ms, 1),
       {{"a", 0}, {"b", 1}},
       "a"},
      {"44 ms against 30 ms is not (47%, 14 ms)",
       {{{"a", Lag(30ms)}, {"b", Lag(44ms)}}},
       Sum({Lag(30ms), Lag(44ms)}),
       {{"a", 0}, {"b", 0}},
       "a"},
      {"140 ms against 100 ms is not (40%)",
       {{{"a", Lag(100ms)}, {"b", Lag(140ms)}}},
       Sum({Lag(100ms), Lag(140ms)}),
       {{"a", 0}, {"b", 0}},
       "a"},
      {"160 ms against 100 ms is",
       {{{"a", Lag(100ms)}, {"b", Lag(160ms)}}},
       Lag(100ms),
       {{"a", 0}, {"b", 1}},
       "a"},
      {"a single endpoint is the best of its interval and recovers",
       {{{"a", Lag(10ms)}, {"b", Lag(100ms)}}, {{"b", Lag(100ms)}}},
       Lag(100ms),
       {{"a", 0}, {"b", 0}},
       "a"},
      {"a zero lag gives an empty bucket and changes no score",
       {{{"a", Lag(10ms)}, {"b", Lag(100ms)}}, {{"a", Lag(0ms, 5ms)}, {"b", Lag(100ms, 5ms)}}},
       PingMetrics{},
       {{"a", 0}, {"b", 1}},
       "a"},
      {"round-trip times without a lag sample are dropped",
       {{{"a", Lag(20ms, 21ms)}, {"c", rtts_only}}},
       Lag(20ms, 21ms),
       {{"a", 0}},
       "a"},
      {"a recovered endpoint's inter-arrival spans the bad interval: left out",
       {{{"a", Lag(40ms)}, {"b", Lag(60ms)}},
        {{"a", Lag(40ms, 0ns, 0, 3ms)}, {"b", Lag(40ms, 42ms, 1, 9ms)}}},
       Sum({Lag(40ms, 0ns, 0, 3ms), Lag(40ms, 42ms, 1)}),
       {{"a", 0}, {"b", 0}},
       "a"},
      {"two endpoints counting down keep every endpoint in the sums",
       {{{"a", Lag(40ms)}, {"b", Lag(60ms)}, {"c", Lag(100ms)}},
        {{"a", Lag(40ms)}, {"b", Lag(60ms)}, {"c", Lag(100ms)}}},
       Sum({Lag(40ms), Lag(60ms), Lag(100ms)}),
       {{"a", 0}, {"b", 2}, {"c", 2}},
       "a"},
      {"equal lowest scores: the first name in byte order",
       {{{"c", Lag(10ms)}, {"b", Lag(10ms)}, {"a", Lag(100ms)}},
        {{"c", Lag(10ms)}, {"b", Lag(10ms)}, {"a", Lag(100ms)}},
        {{"c", Lag(10ms)}, {"b", Lag(10ms)}, {"a", Lag(100ms)}}},
       Sum({Lag(10ms), Lag(10ms)}),
       {{"a", 3}, {"b", 0}, {"c", 0}},
       "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto agg = MetricsAggregator::New(1s, [](runtime::WallTime, const PingMetrics&) {});
    ASSERT_TRUE(agg);
    PingMetrics got;
    for (const Bucket& b : c.intervals) got = (*agg)->processMetrics(b);
    EXPECT_EQ(got, c.want);
    for (const auto& [name, score] : c.scores) EXPECT_EQ((*agg)->HealthScore(name), score) << name;
    EXPECT_EQ((*agg)->BestEndpoint(), c.best);
  }
}

TEST(MetricsAggregatorTest, TenBadIntervalsMakeAnEndpointUnhealthyAndOneGoodOneHealthyAgain) {
  auto agg = MetricsAggregator::New(1s, [](runtime::WallTime, const PingMetrics&) {});
  ASSERT_TRUE(agg);
  MetricsAggregator& a = **agg;
  EXPECT_EQ(a.BestEndpoint(), "");
  EXPECT_TRUE(a.EndpointIsHealthy("b"));
  for (int i = 0; i < 12; ++i) {
    a.processMetrics({{"a", Lag(10ms)}, {"b", Lag(100ms)}});
    EXPECT_EQ(a.EndpointIsHealthy("b"), i < 9) << i;
  }
  EXPECT_EQ(a.HealthScore("b"), 10);
  a.processMetrics({{"a", Lag(10ms)}, {"b", Lag(10ms)}});
  EXPECT_TRUE(a.EndpointIsHealthy("b"));
  EXPECT_EQ(a.HealthScore("b"), 9);
  a.ResetHealth();
  EXPECT_EQ(a.HealthScore("b"), 0);
  EXPECT_EQ(a.BestEndpoint(), "");
}

// Buckets as the callback received them.
struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<runtime::WallTime, PingMetrics>> buckets;

  MetricsCallback Callback() {
    return [this](runtime::WallTime start, const PingMetrics& m) {
      std::lock_guard lock(mu);
      buckets.emplace_back(start, m);
      cv.notify_all();
    };
  }
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return buckets.size() >= n; });
  }
  size_t Size() {
    std::lock_guard lock(mu);
    return buckets.size();
  }
};

TEST(MetricsAggregatorTest, TicksHandOverFinishedBucketsAndStopFlushesTheCurrentOne) {
  const runtime::WallTime t0 = runtime::ManualClock::kDefaultStart;
  runtime::ManualClock clock(t0 + 200ms);
  Received got;
  auto made = MetricsAggregator::New(0s, got.Callback(), clock);  // 0: taken as 1 s
  ASSERT_TRUE(made);
  MetricsAggregator& agg = **made;
  EXPECT_EQ(agg.LastRttTime(), runtime::WallTime{});
  agg.AddLag("icmp://a", 20ms);
  agg.AddRTT("icmp://a", 10ms);
  agg.AddInterArrival("icmp://a", -4ms);  // counted by its size
  agg.AddLoss("icmp://a", 2);
  EXPECT_EQ(agg.LastRttTime(), t0 + 200ms);
  agg.AddRTT("icmp://b", 7ms);  // no lag: the endpoint takes no part

  ASSERT_TRUE(agg.Start(runtime::Background()));
  EXPECT_EQ(agg.Start(runtime::Background()).error().Message(),
            "response metrics handler already running");
  ASSERT_TRUE(clock.BlockUntilWaiters(1, 10s));
  clock.Advance(1s);  // tick at 1.2 s: the bucket of second 0 is finished
  ASSERT_TRUE(got.WaitFor(1));
  {
    std::lock_guard lock(got.mu);
    EXPECT_EQ(got.buckets[0].first, t0);
    EXPECT_EQ(got.buckets[0].second, (PingMetrics{20ms, 1, 10ms, 1, 4ms, 1, 2}));
  }

  agg.AddRTT("icmp://a", 5ms);  // second 1, not finished: only Stop hands it over
  EXPECT_EQ(got.Size(), 1u);
  ASSERT_TRUE(agg.Stop());
  ASSERT_TRUE(got.WaitFor(2));
  {
    std::lock_guard lock(got.mu);
    EXPECT_EQ(got.buckets[1].first, t0 + 1s);
    EXPECT_EQ(got.buckets[1].second, PingMetrics{});  // every bucket arrives, even all zeros
  }
  EXPECT_EQ(agg.Stop().error().Message(), "response metrics handler not running");
}

// A second is handed over once: samples that come after Stop flushed their
// second land in the next one, also in an aggregator that replaces this one
// (ContinueFrom), and a second is covered once it holds samples or has been
// handed over.
TEST(MetricsAggregatorTest, NoSecondIsHandedOverTwiceAcrossStopAndReplacement) {
  const runtime::WallTime t0 = runtime::ManualClock::kDefaultStart;
  struct Case {
    const char* name;
    bool replace;  // a new aggregator takes over after Stop
  };
  for (const Case c : {Case{"restarted", false}, Case{"replaced", true}}) {
    SCOPED_TRACE(c.name);
    runtime::ManualClock clock(t0 + 300ms);
    Received got;
    auto first = MetricsAggregator::New(1s, got.Callback(), clock);
    ASSERT_TRUE(first);
    ASSERT_TRUE((*first)->Start(runtime::Background()));
    EXPECT_FALSE((*first)->CurrentBucketCovered());
    (*first)->AddLag("icmp://a", 20ms);
    EXPECT_TRUE((*first)->CurrentBucketCovered());
    ASSERT_TRUE((*first)->Stop());  // second 0 handed over
    ASSERT_EQ(got.Size(), 1u);

    std::unique_ptr<MetricsAggregator> next;
    MetricsAggregator* agg = first->get();
    if (c.replace) {
      auto made = MetricsAggregator::New(1s, got.Callback(), clock);
      ASSERT_TRUE(made);
      next = std::move(*made);
      next->ContinueFrom(**first);
      agg = next.get();
    }
    // Still in second 0: handed over already, so covered; a late sample
    // goes to second 1.
    EXPECT_TRUE(agg->CurrentBucketCovered());
    ASSERT_TRUE(agg->Start(runtime::Background()));
    agg->AddLag("icmp://a", 30ms);
    clock.Advance(800ms);  // second 1
    EXPECT_TRUE(agg->CurrentBucketCovered());  // the late sample is in it
    agg->AddLag("icmp://a", 40ms);
    clock.Advance(1s);  // second 2; the tick hands second 1 over
    EXPECT_FALSE(agg->CurrentBucketCovered());
    ASSERT_TRUE(agg->Stop());
    std::lock_guard lock(got.mu);
    ASSERT_EQ(got.buckets.size(), 2u);
    EXPECT_EQ(got.buckets[0].first, t0);
    EXPECT_EQ(got.buckets[0].second.LagCount, 1);
    EXPECT_EQ(got.buckets[1].first, t0 + 1s);
    EXPECT_EQ(got.buckets[1].second.LagCount, 2);
    EXPECT_EQ(got.buckets[1].second.LagTotal, 70ms);
  }
}

// An owner that destroys the aggregator as soon as Stop returns still gets
// the last bucket: Stop hands it over before it returns.
TEST(MetricsAggregatorTest, StopHandsTheLastBucketOverBeforeItReturns) {
  runtime::ManualClock clock;
  for (int round = 0; round < 100; ++round) {
    Received got;
    auto made = MetricsAggregator::New(1s, got.Callback(), clock);
    ASSERT_TRUE(made);
    ASSERT_TRUE((*made)->Start(runtime::Background()));
    (*made)->AddLag("icmp://a", 20ms);
    ASSERT_TRUE((*made)->Stop());
    EXPECT_EQ(got.Size(), 1u) << "round " << round;
    made->reset();
    ASSERT_EQ(got.Size(), 1u) << "round " << round;
  }
}

TEST(MetricsAggregatorTest, AnEndedContextStopsTheTaskWithoutAFlush) {
  runtime::ManualClock clock;
  Received got;
  auto made = MetricsAggregator::New(1s, got.Callback(), clock);
  ASSERT_TRUE(made);
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  ASSERT_TRUE((*made)->Start(ctx));
  ASSERT_TRUE(clock.BlockUntilWaiters(1, 10s));
  (*made)->AddLag("icmp://a", 20ms);
  cancel();
  ASSERT_TRUE(async::WaitForLiveTasks(0, 10s));  // the task has seen the end
  // Still marked running: only Stop allows a new Start.
  EXPECT_EQ((*made)->Start(runtime::Background()).error().Message(),
            "response metrics handler already running");
  EXPECT_TRUE((*made)->Stop());
  made->reset();  // joins the task
  EXPECT_EQ(got.Size(), 0u);

  EXPECT_EQ(MetricsAggregator::New(1s, nullptr).error().Message(),
            "callback is required for metrics aggregator");
}

}  // namespace
}  // namespace qel::anyping
