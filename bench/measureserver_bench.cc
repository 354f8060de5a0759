// The measurement server's speed-test throughput on loopback over TLS, side
// by side in one run with iperf3 (plain TCP, one stream, the same loopback):
//  - "/__down": a client reads N bytes and throws them away;
//  - "/__up": a client posts N bytes;
//  - iperf3: one TCP stream for a few seconds;
//  - caddy (Debian's, Go's TLS) serving a file of the same size over
//    HTTPS/1.1 to the same client: a production server's figure for the
//    same single TLS stream.
// One TLS stream cannot reach plain TCP's rate on one core per side: each
// byte is copied through the kernel as in iperf3 and also encrypted on one
// side and decrypted on the other, each in one thread. The bench reports
// that ceiling, 1 / (1/iperf3 + 1/AES-256-GCM), with the cipher's rate from
// `openssl speed` in the same run (TLS 1.3 between OpenSSL peers picks
// TLS_AES_256_GCM_SHA384).
// Each route runs twice: with speed_client (built beside this bench; it reads
// and writes in 256 KiB batches, so the figure is the server's) and with curl
// (16 KiB at a time, which keeps curl's core busy first on the download).
// Counters: each rate in Gbit/s, each speed route's share of iperf3's rate
// (the goal is at least 0.9), and the server's CPU seconds per GiB moved
// with speed_client, both ways together and each way (this process runs only the server; the clients and
// iperf3 are other processes). Needs curl, iperf3, caddy and openssl
// (scripts/install-deps).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "foundation/async/task_group.h"
#include "foundation/log/log.h"
#include "net/tls/certificate.h"
#include "probes/measureserver/server.h"
#include "support/run_program.h"
#include "support/test_ca.h"

namespace {

using namespace qel;
using namespace std::chrono_literals;

constexpr uint64_t kBytes = 1'000'000'000;  // per transfer: the largest the routes take

std::string Run(const std::string& command) { return testing::RunShell(command).out; }

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Seconds a command takes, and the server CPU it cost.
struct Timed {
  double seconds = 0;
  double cpu = 0;
};
Timed Time(const std::string& command) {
  double cpu0 = CpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  Run(command);
  Timed t;
  t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  t.cpu = CpuSeconds() - cpu0;
  return t;
}

// The first number in `text` after `key` (as `openssl speed` and iperf3
// print them), or 0.
double NumberAfter(const std::string& text, const std::string& key) {
  auto at = text.find(key);
  if (at == std::string::npos) return 0;
  return std::atof(text.c_str() + at + key.size());
}

// AES-256-GCM over 16 KiB records on one core, in bits per second.
double AesGcmBitsPerSecond() {
  std::string out = Run("openssl speed -seconds 2 -bytes 16384 -evp aes-256-gcm 2>/dev/null");
  // "AES-256-GCM    2337837.51k" (thousands of bytes per second)
  return NumberAfter(out, "AES-256-GCM") * 1000.0 * 8.0;
}

// Caddy serving `bytes` zero bytes as "/big" on `port` with the bench's
// certificate; stopped with the object.
class CaddyReference {
 public:
  CaddyReference(const std::string& dir, const testing::IssuedLeaf& leaf, uint16_t port,
                 uint64_t bytes)
      : dir_(dir) {
    std::filesystem::create_directories(dir_ + "/www");
    Run("truncate -s " + std::to_string(bytes) + " " + dir_ + "/www/big && cat " + dir_ +
        "/www/big >/dev/null");
    FILE* f = std::fopen((dir_ + "/Caddyfile").c_str(), "w");
    if (f == nullptr) return;
    std::fprintf(f,
                 "{\n admin off\n storage file_system {\n  root %s/data\n }\n"
                 " skip_install_trust\n auto_https disable_redirects\n"
                 " servers {\n  protocols h1\n }\n}\n"
                 "https://localhost:%u {\n bind 127.0.0.1\n tls %s %s\n root * %s/www\n"
                 " file_server\n}\n",
                 dir_.c_str(), unsigned(port), leaf.chain_path.c_str(), leaf.key_path.c_str(),
                 dir_.c_str());
    std::fclose(f);
    std::string pid = Run("cd " + dir_ + " && env HOME=" + dir_ + " XDG_DATA_HOME=" + dir_ +
                          "/xdg XDG_CONFIG_HOME=" + dir_ +
                          "/xdg caddy run --config Caddyfile --adapter caddyfile >caddy.log 2>&1 "
                          "& echo $!");
    pid_ = std::atoi(pid.c_str());
    // Ready once the port takes connections.
    for (int i = 0; i < 100; ++i) {
      if (Run("bash -c 'echo >/dev/tcp/127.0.0.1/" + std::to_string(port) +
              "' 2>/dev/null && echo up") == "up\n") {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  ~CaddyReference() {
    if (pid_ > 0) kill(pid_, SIGINT);
  }
  bool ready() const { return ready_; }

 private:
  std::string dir_;
  int pid_ = 0;
  bool ready_ = false;
};

void BM_SpeedRoutesVsIperf3(benchmark::State& state) {
  log::SetDefaultHandler(nullptr);
  testing::TestCa ca;
  auto leaf = ca.IssueServer({"localhost", {"localhost"}, {"127.0.0.1"}}, "bench");
  measureserver::ServerConfig config;
  config.ListenAddress = "127.0.0.1";
  measureserver::Server server(config);
  server.SetPKICert(*tls::Certificate::FromPem(leaf.chain_pem, leaf.key_pem));
  async::TaskGroup group("bench");
  const uint16_t port = 47000 + uint16_t(getpid() % 1000);
  group.Run("server", [&]() -> Status { return server.Start(group.Context(), port); });
  for (int i = 0; i < 500 && !server.Listening(); ++i) std::this_thread::sleep_for(10ms);
  if (!server.Listening()) {
    state.SkipWithError("server did not start");
    return;
  }
  const std::string url = "https://localhost:" + std::to_string(port);
  const std::string curl = "curl -sS --http1.1 --cacert " + ca.RootPath() + " ";
  const std::string upload_file = ca.Dir() + "/upload";
  Run("truncate -s " + std::to_string(kBytes) + " " + upload_file);
  // Read once before timing: the first read of a sparse file zero-fills page
  // after page (about 3 s per GB here), which would make the upload's figure
  // the file system's rather than the server's.
  Run("cat " + upload_file + " >/dev/null");
  const uint16_t iperf_port = port + 1;
  const std::string client =
      (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "speed_client").string() +
      " ";
  const std::string bytes = std::to_string(kBytes);
  const std::string query = "?bytes=" + bytes;
  const std::string ports = std::to_string(port);
  const uint16_t caddy_port = port + 2;
  CaddyReference caddy(ca.Dir() + "/caddy", leaf, caddy_port, kBytes);
  if (!caddy.ready()) {
    state.SkipWithError("caddy did not start");
    return;
  }
  double caddy_bps = 0, aes_bps = 0;
  double down_bps = 0, up_bps = 0, curl_down_bps = 0, curl_up_bps = 0, iperf_bps = 0;
  double cpu_per_gib = 0, down_cpu_per_gib = 0, up_cpu_per_gib = 0;
  for (auto _ : state) {
    Timed down = Time(client + "down " + ports + " /__down" + query + " " + bytes + " " +
                      ca.RootPath() + " >/dev/null");
    Timed up = Time(client + "up " + ports + " /__up" + query + " " + bytes + " " +
                    ca.RootPath() + " >/dev/null");
    Timed caddy_down = Time(client + "down " + std::to_string(caddy_port) + " /big " + bytes +
                            " " + ca.RootPath() + " >/dev/null");
    Timed curl_down = Time(curl + "-o /dev/null '" + url + "/__down" + query + "'");
    Timed curl_up =
        Time(curl + "-o /dev/null -X POST -T " + upload_file + " '" + url + "/__up" + query + "'");
    std::string iperf = Run("iperf3 -s -1 -B 127.0.0.1 -p " + std::to_string(iperf_port) +
                            " >/dev/null 2>&1 & sleep 0.5; iperf3 -c 127.0.0.1 -p " +
                            std::to_string(iperf_port) + " -t 5 -f g | grep receiver");
    // "... 5.00 sec  25.1 GBytes  43.1 Gbits/sec  receiver"
    auto at = iperf.find(" Gbits/sec");
    if (at != std::string::npos) {
      auto start = iperf.rfind(' ', at - 1);
      iperf_bps = std::atof(iperf.substr(start + 1, at - start - 1).c_str()) * 1e9;
    }
    aes_bps = AesGcmBitsPerSecond();
    down_bps = 8.0 * double(kBytes) / down.seconds;
    caddy_bps = 8.0 * double(kBytes) / caddy_down.seconds;
    up_bps = 8.0 * double(kBytes) / up.seconds;
    curl_down_bps = 8.0 * double(kBytes) / curl_down.seconds;
    curl_up_bps = 8.0 * double(kBytes) / curl_up.seconds;
    const double gib = double(kBytes) / double(1ull << 30);
    cpu_per_gib = (down.cpu + up.cpu) / (2.0 * gib);
    down_cpu_per_gib = down.cpu / gib;
    up_cpu_per_gib = up.cpu / gib;
  }
  state.counters["down_Gbps"] = down_bps / 1e9;
  state.counters["up_Gbps"] = up_bps / 1e9;
  state.counters["curl_down_Gbps"] = curl_down_bps / 1e9;
  state.counters["curl_up_Gbps"] = curl_up_bps / 1e9;
  state.counters["iperf3_Gbps"] = iperf_bps / 1e9;
  state.counters["down_vs_iperf3"] = iperf_bps > 0 ? down_bps / iperf_bps : 0;
  state.counters["up_vs_iperf3"] = iperf_bps > 0 ? up_bps / iperf_bps : 0;
  state.counters["caddy_down_Gbps"] = caddy_bps / 1e9;
  state.counters["down_vs_caddy"] = caddy_bps > 0 ? down_bps / caddy_bps : 0;
  state.counters["aes256gcm_Gbps"] = aes_bps / 1e9;
  const double ceiling = iperf_bps > 0 && aes_bps > 0 ? 1.0 / (1.0 / iperf_bps + 1.0 / aes_bps) : 0;
  state.counters["tls_ceiling_Gbps"] = ceiling / 1e9;
  state.counters["tls_ceiling_vs_iperf3"] = iperf_bps > 0 ? ceiling / iperf_bps : 0;
  state.counters["down_vs_tls_ceiling"] = ceiling > 0 ? down_bps / ceiling : 0;
  state.counters["server_cpu_s_per_GiB"] = cpu_per_gib;
  state.counters["down_cpu_s_per_GiB"] = down_cpu_per_gib;
  state.counters["up_cpu_s_per_GiB"] = up_cpu_per_gib;
  if (async::StopReport report = group.Stop(10s); !report.Ok()) {
    state.SkipWithError("the server did not stop in time");
    while (!group.Wait(1s)) {
    }
  }
}
BENCHMARK(BM_SpeedRoutesVsIperf3)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
