// The runtime under a sensor-shaped load (sensor_load.h) for 10 s of real
// time: threads created after start-up, the peak thread count, the CPU time
// the load costs, and how long stopping it takes.
//
// Argument: the number of bus subscribers.
// Counters: threads_after_start (goal 0), peak_threads, cpu_pct_of_core
// (goal < 0.5), wakeups_per_s (voluntary context switches: what the CPU
// time is made of), stop_ms (goal < 1000), plus the work done (ticks, events
// received, deadline expiries) to show the load ran.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "support/sensor_load.h"
#include "foundation/runtime/executor.h"
#include "foundation/runtime/thread.h"

namespace qel::bench {
using testing::SensorLoad;
namespace {

using Seconds = std::chrono::duration<double>;

int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Voluntary context switches of the whole process: each is a thread going to
// sleep, so it counts the wake-ups the load costs, whatever else the
// machine is doing (CPU time itself grows when the machine is busy).
double Switches() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_nvcsw);
}

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void BM_SensorLoad(benchmark::State& state) {
  for (auto _ : state) {
    runtime::DefaultExecutor();  // the process's standing threads start first
    SensorLoad load(static_cast<int>(state.range(0)));
    load.Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // first arms settle
    const uint64_t threads_at_start = runtime::ThreadsStarted();
    const double cpu_at_start = CpuSeconds();
    const double switches_at_start = Switches();
    const auto wall_at_start = std::chrono::steady_clock::now();
    int peak = ThreadCount();
    for (int i = 0; i < 100; ++i) {  // 10 s, sampling the thread count
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      peak = std::max(peak, ThreadCount());
    }
    const double wall = Seconds(std::chrono::steady_clock::now() - wall_at_start).count();
    const double cpu = CpuSeconds() - cpu_at_start;
    const double switches = Switches() - switches_at_start;
    const uint64_t created = runtime::ThreadsStarted() - threads_at_start;

    const auto stop_start = std::chrono::steady_clock::now();
    const bool stopped = load.Stop(std::chrono::seconds(1));
    const double stop_ms = Seconds(std::chrono::steady_clock::now() - stop_start).count() * 1e3;

    state.counters["threads_after_start"] = static_cast<double>(created);
    state.counters["peak_threads"] = peak;
    state.counters["cpu_pct_of_core"] = 100.0 * cpu / wall;
    state.counters["wakeups_per_s"] = switches / wall;
    state.counters["stop_ms"] = stop_ms;
    state.counters["stopped_in_time"] = stopped ? 1 : 0;
    state.counters["ticks"] = static_cast<double>(load.Ticks());
    state.counters["events_received"] = static_cast<double>(load.Received());
    state.counters["deadline_expiries"] = static_cast<double>(load.Expiries());
  }
}
// With the load's 8 bus subscribers, and with none (the cost of the schedules
// and deadlines alone).
BENCHMARK(BM_SensorLoad)->Arg(SensorLoad::kSubscribers)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace qel::bench

BENCHMARK_MAIN();
