// The system telemetry collector's cost on this machine. Goal: one sample
// under 0.2 ms of CPU (host load, own CPU time and resident memory, with the
// background readings merely started), so that the built-in recipe's sample
// every second stays far below 0.1 % of a core. The second benchmark runs
// the collector's whole work per sample, background readings included (a
// disk-usage query each sample, the folder walk and battery read once a
// minute), and reports its CPU per hour at the default period.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "collectors/systemtelemetry/process_usage.h"
#include "collectors/systemtelemetry/system_telemetry.h"
#include "foundation/diagnostics/rss.h"
#include "platform/hardware/hardware.h"
#include "support/recording_store.h"

namespace {

using namespace std::chrono_literals;
using qel::collectors::SystemTelemetry;

// A data folder like a sensor's after a day: a few hundred batch files.
const std::string& DataDir() {
  static const std::string dir = [] {
    auto path = std::filesystem::temp_directory_path() / "qel-telemetry-bench";
    std::filesystem::create_directories(path / "batches");
    for (int i = 0; i < 300; ++i) {
      std::ofstream(path / "batches" / ("b" + std::to_string(i) + ".json.gz"))
          << std::string(4096, 'x');
    }
    return path.string();
  }();
  return dir;
}

void BM_TelemetrySample(benchmark::State& state) {
  auto hw = qel::hardware::New();
  auto store = std::make_shared<qel::qelstore::testing::RecordingStore>();
  SystemTelemetry telemetry(*hw, store, {.data_dir = DataDir(), .config_dir = DataDir()});
  telemetry.Sample();
  telemetry.WaitForBackground(10s);
  for (auto _ : state) {
    benchmark::DoNotOptimize(telemetry.Sample());
    state.PauseTiming();
    telemetry.WaitForBackground(10s);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_TelemetrySample)->Unit(benchmark::kMicrosecond);

// Process CPU (every thread) per sample, the background tasks included;
// "cpu_s_per_hour" is that at one sample a second.
void BM_CollectorCpuPerHour(benchmark::State& state) {
  auto hw = qel::hardware::New();
  auto store = std::make_shared<qel::qelstore::testing::RecordingStore>();
  SystemTelemetry telemetry(*hw, store, {.data_dir = DataDir(), .config_dir = DataDir()});
  uint64_t cpu = 0;
  int64_t samples = 0;
  for (auto _ : state) {
    uint64_t before = *qel::collectors::CPUMicros();
    telemetry.Sample();
    telemetry.WaitForBackground(10s);
    cpu += *qel::collectors::CPUMicros() - before;
    ++samples;
  }
  double per_sample_us = samples ? static_cast<double>(cpu) / static_cast<double>(samples) : 0;
  state.counters["cpu_us_per_sample"] = per_sample_us;
  state.counters["cpu_s_per_hour"] = per_sample_us * 3600 / 1e6;
}
BENCHMARK(BM_CollectorCpuPerHour)->Unit(benchmark::kMicrosecond)->Iterations(2000);

// The parts of a sample, to see where its time goes.
void BM_HostResourceUsage(benchmark::State& state) {
  auto hw = qel::hardware::New();
  for (auto _ : state) benchmark::DoNotOptimize(hw->ResourceUsage());
}
BENCHMARK(BM_HostResourceUsage)->Unit(benchmark::kMicrosecond);

void BM_OwnCpuAndMemory(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(qel::collectors::CPUMicros());
    benchmark::DoNotOptimize(qel::diagnostics::RSS());
  }
}
BENCHMARK(BM_OwnCpuAndMemory)->Unit(benchmark::kMicrosecond);

// One walk of the sensor's folders (300 files): it runs once a minute.
void BM_FolderWalk(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(qel::collectors::DirSize(DataDir(), qel::runtime::Background()));
  }
}
BENCHMARK(BM_FolderWalk)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
