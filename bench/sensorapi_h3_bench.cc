// The sensor API's two sensor-port listeners side by side, on loopback: one
// small JSON route (answered through the API's own authentication, router
// and CORS) loaded at the same concurrency over HTTP/2 and over HTTP/3.
//  - HTTP/2: h2load (-c connections, -m streams each); it presents no client
//    certificate, so the route skips the client-certificate check.
//  - HTTP/3: our QUIC client, the same connections and streams (one thread
//    per stream, each request waiting for the previous), with and without a
//    client certificate of the API's CA.
// Counters: requests per second, and the server's CPU per request (HTTP/2:
// this process, h2load being another; HTTP/3: this process's server threads,
// "quic-server" and "quic-handler"), and the client's.
// Also reports whether Debian's h2load speaks QUIC (`--npn-list=h3`).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/async/task_group.h"
#include "net/quic/client.h"
#include "net/quic/h3_exchange.h"
#include "sensor/sensorapi/answers.h"
#include "sensor/sensorapi/routes.h"
#include "sensor/sensorapi/sensor_routes.h"
#include "sensor/sensorapi/server.h"
#include "support/run_program.h"
#include "support/test_ca.h"

namespace {

using namespace qel;

constexpr int kConnections = 4;
constexpr int kStreams = 8;
constexpr int kRequests = 20000;

// A shell command's output, its errors included.
std::string Run(const std::string& command) { return testing::RunShell(command + " 2>&1").out; }

double Seconds(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

double SelfCpu() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return Seconds(ru.ru_utime) + Seconds(ru.ru_stime);
}
double ChildrenCpu() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  return Seconds(ru.ru_utime) + Seconds(ru.ru_stime);
}

// CPU seconds of this process's threads whose name starts with one of
// `prefixes` (from /proc/self/task/*/stat; threads already gone are not
// counted, so sample while they run).
double ThreadsCpu(const std::vector<std::string>& prefixes) {
  double total = 0;
  const double tick = double(sysconf(_SC_CLK_TCK));
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::string name = stat.substr(open + 1, close - open - 1);
    bool match = false;
    for (const auto& p : prefixes) match = match || name.rfind(p, 0) == 0;
    if (!match) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    total += double(utime + stime) / tick;
  }
  closedir(d);
  return total;
}

struct Api {
  testing::TestCa ca{"Bench"};
  testing::IssuedLeaf server_leaf = ca.IssueServer({.common_name = "localhost",
                                                    .dns_names = {"localhost"},
                                                    .ip_addresses = {"127.0.0.1"}});
  testing::IssuedLeaf client_leaf = ca.IssueClient({.common_name = "bench-client"}, "client");
  std::unique_ptr<sensorapi::Server> server;
  async::TaskGroup tasks{"bench-api"};
  int port = 0;

  Api() {
    std::vector<sensorapi::Route> routes;
    auto answer = [](sensorapi::Request&, sensorapi::Response& w) {
      sensorapi::WriteJsonText(w, R"({"status":"ok","source":"bench"})");
    };
    routes.push_back({"GET", "/open", answer, false, {.skip_client_cert_validation = true}, false});
    routes.push_back({"GET", "/mtls", answer, false, {}, false});
    sensorapi::ServerOptions o;
    o.routes = sensorapi::RoutesBuilder(std::move(routes));
    o.account_info = [] { return qelinfo::QelInfo{}; };
    o.client_roots = std::make_shared<tls::CaPool>(*tls::CaPool::FromPem(ca.RootPem()));
    o.sensor_addresses = {"127.0.0.1"};
    server = std::move(*sensorapi::Server::New(std::move(o)));
    server->SetTLSCert(*tls::Certificate::FromPem(server_leaf.chain_pem, server_leaf.key_pem));
    // A port free for TCP and UDP.
    for (int p = 24000; p < 25000; ++p) {
      if (sensorapi::IsPortAvailable(p)) {
        port = p;
        break;
      }
    }
    tasks.Run("listeners", [s = server.get(), p = uint16_t(port), ctx = tasks.Context()] {
      return s->Start(ctx, p);
    });
    // Ready once an HTTP/3 request is answered (HTTPS starts beside it).
    for (int i = 0; i < 200; ++i) {
      if (H3Once()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~Api() {
    tasks.Cancel();
    (void)tasks.Stop(std::chrono::seconds(30));
  }

  quic::ClientConfig ClientConfig(bool with_cert) const {
    quic::ClientConfig c;
    c.server_name = "127.0.0.1";
    c.extra_roots_pem = ca.RootPem();
    if (with_cert) {
      c.client_cert_pem = client_leaf.chain_pem;
      c.client_key_pem = client_leaf.key_pem;
    }
    return c;
  }
  bool H3Once() {
    auto conn = quic::Dial(runtime::Background(), Address(), ClientConfig(false));
    if (!conn) return false;
    quic::H3Request r;
    r.authority = Address();
    r.path = "/open";
    auto res = quic::Fetch(runtime::Background(), **conn, r);
    return res && res->status == 200;
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
};

Api* the_api = nullptr;  // made on first use, stopped before exit

Api& TheApi() {
  if (the_api == nullptr) the_api = new Api();
  return *the_api;
}

void BM_Http2_h2load(benchmark::State& state) {
  Api& api = TheApi();
  const std::string url = "https://" + api.Address() + "/open";
  for (auto _ : state) {
    double self0 = SelfCpu(), child0 = ChildrenCpu();
    auto t0 = std::chrono::steady_clock::now();
    std::string report = Run("h2load -n " + std::to_string(kRequests) + " -c " + std::to_string(kConnections) +
                             " -m " + std::to_string(kStreams) + " " + url);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::smatch m;
    static const std::regex done(R"(([0-9]+) succeeded)");
    long ok = std::regex_search(report, m, done) ? std::stol(m[1]) : 0;
    if (ok != kRequests) {
      state.SkipWithError(("h2load: " + report.substr(0, 300)).c_str());
      return;
    }
    static const std::regex rate(R"(finished in [0-9.]+m?s, ([0-9.]+) req/s)");
    double rps = std::regex_search(report, m, rate) ? std::stod(m[1]) : double(ok) / wall;
    state.counters["req_per_s"] = rps;
    state.counters["server_cpu_us_per_req"] = (SelfCpu() - self0) * 1e6 / double(ok);
    state.counters["client_cpu_us_per_req"] = (ChildrenCpu() - child0) * 1e6 / double(ok);
  }
}

void H3Load(benchmark::State& state, bool with_cert) {
  Api& api = TheApi();
  const std::string path = with_cert ? "/mtls" : "/open";
  for (auto _ : state) {
    std::vector<std::shared_ptr<quic::Connection>> conns;
    for (int c = 0; c < kConnections; ++c) {
      auto conn = quic::Dial(runtime::Background(), api.Address(), api.ClientConfig(with_cert));
      if (!conn) {
        state.SkipWithError(conn.error().Message().c_str());
        return;
      }
      conns.push_back(*conn);
    }
    std::atomic<int> next{0}, ok{0}, failed{0};
    const std::vector<std::string> server_threads = {"quic-server", "quic-handler"};
    double self0 = SelfCpu(), server0 = ThreadsCpu(server_threads);
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int c = 0; c < kConnections; ++c) {
      for (int s = 0; s < kStreams; ++s) {
        workers.emplace_back([&, c] {
          quic::H3Request r;
          r.authority = api.Address();
          r.path = path;
          while (next.fetch_add(1) < kRequests) {
            auto res = quic::Fetch(runtime::Background(), *conns[c], r);
            (res && res->status == 200 ? ok : failed).fetch_add(1);
          }
        });
      }
    }
    for (auto& w : workers) w.join();
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double server = ThreadsCpu(server_threads) - server0;
    double self = SelfCpu() - self0;
    if (failed > 0) {
      state.SkipWithError("some HTTP/3 requests failed");
      return;
    }
    state.counters["req_per_s"] = double(ok) / wall;
    state.counters["server_cpu_us_per_req"] = server * 1e6 / double(ok);
    state.counters["client_cpu_us_per_req"] = (self - server) * 1e6 / double(ok);
  }
}

void BM_Http3_OurClient(benchmark::State& state) { H3Load(state, false); }
void BM_Http3_OurClient_ClientCert(benchmark::State& state) { H3Load(state, true); }

// Whether Debian's h2load can load HTTP/3 at all: 1 when its run succeeded.
void BM_H2loadSpeaksH3(benchmark::State& state) {
  Api& api = TheApi();
  for (auto _ : state) {
    std::string report = Run("h2load --npn-list=h3 -n 10 -c 1 https://" + api.Address() + "/open");
    std::smatch m;
    static const std::regex done(R"(([0-9]+) succeeded)");
    long ok = std::regex_search(report, m, done) ? std::stol(m[1]) : 0;
    state.counters["h2load_h3_succeeded"] = double(ok);
    state.counters["h2load_h3_ok"] = ok == 10 ? 1 : 0;
    if (ok != 10) {
      std::fprintf(stderr, "h2load --npn-list=h3: %s\n", report.substr(0, 400).c_str());
    }
  }
}

BENCHMARK(BM_Http2_h2load)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Http3_OurClient)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Http3_OurClient_ClientCert)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_H2loadSpeaksH3)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete the_api;  // its listeners stop and are joined
  return 0;
}
