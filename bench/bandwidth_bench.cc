// The basic speed test's download throughput on plain loopback, side by side
// in one run with curl reading the same bytes from the same server:
//  - the tester downloads N bytes from the measurement server over TLS
//    (HTTP/1.1, one connection), as a basic test does;
//  - curl -o /dev/null downloads the same N bytes from the same server.
// Counters: both rates in Gbit/s (wall time of the whole request, and the
// tester's own reported rate), the tester's share of curl's rate (the goal is
// at least 0.9), and the tester's CPU seconds per GiB: this process runs the
// server in both runs, so the tester's own cost is this process's CPU in its
// run less the CPU of the curl run (the server's share alone); curl's own
// CPU per GiB beside it.
// Needs curl (scripts/install-deps).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "foundation/async/task_group.h"
#include "foundation/log/log.h"
#include "net/tls/certificate.h"
#include "probes/bandwidth/basic_tester.h"
#include "probes/bandwidth/tester_client.h"
#include "probes/measureserver/server.h"
#include "support/test_ca.h"

namespace {

using namespace qel;
using namespace std::chrono_literals;

constexpr int64_t kBytes = 1'000'000'000;  // the largest download the server gives

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of the children this process has waited for (curl).
double ChildCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Timed {
  double seconds = 0;
  double cpu = 0;
};

template <class Fn>
Timed Time(Fn&& fn) {
  double cpu0 = CpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
          CpuSeconds() - cpu0};
}

void BM_BasicDownloadVsCurl(benchmark::State& state) {
  log::SetDefaultHandler(nullptr);
  testing::TestCa ca;
  auto leaf = ca.IssueServer({"localhost", {"localhost"}, {"127.0.0.1"}}, "bench");
  measureserver::ServerConfig config;
  config.ListenAddress = "127.0.0.1";
  measureserver::Server server(config);
  server.SetPKICert(*tls::Certificate::FromPem(leaf.chain_pem, leaf.key_pem));
  async::TaskGroup group("bench");
  group.Run("server", [&]() -> Status { return server.Start(group.Context(), 0); });
  for (int i = 0; i < 500 && server.Port() == 0; ++i) std::this_thread::sleep_for(10ms);
  if (server.Port() == 0) {
    state.SkipWithError("server did not start");
    return;
  }
  const std::string base = "https://localhost:" + std::to_string(server.Port());

  bandwidth::Config c;
  c.ServerURL = base;
  c.TestIterations = 1;
  c.MaxBytesPerTest = kBytes;
  c.MaxTestDuration = 120s;
  c.AdditionalRootCAs = std::make_shared<const tls::CaPool>(*tls::CaPool::FromPem(ca.RootPem()));
  auto client = bandwidth::SetupHttpClient(0, c);
  if (!client) {
    state.SkipWithError("no client");
    return;
  }
  bandwidth::BasicTester tester(c, *client);
  const std::string curl = "curl -sS --http1.1 --cacert " + ca.RootPath() + " -o /dev/null '" +
                           base + "/__down?bytes=" + std::to_string(kBytes) + "'";

  double tester_bps = 0, reported_bps = 0, curl_bps = 0, tester_cpu_per_gib = 0;
  double run_cpu = 0, curl_run_cpu = 0, curl_cpu_per_gib = 0;
  for (auto _ : state) {
    Expected<bandwidth::Summary> summary = bandwidth::Summary{};
    Timed t = Time([&] { summary = tester.MeasureBasicDownload(runtime::Background()); });
    if (!summary) {
      state.SkipWithError(summary.error().Message().c_str());
      break;
    }
    double child0 = ChildCpuSeconds();
    Timed k = Time([&] { std::system(curl.c_str()); });
    curl_cpu_per_gib = (ChildCpuSeconds() - child0) / (double(kBytes) / double(1ull << 30));
    tester_bps = 8.0 * double(kBytes) / t.seconds;
    reported_bps = summary->ReportedBandwidth;
    curl_bps = 8.0 * double(kBytes) / k.seconds;
    tester_cpu_per_gib = (t.cpu - k.cpu) / (double(kBytes) / double(1ull << 30));
    run_cpu = t.cpu;
    curl_run_cpu = k.cpu;
  }
  state.counters["tester_Gbps"] = tester_bps / 1e9;
  state.counters["tester_reported_Gbps"] = reported_bps / 1e9;
  state.counters["curl_Gbps"] = curl_bps / 1e9;
  state.counters["tester_vs_curl"] = curl_bps > 0 ? tester_bps / curl_bps : 0;
  state.counters["tester_cpu_s_per_GiB"] = tester_cpu_per_gib;
  state.counters["curl_cpu_s_per_GiB"] = curl_cpu_per_gib;
  // This process's CPU seconds in each run (server and tester; server alone).
  state.counters["cpu_s_tester_run"] = run_cpu;
  state.counters["cpu_s_curl_run"] = curl_run_cpu;
  server.Stop(5s);
  (void)group.Stop(10s);
}
BENCHMARK(BM_BasicDownloadVsCurl)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
