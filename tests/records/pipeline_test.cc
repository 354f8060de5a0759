// The dataset pipeline end to end on the manual clock: measures through the
// router into the one-second datasets, their records through the manager's
// push queue into the saver and through the 1-minute aggregates, with every
// figure and score worked out here from the measures themselves.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <mutex>
#include <thread>

#include "records/datasets/sets/aggregate.h"
#include "records/datasets/sets/event_datasets.h"
#include "records/datasets/sets/manager.h"
#include "records/datasets/sets/measure_router.h"
#include "records/datasets/sets/responsiveness_dataset.h"
#include "records/datasets/sets/scores_dataset.h"
#include "kinds_testing.h"

namespace qel::datasets {
namespace {

using namespace std::chrono_literals;
using namespace kinds_testing;

// The disk layer as lists of saved records by key; starts empty.
class MemorySaver : public RecordSaver {
 public:
  Expected<qeltime::Time> LastRecordTime(const std::string&) override { return qeltime::Time(); }
  Expected<std::vector<RecordPtr>> RecordsSince(const std::string&, qeltime::Time) override {
    return std::vector<RecordPtr>{};
  }
  Status SaveRecords(const std::string& key, const RecordBatch& batch) override {
    std::lock_guard lock(mu_);
    auto& list = saved_[key];
    list.insert(list.end(), batch.begin(), batch.end());
    return Ok();
  }
  template <class R>
  std::vector<std::shared_ptr<const R>> Saved(const std::string& key) {
    std::lock_guard lock(mu_);
    std::vector<std::shared_ptr<const R>> out;
    for (const RecordPtr& r : saved_[key]) out.push_back(std::dynamic_pointer_cast<const R>(r));
    return out;
  }
  size_t Count(const std::string& key) {
    std::lock_guard lock(mu_);
    return saved_[key].size();
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<RecordPtr>> saved_;
};

// The score formulas, written out again.
double Display(double raw) {
  if (raw < 0.2) return raw * 250;
  if (raw < 0.4) return 50 + (raw - 0.2) * 100;
  if (raw < 0.9) return 70 + (raw - 0.4) * 50;
  if (raw < 0.95) return 95 + (raw - 0.9) * 80;
  return 99 + (raw - 0.95) * 20;
}
struct Expected {
  double responsiveness, reliability, qel;
};
Expected ScoresOf(double lag_us, double unresponsive_ms, double measured_ms) {
  const double resp = std::exp(-0.06369 * std::pow(lag_us / 1000, 0.41854));
  const double fraction = unresponsive_ms / measured_ms;
  const double rel = fraction >= 1 ? 0 : std::exp(-7.05686 * std::sqrt(fraction));
  const double rel_display = Display(rel);
  const double qel = rel_display < 90 ? resp * std::sqrt(rel_display / 90) : resp;
  return {Display(resp), rel_display, Display(qel)};
}

// The measures of second s (1-based): lag varying over a 13-second cycle,
// every 7th second unresponsive, a lost probe every 5th.
constexpr uint32_t kLagCount = 10, kRttCount = 9;
uint32_t LagOf(int s) { return 15000 + 997 * static_cast<uint32_t>(s % 13); }
uint32_t RttOf(int s) { return 20000 + 31 * static_cast<uint32_t>(s % 11); }
bool Unresponsive(int s) { return s % 7 == 0; }
ResponsivenessMeasures InternetOf(int s) {
  return ResponsivenessMeasures{.RTT = RttOf(s),
                                .RTTCount = kRttCount,
                                .PacketLossCount = s % 5 == 0 ? 1u : 0u,
                                .Lag = LagOf(s),
                                .LagCount = kLagCount,
                                .LagStatus = Unresponsive(s) ? "unresponsive" : "responsive"};
}

class PipelineTest : public ::testing::Test {
 protected:
  PipelineTest() {
    auto network = MapValue("network_interface", {{"type", "wifi"}, {"name", "Home"}});
    builder_->Update(&network);
  }
  ~PipelineTest() override {
    if (manager_) manager_->Stop();
  }

  void Build() {
    base_ = {std::make_shared<Responsiveness>(builder_, clock_),
             std::make_shared<Speed>(builder_, clock_),
             std::make_shared<Scores>(builder_, std::vector<std::string>{"speed_results"}, clock_),
             std::make_shared<DigestDataset>(builder_, std::vector<std::string>{"speed_results"},
                                             clock_)};
    std::vector<std::shared_ptr<Dataset>> all = base_;
    for (size_t i : {0, 2, 3}) {
      for (auto& a : BuildAggregateDatasets(base_[i], kScoreAggregateIntervals, clock_)) {
        all.push_back(a);
        aggregates_.push_back(a);
      }
    }
    // One ticker per interval dataset and aggregate, and the manager's
    // expiry ticker.
    for (const auto& d : all) tickers_ += d->Interval() > 0ns ? 1 : 0;
    tickers_ += 1;
    router_ = NewMeasureRouter(base_);
    manager_ = std::make_unique<Manager>(all, saver_, ManagerConfig{}, clock_);
    manager_->Start(runtime::Background());
  }

  // Waits (in real time, a bounded while) for `done`; nudges the clock
  // without moving it so a ticker that re-armed late still fires.
  bool WaitUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 20000; ++i) {
      if (done()) return true;
      clock_.Advance(0ns);
      std::this_thread::sleep_for(200us);
    }
    return done();
  }

  // Waits until every timer is armed for the boundaries to come: each ticker
  // has re-armed, and after a minute ends the three 1-minute aggregates'
  // flush timers are armed. Moving on before then would let a ticker arm
  // from a stale reading of the time and fire a second late.
  void AwaitTimers(int s) {
    const size_t want = tickers_ + (s > 0 && s % 60 == 0 ? 3 : 0);
    ASSERT_TRUE(clock_.BlockUntilWaiters(want, 10s));
    ASSERT_EQ(clock_.PendingTimers(), want) << "second " << s;
  }

  size_t Held(const std::string& key) {
    auto buffer = manager_->RecordBuffer(key);
    return buffer ? buffer->All().size() : 0;
  }

  // Moves to the end of second s, waits until its records are saved,
  // buffered and taken in by the aggregates (whose intake holds only a few
  // batches; the manual clock runs far faster than real seconds) and the
  // timers re-armed.
  void EndSecond(int s) {
    clock_.Advance(500ms);
    const size_t n = static_cast<size_t>(s);
    ASSERT_TRUE(WaitUntil([&] {
      for (const char* key : {"responsiveness_1s", "scores_1s", "digest_1s"}) {
        if (saver_->Count(key) != n || Held(key) != n) return false;
      }
      for (const auto& a : aggregates_) {
        if (a->PendingBatches() != 0) return false;
      }
      return true;
    })) << "second " << s << ": " << saver_->Count("responsiveness_1s") << " "
         << saver_->Count("scores_1s") << " " << saver_->Count("digest_1s");
    AwaitTimers(s);
  }

  runtime::ManualClock clock_;
  const qeltime::Time start_ = qeltime::New(clock_.Now());  // a whole hour
  std::shared_ptr<DimensionBuilder> builder_ = NewDimensionBuilder();
  std::shared_ptr<MemorySaver> saver_ = std::make_shared<MemorySaver>();
  std::vector<std::shared_ptr<Dataset>> base_;
  std::vector<std::shared_ptr<Aggregate>> aggregates_;
  std::unique_ptr<MeasureRouter> router_;
  std::unique_ptr<Manager> manager_;
  size_t tickers_ = 0;
};

TEST_F(PipelineTest, ThreeMinutesOfResponsivenessThroughEveryStage) {
  Build();
  AwaitTimers(0);
  constexpr int kSeconds = 180;
  for (int s = 1; s <= kSeconds; ++s) {
    clock_.Advance(500ms);
    router_->RecordInternetResponsiveness(InternetOf(s));
    router_->RecordFirstHopResponsiveness(InternetOf(s));  // not scored
    EndSecond(s);
    if (HasFatalFailure()) return;
  }
  // The bucket that ended at 3:00 is merged a second later.
  clock_.Advance(1s);
  ASSERT_TRUE(WaitUntil([&] {
    return saver_->Count("responsiveness_1m") == 3 && saver_->Count("scores_1m") == 3 &&
           saver_->Count("digest_1m") == 3;
  })) << saver_->Count("responsiveness_1m") << " " << saver_->Count("scores_1m") << " "
      << saver_->Count("digest_1m");

  // One record per second, stamped with the end of its second.
  auto per_second = saver_->Saved<ScoresRecord>("scores_1s");
  auto responsiveness = saver_->Saved<ResponsivenessRecord>("responsiveness_1s");
  auto digests = saver_->Saved<DigestRecord>("digest_1s");
  for (int s = 1; s <= kSeconds; ++s) {
    SCOPED_TRACE(s);
    const auto& sc = per_second[s - 1];
    ASSERT_NE(sc, nullptr);
    EXPECT_EQ(sc->Metadata().Timestamp, start_.Add(s * 1s));
    EXPECT_EQ(sc->Metadata().IntervalMs, 1000);
    EXPECT_EQ(sc->DatasetKey(), "scores_1s");
    EXPECT_EQ(sc->LagAvgUs, LagOf(s));
    EXPECT_EQ(sc->LagCount, kLagCount);
    EXPECT_EQ(sc->UnresponsiveMs, Unresponsive(s) ? 1000u : 0u);
    EXPECT_EQ(sc->MeasuredMs, 1000u);
    const Expected want = ScoresOf(LagOf(s), sc->UnresponsiveMs, 1000);
    EXPECT_NEAR(*sc->ResponsivenessScore, want.responsiveness, 1e-9);
    EXPECT_NEAR(*sc->ReliabilityScore, want.reliability, 1e-9);
    EXPECT_NEAR(sc->QelScore, want.qel, 1e-9);
    EXPECT_EQ(responsiveness[s - 1]->Metadata().Timestamp, sc->Metadata().Timestamp);
    EXPECT_EQ(responsiveness[s - 1]->LagAvgUs, LagOf(s));
    EXPECT_EQ(digests[s - 1]->Latency(), (WelfordStat{kRttCount, double(RttOf(s)), 0, 0}));
  }

  // One record per minute, stamped with the minute's start: the seconds
  // whose end falls in it (1..59, then 60..119 and 120..179).
  auto minutes = saver_->Saved<ScoresRecord>("scores_1m");
  auto responsiveness_minutes = saver_->Saved<ResponsivenessRecord>("responsiveness_1m");
  auto digest_minutes = saver_->Saved<DigestRecord>("digest_1m");
  for (int m = 0; m < 3; ++m) {
    SCOPED_TRACE(m);
    const int first = m == 0 ? 1 : 60 * m, last = 60 * m + 59;
    double lag_sum = 0, lag_n = 0, rtt_sum = 0, unresponsive = 0, measured = 0, lost = 0;
    for (int s = first; s <= last; ++s) {
      lag_sum += double(kLagCount) * LagOf(s);
      lag_n += kLagCount;
      rtt_sum += double(kRttCount) * RttOf(s);
      unresponsive += Unresponsive(s) ? 1000 : 0;
      measured += 1000;
      lost += s % 5 == 0 ? 1 : 0;
    }
    const double lag_mean = lag_sum / lag_n;
    double m2 = 0, m3 = 0;
    for (int s = first; s <= last; ++s) {
      const double d = LagOf(s) - lag_mean;
      m2 += kLagCount * d * d;
      m3 += kLagCount * d * d * d;
    }

    const auto& sc = minutes[m];
    ASSERT_NE(sc, nullptr);
    EXPECT_EQ(sc->Metadata().Timestamp, start_.Add(m * 1min));
    EXPECT_EQ(sc->Metadata().IntervalMs, 60000);
    EXPECT_EQ(sc->DatasetKey(), "scores_1m");
    EXPECT_EQ(sc->LagCount, lag_n);
    EXPECT_NEAR(sc->LagAvgUs, lag_mean, 1e-6);
    EXPECT_EQ(sc->UnresponsiveMs, unresponsive);
    EXPECT_EQ(sc->MeasuredMs, measured);
    const Expected want = ScoresOf(lag_mean, unresponsive, measured);
    EXPECT_LT(want.reliability, 90);  // the penalty applies
    EXPECT_NEAR(*sc->ResponsivenessScore, want.responsiveness, 1e-9);
    EXPECT_NEAR(*sc->ReliabilityScore, want.reliability, 1e-9);
    EXPECT_NEAR(sc->QelScore, want.qel, 1e-9);

    const auto& r = responsiveness_minutes[m];
    EXPECT_EQ(r->Metadata().Timestamp, sc->Metadata().Timestamp);
    EXPECT_EQ(r->LagCount, lag_n);
    EXPECT_EQ(r->LagAvgUs, static_cast<uint32_t>(lag_mean));
    EXPECT_EQ(r->LatencyLostCount, lost);

    const auto& d = digest_minutes[m];
    EXPECT_EQ(d->Metadata().Timestamp, sc->Metadata().Timestamp);
    EXPECT_EQ(d->LagCount, lag_n);
    EXPECT_NEAR(d->LagAvgUs, lag_mean, 1e-6);
    EXPECT_NEAR(d->LagUsM2, m2, 1e-9 * m2);
    EXPECT_NEAR(d->LagUsM3, m3, 1e-9 * std::abs(m2 * 1000));
    EXPECT_NEAR(d->LatencyAvgUs, rtt_sum / (kRttCount * (last - first + 1)), 1e-6);
    EXPECT_EQ(d->LatencyLostCount, lost);
    EXPECT_NEAR(d->QelScore, want.qel, 1e-9);
  }
  // Nothing merged twice or dropped: the 30-minute buckets have not ended.
  EXPECT_EQ(saver_->Count("scores_30m"), 0u);
}

TEST(PipelineWiringDeathTest, ScoresWithoutTheSpeedDatasetEndsTheProcess) {
  auto scores = NewScores(NewDimensionBuilder(), {"speed_results"});
  EXPECT_DEATH(topoSortDatasets({scores}),
               "datasets: scores_1s references unknown seed source speed_results");
}

}  // namespace
}  // namespace qel::datasets
