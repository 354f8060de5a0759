// The scores and digest datasets: accumulating a second, the speed cache of
// each network (updates, seeding, misses) and what each second publishes.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "records/datasets/sets/event_datasets.h"
#include "records/datasets/sets/measure_router.h"
#include "records/datasets/sets/scores_dataset.h"
#include "records/methodology/score.h"
#include "kinds_testing.h"

namespace qel::datasets {
namespace {

using namespace std::chrono_literals;
using namespace kinds_testing;

// Callers that pass three arguments report lag alone: the round-trip figures stay 0, which means
// no latency samples.
ResponsivenessMeasures Lag(uint32_t lag_us, uint32_t count, std::string status,
                           uint32_t rtt = 0, uint32_t rtt_count = 0, uint32_t lost = 0) {
  return ResponsivenessMeasures{.RTT = rtt,
                                .RTTCount = rtt_count,
                                .PacketLossCount = lost,
                                .Lag = lag_us,
                                .LagCount = count,
                                .LagStatus = std::move(status)};
}

BandwidthMeasures Content(std::optional<uint32_t> down, std::optional<uint32_t> up) {
  return BandwidthMeasures{.DownloadKbps = down, .UploadKbps = up};
}

types::DiscreteValue Network(std::string name) {
  return MapValue("network_interface", {{"type", "wifi"}, {"name", std::move(name)}});
}

double DisplayOf(double raw) { return methodology::DisplayScoreFloat(raw); }

// Feeds the same reports to both datasets, which share one dimension builder and one manual clock
// but publish to separate queues. Only the test moves time, so ages and ticks are exact. A test
// reports, calls Second() to publish, then takes the records with OneScores() and OneDigest().
class ScoringTest : public ::testing::Test {
 protected:
  // The half second added here starts a pattern that Second() keeps: between calls the clock
  // stands 500 ms past a tick, so a report made then is 500 ms old when its second closes.
  ScoringTest() {
    scores_.Subscribe(scores_out_);
    digest_.Subscribe(digest_out_);
    SetNetwork("Home");
    // Measures arrive within a second, as they do on the real clock.
    clock_.Advance(500ms);
  }

  // One update moves both datasets, since they share builder_. It affects the reports made after
  // it, so call it before Internet() or ContentTest().
  void SetNetwork(std::string name) {
    auto v = Network(std::move(name));
    builder_->Update(&v);
  }
  // A failed speed test, reported now.
  void FailSpeedTest() {
    types::DiscreteValue v = TextValue("download_bandwidth_kbps_status", "failed");
    // The failure needs a time of its own: it discards a cached speed by being later than the test
    // that gave it.
    v.Timestamp = qeltime::New(clock_.Now());
    builder_->Update(&v);
  }
  void Internet(const ResponsivenessMeasures& m) {
    scores_.RecordInternetResponsiveness(m);
    digest_.RecordInternetResponsiveness(m);
  }
  void ContentTest(std::optional<uint32_t> down, std::optional<uint32_t> up) {
    scores_.RecordContentBandwidth(Content(down, up));
    digest_.RecordContentBandwidth(Content(down, up));
  }
  // Closes the current second at its end, then moves half way into the
  // next one.
  void Second() {
    // Both datasets get the same tick, the end of the second, so their records carry equal
    // timestamps. The second advance has to follow the flushes, or the clock would no longer stand
    // at tick_ while they run.
    clock_.Advance(500ms);
    tick_ = qeltime::New(clock_.Now());
    scores_.Flush(tick_);
    digest_.Flush(tick_);
    clock_.Advance(500ms);
  }
  // Empties the queue, and returns null when the second published nothing, so a test can check for
  // silence. More than one record means an earlier second was not drained, and the check fails.
  std::shared_ptr<const ScoresRecord> OneScores() {
    auto got = Drain<ScoresRecord>(scores_out_);
    EXPECT_LE(got.size(), 1u);
    return got.empty() ? nullptr : got[0];
  }
  std::shared_ptr<const DigestRecord> OneDigest() {
    auto got = Drain<DigestRecord>(digest_out_);
    EXPECT_LE(got.size(), 1u);
    return got.empty() ? nullptr : got[0];
  }

  // Declaration order matters: the datasets are built from clock_ and builder_, so these two must
  // come first.
  runtime::ManualClock clock_;
  std::shared_ptr<DimensionBuilder> builder_ = NewDimensionBuilder();
  Flushable<Scores> scores_{builder_, std::vector<std::string>{"speed_results"}, clock_};
  Flushable<DigestDataset> digest_{builder_, std::vector<std::string>{"speed_results"}, clock_};
  SubscriberQueue scores_out_{64}, digest_out_{64};
  qeltime::Time tick_;  // of the last second closed
};

TEST_F(ScoringTest, KeysSeedSourcesAndRoutes) {
  EXPECT_EQ(scores_.Key(), "scores_1s");
  EXPECT_EQ(digest_.Key(), "digest_1s");
  EXPECT_EQ(scores_.SeedSources(), std::vector<std::string>{"speed_results"});
  ASSERT_NE(scores_.Combiner(), nullptr);
  ASSERT_NE(digest_.Combiner(), nullptr);
  // Responsiveness and bandwidth for both; Wi-Fi for the digest only.
  std::vector<std::shared_ptr<Dataset>> both = {
      std::shared_ptr<Dataset>(&scores_, [](Dataset*) {}),
      std::shared_ptr<Dataset>(&digest_, [](Dataset*) {})};
  // The no-op deleters above keep the shared pointers from destroying the datasets, which are
  // members of the fixture. Each number counts the datasets on one route.
  EXPECT_EQ(NewMeasureRouter(both)->RouteCounts(),
            (std::vector<std::size_t>{2, 0, 2, 0, 1, 0, 0, 0}));
}

TEST_F(ScoringTest, OneSecondOfLag) {
  const double resp = DisplayOf(methodology::LatencyScore(20));
  const struct {
    const char* name;
    std::string status;
    uint32_t unresponsive, measured;
    // Empty when nothing of the second was measured, which differs from 0, a second that was
    // unresponsive throughout.
    std::optional<double> reliability;
    double qel;
  } cases[] = {
      {"responsive", "responsive", 0, 1000, 100.0, resp},
      {"unresponsive", "unresponsive", 1000, 1000, 0.0, 0},
      {"no status: neither measured nor unresponsive", "", 0, 0, std::nullopt, resp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The lag is the same in all the cases, so only the status moves the other scores: an
    // unresponsive second has reliability 0, which pulls the overall score to 0 while
    // responsiveness stays near 90.
    Internet(Lag(20000, 10, c.status));
    Second();
    auto s = OneScores();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Metadata().Timestamp, tick_);
    EXPECT_EQ(s->ScoreVersion, "1.2.0");
    EXPECT_EQ(s->LagAvgUs, 20000);
    EXPECT_EQ(s->LagCount, 10u);
    EXPECT_EQ(s->UnresponsiveMs, c.unresponsive);
    EXPECT_EQ(s->MeasuredMs, c.measured);
    EXPECT_EQ(s->ReliabilityScore, c.reliability);
    ASSERT_TRUE(s->ResponsivenessScore);
    EXPECT_NEAR(*s->ResponsivenessScore, 90.0, 0.05);
    EXPECT_DOUBLE_EQ(s->QelScore, c.qel);
    EXPECT_FALSE(s->SpeedScore || s->SpeedAgeMs);
    EXPECT_EQ(s->SpeedCount, 0u);
    const std::string json = *s->Encode();
    EXPECT_EQ(json.find("download_avg_kbps"), std::string::npos);
    EXPECT_EQ(json.find("speed_age_ms"), std::string::npos);

    auto d = OneDigest();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->Lag(), (WelfordStat{10, 20000, 0, 0}));
    EXPECT_EQ(d->MeasuredMs, c.measured);
    EXPECT_DOUBLE_EQ(d->QelScore, c.qel);
  }
}

TEST_F(ScoringTest, ReportsOfASecondAddUpAndTheStatusCountsOnce) {
  // Lag is averaged by sample count: (10000 x 1 + 40000 x 3) / 4 = 32500. Latency does the same
  // with its own counts: (30000 x 4 + 50000 x 1) / 5 = 34000. Losses add up to 1 + 2 = 3, without
  // the 5 of the empty report.
  Internet(Lag(10000, 1, "responsive", 30000, 4, 1));
  Internet(Lag(40000, 3, "unresponsive", 50000, 1, 2));
  Internet(Lag(0, 0, "unresponsive", 0, 0, 5));  // nothing measured: ignored
  digest_.RecordWiFiMeasures(WiFiMeasures{.RSSI = -60});
  digest_.RecordWiFiMeasures(WiFiMeasures{.RSSI = 0});  // no reading
  digest_.RecordWiFiMeasures(WiFiMeasures{.RSSI = -70});
  // The scores take internet lag only; were this first-hop report counted, LagCount would be 103
  // instead of 4.
  scores_.RecordFirstHopResponsiveness(Lag(99, 99, "unresponsive"));
  Second();
  auto s = OneScores();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->LagAvgUs, 32500);
  EXPECT_EQ(s->LagCount, 4u);
  // Two counted reports carry a status, but the second is only 1000 ms long, so its time is
  // entered once and not per report.
  EXPECT_EQ(s->UnresponsiveMs, 1000u);
  EXPECT_EQ(s->MeasuredMs, 1000u);
  auto d = OneDigest();
  ASSERT_NE(d, nullptr);
  // The spread sums stay 0 although the reports differ (30000 and 50000): a second is published as
  // one group with a mean and no spread of its own.
  EXPECT_EQ(d->Latency(), (WelfordStat{5, 34000, 0, 0}));
  EXPECT_EQ(d->LatencyLostCount, 3u);
  EXPECT_EQ(d->Rssi(), (WelfordStat{2, -65, 0, 0}));

  // Nothing carries over; Wi-Fi samples alone make no record.
  digest_.RecordWiFiMeasures(WiFiMeasures{.RSSI = -60});
  Second();
  EXPECT_EQ(OneScores(), nullptr);
  EXPECT_EQ(OneDigest(), nullptr);
}

TEST_F(ScoringTest, LostProbesAloneAreIgnoredByTheDigest) {
  // Four lost probes but no round trip: without a sample there is no latency to publish. The loss
  // is dropped, not held, as the 0 after the next second shows.
  Internet(Lag(0, 0, "responsive", 0, 0, 4));
  Second();
  EXPECT_EQ(OneDigest(), nullptr);
  Internet(Lag(0, 0, "responsive", 20000, 2, 0));
  Second();
  auto d = OneDigest();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->LatencyLostCount, 0u);
  EXPECT_EQ(d->LagCount, 0u);
  EXPECT_EQ(OneScores(), nullptr);  // no lag for the scores
}

TEST_F(ScoringTest, CachedSpeedFollowsItsNetworkUntilFailureOrOld) {
  ContentTest(100000, 20000);
  Second();
  auto s = OneScores();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->DownloadAvgKbps, 100000u);
  EXPECT_EQ(s->UploadAvgKbps, 20000u);
  EXPECT_EQ(s->SpeedCount, 1u);
  // The test ran 500 ms before the tick, inside the one-second interval, so it counts as fresh and
  // its age is 0, not 500.
  EXPECT_EQ(s->SpeedAgeMs, uint64_t{0});
  // Speed alone gives no overall score; the second had no lag to go with it.
  EXPECT_EQ(s->QelScore, 0);
  EXPECT_TRUE(s->SpeedScore);
  auto d = OneDigest();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Download(), (WelfordStat{1, 100000, 0, 0}));
  EXPECT_EQ(d->SpeedAgeMs, uint64_t{0});

  // A second with no measure has no network, so no lookup and no record.
  Second();
  EXPECT_EQ(OneScores(), nullptr);
  EXPECT_EQ(OneDigest(), nullptr);

  // About ten seconds after the test: the cached speed, aged.
  clock_.Advance(8s);
  Internet(Lag(20000, 10, "responsive"));
  Second();
  s = OneScores();
  ASSERT_NE(s, nullptr);
  // Counting from the fixture's start, the test ran at 0.5 s and this second closes at 11 s: two
  // seconds closed, 8 s skipped, one more closed. That makes 10.5 s.
  EXPECT_EQ(s->SpeedAgeMs, uint64_t{10500});
  EXPECT_EQ(s->DownloadAvgKbps, 100000u);
  EXPECT_EQ(s->SpeedCount, 1u);
  EXPECT_GT(s->QelScore, 0);
  d = OneDigest();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->SpeedAgeMs, uint64_t{10500});
  EXPECT_EQ(d->Upload(), (WelfordStat{1, 20000, 0, 0}));

  // Another network has no cached speed; back home it has.
  SetNetwork("Office");
  Internet(Lag(20000, 10, "responsive"));
  Second();
  EXPECT_FALSE(OneScores()->SpeedAgeMs);
  EXPECT_FALSE(OneDigest()->SpeedAgeMs);
  SetNetwork("Home");
  Internet(Lag(20000, 10, "responsive"));
  Second();
  EXPECT_EQ(OneScores()->SpeedAgeMs, uint64_t{12500});
  // Only empties the queue, so that the next OneDigest() does not find two records.
  OneDigest();

  // A failed test after it supersedes it.
  FailSpeedTest();
  Internet(Lag(20000, 10, "responsive"));
  Second();
  EXPECT_FALSE(OneScores()->SpeedAgeMs);
  EXPECT_FALSE(OneDigest()->SpeedAgeMs);
}

TEST_F(ScoringTest, CachedSpeedExpiresAfterADay) {
  ContentTest(100000, std::nullopt);
  Second();
  OneScores();
  OneDigest();
  // The test ran at 0.5 s and the clock now stands at 1.5 s, so this puts the next tick at exactly
  // 24 h, where the age is 24 h less 500 ms. The tick after it sees 24 h and 500 ms, past the
  // limit.
  clock_.Advance(24h - 2s);
  Internet(Lag(20000, 10, "responsive"));
  Second();  // just under 24 h since the test: still used
  EXPECT_EQ(OneScores()->SpeedAgeMs, uint64_t{86'399'500});
  OneDigest();
  Internet(Lag(20000, 10, "responsive"));
  Second();
  EXPECT_FALSE(OneScores()->SpeedAgeMs);
  EXPECT_FALSE(OneDigest()->SpeedAgeMs);
}

TEST_F(ScoringTest, ADownloadOnlyTestKeepsTheEarlierUploadNowDated) {
  ContentTest(100000, 20000);
  Second();
  clock_.Advance(30s);
  ContentTest(50000, std::nullopt);
  Second();
  auto both = Drain<ScoresRecord>(scores_out_);
  ASSERT_EQ(both.size(), 2u);
  auto s = both[1];
  EXPECT_EQ(s->DownloadAvgKbps, 50000u);
  EXPECT_EQ(s->UploadAvgKbps, 20000u);
  EXPECT_EQ(s->SpeedAgeMs, uint64_t{0});
  Drain<DigestRecord>(digest_out_);
  clock_.Advance(4s);
  Internet(Lag(20000, 10, "responsive"));
  Second();
  s = OneScores();
  EXPECT_EQ(s->UploadAvgKbps, 20000u);
  // Counted from the second test at 31.5 s to the tick at 37 s. The upload kept from the test at
  // 0.5 s takes that newer date too; by its own it would be 36500 ms old.
  EXPECT_EQ(s->SpeedAgeMs, uint64_t{5500});
}

TEST_F(ScoringTest, ConcurrentReportsAreNeitherLostNorCountedTwice) {
  constexpr int kThreads = 4, kReports = 500;
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < kReports; ++i) {
        Internet(Lag(20000, 2, "responsive", 30000, 3, 1));
        ContentTest(1000u + i, std::nullopt);
      }
    });
  }
  // Seconds close while the reports arrive (no more than the subscriber
  // queues hold); each report lands in exactly one.
  std::thread flusher([&] {
    // At most 40 seconds here and one more below fit in the 64 places of a queue. While this
    // thread runs, it alone moves the clock and writes tick_; the test thread calls Second() again
    // only after the join, to publish what came after the last flush.
    for (int i = 0; i < 40 && !done.load(); ++i) Second();
  });
  for (auto& w : writers) w.join();
  done.store(true);
  flusher.join();
  Second();
  uint64_t lag = 0, latency = 0, lost = 0, downloads = 0;
  for (const auto& s : Drain<ScoresRecord>(scores_out_)) lag += s->LagCount;
  for (const auto& d : Drain<DigestRecord>(digest_out_)) {
    latency += d->LatencyCount;
    lost += d->LatencyLostCount;
    // A record with an older age repeats a cached result, which would be counted again.
    if (d->SpeedAgeMs == uint64_t{0}) downloads += d->DownloadCount;
  }
  EXPECT_EQ(lag, 2u * kThreads * kReports);
  EXPECT_EQ(latency, 3u * kThreads * kReports);
  EXPECT_EQ(lost, 1u * kThreads * kReports);
  EXPECT_GE(downloads, 1u * kThreads * kReports);  // plus cached ones in quiet seconds
}

TEST(SpeedCacheTest, ASixthNetworkEvictsTheOldest) {
  speedCache cache;
  const qeltime::Time t0 = Tick(0);
  // n3 is written first, yet its name sorts in the middle, so evicting by name order would remove
  // a different network.
  const char* nets[] = {"n3", "n1", "n5", "n2", "n4"};
  for (int i = 0; i < 5; ++i) cache.Update(1000u * (i + 1), std::nullopt, nets[i], t0.Add(i * 1s));
  cache.Update(7000u, std::nullopt, "n1", t0.Add(10s));  // n1 refreshed: n3 is now oldest
  cache.Update(9000u, std::nullopt, "n6", t0.Add(11s));
  EXPECT_EQ(cache.entries().size(), 5u);
  EXPECT_FALSE(cache.entries().contains("n3"));
  EXPECT_TRUE(cache.entries().contains("n6"));
  // Nothing to record: neither an empty identity nor rates of 0.
  cache.Update(1u, 1u, "", t0.Add(12s));
  cache.Update(0u, std::nullopt, "n7", t0.Add(12s));
  EXPECT_FALSE(cache.entries().contains("n7"));
  const auto hit = cache.Resolve(qeltime::Time(), "n6", 1s, t0.Add(11500ms));
  EXPECT_EQ(hit.DownloadKbps, 9000u);
  EXPECT_EQ(hit.AgeMs, uint64_t{0});  // within the interval
}

std::shared_ptr<const SpeedRecord> SpeedResult(const std::string& network, NetworkState state,
                                               int second, std::optional<uint32_t> down,
                                               std::optional<uint32_t> up) {
  auto r = std::make_shared<SpeedRecord>();
  auto dims = std::make_shared<Dimensions>();
  dims->Network.NetworkName = network;
  dims->Network.NetworkType = NetworkInterfaceTypeWiFi;  // as Network() makes it
  dims->Utilization.NetworkState = state;
  r->Dims = dims;
  r->Meta.Timestamp = Tick(second);
  r->DownloadKbps = down;
  r->UploadKbps = up;
  return r;
}

TEST_F(ScoringTest, SeedTakesTheLatestContentResultOfEachNetwork) {
  // The results are not in time order: the one at -50 follows the one at -20, so the choice must
  // go by timestamp and not by position. The Away result is the newest of all but belongs to
  // another network.
  const std::vector<RecordPtr> buffered = {
      SpeedResult("Home", NetworkStateContent, -100, 40000, 4000),
      SpeedResult("Home", NetworkStateContent, -20, 60000, std::nullopt),
      SpeedResult("Home", NetworkStateContent, -50, 50000, 5000),  // earlier than -20
      SpeedResult("Home", NetworkStateTop, -10, 900000, 90000),    // a peak test
      SpeedResult("Home", NetworkStateContent, -5, std::nullopt, std::nullopt),  // no rate
      SpeedResult("Away", NetworkStateContent, -1, 10, 10),
  };
  scores_.Seed(buffered);
  digest_.Seed(buffered);
  Internet(Lag(20000, 10, "responsive"));
  Second();
  auto s = OneScores();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->DownloadAvgKbps, 60000u);
  EXPECT_EQ(s->UploadAvgKbps, 0u);  // the latest record of the network had none
  // From the result at -20 to the first tick at 1 s. Unlike a live download-only test, a seeded
  // one does not keep the upload of an earlier result.
  EXPECT_EQ(s->SpeedAgeMs, uint64_t{21000});
  EXPECT_EQ(OneDigest()->Download(), (WelfordStat{1, 60000, 0, 0}));
}

}  // namespace
}  // namespace qel::datasets
