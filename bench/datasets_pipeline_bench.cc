// One simulated second of the dataset pipeline of a sensor: measures through
// the router into the datasets, their flushes into the 1- and 30-minute
// aggregates, the record buffers and the manager's push queue, whose worker
// saves every batch (into a counting saver). Reported as process CPU time
// per simulated second; the goal is under 1 % of a core (10 ms).
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "foundation/runtime/manual_clock.h"
#include "records/datasets/aggregate.h"
#include "records/datasets/event_datasets.h"
#include "records/datasets/manager.h"
#include "records/datasets/measure_router.h"
#include "records/datasets/responsiveness_dataset.h"
#include "records/datasets/telemetry_dataset.h"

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

void BM_PipelineSecond(benchmark::State& state) {
  runtime::ManualClock clock;
  auto builder = NewDimensionBuilder();
  std::vector<std::shared_ptr<Dataset>> base = {
      std::make_shared<Qelring>(builder, clock),   std::make_shared<Responsiveness>(builder, clock),
      std::make_shared<Speed>(builder, clock),     std::make_shared<SpeedProgress>(builder, clock),
      std::make_shared<Web>(builder, clock),       std::make_shared<Reliability>(builder, clock),
      std::make_shared<SystemTelemetry>(builder, clock), std::make_shared<WiFiLink>(builder, clock),
      std::make_shared<NearbyAP>(builder, clock),
  };
  auto all = base;
  const std::chrono::nanoseconds both[] = {1min, 30min};
  for (const auto& ds : base) {
    if (ds->Combiner() == nullptr) continue;
    for (auto& a : BuildAggregateDatasets(ds, both, clock)) all.push_back(a);
  }
  auto router = NewMeasureRouter(base);
  auto saver = std::make_shared<CountingSaver>();
  Manager manager(all, saver, ManagerConfig{}, clock);
  manager.Start(runtime::Background());
  clock.BlockUntilWaiters(all.size() - 5, 10s);

  ResponsivenessMeasures r{.RTT = 21000, .RTTCount = 10, .PacketLossCount = 0, .Lag = 1800,
                           .LagCount = 10, .LagStatus = "ok"};
  SystemMeasures sys;
  WiFiMeasures wifi;
  int64_t seconds = 0;
  for (auto _ : state) {
    for (int i = 0; i < 4; ++i) router->RecordInternetResponsiveness(r);
    router->RecordFirstHopResponsiveness(r);
    router->RecordSystemMeasures(sys);
    router->RecordWiFiMeasures(wifi);
    int64_t before = saver->saved.load(std::memory_order_acquire);
    clock.Advance(1s);
    ++seconds;
    // Let the flushes reach the saver before the next simulated second.
    for (int i = 0; i < 2000 && saver->saved.load(std::memory_order_acquire) == before; ++i)
      std::this_thread::sleep_for(50us);
  }
  state.counters["saved_batches_per_s"] =
      benchmark::Counter(static_cast<double>(saver->saved.load()) / static_cast<double>(seconds));
  manager.Stop();
}
BENCHMARK(BM_PipelineSecond)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(600);

}  // namespace
}  // namespace qel::datasets

BENCHMARK_MAIN();
