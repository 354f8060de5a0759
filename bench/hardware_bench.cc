// The cost of one full hardware snapshot (device facts, load, disk, battery,
// power state, interfaces and the active one) on this machine, as a
// per-second sampler would take it. Goal: under 1 ms, so that sampling every
// second costs under 0.1 % of a core.
#include <benchmark/benchmark.h>

#include "platform/hardware/hardware.h"

namespace {

using qel::hardware::Hardware;

Hardware& Shared() {
  static Hardware hw = *qel::hardware::New();
  return hw;
}

void BM_FullSnapshot(benchmark::State& state) {
  Hardware& hw = Shared();
  for (auto _ : state) {
    benchmark::DoNotOptimize(hw.DeviceInfo());
    benchmark::DoNotOptimize(hw.ResourceUsage());
    benchmark::DoNotOptimize(hw.DiskUsage("/"));
    benchmark::DoNotOptimize(hw.BatteryPercent());
    benchmark::DoNotOptimize(hw.PowerState());
    benchmark::DoNotOptimize(hw.NetworkInterfaces());
    benchmark::DoNotOptimize(hw.ActiveNetworkInterface());
  }
}
BENCHMARK(BM_FullSnapshot)->Unit(benchmark::kMicrosecond);

// The parts, to see where the time goes.
void BM_DeviceInfo(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Shared().DeviceInfo());
}
BENCHMARK(BM_DeviceInfo)->Unit(benchmark::kMicrosecond);

void BM_ResourceUsage(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Shared().ResourceUsage());
}
BENCHMARK(BM_ResourceUsage)->Unit(benchmark::kMicrosecond);

void BM_DiskAndBattery(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(Shared().DiskUsage("/"));
    benchmark::DoNotOptimize(Shared().BatteryPercent());
  }
}
BENCHMARK(BM_DiskAndBattery)->Unit(benchmark::kMicrosecond);

void BM_NetworkInterfaces(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Shared().NetworkInterfaces());
}
BENCHMARK(BM_NetworkInterfaces)->Unit(benchmark::kMicrosecond);

void BM_ActiveNetworkInterface(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Shared().ActiveNetworkInterface());
}
BENCHMARK(BM_ActiveNetworkInterface)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
