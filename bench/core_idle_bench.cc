// The sensor core at rest: built on a scratch folder with every built-in
// recipe on, the default collectors (AddDefaultCollectors), the real cloud
// client over a dead cloud host and the machine's platform layer, with the
// measurement endpoint on loopback through the local override layer (ICMP
// echo to 127.0.0.1, so the responsiveness collector measures all the time
// and nothing leaves the machine), started, then left idle for 60 s of real
// time (QEL_CORE_BENCH_SECONDS overrides).
//
// Prints the resident memory before the core, after its start and at the end
// of the idle time, the heap in use (malloc's own count), the CPU it used
// while idle (percent of one core), the process's thread count with the
// threads by name, the CPU each thread name used while idle, the resident
// memory of the thread stacks (each thread's static TLS block sits at the top
// of its stack and is cleared at its start, so every byte of thread_local
// data in the program is resident once per thread) with the size of that
// block, and the monitors that run. Goal for the whole sensor:
// under 25 MB resident and under 1 % of a core.
#include <benchmark/benchmark.h>
#include <link.h>
#include <malloc.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cloud/qelcloud/qel_cloud.h"
#include "foundation/runtime/context.h"
#include "foundation/runtime/malloc_arenas.h"
#include "sensor/qel/qel.h"
#include "shared/config/config.h"
#include "shared/config/config_override.h"

namespace qel {
namespace {

// A field of /proc/self/status ("VmRSS:" in kB, "Threads:").
long StatusField(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name, 0) == 0) return std::stol(line.substr(name.size()));
  }
  return -1;
}

// The process's threads by name ("name xN, ..."), most first.
std::string ThreadCensus() {
  std::map<std::string, int> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    std::getline(in, name);
    ++names[name];
  }
  std::vector<std::pair<int, std::string>> sorted;
  for (const auto& [name, n] : names) sorted.emplace_back(n, name);
  std::sort(sorted.rbegin(), sorted.rend());
  std::string out;
  for (const auto& [n, name] : sorted) out += (out.empty() ? "" : ", ") + name + " x" + std::to_string(n);
  return out;
}

// CPU time (clock ticks, user and system) of the process's threads, summed
// by thread name.
std::map<std::string, long> ThreadTicks() {
  std::map<std::string, long> ticks;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // pid (comm) state ... : comm may hold spaces, so split after the last ')'.
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) stime = std::stol(field);
    }
    ticks[stat.substr(open + 1, close - open - 1)] += utime + stime;
  }
  return ticks;
}

// The thread names that used CPU between `before` and `after`, as percent
// of a core over `wall` seconds, most first.
std::string CpuByThread(const std::map<std::string, long>& before,
                        const std::map<std::string, long>& after, double wall) {
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  std::vector<std::pair<long, std::string>> used;
  for (const auto& [name, t] : after) {
    auto it = before.find(name);
    const long delta = t - (it == before.end() ? 0 : it->second);
    if (delta > 0) used.emplace_back(delta, name);
  }
  std::sort(used.rbegin(), used.rend());
  std::string out;
  char buf[96];
  for (const auto& [delta, name] : used) {
    std::snprintf(buf, sizeof buf, "%s%s %.2f %%", out.empty() ? "" : ", ", name.c_str(),
                  100.0 * delta / hz / wall);
    out += buf;
  }
  return out;
}

// Resident kB of the thread stacks (anonymous mappings of the default
// stack size) and their count.
std::pair<long, int> StackResidency() {
  pthread_attr_t attr;
  size_t stack_size = 0;
  if (pthread_getattr_default_np(&attr) == 0) {
    pthread_attr_getstacksize(&attr, &stack_size);
    pthread_attr_destroy(&attr);
  }
  std::ifstream in("/proc/self/smaps");
  std::string line;
  long total = 0;
  int stacks = 0;
  bool stack = false;
  while (std::getline(in, line)) {
    unsigned long lo = 0, hi = 0;
    char perms[5] = {};
    unsigned long offset = 0;
    char dev[16] = {};
    unsigned long inode = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx %4s %lx %15s %lu", &lo, &hi, perms, &offset, dev, &inode) == 6) {
      stack = inode == 0 && std::string(perms) == "rw-p" && hi - lo == stack_size &&
              line.find('[') == std::string::npos;
      if (stack) ++stacks;
    } else if (stack && line.rfind("Rss:", 0) == 0) {
      total += std::stol(line.substr(4));
    }
  }
  return {total, stacks};
}

// Bytes of static TLS that every thread carries: the PT_TLS sizes of the
// program and the libraries loaded at its start.
long StaticTlsBytes() {
  long total = 0;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          if (info->dlpi_phdr[i].p_type == PT_TLS) *static_cast<long*>(data) += info->dlpi_phdr[i].p_memsz;
        }
        return 0;
      },
      &total);
  return total;
}

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
         ru.ru_stime.tv_usec / 1e6;
}

int IdleSeconds() {
  const char* s = std::getenv("QEL_CORE_BENCH_SECONDS");
  return s != nullptr && std::atoi(s) > 0 ? std::atoi(s) : 60;
}

void BM_CoreIdle(benchmark::State& state) {
  // As the qel program does first thing.
  runtime::LimitMallocArenas();
  for (auto _ : state) {
    std::string pattern = (std::filesystem::temp_directory_path() / "qel-core-bench-XXXXXX").string();
    const std::string dir = ::mkdtemp(pattern.data());
    std::filesystem::create_directories(dir + "/config");
    // Loopback targets, as a user would set them: the local override layer.
    std::ofstream(dir + "/config/" + std::string(config::kLocalConfigFile))
        << R"({"qel.endpoint":["127.0.0.1:7443"],"collectors.response.enable_icmp":["true"]})";
    const long rss_before = StatusField("VmRSS:");

    qelcloud::QelCloudOptions cloud_options;
    cloud_options.host = "127.0.0.1:9";
    std::shared_ptr<qelcloud::Client> cloud = std::move(*qelcloud::QelCloud::New(cloud_options));
    config::Config::Option options[] = {config::Config::WithEnvironment({})};
    auto cfg = config::Config::New("cli", dir + "/config", options);
    sensor::QelOptions qel_options;
    qel_options.data_dir = dir;
    qel_options.config_dir = dir + "/config";
    // Keep the bench's output to its own lines.
    qel_options.configure_loggers = [](auto, auto, const auto&) {};
    auto core = sensor::NewQel(cloud, 7443, nullptr, std::move(qel_options));
    if (!core) {
      state.SkipWithError(core.error().Message().c_str());
      return;
    }
    if (auto st = (*core)->Start(runtime::Background(), cfg); !st) {
      state.SkipWithError(st.error().Message().c_str());
      return;
    }
    const long rss_started = StatusField("VmRSS:");
    const double cpu_start = CpuSeconds();
    const auto ticks_start = ThreadTicks();
    const auto wall_start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(IdleSeconds()));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    const double cpu_pct = 100.0 * (CpuSeconds() - cpu_start) / wall;
    const std::string cpu_by_thread = CpuByThread(ticks_start, ThreadTicks(), wall);
    const long rss_idle = StatusField("VmRSS:");
    const long rss_anon = StatusField("RssAnon:");
    const long rss_file = StatusField("RssFile:");
    const struct mallinfo2 heap = mallinfo2();
    const long threads = StatusField("Threads:");
    const auto [stacks_kb, stacks] = StackResidency();
    const std::string census = ThreadCensus();
    std::string monitors;
    for (const auto& [key, running] : (*core)->MonitorStates()) {
      monitors += (monitors.empty() ? "" : ", ") + key + (running ? "" : " (not running)");
    }
    (void)(*core)->Stop();

    state.counters["rss_before_kB"] = rss_before;
    state.counters["rss_started_kB"] = rss_started;
    state.counters["rss_idle_kB"] = rss_idle;
    state.counters["cpu_pct_of_core"] = cpu_pct;
    state.counters["threads"] = threads;
    state.counters["stacks_kB"] = stacks_kb;
    state.counters["heap_in_use_kB"] = static_cast<double>(heap.uordblks) / 1024.0;
    std::printf(
        "core idle %.0f s: RSS %.1f MiB before, %.1f MiB started, %.1f MiB idle (goal < 25 MB); "
        "heap in use %.1f MiB of %.1f MiB arena; CPU %.3f %% of a core (goal < 1 %%); %ld "
        "threads\n",
        wall, rss_before / 1024.0, rss_started / 1024.0, rss_idle / 1024.0,
        static_cast<double>(heap.uordblks) / (1 << 20),
        static_cast<double>(heap.arena + heap.hblkhd) / (1 << 20), cpu_pct, threads);
    std::printf(
        "idle RSS: %.1f MiB anonymous (heap, stacks), %.1f MiB file-backed (program, libraries)\n",
        rss_anon / 1024.0, rss_file / 1024.0);
    std::printf("thread stacks: %ld kB resident in %d; static TLS of each thread %ld bytes\n", stacks_kb,
                stacks, StaticTlsBytes());
    std::printf("monitors: %s\n", monitors.c_str());
    std::printf("threads by name: %s\n", census.c_str());
    std::printf("CPU by thread name (of a core; threads that ended are missing): %s\n",
                cpu_by_thread.c_str());
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}
BENCHMARK(BM_CoreIdle)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace qel

BENCHMARK_MAIN();
