// The summary: its JSON for known digest records, the four windows with their
// fallbacks and stand-ins, the score cache, and the periodic submission to the
// cloud on the manual clock.
#include "store/qelstore/summary.h"

#include <gtest/gtest.h>

#include <cmath>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <thread>

#include "foundation/async/run.h"
#include "foundation/json/decode.h"
#include "foundation/json/parse.h"
#include "foundation/runtime/manual_clock.h"
#include "records/datasets/kinds/digest_record.h"
#include "store/convert/gzip_stream.h"
#include "store/qelstore/cloud_saver.h"
#include "store/qelstore/summary_body.h"
#include "store/store_testing.h"

namespace qel::qelstore {
namespace {

using datasets::DigestRecord;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// ---- Numbers by hand -------------------------------------------------------

// Count, mean and central moment sums of a list of samples, two-pass.
struct Moments {
  uint64_t n = 0;
  double mean = 0, m2 = 0, m3 = 0;
};
Moments Of(const std::vector<double>& xs) {
  Moments m;
  m.n = xs.size();
  if (xs.empty()) return m;
  m.mean = std::accumulate(xs.begin(), xs.end(), 0.0) / static_cast<double>(xs.size());
  for (double x : xs) {
    m.m2 += (x - m.mean) * (x - m.mean);
    m.m3 += (x - m.mean) * (x - m.mean) * (x - m.mean);
  }
  return m;
}
double StdOf(const Moments& m) { return std::sqrt(m.m2 / static_cast<double>(m.n)); }
double SkewOf(const Moments& m) { return std::sqrt(static_cast<double>(m.n)) * m.m3 / std::pow(m.m2, 1.5); }

// The score formulas, written out.
double Display(double raw) {
  if (raw < 0.2) return 250 * raw;
  if (raw < 0.4) return 50 + 100 * (raw - 0.2);
  if (raw < 0.9) return 70 + 50 * (raw - 0.4);
  if (raw < 0.95) return 95 + 80 * (raw - 0.9);
  return 99 + 20 * (raw - 0.95);
}
double Raw(double display) {
  if (display < 50) return display / 250;
  if (display < 70) return 0.2 + (display - 50) / 100;
  if (display < 95) return 0.4 + (display - 70) / 50;
  if (display < 99) return 0.9 + (display - 95) / 80;
  return 0.95 + (display - 99) / 20;
}
double LagRaw(double lag_us) { return std::exp(-0.06369 * std::pow(lag_us / 1000, 0.41854)); }
double ReliabilityRaw(double unresponsive_ms, double measured_ms) {
  return std::exp(-7.05686 * std::sqrt(unresponsive_ms / measured_ms));
}
double SpeedRaw(double down_kbps, double up_kbps) {
  return std::sqrt(std::exp(-0.07889 * std::sqrt(800000 / down_kbps)) *
                   std::exp(-0.03526 * std::sqrt(800000 / up_kbps)));
}

// ---- Records ---------------------------------------------------------------

datasets::DimensionsPtr Network(std::string name, datasets::NetworkInterfaceType type,
                                std::string ip) {
  auto d = std::make_shared<datasets::Dimensions>();
  d->Network.NetworkType = type;
  d->Network.NetworkName = std::move(name);
  d->Network.PrivateIP = std::move(ip);
  return d;
}

// What one digest record stands for: the samples behind it (a per-second
// record's samples are all at its mean) and its times.
struct Spec {
  datasets::DimensionsPtr dims;
  qeltime::Time at;
  std::vector<double> lag, latency, download, upload, rssi;
  uint32_t measured_ms = 1000, unresponsive_ms = 0, lost = 0;
  std::optional<uint64_t> speed_age_ms;  // set with download/upload: 0
  int64_t interval_ms = 1000;
};

datasets::RecordPtr Digest(const Spec& s) {
  auto r = std::make_shared<DigestRecord>();
  r->Dims = s.dims;
  r->Meta.Timestamp = s.at;
  r->Meta.IntervalMs = s.interval_ms;
  r->Meta.Dataset = "digest";
  auto set = [](const std::vector<double>& xs, auto setter) {
    Moments m = Of(xs);
    setter(datasets::WelfordStat{m.n, m.mean, m.m2, m.m3});
  };
  set(s.lag, [&](auto w) { r->SetLag(w); });
  set(s.latency, [&](auto w) { r->SetLatency(w); });
  set(s.download, [&](auto w) { r->SetDownload(w); });
  set(s.upload, [&](auto w) { r->SetUpload(w); });
  set(s.rssi, [&](auto w) { r->SetRssi(w); });
  r->MeasuredMs = s.measured_ms;
  r->UnresponsiveMs = s.unresponsive_ms;
  r->LatencyLostCount = s.lost;
  r->SpeedAgeMs = s.speed_age_ms;
  if (!s.download.empty() || !s.upload.empty()) r->SpeedAgeMs = s.speed_age_ms.value_or(0);
  datasets::populateDigestScores(*r);
  return r;
}

// The four digest buffers, each batch one record, oldest first; replaceable
// while the summary reads them.
class Buffers {
 public:
  void Put(const std::string& key, const std::vector<Spec>& specs) {
    std::vector<datasets::BatchPtr> batches;
    for (const Spec& s : specs) {
      batches.push_back(std::make_shared<const datasets::RecordBatch>(datasets::RecordBatch{Digest(s)}));
    }
    auto buffer = std::make_shared<datasets::RecordBuffer>(runtime::Background(), 300, batches);
    std::lock_guard lock(mu_);
    buffers_[key] = buffer;
  }
  void Remove(const std::string& key) {
    std::lock_guard lock(mu_);
    buffers_.erase(key);
  }
  RecordBufferLookup Lookup() {
    return [this](const std::string& key) -> datasets::RecordBufferPtr {
      std::lock_guard lock(mu_);
      auto it = buffers_.find(key);
      return it == buffers_.end() ? nullptr : it->second;
    };
  }

 private:
  std::mutex mu_;
  std::map<std::string, datasets::RecordBufferPtr> buffers_;
};

class SummaryTest : public ::testing::Test {
 protected:
  SummaryTest()
      : registry_(datasets::NewDimensionBuilder(), [] { return privacy::IdentifiableLevelType("full"); },
                  clock_),
        summary_(registry_, buffers_.Lookup(), clock_) {
    EXPECT_TRUE(registry_.Register());
    for (const char* key : {"digest_1s", "digest_1m", "digest_30m"}) buffers_.Put(key, {});
  }

  qeltime::Time Now() { return qeltime::Time::FromSys(clock_.Now()); }
  qeltime::Time Ago(std::chrono::milliseconds d) { return Now().Add(-d); }

  // The summary's JSON, parsed.
  qel::Value Json() {
    auto s = summary_.GetQelSummary();
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Message());
    auto text = MarshalSummary(*s);
    EXPECT_TRUE(text.has_value());
    return json::Parse(*text).value();
  }

  runtime::ManualClock clock_{runtime::ManualClock::kDefaultStart + minutes(10)};
  Buffers buffers_;
  DiscreteRegistry registry_;
  Summary summary_;
  const datasets::DimensionsPtr home_ = [] {
    auto d = std::const_pointer_cast<datasets::Dimensions>(
        Network("Home", datasets::NetworkInterfaceTypeWiFi, "192.168.1.10"));
    d->Extra.BSSID = "aa:bb:cc:dd:ee:ff";
    return d;
  }();
  const datasets::DimensionsPtr office_ =
      Network("Office", datasets::NetworkInterfaceTypeEthernet, "10.0.0.7");
};

double Num(const qel::Value& v, std::string_view path_a, std::string_view path_b = {}) {
  const qel::Value* p = v.Find(path_a);
  if (p != nullptr && !path_b.empty()) p = p->Find(path_b);
  EXPECT_NE(p, nullptr) << path_a << "." << path_b;
  return p != nullptr ? p->NumberAsDouble() : NAN;
}

// Two per-second records with exact numbers: the whole JSON, byte for byte,
// with the stand-in copies for the hour and the day, whose datasets are
// still empty.
TEST_F(SummaryTest, JsonOfKnownRecords) {
  ASSERT_TRUE(registry_.SetDiscreteMap("config_summary", {{"a", qel::Value(int64_t{1})}}));
  ASSERT_TRUE(registry_.SetDiscreteMap("device_info", {{"name", qel::Value("Mac<1>")}}));
  ASSERT_TRUE(registry_.SetDiscreteMap("geoip", {{"city", qel::Value("Oslo")}}));
  ASSERT_TRUE(registry_.SetDiscreteString("public_ip", "203.0.113.9"));
  ASSERT_TRUE(registry_.SetDiscreteMap("network_interface", {{"type", qel::Value("wifi")},
                                                             {"driver", qel::Value("iwlwifi")},
                                                             {"model_name", qel::Value("AX200")},
                                                             {"model_id", qel::Value(int64_t{7})}}));
  const qeltime::Time t1 = Ago(seconds(2)), t2 = Ago(seconds(1));
  // Lag 0 scores 100 (raw 1); latency 2 x 1000 and 2 x 3000 merge to mean
  // 2000, M2 4e6, std 1000, M3 0 (no skew); one RSSI sample has no std.
  buffers_.Put("digest_1s", {{.dims = home_, .at = t1, .lag = {0}, .latency = {1000, 1000}},
                             {.dims = home_, .at = t2, .lag = {0}, .latency = {3000, 3000}, .rssi = {-50}}});
  auto s = summary_.GetQelSummary();
  ASSERT_TRUE(s) << s.error().Message();
  const std::string window_tail =
      R"(,"score_version":"1.2.0","updated_ts":)" + std::to_string(t2.UnixMilli()) +
      R"(,"display":100,"score":1,"included":true,"components":{)"
      R"("reliability_score":{"display":100,"score":1,"included":false},)"
      R"("responsiveness_score":{"display":100,"score":1,"included":true,)"
      R"("components":{"internet_lag_us":{"value":0}}}},)"
      R"("digest":{"measured_ms":2000,"unresponsive_ms":0,"lag_count":2,"lag_mean_us":0,)"
      R"("latency_count":4,"latency_lost_count":0,"latency_mean_us":2000,"latency_std_us":1000,)"
      R"("download_count":0,"upload_count":0,"rssi_count":1,"rssi_mean_dbm":-50}})";
  auto window = [&](int64_t ms) { return R"({"duration_ms":)" + std::to_string(ms) + window_tail; };
  const std::string want =
      R"({"version":"2.0.0","created_ts":)" + std::to_string(Now().UnixMilli()) +
      R"(,"tags":{"config_summary":{"a":1},"device_info":{"name":"Mac\u003c1\u003e"},)"
      R"("geoip":{"city":"Oslo"},"network_interface":{"bssid":"aa:bb:cc:dd:ee:ff","driver":"iwlwifi",)"
      R"("local_ip":"192.168.1.10","model":"AX200","name":"Home","type":"wifi"},)"
      R"("public_ip":"203.0.113.9"},"qel_score":)" +
      window(60000) + R"(,"qel_scores":[)" + window(60000) + "," + window(300000) + "," +
      window(3600000) + "," + window(86400000) + "]}";
  EXPECT_EQ(MarshalSummary(*s).value(), want);
  // The same tables read it back (the command line shows a sensor's summary).
  QelSummary back;
  ASSERT_TRUE(json::Unmarshal(want, back));
  EXPECT_EQ(MarshalSummary(back).value(), want);
}

// Four windows over records of two networks, with the hour and the day
// filled in from finer datasets; every figure is checked against the samples.
TEST_F(SummaryTest, WindowsMergeTheirDatasetsAndFallbacks) {
  const Spec r30 = {.dims = home_, .at = Ago(minutes(40)), .lag = {10000, 20000, 30000, 40000},
                    .latency = {11000, 19000}, .measured_ms = 4000, .unresponsive_ms = 1000,
                    .lost = 2, .interval_ms = 1800000};
  const Spec m0 = {.dims = home_, .at = Ago(minutes(45)), .lag = {50000, 60000},
                   .measured_ms = 2000, .interval_ms = 60000};
  const Spec m1 = {.dims = home_, .at = Ago(minutes(3)), .lag = {15000, 25000, 35000},
                   .latency = {14000}, .measured_ms = 3000, .interval_ms = 60000};
  const Spec r0 = {.dims = home_, .at = Ago(minutes(4)), .lag = {45000, 45000}};
  const Spec r1 = {.dims = home_, .at = Ago(seconds(3)), .lag = {20000}, .rssi = {-60},
                   .unresponsive_ms = 100};
  const Spec r2 = {.dims = home_, .at = Ago(seconds(2)), .lag = {30000, 30000}, .latency = {16000},
                   .download = {80000}, .upload = {20000}, .rssi = {-70}};
  auto other = [&](qeltime::Time at, int64_t interval) {
    return Spec{.dims = office_, .at = at, .lag = {1000}, .interval_ms = interval};
  };
  buffers_.Put("digest_30m", {{.dims = home_, .at = Ago(hours(25)), .lag = {999999}},
                              r30, other(Ago(minutes(35)), 1800000)});
  buffers_.Put("digest_1m", {m0, m1, other(Ago(minutes(2)), 60000)});
  buffers_.Put("digest_1s", {r0, other(Ago(seconds(10)), 1000), r1, r2});

  struct Want {
    int64_t window_ms;
    std::vector<Spec> parts;
  };
  const Want wants[] = {
      {60000, {r1, r2}},
      {300000, {r0, r1, r2}},
      {3600000, {m0, m1, r1, r2}},
      {86400000, {r30, m1, r1, r2}},
  };
  const qel::Value json = Json();
  const qel::Value* scores = json.Find("qel_scores");
  ASSERT_NE(scores, nullptr);
  ASSERT_EQ(scores->size(), 4u);
  EXPECT_EQ(json.Find("tags")->Find("network_interface")->Find("name")->AsString(), "Home");
  for (size_t i = 0; i < 4; ++i) {
    const Want& w = wants[i];
    SCOPED_TRACE(w.window_ms);
    const qel::Value& score = scores->AsArray()[i];
    std::vector<double> lag, latency;
    uint64_t measured = 0, unresponsive = 0, lost = 0;
    for (const Spec& p : w.parts) {
      lag.insert(lag.end(), p.lag.begin(), p.lag.end());
      latency.insert(latency.end(), p.latency.begin(), p.latency.end());
      measured += p.measured_ms;
      unresponsive += p.unresponsive_ms;
      lost += p.lost;
    }
    const Moments lm = Of(lag), tm = Of(latency);
    const qel::Value& d = *score.Find("digest");
    EXPECT_EQ(Num(score, "duration_ms"), w.window_ms);
    EXPECT_EQ(Num(score, "updated_ts"), r2.at.UnixMilli());
    EXPECT_EQ(Num(d, "lag_count"), lm.n);
    EXPECT_NEAR(Num(d, "lag_mean_us"), lm.mean, 1e-6);
    EXPECT_NEAR(Num(d, "lag_std_us"), StdOf(lm), 1e-6);
    if (lm.m3 != 0) {
      EXPECT_NEAR(Num(d, "lag_skew"), SkewOf(lm), 1e-9);
    } else {
      EXPECT_EQ(d.Find("lag_skew"), nullptr);
    }
    EXPECT_EQ(Num(d, "latency_count"), tm.n);
    EXPECT_NEAR(Num(d, "latency_mean_us"), tm.mean, 1e-6);
    EXPECT_EQ(Num(d, "latency_lost_count"), lost);
    EXPECT_EQ(Num(d, "measured_ms"), measured);
    EXPECT_EQ(Num(d, "unresponsive_ms"), unresponsive);
    // The fresh speed of r2 is in every window; one sample: no std, no skew.
    EXPECT_EQ(Num(d, "speed_age_ms"), 0);
    EXPECT_EQ(Num(d, "download_count"), 1);
    EXPECT_EQ(Num(d, "download_mean_kbps"), 80000);
    EXPECT_EQ(d.Find("download_std_kbps"), nullptr);
    EXPECT_EQ(Num(d, "rssi_count"), 2);
    EXPECT_EQ(Num(d, "rssi_mean_dbm"), -65);
    EXPECT_EQ(Num(d, "rssi_std_dbm"), 5);

    const double resp = Display(LagRaw(lm.mean));
    const double rel = Display(ReliabilityRaw(unresponsive, measured));
    const double speed = Display(SpeedRaw(80000, 20000));
    double overall = std::sqrt(LagRaw(lm.mean) * SpeedRaw(80000, 20000));
    if (rel < 90) overall *= std::sqrt(rel / 90);
    overall = Display(overall);
    const qel::Value& c = *score.Find("components");
    EXPECT_EQ(Num(c, "responsiveness_score", "display"), std::round(resp));
    EXPECT_NEAR(Num(c, "responsiveness_score", "score"), Raw(resp), 1e-12);
    EXPECT_NEAR(c.Find("responsiveness_score")->Find("components")->Find("internet_lag_us")->Find("value")->NumberAsDouble(),
                lm.mean, 1e-6);
    EXPECT_EQ(Num(c, "reliability_score", "display"), std::round(rel));
    EXPECT_FALSE(c.Find("reliability_score")->Find("included")->AsBool());
    EXPECT_EQ(Num(c, "bandwidth_score", "display"), std::round(speed));
    EXPECT_TRUE(c.Find("bandwidth_score")->Find("included")->AsBool());
    const qel::Value& bw = *c.Find("bandwidth_score")->Find("components");
    EXPECT_EQ(Num(bw, "download_bandwidth_kbps", "value"), 80000);
    EXPECT_EQ(Num(bw, "upload_bandwidth_kbps", "value"), 20000);
    EXPECT_EQ(Num(score, "display"), std::round(overall));
    EXPECT_NEAR(Num(score, "score"), Raw(overall), 1e-12);
  }
  EXPECT_EQ(json.Find("qel_score")->Find("duration_ms")->AsInt(), 60000);
}

// Whether a component counts depends on the window: measured time against
// 80 % of the window (capped at the window in the digest), the speed's age
// against the window's length.
TEST_F(SummaryTest, IncludedFlagsFollowTheWindow) {
  struct Case {
    std::string name;
    Spec spec;
    std::vector<bool> reliability;  // per window, in order
    std::vector<bool> bandwidth;    // empty: no bandwidth component
    std::vector<int64_t> measured;  // digest measured_ms per window
  };
  const Case cases[] = {
      {"45 of 60 s measured", {.dims = home_, .at = Ago(seconds(1)), .lag = {20000}, .measured_ms = 45000},
       {false, false, false, false}, {}, {45000, 45000, 45000, 45000}},
      {"48 of 60 s measured", {.dims = home_, .at = Ago(seconds(1)), .lag = {20000}, .measured_ms = 48000},
       {true, false, false, false}, {}, {48000, 48000, 48000, 48000}},
      {"more than the window", {.dims = home_, .at = Ago(seconds(1)), .lag = {20000}, .measured_ms = 70000},
       {true, false, false, false}, {}, {60000, 70000, 70000, 70000}},
      {"speed two hours old",
       {.dims = home_, .at = Ago(seconds(1)), .lag = {20000}, .download = {50000}, .upload = {10000},
        .speed_age_ms = 7200000},
       {false, false, false, false}, {false, false, false, true}, {1000, 1000, 1000, 1000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.Advance(seconds(1));  // a new second: nothing cached
    // The same record in every dataset: each window merges it alone.
    for (const char* key : {"digest_1s", "digest_1m", "digest_30m"}) buffers_.Put(key, {c.spec});
    const qel::Value json = Json();
    const auto& scores = json.Find("qel_scores")->AsArray();
    ASSERT_EQ(scores.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
      const qel::Value& comps = *scores[i].Find("components");
      EXPECT_EQ(comps.Find("reliability_score")->Find("included")->AsBool(), c.reliability[i]) << i;
      if (c.bandwidth.empty()) {
        EXPECT_EQ(comps.Find("bandwidth_score"), nullptr);
      } else {
        EXPECT_EQ(comps.Find("bandwidth_score")->Find("included")->AsBool(), c.bandwidth[i]) << i;
      }
      EXPECT_EQ(scores[i].Find("digest")->Find("measured_ms")->AsInt(), c.measured[i]) << i;
    }
  }
}

// Records of the earlier network are left out; right after a change the hour
// and the day stand in with copies of the 5 minute score.
TEST_F(SummaryTest, ChangeOfNetwork) {
  buffers_.Put("digest_30m", {{.dims = home_, .at = Ago(minutes(30)), .lag = {10000}}});
  buffers_.Put("digest_1m", {{.dims = home_, .at = Ago(minutes(2)), .lag = {10000}}});
  buffers_.Put("digest_1s", {{.dims = home_, .at = Ago(minutes(3)), .lag = {10000}},
                             {.dims = office_, .at = Ago(seconds(90)), .lag = {40000}},
                             {.dims = office_, .at = Ago(seconds(1)), .lag = {20000}}});
  const qel::Value json = Json();
  EXPECT_EQ(json.Find("tags")->Find("network_interface")->Find("type")->AsString(), "ethernet");
  const auto& scores = json.Find("qel_scores")->AsArray();
  ASSERT_EQ(scores.size(), 4u);
  EXPECT_EQ(scores[0].Find("digest")->Find("lag_count")->AsInt(), 1);
  EXPECT_EQ(scores[1].Find("digest")->Find("lag_count")->AsInt(), 2);
  for (size_t i : {2, 3}) {
    qel::Value copy = scores[i];
    EXPECT_EQ(copy.Find("duration_ms")->AsInt(), i == 2 ? 3600000 : 86400000);
    EXPECT_EQ(json::Marshal(*copy.Find("digest")).value(),
              json::Marshal(*scores[1].Find("digest")).value());
    EXPECT_EQ(json::Marshal(*copy.Find("components")).value(),
              json::Marshal(*scores[1].Find("components")).value());
  }
}

// Without a usable newest record there is no network tag and no score; the
// discrete tags stay.
TEST_F(SummaryTest, NoScoreWithoutACurrentNetwork) {
  ASSERT_TRUE(registry_.SetDiscreteString("public_ip", "203.0.113.9"));
  ASSERT_TRUE(registry_.SetDiscreteMap("network_interface", {{"type", qel::Value("wifi")}}));
  auto no_dims = Spec{.dims = nullptr, .at = Ago(seconds(1)), .lag = {1000}};
  for (const std::vector<Spec>& newest : {std::vector<Spec>{}, std::vector<Spec>{no_dims}}) {
    buffers_.Put("digest_1s", newest);
    auto s = summary_.GetQelSummary();
    ASSERT_TRUE(s);
    EXPECT_EQ(MarshalSummary(*s).value(),
              R"({"version":"2.0.0","created_ts":)" + std::to_string(Now().UnixMilli()) +
                  R"(,"tags":{"public_ip":"203.0.113.9"}})");
  }
  // A record without a responsiveness score gives no window score.
  buffers_.Put("digest_1s", {{.dims = home_, .at = Ago(seconds(1)), .rssi = {-40}}});
  EXPECT_EQ(Json().Find("qel_scores"), nullptr);
}

TEST_F(SummaryTest, Errors) {
  buffers_.Put("digest_1s", {{.dims = home_, .at = Ago(seconds(1)), .lag = {1000}}});
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string want;
  };
  runtime::ManualClock clock;
  DiscreteRegistry empty(datasets::NewDimensionBuilder(), nullptr, clock);
  const Case cases[] = {
      {"the digest of the hour is missing", [&] { buffers_.Remove("digest_1m"); },
       "dataset not found: digest_1m"},
      {"every digest is missing", [&] { buffers_.Remove("digest_1s"); },
       "dataset not found: digest_1s"},
      {"a tag that cannot be written",
       [&] {
         ASSERT_TRUE(registry_.SetDiscreteMap("geoip", {{"latitude", qel::Value(NAN)}}));
       },
       "json: unsupported value: NaN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    clock_.Advance(seconds(1));
    auto s = summary_.GetQelSummary();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), c.want);
  }
  Summary before_start(empty, buffers_.Lookup(), clock);
  auto s = before_start.GetQelSummary();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "key not found: geoip");
}

// Within one wall-clock second on one network a window is merged once;
// the next second, or another network, merges again.
TEST_F(SummaryTest, ScoresAreReusedWithinOneSecond) {
  clock_.Advance(milliseconds(100));
  buffers_.Put("digest_1s", {{.dims = home_, .at = Ago(seconds(1)), .lag = {10000}}});
  const std::string first = json::Marshal(*Json().Find("qel_scores")).value();
  // More records in the same second: the windows are not merged again.
  buffers_.Put("digest_1s", {{.dims = home_, .at = Ago(seconds(2)), .lag = {90000}},
                             {.dims = home_, .at = Ago(seconds(1)), .lag = {10000}}});
  clock_.Advance(milliseconds(800));
  EXPECT_EQ(json::Marshal(*Json().Find("qel_scores")).value(), first);
  clock_.Advance(milliseconds(100));
  const qel::Value next = Json();
  EXPECT_EQ(next.Find("qel_scores")->AsArray()[0].Find("digest")->Find("lag_count")->AsInt(), 2);
  // Another network within the same second: its own windows.
  buffers_.Put("digest_1s", {{.dims = office_, .at = Ago(seconds(3)), .lag = {1, 2, 3}},
                             {.dims = office_, .at = Ago(seconds(1)), .lag = {10000}}});
  EXPECT_EQ(Json().Find("qel_scores")->AsArray()[0].Find("digest")->Find("lag_count")->AsInt(), 4);
}

// Builds on several threads while time moves and the buffers change (a
// ThreadSanitizer target): every build sees a whole window.
TEST_F(SummaryTest, ConcurrentBuilds) {
  buffers_.Put("digest_1s", {{.dims = home_, .at = Ago(seconds(1)), .lag = {10000}}});
  std::atomic<bool> stop{false};
  std::vector<std::thread> builders;
  for (int t = 0; t < 3; ++t) {
    builders.emplace_back([&] {
      while (!stop.load()) {
        auto s = summary_.GetQelSummary();
        ASSERT_TRUE(s);
        ASSERT_EQ(s->QelScores.size(), 4u);
        const uint64_t n = s->QelScores[0].Digest->LagCount;
        EXPECT_TRUE(n == 1 || n == 2) << n;
      }
    });
  }
  for (int i = 0; i < 50; ++i) {
    clock_.Advance(milliseconds(300));
    buffers_.Put("digest_1s", {{.dims = home_, .at = Ago(seconds(2)), .lag = {10000}},
                               {.dims = home_, .at = Ago(seconds(1)), .lag = {20000}}});
  }
  stop = true;
  for (auto& t : builders) t.join();
}

// ---- The kept body ----------------------------------------------------------

// The body over the fixture's summary, its version the registry's count plus
// a count that Put moves, as a manager's buffers do.
class SummaryBodyTest : public SummaryTest {
 protected:
  void Put(const std::string& key, const std::vector<Spec>& specs) {
    buffers_.Put(key, specs);
    buffer_changes_.fetch_add(1);
  }
  // What a build gives now.
  std::string Built() { return MarshalSummary(summary_.GetQelSummary().value()).value(); }
  qel::Value Parsed(const std::string& text) { return json::Parse(text).value(); }

  std::atomic<uint64_t> buffer_changes_{0};
  SummaryBody body_{summary_, [this] { return registry_.Generation() + buffer_changes_.load(); },
                    clock_};
};

// Served from the kept body, the text is the build's of that moment byte for
// byte (created_ts included) for as long as nothing changed in the second.
TEST_F(SummaryBodyTest, KeptBodyIsTheBuildOfTheServingMoment) {
  EXPECT_FALSE(body_.IsCurrent());
  EXPECT_EQ(body_.Current(), std::nullopt);
  EXPECT_EQ(body_.Latest(), std::nullopt);

  clock_.Advance(milliseconds(100));
  ASSERT_TRUE(registry_.SetDiscreteMap("geoip", {{"city", qel::Value("Lyon")}}));
  Put("digest_1s", {{.dims = home_, .at = Ago(seconds(1)), .lag = {10000}}});
  EXPECT_EQ(body_.Json().value(), Built());
  for (int step = 0; step < 4; ++step) {
    clock_.Advance(milliseconds(200));  // 300 ms to 900 ms into the second
    ASSERT_TRUE(body_.IsCurrent());
    EXPECT_EQ(body_.Current(), Built());
    EXPECT_EQ(body_.Latest(), Built());
    EXPECT_EQ(body_.Json().value(), Built());
  }
  // The next second builds again.
  clock_.Advance(milliseconds(100));
  EXPECT_FALSE(body_.IsCurrent());
  EXPECT_EQ(body_.Current(), std::nullopt);
  EXPECT_EQ(body_.Json().value(), Built());
  EXPECT_TRUE(body_.IsCurrent());
}

// Whatever the summary reads, changed just before a request, is in that
// request's answer, within the second the body was kept in.
TEST_F(SummaryBodyTest, AChangeJustBeforeARequestIsInItsAnswer) {
  struct Case {
    std::string name;
    std::function<void()> change;
    std::function<void(const qel::Value&)> check;
    std::function<void()> before = [] {};
  };
  const Case cases[] = {
      {"a discrete tag",
       [&] { ASSERT_TRUE(registry_.SetDiscreteMap("geoip", {{"city", qel::Value("Nantes")}})); },
       [](const qel::Value& v) {
         EXPECT_EQ(v.Find("tags")->Find("geoip")->Find("city")->AsString(), "Nantes");
       }},
      {"a record of another network",
       [&] { Put("digest_1s", {{.dims = office_, .at = Ago(seconds(1)), .lag = {20000}}}); },
       [](const qel::Value& v) {
         EXPECT_EQ(v.Find("tags")->Find("network_interface")->Find("name")->AsString(), "Office");
       }},
      {"the first record of a network with no score yet",
       [&] { Put("digest_1s", {{.dims = home_, .at = Ago(seconds(1)), .lag = {10000}}}); },
       [](const qel::Value& v) { EXPECT_EQ(v.Find("qel_scores")->AsArray().size(), 4u); },
       [&] { Put("digest_1s", {}); }},
      {"values emptied",
       [&] { registry_.ClearDiscrete(); },
       [](const qel::Value& v) { EXPECT_EQ(v.Find("tags")->Find("geoip"), nullptr); }},
  };
  ASSERT_TRUE(registry_.SetDiscreteMap("geoip", {{"city", qel::Value("Lyon")}}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.Advance(seconds(1));
    c.before();
    ASSERT_TRUE(body_.Json());
    ASSERT_TRUE(body_.IsCurrent());
    c.change();
    EXPECT_FALSE(body_.IsCurrent());
    EXPECT_EQ(body_.Current(), std::nullopt);
    const std::string text = body_.Json().value();
    EXPECT_EQ(text, Built());
    c.check(Parsed(text));
  }
}

// A change while a build reads leaves that build's body stale: the next
// request builds again rather than miss the change.
TEST_F(SummaryBodyTest, AChangeDuringTheBuildLeavesItStale) {
  Put("digest_1s", {{.dims = home_, .at = Ago(seconds(1)), .lag = {10000}}});
  RecordBufferLookup lookup = buffers_.Lookup();
  Summary racing(registry_, [&](const std::string& key) {
    buffer_changes_.fetch_add(1);  // a batch lands while the build reads
    return lookup(key);
  }, clock_);
  SummaryBody body(racing, [this] { return registry_.Generation() + buffer_changes_.load(); }, clock_);
  ASSERT_TRUE(body.Json());
  EXPECT_FALSE(body.IsCurrent());
  EXPECT_EQ(body.Current(), std::nullopt);
  // What a caller that must not wait gets: the last build, stamped now.
  EXPECT_EQ(body.Latest(), Built());
}

// A failed build passes its error on and keeps nothing.
TEST_F(SummaryBodyTest, AFailedBuildKeepsNothing) {
  buffers_.Remove("digest_1s");
  buffer_changes_.fetch_add(1);
  auto text = body_.Json();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().Message(), "dataset not found: digest_1s");
  EXPECT_FALSE(body_.IsCurrent());
  EXPECT_EQ(body_.Latest(), std::nullopt);
}

// Writers and readers at once (a ThreadSanitizer target): a reader never
// gets a value older than the last write finished before its request,
// whether it builds, takes the kept body, or (as a network thread does)
// takes the latest body after seeing it current.
TEST_F(SummaryBodyTest, ReadsDuringWritesAreNeverOlderThanTheLastWrite) {
  Put("digest_1s", {{.dims = home_, .at = Ago(seconds(1)), .lag = {10000}}});
  constexpr int64_t kWrites = 300;
  std::atomic<int64_t> written{0};
  std::atomic<bool> stop{false};
  auto seq_of = [&](const std::string& text) {
    const qel::Value parsed = Parsed(text);
    const qel::Value* geoip = parsed.Find("tags")->Find("geoip");
    return geoip == nullptr ? int64_t{0} : geoip->Find("seq")->AsInt();
  };
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      while (!stop.load()) {
        const int64_t before = written.load();
        std::optional<std::string> text;
        if (t == 2 && body_.IsCurrent()) {
          text = body_.Latest();
        } else {
          auto built = body_.Json();
          ASSERT_TRUE(built);
          text = std::move(*built);
        }
        ASSERT_TRUE(text);
        ASSERT_GE(seq_of(*text), before);
      }
    });
  }
  std::thread ticker([&] {
    while (!stop.load()) {
      clock_.Advance(milliseconds(7));
      std::this_thread::yield();
    }
  });
  for (int64_t n = 1; n <= kWrites; ++n) {
    ASSERT_TRUE(registry_.SetDiscreteMap("geoip", {{"seq", qel::Value(n)}}));
    written.store(n);
    if (n % 50 == 0) Put("digest_1s", {{.dims = home_, .at = Ago(seconds(1)), .lag = {10000}}});
  }
  stop = true;
  for (auto& t : readers) t.join();
  ticker.join();
  EXPECT_EQ(seq_of(body_.Json().value()), kWrites);
}

// ---- Submission -------------------------------------------------------------

// Records each summary it is handed (decompressed) and fails the first
// `failures` calls.
class RecordingSubmitter final : public summarySubmitter {
 public:
  explicit RecordingSubmitter(runtime::ManualClock& clock, int failures = 0)
      : clock_(clock), failures_(failures) {}
  Status SubmitSummary(std::string_view bytes) override {
    auto source = convert::StringReader(std::string(bytes));
    auto gunzip = convert::NewGzipReader(*source);
    std::string text = gunzip ? convert::ReadAll(**gunzip).value_or("<bad gzip>") : "<bad gzip>";
    std::lock_guard lock(mu_);
    calls_.push_back({clock_.Now(), std::move(text)});
    cv_.notify_all();
    if (failures_ > 0) {
      --failures_;
      return Unexpected("cloud unreachable");
    }
    return Ok();
  }
  struct Call {
    runtime::WallTime at;
    std::string body;
  };
  // Waits (in real time) until `n` calls were made.
  std::vector<Call> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return calls_.size() >= n; });
    return calls_;
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return calls_.size();
  }

 private:
  runtime::ManualClock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  int failures_;
  std::vector<Call> calls_;
};

// Waits (in real time, up to 10 s) until a line starting with `message` was
// logged.
bool WaitForLog(const qelstore::testing::LogCapture& logs, std::string_view message) {
  for (int i = 0; i < 10000; ++i) {
    if (!logs.With(message).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

class SubmissionTest : public SummaryTest {
 protected:
  void Connect() {
    ASSERT_TRUE(registry_.SetDiscreteMap("network_interface", {{"type", qel::Value("wifi")}}));
    buffers_.Put("digest_1s", {{.dims = home_, .at = Ago(seconds(1)), .lag = {10000}}});
  }
  // Waits until the upload tasks have ended: only the loop (and the buffers'
  // intake tasks) are left.
  void WaitForUploads() { ASSERT_TRUE(async::WaitForLiveTasks(baseline_)); }
  size_t baseline_ = 0;
};

TEST_F(SubmissionTest, SendsEveryPeriodFromOnePeriodAfterStart) {
  Connect();
  auto submitter = std::make_shared<RecordingSubmitter>(clock_);
  SummarySubmission submission(std::make_shared<CloudSaver>(submitter), summary_, registry_, clock_);
  auto logs = qelstore::testing::LogCapture::Install();
  submission.Start(runtime::Background(), seconds(30));
  submission.Start(runtime::Background(), seconds(30));  // one loop only
  baseline_ = async::LiveTasks();
  clock_.Advance(seconds(29));
  WaitForUploads();
  EXPECT_EQ(submitter->Count(), 0u);
  clock_.Advance(seconds(1));
  auto calls = submitter->WaitFor(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].at, runtime::ManualClock::kDefaultStart + minutes(10) + seconds(30));
  // The body is the summary of that moment, with a line feed after it.
  auto now = summary_.GetQelSummary();
  EXPECT_EQ(calls[0].body, MarshalSummary(*now).value() + "\n");
  clock_.Advance(seconds(30));
  EXPECT_EQ(submitter->WaitFor(2).size(), 2u);
  WaitForUploads();

  // Paused: nothing is sent; resumed: again one period later.
  submission.Stop();
  EXPECT_FALSE(submission.Running());
  clock_.Advance(seconds(60));
  submission.Start(runtime::Background(), seconds(30));
  clock_.Advance(seconds(29));
  WaitForUploads();
  EXPECT_EQ(submitter->Count(), 2u);
  clock_.Advance(seconds(1));
  EXPECT_EQ(submitter->WaitFor(3).size(), 3u);
  submission.Stop();
  WaitForUploads();
  EXPECT_EQ(logs->With("started cloud summary").size(), 2u);
  EXPECT_EQ(logs->With("stopped cloud summary").size(), 2u);
  qelstore::testing::LogCapture::Uninstall(logs);
}

// A failing upload is tried four times in all, 1 s, 2 s and 4 s apart, then
// given up; the next tick starts afresh.
TEST_F(SubmissionTest, RetriesWithBackoff) {
  Connect();
  auto submitter = std::make_shared<RecordingSubmitter>(clock_, 5);
  SummarySubmission submission(std::make_shared<CloudSaver>(submitter), summary_, registry_, clock_);
  submission.Start(runtime::Background(), seconds(30));
  baseline_ = async::LiveTasks();
  const runtime::WallTime start = clock_.Now();
  clock_.Advance(seconds(30));
  for (size_t n : {1, 2, 3, 4}) {
    submitter->WaitFor(n);
    if (n < 4) {
      ASSERT_TRUE(clock_.BlockUntilWaiters(2));  // the ticker and the back-off
      clock_.Advance(seconds(1 << (n - 1)));
    }
  }
  WaitForUploads();
  clock_.Advance(seconds(15));  // to 52 s: a fifth try would have come at 45 s
  WaitForUploads();
  EXPECT_EQ(submitter->Count(), 4u);
  clock_.Advance(seconds(8));  // the next tick, at 60 s
  submitter->WaitFor(5);
  ASSERT_TRUE(clock_.BlockUntilWaiters(2));
  clock_.Advance(seconds(1));
  auto calls = submitter->WaitFor(6);
  std::vector<int64_t> at;
  for (const auto& c : calls) at.push_back(std::chrono::duration_cast<seconds>(c.at - start).count());
  EXPECT_EQ(at, (std::vector<int64_t>{30, 31, 33, 37, 60, 61}));
  submission.Stop();
  WaitForUploads();
}

// Stopping ends a pending retry.
TEST_F(SubmissionTest, StopEndsPendingRetries) {
  Connect();
  auto submitter = std::make_shared<RecordingSubmitter>(clock_, 100);
  SummarySubmission submission(std::make_shared<CloudSaver>(submitter), summary_, registry_, clock_);
  submission.Start(runtime::Background(), seconds(30));
  baseline_ = async::LiveTasks();
  clock_.Advance(seconds(30));
  submitter->WaitFor(1);
  ASSERT_TRUE(clock_.BlockUntilWaiters(2));
  submission.Stop();
  clock_.Advance(seconds(120));
  WaitForUploads();
  EXPECT_EQ(submitter->Count(), 1u);
}

// What a tick does when it has nothing to send.
TEST_F(SubmissionTest, TicksWithoutUpload) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string log;
  };
  const Case cases[] = {
      {"no interface", [] {}, "skipping summary - network interface is not connected"},
      {"interface None",
       [&] { ASSERT_TRUE(registry_.SetDiscreteMap("network_interface", {{"type", qel::Value("None")}})); },
       "skipping summary - network interface is not connected"},
      {"no score",
       [&] { ASSERT_TRUE(registry_.SetDiscreteMap("network_interface", {{"type", qel::Value("wifi")}})); },
       "no Qel Score, skipping sending summary to qel cloud"},
      {"no digest dataset",
       [&] {
         ASSERT_TRUE(registry_.SetDiscreteMap("network_interface", {{"type", qel::Value("wifi")}}));
         buffers_.Remove("digest_1s");
       },
       "failed to get qel summary error=dataset not found: digest_1s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    registry_.ClearDiscrete();
    buffers_.Put("digest_1s", {});
    c.arrange();
    auto submitter = std::make_shared<RecordingSubmitter>(clock_);
    SummarySubmission submission(std::make_shared<CloudSaver>(submitter), summary_, registry_, clock_);
    auto logs = qelstore::testing::LogCapture::Install();
    submission.Start(runtime::Background(), seconds(30));
    ASSERT_TRUE(clock_.BlockUntilWaiters(1));
    clock_.Advance(seconds(30));
    EXPECT_TRUE(WaitForLog(*logs, c.log));
    submission.Stop();
    qelstore::testing::LogCapture::Uninstall(logs);
    EXPECT_EQ(logs->With(c.log).size(), 1u);
    EXPECT_EQ(submitter->Count(), 0u);
  }
}

TEST_F(SubmissionTest, WithoutACloudNothingRuns) {
  auto logs = qelstore::testing::LogCapture::Install();
  SummarySubmission submission(nullptr, summary_, registry_, clock_);
  submission.Start(runtime::Background(), seconds(30));
  EXPECT_FALSE(submission.Running());
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  qelstore::testing::LogCapture::Uninstall(logs);
  EXPECT_EQ(logs->With("cloud saver is not set, skipping summary refresh").size(), 1u);
}

}  // namespace
}  // namespace qel::qelstore
