// The response collector's logic without a network: the capping of the
// first hop by the internet, a bucket's measure and statuses, options, and
// the trace page.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "collectors/options.h"
#include "collectors/response/bucket_measure.h"
#include "collectors/response/capped_lag_tracker.h"
#include "collectors/response/public_address.h"
#include "collectors/response/register.h"
#include "collectors/response/response.h"
#include "foundation/runtime/manual_clock.h"
#include "support/recording_store.h"
#include "support/scripted_hardware.h"

namespace qel::collectors::response {
namespace {

using namespace std::chrono_literals;
using anyping::PingMetrics;

PingMetrics Bucket(std::chrono::nanoseconds lag_avg, int64_t lag_count,
                   std::chrono::nanoseconds rtt_avg, int64_t rtt_count,
                   std::chrono::nanoseconds ia_total = 0ns, int64_t ia_count = 0,
                   int64_t losses = 0) {
  PingMetrics m;
  m.LagTotal = lag_avg * lag_count;
  m.LagCount = lag_count;
  m.RttTotal = rtt_avg * rtt_count;
  m.RttCount = rtt_count;
  m.InterArrivalTotal = ia_total;
  m.InterArrivalCount = ia_count;
  m.LossCount = losses;
  return m;
}

struct Saved {
  runtime::WallTime t;
  PingMetrics m;
};

const runtime::WallTime kT0 = runtime::ManualClock::kDefaultStart;

TEST(CappedLagTrackerTest, PairsTheSecondsAndCapsTheFirstHopByTheInternet) {
  struct Case {
    const char* name;
    PingMetrics primary;
    PingMetrics cap;
    PingMetrics want;
  };
  const std::vector<Case> cases = {
      {"the internet is faster: the first hop takes its lag, RTT average and inter-arrival",
       Bucket(300ms, 2, 40ms, 3, 0ns, 0, 1), Bucket(100ms, 4, 20ms, 5, 30ms, 3),
       // LagTotal = internet average, one sample; RttTotal = 3 x 20 ms; loss stays the hop's.
       PingMetrics{100ms, 1, 60ms, 3, 10ms, 1, 1}},
      {"a first hop at 2.245 s or more is never capped",
       Bucket(2245ms, 1, 50ms, 1), Bucket(10ms, 1, 5ms, 1),
       PingMetrics{2245ms, 1, 50ms, 1, 0ns, 0, 0}},
      {"a first hop without lag samples is saved as measured",
       Bucket(0ns, 0, 50ms, 1), Bucket(10ms, 1, 5ms, 1), PingMetrics{0ns, 0, 50ms, 1, 0ns, 0, 0}},
      {"an internet bucket without lag samples caps nothing",
       Bucket(100ms, 1, 50ms, 1), Bucket(0ns, 0, 5ms, 1), PingMetrics{100ms, 1, 50ms, 1, 0ns, 0, 0}},
      {"an internet bucket without RTTs leaves the capped RTT empty",
       Bucket(300ms, 1, 50ms, 2), Bucket(100ms, 1, 0ns, 0), PingMetrics{100ms, 1, 0ns, 0, 0ns, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool internet_first : {true, false}) {
      std::vector<Saved> saved;
      CappedLagTracker tracker([&](runtime::WallTime t, const PingMetrics& m) { saved.push_back({t, m}); },
                               3s);
      if (internet_first) {
        tracker.AddCap(kT0, c.cap);
        tracker.AddPrimary(kT0, c.primary);
      } else {
        tracker.AddPrimary(kT0, c.primary);
        tracker.AddCap(kT0, c.cap);
      }
      ASSERT_EQ(saved.size(), 1u);
      EXPECT_EQ(saved[0].t, kT0);
      EXPECT_EQ(saved[0].m, c.want);
      EXPECT_EQ(tracker.WaitingCaps(), 0u);
      EXPECT_EQ(tracker.WaitingPrimaries(), 0u);
    }
  }
}

TEST(CappedLagTrackerTest, AFirstHopWithoutPartnerIsSavedUncappedWhenTheNextOneArrives) {
  std::vector<Saved> saved;
  CappedLagTracker tracker([&](runtime::WallTime t, const PingMetrics& m) { saved.push_back({t, m}); },
                           3s);
  tracker.AddPrimary(kT0, Bucket(300ms, 1, 40ms, 1));
  EXPECT_TRUE(saved.empty());
  tracker.AddPrimary(kT0 + 1s, Bucket(300ms, 1, 50ms, 1));
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].t, kT0);
  // The first uncapped bucket has no earlier RTT to differ from.
  EXPECT_EQ(saved[0].m.InterArrivalCount, 0);
  // A late internet bucket of the first second no longer finds it.
  tracker.AddCap(kT0, Bucket(10ms, 1, 5ms, 1));
  EXPECT_EQ(saved.size(), 1u);
  tracker.AddCap(kT0 + 1s, Bucket(400ms, 1, 5ms, 1));  // slower: no cap
  ASSERT_EQ(saved.size(), 2u);
  // Uncapped: the inter-arrival is the change of the average RTT.
  EXPECT_EQ(saved[1].m.InterArrivalTotal, 10ms);
  EXPECT_EQ(saved[1].m.InterArrivalCount, 1);
}

TEST(CappedLagTrackerTest, InternetBucketsWaitThreeSecondsAtMost) {
  std::vector<Saved> saved;
  CappedLagTracker tracker([&](runtime::WallTime t, const PingMetrics& m) { saved.push_back({t, m}); },
                           3s);
  tracker.AddCap(kT0, Bucket(10ms, 1, 5ms, 1));
  tracker.AddCap(kT0 + 3s, Bucket(10ms, 1, 5ms, 1));
  EXPECT_EQ(tracker.WaitingCaps(), 2u);
  tracker.AddCap(kT0 + 4s, Bucket(10ms, 1, 5ms, 1));
  EXPECT_EQ(tracker.WaitingCaps(), 2u);  // the bucket of kT0 is gone
  tracker.AddPrimary(kT0, Bucket(300ms, 1, 40ms, 1));
  EXPECT_TRUE(saved.empty());  // waits for a partner that will not come
  tracker.AddPrimary(kT0 + 3s, Bucket(300ms, 1, 40ms, 1));
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0].m.LagTotal, 300ms);  // kT0, uncapped
  EXPECT_EQ(saved[1].m.LagTotal, 10ms);   // kT0+3s, capped
}

TEST(SaveMetricsTest, TurnsABucketIntoAMeasureAndTheHopsStatuses) {
  qelstore::testing::RecordingStore store;
  methodology::Reliability classifier(2, 5, 100);
  // 250 ms average lag, RTT 30 ms, inter-arrival 4 ms, one loss of three probes.
  PingMetrics m = Bucket(250ms, 2, 30ms, 2, 8ms, 2, 1);
  auto measure = SaveMetrics(store, classifier, kHopInternet, m, {{"dns", "127.0.0.1:53", 4}});
  EXPECT_EQ(measure.Lag, 250000u);
  EXPECT_EQ(measure.LagCount, 2u);
  EXPECT_EQ(measure.RTT, 30000u);
  EXPECT_EQ(measure.RTTCount, 2u);
  EXPECT_EQ(measure.InterpacketArrival, 4000u);
  EXPECT_EQ(measure.PacketLossCount, 1u);
  ASSERT_EQ(measure.Pingers.size(), 1u);
  EXPECT_EQ(measure.Pingers[0].Address, "127.0.0.1:53");
  ASSERT_EQ(store.Internet().size(), 1u);
  EXPECT_TRUE(store.FirstHop().empty());
  // Two readings per bucket: the discrete value shows the status at once,
  // the measure one bucket later.
  EXPECT_EQ(store.DiscreteText("internet_lag_status"), "responsive");
  EXPECT_EQ(measure.LagStatus, "");
  auto next = SaveMetrics(store, classifier, kHopInternet, Bucket(250ms, 1, 30ms, 1), {});
  EXPECT_EQ(next.LagStatus, "responsive");
  EXPECT_FALSE(store.DiscreteText("internet_loss_status").empty());

  // A bucket without samples: a measure of zeros, no discrete write.
  const size_t writes = store.DiscreteWrites().size();
  auto empty = SaveMetrics(store, classifier, kHopFirstHop, PingMetrics{}, {});
  EXPECT_EQ(empty.Lag + empty.RTT + empty.RTTCount + empty.LagCount + empty.PacketLossCount, 0u);
  EXPECT_EQ(store.DiscreteWrites().size(), writes);
  EXPECT_EQ(store.FirstHop().size(), 1u);
}

TEST(SaveMetricsTest, OutcomesAlternateLossFirst) {
  // Three losses and one success: loss, success, loss, loss. Two losses
  // in a row at the end, so the classifier has counted two consecutive
  // losses, not three.
  qelstore::testing::RecordingStore store;
  methodology::Reliability classifier(1, 5, 4);
  SaveMetrics(store, classifier, kHopInternet, Bucket(0ns, 0, 10ms, 1, 0ns, 0, 3), {});
  EXPECT_DOUBLE_EQ(classifier.PacketLoss(), 0.75);
  // A success then ends the run: one more answered probe in a full window.
  SaveMetrics(store, classifier, kHopInternet, Bucket(0ns, 0, 10ms, 1), {});
  EXPECT_DOUBLE_EQ(classifier.PacketLoss(), 0.5);
}

config::ResponseCollectorConfig Options(std::vector<std::string> urls, bool icmp = false) {
  config::ResponseCollectorConfig c;
  c.FirstHop.DiscoveryTTL = 5min;
  c.FirstHop.DiscoveryTimeout = 1s;
  c.FirstHop.Lag = {5, 1s, 1s, 2.0};
  c.Internet.PingerTTL = 5min;
  c.Internet.PingerURLs = std::move(urls);
  c.Internet.EnableICMP = icmp;
  c.Internet.Lag = {10, 1s, 1s, 1.5};
  return c;
}

TEST(ResponseConfigureTest, OptionsAreCheckedAndTheIcmpFilterApplied) {
  qelstore::testing::RecordingStore store;
  auto hw = hardware::testing::NewScriptedHardware();
  Response collector(&store, hw.hardware);

  auto bad = collector.Configure(Value("not options"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid config type");
  EXPECT_FALSE(collector.HasPingerPool());

  struct Case {
    const char* name;
    bool icmp;
    std::vector<std::string> want;
  };
  const std::vector<std::string> urls = {"dns://127.0.0.1:53", "icmp://1.1.1.1", "ICMP://8.8.8.8",
                                         "https://127.0.0.1:443"};
  for (const auto& c : std::vector<Case>{
           {"ICMP left out: only the lower-case scheme is dropped", false,
            {"dns://127.0.0.1:53", "ICMP://8.8.8.8", "https://127.0.0.1:443"}},
           {"ICMP enabled: every URL stays", true, urls}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(collector.Configure(OptionsValue(Options(urls, c.icmp))));
    EXPECT_EQ(collector.Config().Internet.PingerURLs, c.want);
    EXPECT_TRUE(collector.HasPingerPool());
  }

  // A pool that cannot be built is an error, and leaves no pool.
  auto failed = collector.Configure(OptionsValue(Options({"gopher://127.0.0.1"})));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Message().find("unsupported protocol"), std::string::npos)
      << failed.error().Message();
  EXPECT_FALSE(collector.HasPingerPool());
}

TEST(ResponseRegistryTest, EveryLookupMakesANewCollector) {
  qelstore::testing::RecordingStore store;
  auto hw = hardware::testing::NewScriptedHardware();
  container::Container registry;
  ASSERT_TRUE(RegisterResponse(registry, &store, hw.hardware));
  auto first = container::GetTyped<CollectorPtr>(registry, "response");
  auto second = container::GetTyped<CollectorPtr>(registry, "response");
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->get(), second->get());
  EXPECT_NE(dynamic_cast<Response*>(first->get()), nullptr);
  EXPECT_EQ((*first)->Version(), "0.1.0");
  // The name is taken once.
  EXPECT_FALSE(RegisterResponse(registry, &store, hw.hardware));
}

TEST(PublicAddressTest, TheTracePageNamesTheAddressOnItsIpLine) {
  struct Case {
    const char* body;
    std::optional<std::string> want;
  };
  for (const auto& c : std::vector<Case>{
           {"fl=1\nh=panel\nip=203.0.113.7\nts=1\n", "203.0.113.7"},
           {"ip=2001:db8::0:1\r\n", "2001:db8::1"},
           {"visit_scheme=https\nip=not-an-ip\n", std::nullopt},
           {"xip=203.0.113.7\n", std::nullopt},
           {"", std::nullopt}}) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(ParseTraceIP(c.body), c.want);
  }
}

}  // namespace
}  // namespace qel::collectors::response
