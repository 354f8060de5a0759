// One simulated second of the dataset pipeline of a sensor with every
// dataset: measures through the router into the datasets (scores and digest
// included), their flushes into the 1- and 30-minute aggregates, the record
// buffers and the manager's push queue, whose worker saves every batch (into
// a counting saver). Reported as process CPU time per simulated second; the
// goal is under 1 % of a core (10 ms).
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "foundation/collections/comparable.h"
#include "foundation/runtime/manual_clock.h"
#include "records/datasets/sets/aggregate.h"
#include "records/datasets/sets/event_datasets.h"
#include "records/datasets/sets/manager.h"
#include "records/datasets/sets/measure_router.h"
#include "records/datasets/sets/responsiveness_dataset.h"
#include "records/datasets/sets/scores_dataset.h"
#include "records/datasets/sets/telemetry_dataset.h"

namespace qel::datasets {
namespace {

using namespace std::chrono_literals;

class CountingSaver : public RecordSaver {
 public:
  Expected<qeltime::Time> LastRecordTime(const std::string&) override { return qeltime::Time(); }
  Expected<std::vector<RecordPtr>> RecordsSince(const std::string&, qeltime::Time) override {
    return std::vector<RecordPtr>{};
  }
  Status SaveRecords(const std::string&, const RecordBatch&) override {
    saved.fetch_add(1, std::memory_order_release);
    return Ok();
  }
  std::atomic<int64_t> saved{0};
};

void Set(DimensionBuilder& builder, std::string key, Value value) {
  types::DiscreteValue v{std::move(key), qeltime::Time::FromUnixMilli(1000),
                         value.IsObject() ? collections::MakeMapComparable(value.AsObject())
                                          : collections::MakeComparable(value.AsString())};
  builder.Update(&v);
}

void BM_PipelineSecond(benchmark::State& state) {
  runtime::ManualClock clock;
  auto builder = NewDimensionBuilder();
  Set(*builder, "network_interface", Value(Value::Object{{"type", "wifi"}, {"name", "Home"}}));
  Set(*builder, "internet_lag_status", Value("responsive"));
  Set(*builder, "internet_loss_status", Value("minimal"));
  const std::vector<std::string> seeds = {"speed_results"};
  std::vector<std::shared_ptr<Dataset>> base = {
      std::make_shared<Qelring>(builder, clock),
      std::make_shared<Responsiveness>(builder, clock),
      std::make_shared<Speed>(builder, clock),
      std::make_shared<SpeedProgress>(builder, clock),
      std::make_shared<Web>(builder, clock),
      std::make_shared<Scores>(builder, seeds, clock),
      std::make_shared<Reliability>(builder, clock),
      std::make_shared<DigestDataset>(builder, seeds, clock),
      std::make_shared<SystemTelemetry>(builder, clock),
      std::make_shared<WiFiLink>(builder, clock),
      std::make_shared<NearbyAP>(builder, clock),
  };
  auto all = base;
  std::vector<std::shared_ptr<Aggregate>> aggregates;
  for (const auto& ds : base) {
    if (ds->Combiner() == nullptr) continue;
    for (auto& a : BuildAggregateDatasets(ds, kScoreAggregateIntervals, clock)) {
      all.push_back(a);
      aggregates.push_back(a);
    }
  }
  size_t timers = 1;  // the manager's expiry ticker
  for (const auto& ds : all) timers += ds->Interval() > 0ns ? 1 : 0;
  auto router = NewMeasureRouter(base);
  auto saver = std::make_shared<CountingSaver>();
  Manager manager(all, saver, ManagerConfig{}, clock);
  manager.Start(runtime::Background());
  clock.BlockUntilWaiters(timers, 10s);
  std::vector<RecordBufferPtr> buffers;
  for (const auto& ds : all) {
    if (auto b = manager.RecordBuffer(ds->Key())) buffers.push_back(b);
  }
  // True once the saves of a second are in and every aggregate and buffer
  // has taken its batches: the manual clock runs far faster than real
  // seconds, and the small intake queues would otherwise overflow.
  auto settled = [&](int64_t want_saved) {
    if (saver->saved.load(std::memory_order_acquire) < want_saved) return false;
    for (const auto& a : aggregates) {
      if (a->PendingBatches() != 0) return false;
    }
    for (const auto& b : buffers) {
      if (b->InputChannel().Len() != 0) return false;
    }
    return true;
  };

  const ResponsivenessMeasures r{.RTT = 21000, .RTTCount = 10, .PacketLossCount = 0,
                                 .Lag = 1800, .LagCount = 10, .LagStatus = "responsive"};
  const SystemMeasures sys{.CPUPercent = 3.5, .MemoryUsedBytes = 1 << 30};
  const WiFiMeasures wifi{.RSSI = -58, .TxMbps = 866, .RxMbps = 780, .FrequencyMHz = 5180};
  const BandwidthMeasures content{.DownloadKbps = 250000, .UploadKbps = 40000};
  const types::WebContentMeasures web{.TTFB = 80000, .DNS = 9000, .URL = "https://example.test/"};
  // Persisted one-second datasets that publish every second: responsiveness,
  // reliability, Wi-Fi link, scores and digest.
  constexpr int64_t kSavesPerSecond = 5;
  int64_t seconds = 0;
  for (auto _ : state) {
    for (int i = 0; i < 4; ++i) router->RecordInternetResponsiveness(r);
    router->RecordFirstHopResponsiveness(r);
    router->RecordQelringResponsiveness("printer", r);
    router->RecordSystemMeasures(sys);
    router->RecordWiFiMeasures(wifi);
    if (seconds % 10 == 0) router->RecordWebContent(web);
    if (seconds % 60 == 0) router->RecordContentBandwidth(content);
    const int64_t before = saver->saved.load(std::memory_order_acquire);
    clock.Advance(1s);
    ++seconds;
    // Let the second's batches through before the next simulated second.
    for (int i = 0; i < 4000 && !settled(before + kSavesPerSecond); ++i) {
      std::this_thread::sleep_for(25us);
    }
  }
  state.counters["saved_batches_per_s"] =
      benchmark::Counter(static_cast<double>(saver->saved.load()) / static_cast<double>(seconds));
  state.counters["datasets"] = static_cast<double>(all.size());
  manager.Stop();
}
BENCHMARK(BM_PipelineSecond)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(600);

}  // namespace
}  // namespace qel::datasets

BENCHMARK_MAIN();
