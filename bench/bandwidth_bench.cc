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
//
// The engines' peak tests (BM_EnginePeak*): each engine's CPU seconds per
// GiB moved on loopback (over at least 4 GiB: short peak tests run again),
// with the measurement server (a child process) apart,
// and each engine's reported rate over a veth pair shaped to 100 Mbit/s and
// 1 Gbit/s between two network namespaces (needs root, iproute2).
//
// The floor under any TLS download client (BM_TlsReceiveFloor): what one core
// spends per Gbit/s only to receive plain TCP (iperf3's receiver on the same
// loopback, its own CPU figure) plus to decrypt it (AES-GCM over 16 KiB
// records, `openssl speed`: the suite OpenSSL's servers choose first), and
// likewise to send and encrypt (the floor under uploads), measured in the same run as the
// engines, so the engines' figures can be read against what no client can
// go below.
// Needs iperf3 and openssl.
//
// The same floors and the engines' peak tests over a veth pair between two
// namespaces of the bench's own, each side's receive work steered to its own
// half of the CPUs (BM_TlsFloorVeth, BM_EnginePeakVeth; see there), and a
// lean OpenSSL upload client against the same measurement server, on
// loopback and over that pair (BM_LeanTlsSendFloor): the floor under any
// upload client built on OpenSSL's record layer.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "foundation/async/task_group.h"
#include "foundation/log/log.h"
#include "net/tls/certificate.h"
#include "probes/bandwidth/basic_tester.h"
#include "probes/bandwidth/random_reader.h"
#include "probes/bandwidth/tester.h"
#include "probes/bandwidth/tester_client.h"
#include "probes/measureserver/server.h"
#include "support/run_program.h"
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

// User-mode CPU seconds of this process (its own code and OpenSSL's, apart
// from the kernel's work on its system calls).
double UserCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec) + double(u.ru_utime.tv_usec) / 1e6;
}

// Times this process's threads gave up the CPU to wait (a wake-up each).
double VoluntarySwitches() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_nvcsw);
}

struct Timed {
  double seconds = 0;
  double cpu = 0;
  double waits = 0;
  double user_cpu = 0;
};

template <class Fn>
Timed Time(Fn&& fn) {
  double cpu0 = CpuSeconds();
  double user0 = UserCpuSeconds();
  double waits0 = VoluntarySwitches();
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
          CpuSeconds() - cpu0, VoluntarySwitches() - waits0, UserCpuSeconds() - user0};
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
std::string ShellOutput(const std::string& command) { return testing::RunShell(command).out; }

double NumberAfter(const std::string& text, const std::string& key) {
  auto at = text.find(key);
  return at == std::string::npos ? 0 : std::atof(text.c_str() + at + key.size());
}

// One core's AES-GCM rate in Gbit/s over 16 KiB records (`openssl speed`),
// for "aes-128-gcm" or "aes-256-gcm".
double AesGcmGbps(const std::string& cipher) {
  // "AES-256-GCM    2337837.51k": thousands of bytes per second on one core.
  std::string upper = cipher;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return NumberAfter(ShellOutput("openssl speed -seconds 2 -bytes 16384 -evp " + cipher +
                                 " 2>/dev/null"),
                     upper) *
         1000.0 * 8.0 / 1e9;
}

// Receiving side (downloads): iperf3's receiver plus decryption. Sending
// side (uploads): iperf3's sender plus encryption (about the cost of
// decryption), with AES-256-GCM.
void BM_TlsReceiveFloor(benchmark::State& state) {
  double receive_core_per_gbps = 0, send_core_per_gbps = 0, decrypt_core_per_gbps = 0,
         iperf_gbps = 0;
  const std::string port = std::to_string(46000 + getpid() % 1000);
  for (auto _ : state) {
    // "... 4.43 GBytes  9.48 Gbits/sec  receiver" and
    // "CPU Utilization: local/sender 39.3% (...), remote/receiver 33.6% (...)"
    std::string iperf = ShellOutput("iperf3 -s -1 -B 127.0.0.1 -p " + port +
                                    " >/dev/null 2>&1 & sleep 0.5; iperf3 -c 127.0.0.1 -p " +
                                    port + " -t 5 -f g -V 2>&1");
    auto line_end = iperf.find(" Gbits/sec                  receiver");
    if (line_end != std::string::npos) {
      auto start = iperf.rfind(' ', line_end - 1);
      iperf_gbps = std::atof(iperf.substr(start + 1, line_end - start - 1).c_str());
    }
    const double receiver_share = NumberAfter(iperf, "remote/receiver ") / 100.0;
    const double sender_share = NumberAfter(iperf, "local/sender ") / 100.0;
    if (iperf_gbps > 0) receive_core_per_gbps = receiver_share / iperf_gbps;
    if (iperf_gbps > 0) send_core_per_gbps = sender_share / iperf_gbps;
    const double aes_gbps = AesGcmGbps("aes-256-gcm");
    if (aes_gbps > 0) decrypt_core_per_gbps = 1.0 / aes_gbps;
  }
  if (iperf_gbps <= 0 || decrypt_core_per_gbps <= 0) {
    state.SkipWithError("iperf3 or openssl speed gave no figure");
    return;
  }
  state.counters["iperf3_Gbps"] = iperf_gbps;
  state.counters["receive_core_per_Gbps"] = receive_core_per_gbps;
  state.counters["decrypt_core_per_Gbps"] = decrypt_core_per_gbps;
  state.counters["floor_core_per_Gbps"] = receive_core_per_gbps + decrypt_core_per_gbps;
  state.counters["send_core_per_Gbps"] = send_core_per_gbps;
  state.counters["send_floor_core_per_Gbps"] = send_core_per_gbps + decrypt_core_per_gbps;
}
BENCHMARK(BM_TlsReceiveFloor)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK(BM_BasicDownloadVsCurl)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// ---- The engines' peak tests ----------------------------------------------
// The measurement server runs in a child process (this program again, with
// QEL_BENCH_SERVE set), so that its CPU is counted apart from the engine's:
// the engine's cost is this process's CPU, the server's the child's.

// In the child: serves on the address QEL_BENCH_SERVE names with the chain
// and key in QEL_BENCH_CHAIN / QEL_BENCH_KEY, writes the port to stdout and
// serves until stdin closes.
int ServeMeasurements() {
  log::SetDefaultHandler(nullptr);
  auto read = [](const char* path) {
    std::string out;
    if (FILE* f = std::fopen(path, "rb")) {
      char buf[4096];
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
      std::fclose(f);
    }
    return out;
  };
  auto cert = tls::Certificate::FromPem(read(std::getenv("QEL_BENCH_CHAIN")),
                                        read(std::getenv("QEL_BENCH_KEY")));
  if (!cert) return 1;
  measureserver::ServerConfig config;
  config.ListenAddress = std::getenv("QEL_BENCH_SERVE");
  measureserver::Server server(config);
  server.SetPKICert(*cert);
  async::TaskGroup group("bench-server");
  group.Run("server", [&]() -> Status { return server.Start(group.Context(), 0); });
  for (int i = 0; i < 500 && server.Port() == 0; ++i) std::this_thread::sleep_for(10ms);
  std::printf("%u\n", unsigned(server.Port()));
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  server.Stop(5s);
  (void)group.Stop(10s);
  return 0;
}

// A measurement server in a child process, optionally inside the network
// namespace `netns` (a name under /var/run/netns) and on the CPUs `cpus`.
class ServerProcess {
 public:
  ServerProcess(const std::string& address, const std::string& chain_path,
                const std::string& key_path, const std::string& netns = "",
                const cpu_set_t* cpus = nullptr) {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
    int ns_fd = netns.empty() ? -1 : open(("/var/run/netns/" + netns).c_str(), O_RDONLY);
    pid_ = fork();
    if (pid_ == 0) {
      // Only what is safe after fork until exec.
      if (ns_fd >= 0 && setns(ns_fd, CLONE_NEWNET) != 0) _exit(2);
      if (cpus != nullptr && sched_setaffinity(0, sizeof *cpus, cpus) != 0) _exit(2);
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      close(to_child[1]);
      close(from_child[0]);
      setenv("QEL_BENCH_SERVE", address.c_str(), 1);
      setenv("QEL_BENCH_CHAIN", chain_path.c_str(), 1);
      setenv("QEL_BENCH_KEY", key_path.c_str(), 1);
      execl("/proc/self/exe", "bandwidth_bench", static_cast<char*>(nullptr));
      _exit(3);
    }
    if (ns_fd >= 0) close(ns_fd);
    close(to_child[0]);
    close(from_child[1]);
    stdin_ = to_child[1];
    char buf[32] = {};
    ssize_t n = ::read(from_child[0], buf, sizeof buf - 1);
    close(from_child[0]);
    if (n > 0) port_ = static_cast<uint16_t>(std::atoi(buf));
  }
  ~ServerProcess() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  uint16_t port() const { return port_; }
  // The child's CPU seconds so far.
  double CpuSeconds() const {
    std::string path = "/proc/" + std::to_string(pid_) + "/stat";
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return 0;
    char buf[1024] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    std::string stat(buf, n);
    // Fields after the command's closing parenthesis: utime is the 12th,
    // stime the 13th of them.
    size_t at = stat.rfind(')');
    if (at == std::string::npos) return 0;
    std::istringstream in(stat.substr(at + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 1; i <= 13 && in >> field; ++i) {
      if (i == 12) utime = std::stoull(field);
      if (i == 13) stime = std::stoull(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  uint16_t port_ = 0;
};

struct PeakRun {
  bool ok = false;
  std::string error;
  double reported_bps = 0;
  double bytes = 0;
  double seconds = 0;
  double engine_cpu = 0;
  double engine_waits = 0;
  double engine_user_cpu = 0;
  double server_cpu = 0;
  int runs = 1;
};

// The least bytes the loopback figures rest on (several peak tests when one
// moves fewer).
constexpr double kLoopbackBytes = 4.0 * (1ull << 30);

PeakRun RunPeak(bandwidth::SpeedEngine engine, bool upload, const std::string& url,
                const testing::TestCa& ca, const ServerProcess& server,
                std::chrono::nanoseconds step_time, int64_t connections,
                std::chrono::nanoseconds deadline) {
  bandwidth::Config c;
  c.ServerURL = url;
  c.TestIterations = 1;
  c.Connections = connections;
  c.MaxTestDuration = step_time;
  c.AdditionalRootCAs = std::make_shared<const tls::CaPool>(*tls::CaPool::FromPem(ca.RootPem()));
  PeakRun run;
  auto tester = bandwidth::NewBandwidthTester(engine, c);
  if (!tester) {
    run.error = tester.error().Message();
    return run;
  }
  (*tester)->WithTCPSlowStartThreshold(0.1);
  auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), deadline, runtime::RealClock());
  double server0 = server.CpuSeconds();
  Expected<bandwidth::Summary> summary = bandwidth::Summary{};
  Timed t = Time([&] {
    summary = upload ? (*tester)->MeasurePeakUpload(ctx) : (*tester)->MeasurePeakDownload(ctx);
  });
  cancel();
  if (!summary) {
    run.error = summary.error().Message();
    return run;
  }
  run.ok = true;
  run.reported_bps = summary->ReportedBandwidth;
  run.bytes = double(summary->TotalBytes);
  run.seconds = t.seconds;
  run.engine_cpu = t.cpu;
  run.engine_waits = t.waits;
  run.engine_user_cpu = t.user_cpu;
  run.server_cpu = server.CpuSeconds() - server0;
  return run;
}

// Engine 0 stops stepping once a size no longer comes near its best rate,
// which on a fast link can be after a second or so: its peak tests run again
// until enough bytes moved for a steady CPU figure, and the runs count
// together (the reported rate is the last run's).
PeakRun RunPeaksForSteadyFigure(bandwidth::SpeedEngine engine, bool upload, const std::string& url,
                                const testing::TestCa& ca, const ServerProcess& server) {
  PeakRun run;
  run.ok = true;
  run.runs = 0;
  for (int i = 0; i < 20 && run.ok && run.bytes < kLoopbackBytes; ++i) {
    PeakRun one = engine == bandwidth::kEngineWave
                      ? RunPeak(engine, upload, url, ca, server, 6s, 4, 60s)
                      : RunPeak(engine, upload, url, ca, server, 3s, 4, 20s);
    if (!one.ok) return one;
    run.reported_bps = one.reported_bps;
    run.bytes += one.bytes;
    run.seconds += one.seconds;
    run.engine_cpu += one.engine_cpu;
    run.engine_waits += one.engine_waits;
    run.engine_user_cpu += one.engine_user_cpu;
    run.server_cpu += one.server_cpu;
    ++run.runs;
  }
  return run;
}

struct BenchPki {
  testing::TestCa ca;
  testing::IssuedLeaf leaf;
  std::string chain_path, key_path;
  explicit BenchPki(const std::string& ip)
      : leaf(ca.IssueServer({"localhost", {"localhost"}, {ip}}, "bench")) {
    chain_path = "/tmp/qel-engines-bench-" + std::to_string(getpid()) + "-chain.pem";
    key_path = "/tmp/qel-engines-bench-" + std::to_string(getpid()) + "-key.pem";
    for (auto [path, pem] : {std::pair{&chain_path, &leaf.chain_pem}, {&key_path, &leaf.key_pem}}) {
      int fd = open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) {
        (void)!write(fd, pem->data(), pem->size());
        close(fd);
      }
    }
  }
  ~BenchPki() {
    unlink(chain_path.c_str());
    unlink(key_path.c_str());
  }
};

void ReportPeak(benchmark::State& state, const PeakRun& run) {
  double gib = run.bytes / double(1ull << 30);
  state.counters["reported_Gbps"] = run.reported_bps / 1e9;
  state.counters["moved_Gbps"] = run.seconds > 0 ? 8 * run.bytes / run.seconds / 1e9 : 0;
  state.counters["GiB"] = gib;
  state.counters["engine_cpu_s_per_GiB"] = gib > 0 ? run.engine_cpu / gib : 0;
  // Of which in user mode (TLS, copies, our own code; the rest is the
  // kernel's, on loopback including the peer's TCP work).
  state.counters["engine_user_s_per_GiB"] = gib > 0 ? run.engine_user_cpu / gib : 0;
  state.counters["server_cpu_s_per_GiB"] = gib > 0 ? run.server_cpu / gib : 0;
  // How often the engine's threads blocked and were woken, per MiB moved: a
  // measure of its wake-ups that a busy machine does not blur as it does CPU
  // time.
  state.counters["engine_waits_per_MiB"] = gib > 0 ? run.engine_waits / (gib * 1024) : 0;
  // Share of one core the engine used per Gbit/s moved (goal: below 0.1).
  double gbps = run.seconds > 0 ? 8 * run.bytes / run.seconds / 1e9 : 0;
  state.counters["engine_core_per_Gbps"] =
      gbps > 0 && run.seconds > 0 ? run.engine_cpu / run.seconds / gbps : 0;
}

// Args: engine (0 or 2), upload (0 or 1).
void BM_EnginePeakLoopback(benchmark::State& state) {
  log::SetDefaultHandler(nullptr);
  const auto engine = bandwidth::SpeedEngine(state.range(0));
  const bool upload = state.range(1) != 0;
  BenchPki pki("127.0.0.1");
  ServerProcess server("127.0.0.1", pki.chain_path, pki.key_path);
  if (server.port() == 0) {
    state.SkipWithError("server did not start");
    return;
  }
  const std::string url = "https://localhost:" + std::to_string(server.port());
  PeakRun run;
  for (auto _ : state) {
    run = RunPeaksForSteadyFigure(engine, upload, url, pki.ca, server);
    if (!run.ok) {
      state.SkipWithError(run.error.c_str());
      return;
    }
  }
  ReportPeak(state, run);
  state.counters["runs"] = run.runs;
}
BENCHMARK(BM_EnginePeakLoopback)
    ->ArgsProduct({{0, 2}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

int Sh(const std::string& command) {
  int rc = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Two network namespaces of the benchmark's own joined by a veth pair:
// 10.81.0.1 (client side, bwb0) and 10.81.0.2 (server side, bwb1). Both are
// deleted with the object. Nothing outside the two namespaces changes.
class NamespacePair {
 public:
  struct Options {
    // Each end limited by a token-bucket filter to this rate (0: none).
    int64_t shaped_mbit = 0;
    // Receive packet steering of each end (hex CPU masks, empty: none): the
    // receive work of that side runs on those CPUs.
    std::string client_rps, server_rps;
  };
  explicit NamespacePair(const Options& o) {
    const std::string tag = std::to_string(getpid());
    client = "qelbenchc" + tag;
    server = "qelbenchs" + tag;
    Sh("ip netns add " + client);
    Sh("ip netns add " + server);
    ok_ = Sh("ip -n " + client + " link add bwb0 type veth peer name bwb1 netns " + server) == 0 &&
          Sh("ip -n " + client + " addr add 10.81.0.1/24 dev bwb0") == 0 &&
          Sh("ip -n " + server + " addr add 10.81.0.2/24 dev bwb1") == 0 &&
          Sh("ip -n " + client + " link set lo up") == 0 &&
          Sh("ip -n " + server + " link set lo up") == 0;
    if (o.shaped_mbit > 0) {
      // Jumbo frames and a burst of at least a timer tick's worth of bytes,
      // so the filter can hold its rate.
      const int64_t burst_kb = std::max<int64_t>(16, o.shaped_mbit * 1000 / 8 / 100);
      const std::string tbf = " root tbf rate " + std::to_string(o.shaped_mbit) + "mbit burst " +
                              std::to_string(burst_kb) + "kb latency 100ms";
      ok_ = ok_ && Sh("ip -n " + client + " link set bwb0 mtu 9000") == 0 &&
            Sh("ip -n " + server + " link set bwb1 mtu 9000") == 0 &&
            Sh("ip netns exec " + client + " tc qdisc add dev bwb0" + tbf) == 0 &&
            Sh("ip netns exec " + server + " tc qdisc add dev bwb1" + tbf) == 0;
    }
    // The namespace's own sysfs (ip netns exec mounts it) holds its
    // devices' queues.
    for (auto [ns, dev, mask] : {std::tuple{&client, "bwb0", &o.client_rps},
                                 std::tuple{&server, "bwb1", &o.server_rps}}) {
      if (mask->empty()) continue;
      ok_ = ok_ && Sh("ip netns exec " + *ns + " sh -c 'echo " + *mask + " > /sys/class/net/" +
                      dev + "/queues/rx-0/rps_cpus'") == 0;
    }
    ok_ = ok_ && Sh("ip -n " + client + " link set bwb0 up") == 0 &&
          Sh("ip -n " + server + " link set bwb1 up") == 0;
  }
  ~NamespacePair() {
    Sh("ip netns del " + client);
    Sh("ip netns del " + server);
  }
  bool ok() const { return ok_; }
  std::string client, server;

 private:
  bool ok_ = false;
};

// Moves the calling thread into a network namespace (and, with a CPU set,
// onto those CPUs) until the object ends; threads it starts meanwhile are
// born there.
class ThreadPlace {
 public:
  ThreadPlace(const std::string& netns, const cpu_set_t* cpus) {
    here_ = open("/proc/thread-self/ns/net", O_RDONLY);
    int there = open(("/var/run/netns/" + netns).c_str(), O_RDONLY);
    moved_ = here_ >= 0 && there >= 0 && setns(there, CLONE_NEWNET) == 0;
    if (there >= 0) close(there);
    if (cpus != nullptr && sched_getaffinity(0, sizeof old_cpus_, &old_cpus_) == 0) {
      pinned_ = sched_setaffinity(0, sizeof *cpus, cpus) == 0;
    }
  }
  ~ThreadPlace() {
    if (pinned_) sched_setaffinity(0, sizeof old_cpus_, &old_cpus_);
    if (moved_) setns(here_, CLONE_NEWNET);
    if (here_ >= 0) close(here_);
  }
  bool moved() const { return moved_; }

 private:
  int here_ = -1;
  bool moved_ = false;
  bool pinned_ = false;
  cpu_set_t old_cpus_{};
};

// Args: engine, upload, shaped rate in Mbit/s. The server in one namespace,
// the tester in the other, their link shaped (needs root).
void BM_EnginePeakShaped(benchmark::State& state) {
  log::SetDefaultHandler(nullptr);
  const auto engine = bandwidth::SpeedEngine(state.range(0));
  const bool upload = state.range(1) != 0;
  const int64_t mbit = state.range(2);
  NamespacePair link({.shaped_mbit = mbit});
  if (!link.ok()) {
    state.SkipWithError("could not make the shaped namespaces (root needed)");
    return;
  }
  PeakRun run;
  {
    BenchPki pki("10.81.0.2");
    ServerProcess server("10.81.0.2", pki.chain_path, pki.key_path, link.server);
    ThreadPlace place(link.client, nullptr);
    if (server.port() != 0 && place.moved()) {
      const std::string url = "https://10.81.0.2:" + std::to_string(server.port());
      for (auto _ : state) {
        run = engine == bandwidth::kEngineWave
                  ? RunPeak(engine, upload, url, pki.ca, server, 8s, 2, 60s)
                  : RunPeak(engine, upload, url, pki.ca, server, 2s, 2, 60s);
      }
    }
  }
  if (!run.ok) {
    state.SkipWithError(run.error.empty() ? "no run" : run.error.c_str());
    return;
  }
  ReportPeak(state, run);
  state.counters["shaped_Mbps"] = double(mbit);
  state.counters["reported_share_of_shaped"] = run.reported_bps / (double(mbit) * 1e6);
}
BENCHMARK(BM_EnginePeakShaped)
    ->ArgsProduct({{0, 2}, {0, 1}, {100, 1000}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// ---- Over a veth pair, each side's receive work on its own CPUs -------------
// On loopback the receiver's TCP work runs in the sender's thread (the
// packet goes up the peer's stack inside the send call), so every upload
// figure there also carries the measurement server's receive processing.
// Here the two ends are joined by an unshaped veth pair whose receive
// queues steer packets (RPS) to the CPUs of their own side: the client (the
// engine, or iperf3's client) runs on the first half of the CPUs, the server
// and its receive processing on the second, as two hosts on a real link.
// The softirq time of each half during the run shows whether the steering
// held (counters *_softirq_s_per_GiB; system-wide per CPU, so other work on
// the machine adds to both).
//
// What it shows (8 CPUs, load 12-24): the steering does move the receiver's
// work (iperf3 upload: server-half softirq 0.04 s/GiB unsteered, 0.42-0.55
// steered), but the sender's own figure rises rather than falls (iperf3's
// sender 0.047-0.055 core per Gbit/s unsteered or on loopback, 0.069-0.084
// steered): its transmissions now run from acknowledgements processed in
// softirq on its own CPUs (client-half softirq 0.18 -> 0.55 s/GiB) and it
// sleeps and wakes with them, as a sender on a real link does. So neither
// figure is "the sender alone"; each engine is read against the floors
// measured the same way (BM_TlsFloorVeth, BM_LeanTlsSendFloor/1).

struct CpuHalves {
  cpu_set_t client{}, server{};
  std::string client_mask, server_mask, client_list, server_list;
  bool ok = false;
  CpuHalves() {
    const long n = std::min<long>(sysconf(_SC_NPROCESSORS_ONLN), 64);
    if (n < 2) return;
    CPU_ZERO(&client);
    CPU_ZERO(&server);
    unsigned long long cm = 0, sm = 0;
    for (long i = 0; i < n; ++i) {
      if (i < n / 2) {
        CPU_SET(i, &client);
        cm |= 1ull << i;
      } else {
        CPU_SET(i, &server);
        sm |= 1ull << i;
      }
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llx", cm);
    client_mask = buf;
    std::snprintf(buf, sizeof buf, "%llx", sm);
    server_mask = buf;
    client_list = "0-" + std::to_string(n / 2 - 1);
    server_list = std::to_string(n / 2) + "-" + std::to_string(n - 1);
    ok = true;
  }
};

// Softirq seconds spent so far on the CPUs of `set` (/proc/stat).
double SoftirqSeconds(const cpu_set_t& set) {
  FILE* f = std::fopen("/proc/stat", "r");
  if (f == nullptr) return 0;
  double total = 0;
  char line[512];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    int cpu = -1;
    unsigned long long v[7] = {};
    // "cpuN user nice system idle iowait irq softirq ..."
    if (std::sscanf(line, "cpu%d %llu %llu %llu %llu %llu %llu %llu", &cpu, &v[0], &v[1], &v[2],
                    &v[3], &v[4], &v[5], &v[6]) == 8 &&
        cpu >= 0 && cpu < CPU_SETSIZE && CPU_ISSET(cpu, &set)) {
      total += double(v[6]) / double(sysconf(_SC_CLK_TCK));
    }
  }
  std::fclose(f);
  return total;
}

NamespacePair::Options SteeredLink(const CpuHalves& cpus) {
  return {.shaped_mbit = 0, .client_rps = cpus.client_mask, .server_rps = cpus.server_mask};
}

// Args: upload, steered. iperf3 over the veth pair, its client pinned to the
// client half and its server to the server half: the sending floor
// (`upload` 1: the client sends) or the receiving floor (0: the client
// receives), iperf3's own CPU share per Gbit/s plus AES-256-GCM per Gbit/s
// for the TLS floor. With `steered` 0 the pair has no RPS, so each packet's
// receive work runs where it was sent (as on loopback): the difference to
// the steered figure is the peer's receive work the steering moved away.
void BM_TlsFloorVeth(benchmark::State& state) {
  const bool upload = state.range(0) != 0;
  const bool steered = state.range(1) != 0;
  CpuHalves cpus;
  NamespacePair link(steered ? SteeredLink(cpus) : NamespacePair::Options{});
  if (!cpus.ok || !link.ok()) {
    state.SkipWithError("could not make the steered namespaces (root and 2 CPUs needed)");
    return;
  }
  const std::string port = std::to_string(47000 + getpid() % 1000);
  double gbps = 0, client_share = 0, client_soft = 0, server_soft = 0;
  for (auto _ : state) {
    double c0 = SoftirqSeconds(cpus.client), s0 = SoftirqSeconds(cpus.server);
    std::string out = ShellOutput(
        "ip netns exec " + link.server + " taskset -c " + cpus.server_list +
        " iperf3 -s -1 -B 10.81.0.2 -p " + port + " >/dev/null 2>&1 & sleep 0.5; ip netns exec " +
        link.client + " taskset -c " + cpus.client_list + " iperf3 -c 10.81.0.2 -p " + port +
        " -t 5 -J" + (upload ? "" : " -R") + " 2>&1");
    client_soft = SoftirqSeconds(cpus.client) - c0;
    server_soft = SoftirqSeconds(cpus.server) - s0;
    // The JSON report: the received rate and the client's own CPU share.
    auto received = out.find("\"sum_received\"");
    if (received != std::string::npos) {
      gbps = NumberAfter(out.substr(received), "\"bits_per_second\":") / 1e9;
    }
    client_share = NumberAfter(out, "\"host_total\":") / 100.0;
  }
  const double aes_gbps = AesGcmGbps("aes-256-gcm");
  if (gbps <= 0 || aes_gbps <= 0) {
    state.SkipWithError("iperf3 or openssl speed gave no figure");
    return;
  }
  const double gib = gbps * 1e9 / 8 * 5 / double(1ull << 30);
  state.counters["iperf3_Gbps"] = gbps;
  state.counters[upload ? "send_core_per_Gbps" : "receive_core_per_Gbps"] = client_share / gbps;
  state.counters["floor_core_per_Gbps"] = client_share / gbps + 1.0 / aes_gbps;
  state.counters["client_softirq_s_per_GiB"] = client_soft / gib;
  state.counters["server_softirq_s_per_GiB"] = server_soft / gib;
}
BENCHMARK(BM_TlsFloorVeth)
    ->ArgsProduct({{1, 0}, {1, 0}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// Args: engine (0 or 2), upload (0 or 1). The engine's peak test over the
// steered veth pair, the engine on the client half of the CPUs and the
// measurement server (a child process) on the server half; repeated until
// 4 GiB moved, as on loopback.
void BM_EnginePeakVeth(benchmark::State& state) {
  log::SetDefaultHandler(nullptr);
  const auto engine = bandwidth::SpeedEngine(state.range(0));
  const bool upload = state.range(1) != 0;
  CpuHalves cpus;
  NamespacePair link(SteeredLink(cpus));
  if (!cpus.ok || !link.ok()) {
    state.SkipWithError("could not make the steered namespaces (root and 2 CPUs needed)");
    return;
  }
  PeakRun run;
  double client_soft = 0, server_soft = 0;
  {
    BenchPki pki("10.81.0.2");
    ServerProcess server("10.81.0.2", pki.chain_path, pki.key_path, link.server, &cpus.server);
    ThreadPlace place(link.client, &cpus.client);
    if (server.port() != 0 && place.moved()) {
      const std::string url = "https://10.81.0.2:" + std::to_string(server.port());
      for (auto _ : state) {
        double c0 = SoftirqSeconds(cpus.client), s0 = SoftirqSeconds(cpus.server);
        run = RunPeaksForSteadyFigure(engine, upload, url, pki.ca, server);
        client_soft = SoftirqSeconds(cpus.client) - c0;
        server_soft = SoftirqSeconds(cpus.server) - s0;
      }
    }
  }
  if (!run.ok) {
    state.SkipWithError(run.error.empty() ? "no run" : run.error.c_str());
    return;
  }
  ReportPeak(state, run);
  state.counters["runs"] = run.runs;
  const double gib = run.bytes / double(1ull << 30);
  state.counters["client_softirq_s_per_GiB"] = gib > 0 ? client_soft / gib : 0;
  state.counters["server_softirq_s_per_GiB"] = gib > 0 ? server_soft / gib : 0;
}
BENCHMARK(BM_EnginePeakVeth)
    ->ArgsProduct({{0, 2}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// ---- A lean OpenSSL sender: the floor under any OpenSSL upload client ------
// iperf3 plus `openssl speed` leave out what OpenSSL's record layer itself
// costs a sender (the plaintext copy into each record, the record buffer's
// hand-over, per-record cipher calls). This client pays that and nothing
// more: blocking sockets with the system's defaults, 256 KiB SSL_write_ex
// calls from the shared random block through a 256 KiB buffering BIO (so
// records leave in batches, as the engines' do), one 256 MB POST per
// connection, against the same measurement server. Its own CPU is its
// threads' (RUSAGE_THREAD), so the figures compare with the engines' run
// for run: what an engine spends above it is the engine's own.

struct LeanRun {
  double bytes = 0, seconds = 0, cpu = 0, user = 0;
  std::string error;
};

// One upload over one connection; its bytes, or an error text.
Expected<int64_t> LeanUpload(SSL_CTX* ctx, const std::string& ip, uint16_t port, int64_t bytes) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) close(fd);
    return Unexpected("connect");
  }
  SSL* ssl = SSL_new(ctx);
  BIO* socket_bio = BIO_new_socket(fd, BIO_CLOSE);
  BIO* buffered = BIO_new(BIO_f_buffer());
  if (ssl == nullptr || socket_bio == nullptr || buffered == nullptr ||
      BIO_set_write_buffer_size(buffered, 256 * 1024) != 1) {
    return Unexpected("TLS stream");
  }
  BIO_up_ref(socket_bio);
  SSL_set_bio(ssl, socket_bio, BIO_push(buffered, socket_bio));
  SSL_set_tlsext_host_name(ssl, "localhost");
  std::unique_ptr<SSL, decltype(&SSL_free)> owned(ssl, SSL_free);
  if (SSL_connect(ssl) != 1) return Unexpected("handshake");
  const std::string head = "POST /__up?bytes=" + std::to_string(bytes) +
                           " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                           "Content-Length: " +
                           std::to_string(bytes) + "\r\n\r\n";
  size_t written = 0;
  if (SSL_write_ex(ssl, head.data(), head.size(), &written) != 1) return Unexpected("write");
  const std::string_view block = bandwidth::InitSharedBuffer();
  size_t at = 0;
  for (int64_t left = bytes; left > 0;) {
    size_t n = std::min<size_t>({size_t(left), 256 * 1024, block.size() - at});
    if (SSL_write_ex(ssl, block.data() + at, n, &written) != 1) return Unexpected("write");
    left -= int64_t(n);
    at = (at + n) % block.size();
  }
  if (BIO_flush(SSL_get_wbio(ssl)) != 1) return Unexpected("flush");
  char buf[4096];
  std::string answer;
  for (size_t n = 0; answer.find("\r\n\r\n") == std::string::npos;) {
    if (SSL_read_ex(ssl, buf, sizeof buf, &n) != 1) return Unexpected("read");
    answer.append(buf, n);
  }
  if (!answer.starts_with("HTTP/1.1 200")) return Unexpected(answer.substr(0, answer.find('\r')));
  return bytes;
}

double ThreadSeconds(bool user_only) {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  double user = double(u.ru_utime.tv_sec) + double(u.ru_utime.tv_usec) / 1e6;
  if (user_only) return user;
  return user + double(u.ru_stime.tv_sec) + double(u.ru_stime.tv_usec) / 1e6;
}

// `connections` threads, each `requests` uploads of 256 MB one after another.
LeanRun LeanTlsUploads(const std::string& ip, uint16_t port, const std::string& ca_path,
                       int connections, int requests) {
  LeanRun run;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  if (!ctx || SSL_CTX_load_verify_locations(ctx.get(), ca_path.c_str(), nullptr) != 1) {
    run.error = "CA";
    return run;
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  std::vector<LeanRun> each(static_cast<size_t>(connections));
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      LeanRun& mine = each[size_t(c)];
      double cpu0 = ThreadSeconds(false), user0 = ThreadSeconds(true);
      for (int r = 0; r < requests && mine.error.empty(); ++r) {
        Expected<int64_t> sent = LeanUpload(ctx.get(), ip, port, 256'000'000);
        if (!sent) mine.error = sent.error().Message();
        else mine.bytes += double(*sent);
      }
      mine.cpu = ThreadSeconds(false) - cpu0;
      mine.user = ThreadSeconds(true) - user0;
    });
  }
  for (auto& t : threads) t.join();
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  for (const LeanRun& one : each) {
    run.bytes += one.bytes;
    run.cpu += one.cpu;
    run.user += one.user;
    if (run.error.empty()) run.error = one.error;
  }
  return run;
}

// Arg: 1 over the steered veth pair (client and server on their own CPU
// halves), 0 on loopback.
void BM_LeanTlsSendFloor(benchmark::State& state) {
  log::SetDefaultHandler(nullptr);
  const bool veth = state.range(0) != 0;
  CpuHalves cpus;
  std::optional<NamespacePair> link;
  if (veth) {
    link.emplace(SteeredLink(cpus));
    if (!cpus.ok || !link->ok()) {
      state.SkipWithError("could not make the steered namespaces (root and 2 CPUs needed)");
      return;
    }
  }
  const std::string ip = veth ? "10.81.0.2" : "127.0.0.1";
  LeanRun run;
  {
    BenchPki pki(ip);
    ServerProcess server(ip, pki.chain_path, pki.key_path, veth ? link->server : "",
                         veth ? &cpus.server : nullptr);
    std::optional<ThreadPlace> place;
    if (veth) place.emplace(link->client, &cpus.client);
    if (server.port() == 0 || (veth && !place->moved())) {
      run.error = "server did not start";
    } else {
      for (auto _ : state) run = LeanTlsUploads(ip, server.port(), pki.ca.RootPath(), 4, 4);
    }
  }
  if (!run.error.empty() || run.bytes <= 0) {
    state.SkipWithError(run.error.empty() ? "no bytes" : run.error.c_str());
    return;
  }
  const double gib = run.bytes / double(1ull << 30);
  const double gbps = 8 * run.bytes / run.seconds / 1e9;
  state.counters["moved_Gbps"] = gbps;
  state.counters["GiB"] = gib;
  state.counters["client_cpu_s_per_GiB"] = run.cpu / gib;
  state.counters["client_user_s_per_GiB"] = run.user / gib;
  state.counters["client_core_per_Gbps"] = run.cpu / run.seconds / gbps;
}
BENCHMARK(BM_LeanTlsSendFloor)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("QEL_BENCH_SERVE") != nullptr) return ServeMeasurements();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
