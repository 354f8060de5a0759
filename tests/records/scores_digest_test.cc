// The scores and digest records: running statistics, score computation, the
// JSON forms and the merge operations that the aggregates and the store's
// summary use.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "foundation/json/writer.h"
#include "records/datasets/kinds/digest_record.h"
#include "records/datasets/kinds/record_kinds.h"
#include "records/datasets/kinds/scores_record.h"
#include "records/datasets/kinds/welford_stat.h"
#include "records/methodology/score.h"
#include "kinds_testing.h"

namespace qel::datasets {
namespace {

using namespace std::chrono_literals;
using namespace kinds_testing;

// Count, mean, M2 and M3 of `xs` computed directly.
WelfordStat Direct(const std::vector<double>& xs) {
  WelfordStat s;
  s.Count = xs.size();
  // The mean must be complete before the next loop, as both sums take deviations from the final
  // mean. Two plain passes give a reference that does not share the merge formulas under test. An
  // empty list gives all zeros.
  for (double x : xs) s.Mean += x / static_cast<double>(xs.size());
  for (double x : xs) {
    s.M2 += (x - s.Mean) * (x - s.Mean);
    s.M3 += (x - s.Mean) * (x - s.Mean) * (x - s.Mean);
  }
  return s;
}

// The count must match exactly. The other figures may be off by a billionth of the wanted value,
// with a floor of 1e-9: a wanted 50000000 allows 0.05, and 0 allows 1e-9.
void ExpectNear(const WelfordStat& got, const WelfordStat& want) {
  EXPECT_EQ(got.Count, want.Count);
  // Relative to the size of each figure: sums of cubes of microseconds are
  // large.
  auto tol = [](double v) { return 1e-9 * std::max(1.0, std::abs(v)); };
  EXPECT_NEAR(got.Mean, want.Mean, tol(want.Mean));
  EXPECT_NEAR(got.M2, want.M2, tol(want.M2));
  EXPECT_NEAR(got.M3, want.M3, tol(want.M3));
}

TEST(WelfordStatTest, CombineCases) {
  // Groups are written as count, mean, M2 and M3. Two samples at 10 and two at 20 have mean 15, M2
  // 4 x 25 = 100 and M3 0 by symmetry. A group with count 0 must be ignored whatever its other
  // fields hold, hence the 99s.
  const struct {
    const char* name;
    WelfordStat a, b, want;
  } cases[] = {
      {"two groups of two", {2, 10, 0, 0}, {2, 20, 0, 0}, {4, 15, 100, 0}},
      {"into an empty group copies", {}, {3, 5, 2, 1}, {3, 5, 2, 1}},
      {"an empty group changes nothing", {3, 5, 2, 1}, {0, 99, 99, 99}, {3, 5, 2, 1}},
      // {1, 2} and {3, 10}: mean 4, M2 50, M3 180.
      {"uneven spread", {2, 1.5, 0.5, 0}, {2, 6.5, 24.5, 0}, {4, 4, 50, 180}},
      // {1} and {2, 3, 10}: the unequal-sizes term of M3.
      {"unequal sizes", {1, 1, 0, 0}, Direct({2, 3, 10}), {4, 4, 50, 180}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WelfordStat s = c.a;
    // For {1} and {2, 3, 10} the means differ by 4, and the second group has M2 38 and M3 90. M2
    // becomes 38 + 16 x 3 / 4 = 50. M3 becomes 90 - 24 + 114 = 180, where the -24 comes from the
    // unequal counts and would be 0 for groups of equal size.
    s.Combine(c.b);
    ExpectNear(s, c.want);
  }
}

TEST(WelfordStatTest, AnyMergeOrderGivesTheStatisticsOfAllSamples) {
  const std::vector<double> xs = {21000, 18000, 95000, 20500, 19000, 400000, 22000};
  const WelfordStat want = Direct(xs);
  WelfordStat one_by_one;
  // A single sample is merged as a group of one: its value is the mean and both sums are 0.
  for (double x : xs) one_by_one.Combine(1, x, 0, 0);
  ExpectNear(one_by_one, want);
  WelfordStat left = Direct({xs.begin(), xs.begin() + 3});
  left.Combine(Direct({xs.begin() + 3, xs.end()}));
  ExpectNear(left, want);
  // The samples are treated as the whole population: the variance divides by 7, not 6.
  EXPECT_NEAR(one_by_one.Stddev(), std::sqrt(want.M2 / 7), 1e-6);
  EXPECT_NEAR(one_by_one.Skewness(), std::sqrt(7.0) * want.M3 / std::pow(want.M2, 1.5), 1e-9);
  EXPECT_GT(one_by_one.Skewness(), 0);  // one far outlier above
}

TEST(WelfordStatTest, SpreadNeedsEnoughSamples) {
  EXPECT_EQ((WelfordStat{1, 5, 0, 0}.Stddev()), 0);
  EXPECT_EQ((WelfordStat{2, 5, 8, 0}.Stddev()), 2);
  // The M3 of 3 here and in the next check would give a nonzero result, or a division by zero, if
  // the count and M2 were not tested first.
  EXPECT_EQ((WelfordStat{2, 5, 8, 3}.Skewness()), 0);  // below 3 samples
  EXPECT_EQ((WelfordStat{5, 5, 0, 3}.Skewness()), 0);  // no spread
  EXPECT_DOUBLE_EQ((WelfordStat{4, 0, 4, 8}.Skewness()), 2 * 8 / 8.0);
}

// A figure as the JSON writer writes it.
std::string Num(double v) {
  // Uses the writer's own number format, so the expected JSON matches to the last digit.
  std::string out;
  json::Writer::AppendDouble(out, v);
  return out;
}

double Display(double raw) { return methodology::DisplayScoreFloat(raw); }

TEST(ComputeScoresTest, Cases) {
  const double resp20 = Display(methodology::LatencyScore(20));
  EXPECT_NEAR(resp20, 90.0, 0.05);
  // Both directions are combined as raw scores, and only their geometric mean is turned into a
  // displayed score. With one direction missing, as in the download only case, the other's score
  // stands alone.
  const double speed = Display(methodology::GeometricMean(std::vector<double>{
      methodology::DownloadScore(100000), methodology::UploadScore(20000)}));
  // The overall score is a plain number, so a set without responsiveness has 0 there, while the
  // other scores are left empty. In the last case 100 of 1000 ms unresponsive is the 0.1 given to
  // ReliabilityScore, and RawScore turns the displayed speed back because QelScore is given raw
  // scores.
  const struct {
    const char* name;
    std::optional<double> lag;
    uint64_t unresponsive, measured;
    std::optional<double> down, up;
    ScoreSet want;
  } cases[] = {
      {"responsive second", 20000, 0, 1000, {}, {}, {resp20, 100.0, {}, resp20}},
      {"unresponsive second", 20000, 1000, 1000, {}, {}, {resp20, 0.0, {}, 0}},
      {"nothing measured: no reliability", 20000, 0, 0, {}, {}, {resp20, {}, {}, resp20}},
      {"speed alone has no overall score", {}, 0, 0, 100000, 20000, {{}, {}, speed, 0}},
      {"download only",
       {},
       0,
       0,
       100000,
       {},
       {{}, {}, Display(methodology::DownloadScore(100000)), 0}},
      {"all three",
       20000,
       100,
       1000,
       100000,
       20000,
       {resp20, Display(methodology::ReliabilityScore(0.1)), speed,
        Display(methodology::QelScore(methodology::LatencyScore(20),
                                      methodology::ReliabilityScore(0.1),
                                      methodology::RawScore(speed)))}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScoreSet got = computeScores(c.lag, c.unresponsive, c.measured, c.down, c.up);
    auto near = [](std::optional<double> g, std::optional<double> w) {
      // ASSERT_EQ leaves only the lambda, which is enough: it keeps an empty optional from being
      // read, and the other scores are still compared.
      ASSERT_EQ(g.has_value(), w.has_value());
      if (g) {
        EXPECT_NEAR(*g, *w, 1e-9);
      }
    };
    near(got.Responsiveness, c.want.Responsiveness);
    near(got.Reliability, c.want.Reliability);
    near(got.Speed, c.want.Speed);
    EXPECT_NEAR(got.Qel, c.want.Qel, 1e-9);
  }
}

RecordMetadata Meta(std::string_view type, int second, int64_t interval_ms = 1000) {
  RecordMetadata m;
  m.Timestamp = Tick(second);
  m.IntervalMs = interval_ms;
  m.Dataset = std::string(type);
  return m;
}

TEST(ScoresRecordTest, JsonKeysInOrderAndBackThroughDecodeRecord) {
  auto r = std::make_shared<ScoresRecord>();
  r->Dims = std::make_shared<const Dimensions>();
  r->Meta = Meta(DatasetTypeScores, 1);
  r->ScoreVersion = std::string(kScoreVersion);
  r->LagAvgUs = 20000;
  r->LagCount = 10;
  r->MeasuredMs = 1000;
  // A rate of 0 is left out of the JSON, but the age set below is optional and its 0 is written: a
  // present 0 means a fresh speed, an absent key means none.
  r->DownloadAvgKbps = 0;
  r->UploadAvgKbps = 5000;
  r->SpeedAgeMs = 0;
  r->SpeedCount = 1;
  populateScores(*r);
  ASSERT_TRUE(r->ResponsivenessScore && r->ReliabilityScore && r->SpeedScore);
  const std::string json = *r->Encode();
  const std::string want =
      std::string(kEmptyDims) +
      R"("timestamp":1704067201000,"interval_ms":1000,"dataset":"scores","score_version":"1.2.0",)" +
      "\"qel_score\":" + Num(r->QelScore) +
      ",\"responsiveness_score\":" + Num(*r->ResponsivenessScore) +
      ",\"reliability_score\":100,\"speed_score\":" + Num(*r->SpeedScore) +
      R"(,"lag_avg_us":20000,"lag_count":10,"upload_avg_kbps":5000,"speed_age_ms":0,)"
      R"("speed_count":1,"unresponsive_ms":0,"measured_ms":1000})";
  EXPECT_EQ(json, want);

  auto back = DecodeRecord(DatasetTypeScores, json);
  ASSERT_TRUE(back) << back.error().Message();
  ASSERT_NE(std::dynamic_pointer_cast<ScoresRecord>(*back), nullptr);
  EXPECT_EQ(*(*back)->Encode(), json);

  // The always-written keys of an empty record; no speed age without one.
  EXPECT_EQ(*ScoresRecord{}.Encode(),
            R"({"timestamp":-62135596800000,"dataset":"","qel_score":0,"lag_count":0,"speed_count":0,)"
            R"("unresponsive_ms":0,"measured_ms":0})");
}

TEST(DigestRecordTest, EveryKeyLeftOutWhenZeroAndBackThroughDecodeRecord) {
  DigestRecord empty;
  // Unlike the scores record, which still writes its overall score and counts, an empty digest is
  // down to timestamp and dataset.
  EXPECT_EQ(*empty.Encode(), R"({"timestamp":-62135596800000,"dataset":""})");

  auto r = std::make_shared<DigestRecord>();
  r->Dims = std::make_shared<const Dimensions>();
  r->Meta = Meta(DatasetTypeDigest, 2);
  r->SpeedAgeMs = 0;
  r->SetLag({4, 15, 100, -3});
  // The average keeps its fraction. The two zero sums are not written, so decoding must take a
  // missing sum as 0.
  r->SetLatency({7, 21000.5, 0, 0});
  r->LatencyLostCount = 2;
  r->SetDownload({1, 90000, 0, 0});
  r->SetRssi({3, -61, 0, 0});
  r->MeasuredMs = 1000;
  populateDigestScores(*r);
  const std::string json = *r->Encode();
  const std::string want =
      std::string(kEmptyDims) +
      R"("timestamp":1704067202000,"interval_ms":1000,"dataset":"digest",)" +
      "\"qel_score\":" + Num(r->QelScore) +
      ",\"responsiveness_score\":" + Num(*r->ResponsivenessScore) +
      ",\"reliability_score\":100,\"speed_score\":" + Num(*r->SpeedScore) +
      R"(,"speed_age_ms":0,"measured_ms":1000,"lag_count":4,"lag_avg_us":15,)"
      R"("lag_us_variance_sum":100,"lag_us_skew_sum":-3,"latency_count":7,)"
      R"("latency_avg_us":21000.5,"latency_lost_count":2,"download_count":1,)"
      R"("download_avg_kbps":90000,"rssi_count":3,"rssi_avg_dbm":-61})";
  EXPECT_EQ(json, want);
  auto back = DecodeRecord(DatasetTypeDigest, json);
  ASSERT_TRUE(back) << back.error().Message();
  auto typed = std::dynamic_pointer_cast<DigestRecord>(*back);
  ASSERT_NE(typed, nullptr);
  // M2 and M3 must survive the round trip, or decoded digests could not be merged exactly.
  EXPECT_EQ(typed->Lag(), (WelfordStat{4, 15, 100, -3}));
  EXPECT_EQ(*typed->Encode(), json);
}

// A fresh speed has age 0 and a speed count, a cached one has a larger age and the default count
// of 0, and no age means no speed. Without lag the second counts as unmeasured.
std::shared_ptr<const ScoresRecord> ScoresAt(int second, uint32_t lag_count, double lag,
                                             std::optional<uint64_t> age, uint32_t down,
                                             uint32_t up, uint32_t speed_count = 0) {
  auto r = std::make_shared<ScoresRecord>();
  r->Dims = std::make_shared<const Dimensions>();
  r->Meta = Meta(DatasetTypeScores, second);
  r->ScoreVersion = std::string(kScoreVersion);
  r->LagCount = lag_count;
  r->LagAvgUs = lag;
  r->SpeedAgeMs = age;
  r->DownloadAvgKbps = down;
  r->UploadAvgKbps = up;
  r->SpeedCount = speed_count;
  r->MeasuredMs = lag_count > 0 ? 1000 : 0;
  populateScores(*r);
  return r;
}

TEST(CombineScoresTest, FreshSpeedIsAveragedBySpeedCount) {
  std::vector<std::shared_ptr<const ScoresRecord>> records;
  for (int s = 1; s <= 60; ++s) records.push_back(ScoresAt(s, 10, 20000, 0, 100000, 0, 1));
  auto m = combineScoresRecordsAt(records, Tick(61));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->DownloadAvgKbps, 100000u);
  EXPECT_EQ(m->UploadAvgKbps, 0u);
  EXPECT_EQ(m->SpeedCount, 60u);
  EXPECT_EQ(m->SpeedAgeMs, uint64_t{0});
  EXPECT_EQ(m->LagCount, 600u);
  EXPECT_EQ(m->MeasuredMs, 60000u);
  EXPECT_EQ(m->ScoreVersion, kScoreVersion);
  // The merged scores must equal those computed from the merged figures, which is a different rule
  // from averaging the 60 scores.
  ScoresRecord want = *m;
  populateScores(want);
  EXPECT_EQ(m->QelScore, want.QelScore);
  EXPECT_TRUE(m->SpeedScore.has_value());
}

TEST(CombineScoresTest, Cases) {
  const qeltime::Time now = Tick(100);
  // Lag: (1 x 10000 + 3 x 30000) / 4 = 25000. Fresh download: (1 x 1000 + 2 x 2001) / 3 = 1667.3,
  // cut to 1667; upload is 300 and not 200, because the record with rate 0 is not weighed. Of the
  // cached records, the one at 70 has no age and the one at 60 is already at the maximum, so the
  // one at 50 is used. In the last case 49 s are added and the age passes the maximum by 39 s.
  const struct {
    const char* name;
    std::vector<std::shared_ptr<const ScoresRecord>> in;
    double lag;
    uint32_t down, up, speed_count;
    std::optional<uint64_t> age;
  } cases[] = {
      {"lag weighted by counts",
       {ScoresAt(1, 1, 10000, {}, 0, 0), ScoresAt(2, 3, 30000, {}, 0, 0)},
       25000, 0, 0, 0, std::nullopt},
      // Fresh rates weigh by speed count, each direction on its own, cut
      // toward zero.
      {"fresh rates",
       {ScoresAt(1, 0, 0, 0, 1000, 0, 1), ScoresAt(2, 0, 0, 0, 2001, 300, 2)},
       0, 1667, 300, 3, uint64_t{0}},
      // Cached only: the last qualifying record, aged to now (its interval
      // ended at second 51; 49 s later plus its own 5 s).
      {"cached rates of the last qualifying record",
       {ScoresAt(40, 1, 1, 3000, 700, 70), ScoresAt(50, 1, 1, 5000, 800, 80),
        ScoresAt(60, 1, 1, kSpeedMaxAgeMs, 900, 90), ScoresAt(70, 1, 1, {}, 0, 0)},
       1, 800, 80, 0, uint64_t{54000}},
      {"fresh rates win over cached ones",
       {ScoresAt(50, 0, 0, 5000, 800, 80), ScoresAt(60, 0, 0, 0, 1000, 100, 1)},
       0, 1000, 100, 1, uint64_t{0}},
      {"cached rates that have aged past a day are dropped",
       {ScoresAt(50, 1, 1, kSpeedMaxAgeMs - 10000, 800, 80)},
       1, 0, 0, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = combineScoresRecordsAt(c.in, now);
    ASSERT_NE(m, nullptr);
    EXPECT_DOUBLE_EQ(m->LagAvgUs, c.lag);
    EXPECT_EQ(m->DownloadAvgKbps, c.down);
    EXPECT_EQ(m->UploadAvgKbps, c.up);
    EXPECT_EQ(m->SpeedCount, c.speed_count);
    EXPECT_EQ(m->SpeedAgeMs, c.age);
    // One nonzero rate is enough for a speed score.
    EXPECT_EQ(m->SpeedScore.has_value(), c.down > 0 || c.up > 0);
  }
  EXPECT_EQ(combineScoresRecordsAt({}, now), nullptr);
}

// Latency copies the lag group, and a record with lag gets one Wi-Fi sample of -60. A nonzero loss
// also marks the whole second unresponsive, so one argument drives both totals.
std::shared_ptr<const DigestRecord> Digest(int second, WelfordStat lag,
                                           std::optional<uint64_t> age = {},
                                           WelfordStat down = {}, uint32_t lost = 0) {
  auto r = std::make_shared<DigestRecord>();
  r->Dims = std::make_shared<const Dimensions>();
  r->Meta = Meta(DatasetTypeDigest, second);
  r->SetLag(lag);
  r->SetLatency(lag);
  r->SetRssi(lag.Count > 0 ? WelfordStat{1, -60, 0, 0} : WelfordStat{});
  r->SpeedAgeMs = age;
  r->SetDownload(down);
  r->LatencyLostCount = lost;
  r->MeasuredMs = 1000;
  r->UnresponsiveMs = lost > 0 ? 1000 : 0;
  populateDigestScores(*r);
  return r;
}

TEST(CombineDigestTest, StatisticsMergeExactlyAndSpeedFollowsItsAge) {
  const std::vector<std::shared_ptr<const DigestRecord>> in = {
      Digest(1, {2, 10, 0, 0}, {}, {}, 1),
      Digest(2, {2, 20, 0, 0}, 4000, {1, 50000, 0, 0}),
      Digest(3, {}, 0, {1, 80000, 0, 0}),
      Digest(4, {}, 0, {1, 90000, 0, 0}, 2),
  };
  auto m = combineDigestRecordsAt(in, Tick(10));
  ASSERT_NE(m, nullptr);
  ExpectNear(m->Lag(), {4, 15, 100, 0});
  EXPECT_EQ(m->Lag().Stddev(), 5);
  EXPECT_EQ(m->Lag().Skewness(), 0);
  ExpectNear(m->Latency(), {4, 15, 100, 0});
  ExpectNear(m->Rssi(), {2, -60, 0, 0});
  // Only the two fresh results, 80000 and 90000, are merged: mean 85000 and M2 2 x 5000 x 5000 =
  // 50000000. The cached 50000 of the second record is left out.
  ExpectNear(m->Download(), {2, 85000, 50000000, 0});
  EXPECT_EQ(m->SpeedAgeMs, uint64_t{0});
  EXPECT_EQ(m->LatencyLostCount, 3u);
  EXPECT_EQ(m->MeasuredMs, 4000u);
  EXPECT_EQ(m->UnresponsiveMs, 2000u);
  DigestRecord want = *m;
  populateDigestScores(want);
  EXPECT_EQ(m->QelScore, want.QelScore);
  EXPECT_EQ(m->ReliabilityScore, want.ReliabilityScore);

  // Without a fresh result, the last qualifying cached one with its age at
  // the merge: its interval ended at second 3, 7 s before, plus 4 s.
  auto cached = combineDigestRecordsAt(
      std::vector{Digest(1, {1, 1, 0, 0}, 1000, {1, 1000, 0, 0}),
                  Digest(2, {1, 1, 0, 0}, 4000, {1, 50000, 0, 0}), Digest(3, {1, 1, 0, 0})},
      Tick(10));
  // Cached results are not averaged: the older 1000 is dropped and the count stays 1.
  ExpectNear(cached->Download(), {1, 50000, 0, 0});
  EXPECT_EQ(cached->SpeedAgeMs, uint64_t{11000});
  EXPECT_TRUE(cached->SpeedScore.has_value());

  auto none = combineDigestRecordsAt(std::vector{Digest(1, {1, 1, 0, 0})}, Tick(10));
  EXPECT_FALSE(none->SpeedAgeMs.has_value());
  EXPECT_FALSE(none->SpeedScore.has_value());
}

TEST(ScoreKindsTest, RegisteredWithTheirMergeOperations) {
  for (std::string_view type : {DatasetTypeScores, DatasetTypeDigest}) {
    SCOPED_TRACE(type);
    CombineFunc combine = RecordCombiner(type);
    ASSERT_NE(combine, nullptr);
    auto a = NewRecordForDataset(type);
    ASSERT_TRUE(a);
    // Two empty records have no samples, so the merge must cope with total weights of 0 and still
    // return a record.
    const std::vector<RecordPtr> two = {*a, *NewRecordForDataset(type)};
    MutableRecordPtr merged = combine(two);
    ASSERT_NE(merged, nullptr);
    // Compares the types of the objects, not of the pointers, so a combiner registered under the
    // wrong dataset would show.
    EXPECT_EQ(typeid(*merged), typeid(**a));
  }
  // A value of the wrong JSON type is an error and does not fall back to a default. The rfind at
  // position 0 below tests for a prefix, leaving the rest of the message free.
  auto bad = DecodeRecord(DatasetTypeDigest, R"({"lag_count":"many"})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("failed to unmarshal record: ", 0), 0u);
}

}  // namespace
}  // namespace qel::datasets
