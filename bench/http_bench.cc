// HTTP server and client throughput against Debian's reference programs, on
// loopback, in one run each:
//  - h2load against our HTTP/2 server (a trivial handler) and against nghttpd
//    serving the same small body; counters: both rates and ours/nghttpd.
//  - a 1 GiB download over TLS through our client's streaming sink and through
//    `curl -o /dev/null` from the same server; counters: both rates and
//    ours/curl.
// Needs h2load, nghttpd and curl (scripts/install-deps).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "net/http/client.h"
#include "net/http/server.h"
#include "support/test_ca.h"

extern char** environ;

namespace {

using namespace qel;

constexpr std::string_view kSmallBody = "hello, benchmark\n";

std::string Run(const std::string& command) {
  std::string out;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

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

void BM_H2loadOursVsNghttpd(benchmark::State& state) {
  Pki pki;
  const std::string load = "h2load -n 200000 -c 8 -m 16 -t 2 ";
  for (auto _ : state) {
    http::ServerOptions options = pki.Options();  // default pool: 8 workers
    auto ours = http::Server::Start(options, [](http::ServerRequest&, http::ResponseWriter& w) {
      (void)w.Write(kSmallBody);
    });
    if (!ours) {
      state.SkipWithError("server did not start");
      return;
    }
    double ours_rate =
        H2loadRate(Run(load + "https://127.0.0.1:" + std::to_string((*ours)->Port()) + "/small.txt"));
    (void)(*ours)->Stop(std::chrono::seconds(1));

    std::string root = pki.ca.Dir() + "/www";
    std::filesystem::create_directories(root);
    std::ofstream(root + "/small.txt") << kSmallBody;
    int port = FreePort();
    double ref_rate = 0;
    {
      Child nghttpd({"nghttpd", "-a", "127.0.0.1", "-d", root, std::to_string(port),
                     pki.server.key_path, pki.server.chain_path});
      ref_rate = H2loadRate(Run(load + "https://127.0.0.1:" + std::to_string(port) + "/small.txt"));
    }
    state.counters["ours_req_per_s"] = ours_rate;
    state.counters["nghttpd_req_per_s"] = ref_rate;
    state.counters["ours_over_nghttpd"] = ref_rate > 0 ? ours_rate / ref_rate : 0;
  }
}
BENCHMARK(BM_H2loadOursVsNghttpd)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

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
                                   .use_system_roots = false});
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

}  // namespace

BENCHMARK_MAIN();
