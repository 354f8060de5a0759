// The response collector's own cost while it measures: CPU time per second
// of running (goal: under 0.5 % of one core) and its threads (goal: threads
// only for the long-lived monitors and meters, none made per ping), with a
// pool of four protocols (ICMP, DNS, HTTPS, HTTP/3) to three endpoints at a
// 1 s interval.
//
// The peers run on loopback addresses of a network namespace the bench
// makes for itself (root): dnsmasq and caddy, with datagram ICMP opened by
// the namespace's ping_group_range. Counters: cpu_pct (process CPU time
// over wall time, the collector being the only thing running here),
// threads_max (threads of the process at once; the sampling thread's own
// CPU time is left out), new_threads_per_s (thread
// identifiers first seen per second of running, sampled every 20 ms, so
// threads shorter than that may be missed), threads_started_per_s (every
// thread the process started per second, from the runtime's own count), and
// load_1m (the machine's one-minute load average at the end, since the CPU
// share of a shared machine is only comparable at a similar load).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "collectors/options.h"
#include "collectors/output_publisher.h"
#include "collectors/response/response.h"
#include "collectors/trigger_event.h"
#include "foundation/async/task_group.h"
#include "foundation/broadcast/bus.h"
#include "foundation/log/log.h"
#include "foundation/runtime/thread.h"
#include "probes/netns_testing.h"
#include "support/recording_store.h"
#include "support/scripted_hardware.h"

namespace {

using namespace std::chrono_literals;
using namespace qel;
using anyping::testing::Process;
using anyping::testing::ScopedNetns;
using anyping::testing::Sh;

std::set<long> ThreadIds() {
  std::set<long> ids;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ids.insert(std::atol(e->d_name));
    }
    closedir(d);
  }
  return ids;
}

std::chrono::microseconds CpuTime(int who = RUSAGE_SELF) {
  rusage u{};
  getrusage(who, &u);
  return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

void BM_ResponseCollectorSecond(benchmark::State& state) {
  log::SetDefaultHandler(nullptr);
  ScopedNetns ns;
  const std::string dir = (std::filesystem::temp_directory_path() /
                           ("qel-response-bench-" + std::to_string(getpid()))).string();
  std::filesystem::create_directories(dir + "/caddy");
  if (!ns.ok() || Sh("ip addr add 127.0.0.2/8 dev lo") != 0 ||
      Sh("sysctl -qw net.ipv4.ping_group_range='0 2147483647'") != 0) {
    state.SkipWithError("cannot make the namespace (root needed)");
    return;
  }
  const char* hosts[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
  std::vector<std::string> dnsmasq_args = {"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null",
                                           "--no-resolv", "--no-hosts", "--bind-interfaces",
                                           "--port=53", "--user=root",
                                           "--pid-file=" + dir + "/dnsmasq.pid"};
  std::ofstream caddyfile(dir + "/caddy/Caddyfile");
  caddyfile << "{\n\tadmin off\n\tstorage file_system {\n\t\troot " << dir
            << "/caddy/data\n\t}\n\tskip_install_trust\n\tlocal_certs\n\tauto_https disable_redirects\n"
               "\tservers {\n\t\tprotocols h1 h2 h3\n\t}\n}\n";
  // range(1): the pool's protocols, all four (0) or one of them (1 icmp,
  // 2 dns, 3 https, 4 h3), to tell the collector's share from the pingers'.
  const int only = static_cast<int>(state.range(1));
  std::vector<std::string> urls;
  auto add = [&](int kind, std::string url) {
    if (only == 0 || only == kind) urls.push_back(std::move(url));
  };
  for (const char* h : hosts) {
    dnsmasq_args.push_back(std::string("--listen-address=") + h);
    caddyfile << "https://" << h << ":18443 {\n\tbind " << h << "\n\ttls internal\n\trespond \"OK\" 200\n}\n";
    add(1, std::string("icmp://") + h);
    add(2, std::string("dns://") + h + ":53");
    add(3, std::string("https://") + h + ":18443#skipverify=1");
    add(4, std::string("h3://") + h + ":18443#skipverify=1");
  }
  caddyfile.close();
  Process dnsmasq(dnsmasq_args, dir + "/dnsmasq.log");
  Process caddy({"caddy", "run", "--config", dir + "/caddy/Caddyfile", "--adapter", "caddyfile"},
                dir + "/caddy/caddy.log",
                {"HOME=" + dir + "/caddy", "XDG_DATA_HOME=" + dir + "/caddy/xdg",
                 "XDG_CONFIG_HOME=" + dir + "/caddy/xdg"},
                SIGINT);
  std::this_thread::sleep_for(2s);  // both peers up

  config::ResponseCollectorConfig options;
  options.FirstHop.IsDisabled = true;  // no router on loopback
  options.Internet.PingerTTL = 5min;
  options.Internet.PingerURLs = urls;
  options.Internet.EnableICMP = true;
  options.Internet.Lag = {10, 1s, 5s, 1.5};

  qelstore::testing::RecordingStore store;
  (void)store.SetDiscreteMap("network_interface", Value::Object{{"type", Value("Ethernet")}});
  auto hw = hardware::testing::NewScriptedHardware();
  const double seconds = static_cast<double>(state.range(0));
  for (auto _ : state) {
    auto collector = std::make_shared<collectors::response::Response>(&store, hw.hardware);
    if (!collector->Configure(collectors::OptionsValue(options))) {
      state.SkipWithError("configure failed");
      return;
    }
    auto bus = broadcast::NewNotificationBus();
    auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
    auto output = std::make_shared<collectors::OutputPublisher>(
        events::CollectorMetadata{"response", "0.1.0"}, "response", bus);
    runtime::Chan<events::Event> triggers(64);
    async::TaskGroup tasks("response-bench");
    tasks.Run("collect", [&, output]() { return collector->Collect(ctx, triggers, output); });
    (void)triggers.TrySend(collectors::ScheduleTriggerEvent("refresh"));
    std::this_thread::sleep_for(5s);  // race done, meters running

    const size_t measures_before = store.Internet().size();
    const auto cpu_before = CpuTime();
    // The sampling below runs on this thread: its own time is left out.
    const auto sampler_before = CpuTime(RUSAGE_THREAD);
    const auto wall_before = std::chrono::steady_clock::now();
    std::set<long> seen = ThreadIds();
    const size_t threads_before = seen.size();
    const uint64_t started_before = runtime::ThreadsStarted();
    size_t threads_max = threads_before, created = 0;
    while (std::chrono::steady_clock::now() - wall_before < std::chrono::duration<double>(seconds)) {
      std::this_thread::sleep_for(20ms);
      auto now = ThreadIds();
      threads_max = std::max(threads_max, now.size());
      for (long id : now) created += seen.insert(id).second ? 1 : 0;
    }
    const auto wall = std::chrono::steady_clock::now() - wall_before;
    const uint64_t started = runtime::ThreadsStarted() - started_before;
    const auto cpu = (CpuTime() - cpu_before) - (CpuTime(RUSAGE_THREAD) - sampler_before);
    state.SetIterationTime(std::chrono::duration<double>(wall).count());
    state.counters["cpu_pct"] = 100.0 * std::chrono::duration<double>(cpu).count() /
                                std::chrono::duration<double>(wall).count();
    state.counters["threads_max"] = static_cast<double>(threads_max);
    state.counters["new_threads_per_s"] =
        static_cast<double>(created) / std::chrono::duration<double>(wall).count();
    state.counters["threads_started_per_s"] =
        static_cast<double>(started) / std::chrono::duration<double>(wall).count();
    double load[1] = {0};
    if (getloadavg(load, 1) == 1) state.counters["load_1m"] = load[0];
    state.counters["measures"] = static_cast<double>(store.Internet().size() - measures_before);
    auto pingers = store.DiscreteValue("internet_pinger");
    std::string label = "pingers:";
    if (pingers) {
      for (const char* i : {"0", "1"}) {
        if (const Value* p = pingers->Find(i); p && p->Find("protocol")) {
          label += " " + p->Find("protocol")->AsString();
        }
      }
    }
    state.SetLabel(label);
    cancel();
    tasks.StopAndWait(10s);
  }
  caddy.Stop();
  dnsmasq.Stop();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ResponseCollectorSecond)
    ->Args({20, 0})
    ->Args({10, 1})
    ->Args({10, 2})
    ->Args({10, 3})
    ->Args({10, 4})
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
