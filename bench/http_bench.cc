// HTTP server and client throughput against Debian's reference programs, on
// loopback, in one run each:
//  - h2load against our HTTP/2 server (a trivial handler, declared never to
//    block or not) and against nghttpd serving the same small body, over TLS
//    and h2c, runs alternating;
//    counters: both rates, both CPU costs per request, and the ratios.
//  - a 1 GiB download over TLS through our client's streaming sink and through
//    `curl -o /dev/null` from the same server; counters: both rates and
//    ours/curl.
//  - new TLS connections of a client that trusts the system's roots beside
//    its own (as the bandwidth testers' clients do); counter: this process's
//    CPU per connection, client and server handshake together.
// Needs h2load, nghttpd and curl (scripts/install-deps).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/http/client.h"
#include "net/http/server.h"
#include "support/run_program.h"
#include "support/test_ca.h"

extern char** environ;

namespace {

using namespace qel;

constexpr std::string_view kSmallBody = "hello, benchmark\n";

// A shell command's output, its errors included.
std::string Run(const std::string& command) { return testing::RunShell(command + " 2>&1").out; }

// Requests per second from h2load's report ("finished in 1.2s, 123.4 req/s").
double H2loadRate(const std::string& report) {
  std::smatch m;
  static const std::regex re(R"(finished in [0-9.]+m?s, ([0-9.]+) req/s)");
  if (!std::regex_search(report, m, re)) return 0;
  return std::stod(m[1]);
}

struct Child {
  pid_t pid = -1;
  explicit Child(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let it listen
  }
  ~Child() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
};

struct Pki {
  testing::TestCa ca;
  testing::IssuedLeaf server = ca.IssueServer(
      {.common_name = "localhost", .dns_names = {"localhost"}, .ip_addresses = {"127.0.0.1"}});
  std::shared_ptr<const tls::Certificate> cert =
      *tls::Certificate::FromPem(server.chain_pem, server.key_pem);

  http::ServerOptions Options() const {
    http::ServerOptions o;
    o.tls = tls::ServerSettings{
        .certificate = tls::FromSource(std::make_shared<tls::CertificateSource>(cert))};
    return o;
  }
};

int FreePort() {
  auto s = http::Server::Start({}, [](http::ServerRequest&, http::ResponseWriter&) {});
  int port = (*s)->Port();
  (void)(*s)->Stop(std::chrono::seconds(0));
  return port;
}

// CPU seconds (user and system) this process has used.
double SelfCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// CPU seconds (user and system) process `pid` has used, from /proc.
double ChildCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct LoadResult {
  double rate = 0;            // requests per second
  double cpu_us_per_req = 0;  // the server's CPU time per request
};

constexpr int kRequests = 200000;

// h2load against our server with a trivial handler and against nghttpd
// serving the same body, alternating (ours, nghttpd, ours, nghttpd, ...) so
// that both see the same machine load; TLS (ALPN h2) or h2c by the first
// argument, our handler on the network thread or the worker pool by the
// second.
// Counters: both rates, both CPU costs per request (ours: this process;
// nghttpd: its own), and the ratios.
void BM_H2loadOursVsNghttpd(benchmark::State& state) {
  const bool tls = state.range(0) == 1;
  const bool never_blocks = state.range(1) == 1;
  constexpr int kRounds = 3;
  Pki pki;
  const std::string load = "h2load -n " + std::to_string(kRequests) + " -c 8 -m 16 -t 2 ";
  const std::string scheme = tls ? "https" : "http";
  std::string root = pki.ca.Dir() + "/www";
  std::filesystem::create_directories(root);
  std::ofstream(root + "/small.txt") << kSmallBody;

  auto run_ours = [&]() -> LoadResult {
    http::ServerOptions options = tls ? pki.Options() : http::ServerOptions{};
    // Its handler writes a few bytes and returns: declared never to block,
    // it is answered on the network thread, as nghttpd answers from its own;
    // undeclared, on the worker pool (what a handler that may block costs).
    if (never_blocks) options.never_blocks = [](const http::ServerRequest&) { return true; };
    auto ours = http::Server::Start(options, [](http::ServerRequest&, http::ResponseWriter& w) {
      (void)w.Write(kSmallBody);
    });
    if (!ours) return {};
    double cpu0 = SelfCpuSeconds();
    double rate = H2loadRate(
        Run(load + scheme + "://127.0.0.1:" + std::to_string((*ours)->Port()) + "/small.txt"));
    double cpu = SelfCpuSeconds() - cpu0;
    (void)(*ours)->Stop(std::chrono::seconds(1));
    return {rate, cpu / kRequests * 1e6};
  };
  auto run_nghttpd = [&]() -> LoadResult {
    int port = FreePort();
    std::vector<std::string> argv = {"nghttpd", "-a", "127.0.0.1", "-d", root};
    if (!tls) argv.push_back("--no-tls");
    argv.push_back(std::to_string(port));
    if (tls) {
      argv.push_back(pki.server.key_path);
      argv.push_back(pki.server.chain_path);
    }
    Child nghttpd(argv);
    double cpu0 = ChildCpuSeconds(nghttpd.pid);
    double rate =
        H2loadRate(Run(load + scheme + "://127.0.0.1:" + std::to_string(port) + "/small.txt"));
    double cpu = ChildCpuSeconds(nghttpd.pid) - cpu0;
    return {rate, cpu / kRequests * 1e6};
  };

  for (auto _ : state) {
    LoadResult ours, ref;
    for (int round = 0; round < kRounds; ++round) {
      LoadResult a = run_ours();
      LoadResult b = run_nghttpd();
      ours.rate += a.rate / kRounds;
      ours.cpu_us_per_req += a.cpu_us_per_req / kRounds;
      ref.rate += b.rate / kRounds;
      ref.cpu_us_per_req += b.cpu_us_per_req / kRounds;
      std::printf("%s %s round %d: ours %.0f req/s %.2f us/req, nghttpd %.0f req/s %.2f us/req\n",
                  tls ? "tls" : "h2c", never_blocks ? "network thread" : "worker pool", round,
                  a.rate, a.cpu_us_per_req, b.rate, b.cpu_us_per_req);
    }
    state.counters["ours_req_per_s"] = ours.rate;
    state.counters["nghttpd_req_per_s"] = ref.rate;
    state.counters["ours_over_nghttpd"] = ref.rate > 0 ? ours.rate / ref.rate : 0;
    state.counters["ours_cpu_us_per_req"] = ours.cpu_us_per_req;
    state.counters["nghttpd_cpu_us_per_req"] = ref.cpu_us_per_req;
    state.counters["cpu_ours_over_nghttpd"] =
        ref.cpu_us_per_req > 0 ? ours.cpu_us_per_req / ref.cpu_us_per_req : 0;
  }
}
BENCHMARK(BM_H2loadOursVsNghttpd)
    ->ArgNames({"tls", "never_blocks"})
    ->Args({1, 1})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({0, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

void BM_Download1GiBOursVsCurl(benchmark::State& state) {
  Pki pki;
  constexpr size_t kTotal = size_t{1} << 30;
  const bool h2 = state.range(0) == 2;
  auto server = http::Server::Start(pki.Options(), [](http::ServerRequest&, http::ResponseWriter& w) {
    static const std::string chunk(1 << 20, 'q');
    w.header().Set("Content-Length", std::to_string(kTotal));
    for (size_t sent = 0; sent < kTotal; sent += chunk.size()) {
      if (!w.Write(chunk)) return;
    }
  });
  if (!server) {
    state.SkipWithError("server did not start");
    return;
  }
  std::string url = "https://localhost:" + std::to_string((*server)->Port()) + "/1g";
  auto client = http::Client::New({.version = h2 ? http::VersionPolicy::kHttp2Only
                                                 : http::VersionPolicy::kHttp11Only,
                                   .roots = *tls::CaPool::FromPem(pki.ca.RootPem()),
                                   .use_system_roots = false,
                                   .read_buffer_size = http::kBulkReadBufferSize});
  for (auto _ : state) {
    size_t received = 0;
    http::Request req{.url = url};
    req.body_sink = [&](std::string_view chunk) -> Status {
      received += chunk.size();
      return Ok();
    };
    auto start = std::chrono::steady_clock::now();
    auto r = (*client)->Do(runtime::Background(), std::move(req));
    double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!r || received != kTotal) {
      state.SkipWithError("download failed");
      return;
    }
    start = std::chrono::steady_clock::now();
    Run("curl -sS " + std::string(h2 ? "--http2" : "--http1.1") + " --cacert " +
        pki.ca.RootPath() + " -o /dev/null " + url);
    double curl = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["ours_MiB_per_s"] = 1024 / ours;
    state.counters["curl_MiB_per_s"] = 1024 / curl;
    state.counters["ours_over_curl"] = curl / ours;
  }
  (void)(*server)->Stop(std::chrono::seconds(1));
}
BENCHMARK(BM_Download1GiBOursVsCurl)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// Each iteration drops the client's idle connections and sends one small
// request, so every request opens a connection and shakes hands. Arg 0: the
// test root as an extra root beside the system's; 1: as an additional root
// (the system's for the host name, else this one with any name). Either way
// the system's roots take part in every handshake: the CPU counter shows
// whether they are parsed again for each one.
void BM_NewTlsConnectionCpu(benchmark::State& state) {
  Pki pki;
  auto server = http::Server::Start(pki.Options(), [](http::ServerRequest&, http::ResponseWriter& w) {
    (void)w.Write(kSmallBody);
  });
  if (!server) {
    state.SkipWithError("server did not start");
    return;
  }
  const std::string url = "https://localhost:" + std::to_string((*server)->Port()) + "/";
  http::ClientOptions o;
  o.version = http::VersionPolicy::kHttp11Only;
  auto roots = *tls::CaPool::FromPem(pki.ca.RootPem());
  if (state.range(0) == 0) {
    o.roots = roots;
  } else {
    o.additional_roots = roots;
  }
  auto client = http::Client::New(std::move(o));
  int64_t connections = 0;
  const double cpu0 = SelfCpuSeconds();
  for (auto _ : state) {
    (*client)->CloseIdleConnections();
    auto r = (*client)->Do(runtime::Background(), http::Request{.url = url});
    if (!r || r->status_code != 200) {
      state.SkipWithError("request failed");
      return;
    }
    ++connections;
  }
  state.counters["cpu_ms_per_connection"] =
      connections > 0 ? 1000 * (SelfCpuSeconds() - cpu0) / double(connections) : 0;
  (void)(*server)->Stop(std::chrono::seconds(1));
}
BENCHMARK(BM_NewTlsConnectionCpu)->Arg(0)->Arg(1)->Iterations(200)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
