// Building the summary from full digest buffers, as the sensor API and the
// 30-second cloud tick do: digest_1s holds 300 one-second records, digest_1m
// 60 and digest_30m 48, all of one network, as after a day of running.
//
// Cold: a new wall-clock second each time, so all four windows are merged
// (the cloud tick's case). Cached: repeated within one second (API bursts).
// Json: writing one built summary. Report: a cold build plus its JSON and
// gzip, the whole of one tick's work.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "foundation/runtime/manual_clock.h"
#include "records/datasets/kinds/digest_record.h"
#include "store/qelstore/cloud_saver.h"
#include "store/qelstore/summary.h"

namespace qel::qelstore {
namespace {

using std::chrono::milliseconds;

class NullSubmitter final : public summarySubmitter {
 public:
  Status SubmitSummary(std::string_view bytes) override {
    last_size = bytes.size();
    return Ok();
  }
  size_t last_size = 0;
};

struct Fixture {
  Fixture()
      : registry(datasets::NewDimensionBuilder(), [] { return privacy::IdentifiableLevelType("full"); },
                 clock),
        summary(registry, [this](const std::string& key) { return buffers[key]; }, clock) {
    (void)registry.Register();
    (void)registry.SetDiscreteMap("network_interface", {{"type", qel::Value("wifi")},
                                                        {"driver", qel::Value("iwlwifi")}});
    (void)registry.SetDiscreteMap("geoip", {{"city", qel::Value("Oslo")},
                                            {"latitude", qel::Value(59.91)},
                                            {"longitude", qel::Value(10.75)}});
    (void)registry.SetDiscreteString("public_ip", "203.0.113.9");
    auto dims = std::make_shared<datasets::Dimensions>();
    dims->Network.NetworkType = datasets::NetworkInterfaceTypeWiFi;
    dims->Network.NetworkName = "Home";
    dims->Network.PrivateIP = "192.168.1.10";
    const qeltime::Time now = qeltime::Time::FromSys(clock.Now());
    Fill("digest_1s", dims, now, 300, 1000);
    Fill("digest_1m", dims, now, 60, 60000);
    Fill("digest_30m", dims, now, 48, 1800000);
  }

  void Fill(const std::string& key, const datasets::DimensionsPtr& dims, qeltime::Time now, int n,
            int64_t interval_ms) {
    std::vector<datasets::BatchPtr> batches;
    for (int i = n; i > 0; --i) {
      auto r = std::make_shared<datasets::DigestRecord>();
      r->Dims = dims;
      r->Meta.Timestamp = now.Add(-milliseconds(i * interval_ms));
      r->Meta.IntervalMs = interval_ms;
      r->Meta.Dataset = "digest";
      const auto k = static_cast<uint64_t>(interval_ms / 1000);
      r->SetLag({10 * k, 15000.0 + i % 37 * 100, i * 1e6, i * 1e8});
      r->SetLatency({40 * k, 20000.0 + i % 11 * 250, i * 2e6, -i * 1e8});
      r->SetRssi({k, -60.0 - i % 5, static_cast<double>(i), 0});
      if (i % 50 == 0) {
        r->SpeedAgeMs = 0;
        r->SetDownload({1, 90000.0 + i, 0, 0});
        r->SetUpload({1, 20000.0 + i, 0, 0});
      }
      r->MeasuredMs = static_cast<uint32_t>(interval_ms);
      r->UnresponsiveMs = i % 13 == 0 ? 1000 : 0;
      datasets::populateDigestScores(*r);
      batches.push_back(std::make_shared<const datasets::RecordBatch>(datasets::RecordBatch{r}));
    }
    buffers[key] = std::make_shared<datasets::RecordBuffer>(runtime::Background(), batches.size(), batches);
  }

  runtime::ManualClock clock;
  std::map<std::string, datasets::RecordBufferPtr> buffers;
  DiscreteRegistry registry;
  Summary summary;
};

void BM_SummaryCold(benchmark::State& state) {
  Fixture f;
  bool flip = true;
  for (auto _ : state) {
    // Back and forth between two seconds: every window misses the cache.
    f.clock.Set(f.clock.Now() + std::chrono::seconds(flip ? 1 : -1));
    flip = !flip;
    auto s = f.summary.GetQelSummary();
    if (!s || s->QelScores.size() != 4) state.SkipWithError("no summary");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_SummaryCold)->Unit(benchmark::kMicrosecond);

void BM_SummaryCached(benchmark::State& state) {
  Fixture f;
  (void)f.summary.GetQelSummary();
  for (auto _ : state) {
    auto s = f.summary.GetQelSummary();
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_SummaryCached)->Unit(benchmark::kMicrosecond);

void BM_SummaryJson(benchmark::State& state) {
  Fixture f;
  auto s = f.summary.GetQelSummary();
  for (auto _ : state) {
    auto text = MarshalSummary(*s);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_SummaryJson)->Unit(benchmark::kMicrosecond);

void BM_SummaryReport(benchmark::State& state) {
  Fixture f;
  auto submitter = std::make_shared<NullSubmitter>();
  CloudSaver saver(submitter);
  bool flip = true;
  for (auto _ : state) {
    f.clock.Set(f.clock.Now() + std::chrono::seconds(flip ? 1 : -1));
    flip = !flip;
    auto s = f.summary.GetQelSummary();
    if (!s || !saver.ReportSummary(*s)) state.SkipWithError("no report");
  }
  state.counters["gzip_bytes"] = static_cast<double>(submitter->last_size);
}
BENCHMARK(BM_SummaryReport)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qel::qelstore

BENCHMARK_MAIN();
