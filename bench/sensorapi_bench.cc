// The sensor API's HTTPS listener under h2load, beside nghttpd serving files
// of the same sizes, on loopback, in one run: "/api/v1/summary" and the
// incremental dataset route ("/api/v2/datasets/<dataset>.json?id=...", one
// client polling as the dashboard does: after its first read the answer is
// the empty array), each against nghttpd, rounds alternating so that both
// see the same machine load. Goal: at least half of nghttpd's rate.
//
// The server is the real one (sensorapi::Server, its route table over a
// sensor core on a scratch folder with no collectors and a dead cloud host,
// the real authentication, CORS, the router, the handlers), with one change:
// h2load cannot present a client certificate, so every route's
// authentication is built with SkipClientCertValidation. The rest of the
// chain (token and role work-out, transport middleware) runs as it does for
// a sensor's own callers, and the listener answers the summary on its
// network thread while the store's kept body is current, as the service's
// does.
//
// Counters: both rates, both CPU costs per request (ours: this process;
// nghttpd: its own), the ratios, and the body sizes.
// Needs h2load, nghttpd and curl (scripts/install-deps).
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cloud/qelcloud/qel_cloud.h"
#include "foundation/async/task_group.h"
#include "foundation/runtime/context.h"
#include "records/datasets/kinds/measures.h"
#include "sensor/qel/qel.h"
#include "sensor/sensorapi/handlers.h"
#include "sensor/sensorapi/sensor_routes.h"
#include "sensor/sensorapi/server.h"
#include "shared/config/config.h"
#include "support/run_program.h"
#include "support/test_ca.h"

extern char** environ;

namespace qel {
namespace {

constexpr int kRequests = 200000;
constexpr int kRounds = 3;
constexpr char kDataset[] = "speed_progress_results";

// A shell command's output, its errors included.
std::string Run(const std::string& command) { return testing::RunShell(command + " 2>&1").out; }

// Requests per second from h2load's report; 0 unless every request
// succeeded with a 2xx status.
double H2loadRate(const std::string& report) {
  std::smatch m;
  static const std::regex rate(R"(finished in [0-9.]+m?s, ([0-9.]+) req/s)");
  static const std::regex ok(R"(status codes: ([0-9]+) 2xx)");
  if (!std::regex_search(report, m, ok) || std::stoi(m[1]) != kRequests) {
    std::fprintf(stderr, "h2load: not every request succeeded:\n%s\n", report.c_str());
    return 0;
  }
  if (!std::regex_search(report, m, rate)) return 0;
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
  }
  ~Child() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
};

// Waits until something answers HTTPS at `url` (up to 10 s).
bool WaitForServer(const std::string& url) {
  for (int i = 0; i < 200; ++i) {
    if (Run("curl -sk -o /dev/null -w '%{http_code}' " + url) != "000") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

double SelfCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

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
  double rate = 0;
  double cpu_us_per_req = 0;
};

void BM_SensorApiVsNghttpd(benchmark::State& state) {
  std::string pattern = (std::filesystem::temp_directory_path() / "qel-api-bench-XXXXXX").string();
  const std::string dir = ::mkdtemp(pattern.data());
  std::filesystem::create_directories(dir + "/config");
  std::filesystem::create_directories(dir + "/www");

  // The core: no collectors, a cloud host where nothing listens.
  qelcloud::QelCloudOptions cloud_options;
  cloud_options.host = "127.0.0.1:9";
  std::shared_ptr<qelcloud::Client> cloud = std::move(*qelcloud::QelCloud::New(cloud_options));
  config::Config::Option config_options[] = {config::Config::WithEnvironment({})};
  auto cfg = config::Config::New("cli", dir + "/config", config_options);
  sensor::QelOptions qel_options;
  qel_options.data_dir = dir;
  qel_options.config_dir = dir + "/config";
  qel_options.configure_loggers = [](auto, auto, const auto&) {};
  qel_options.add_collectors = [](auto&, const auto&) {};
  auto core = sensor::NewQel(cloud, 7443, nullptr, std::move(qel_options));
  if (!core || !(*core)->Start(runtime::Background(), cfg)) {
    state.SkipWithError("the core did not start");
    return;
  }
  // A few records (the store's intake takes a handful at once); the steady
  // poll reads none of them again.
  for (int i = 0; i < 4; ++i) {
    datasets::SpeedProgressMeasure m;
    m.TestUUID = "bench";
    m.TestType = "content";
    m.Direction = "download";
    m.BytesTransferred = 1000 * i;
    (*core)->Store()->RecordBandwidthProgress(m);
  }

  testing::TestCa ca;
  testing::IssuedLeaf leaf = ca.IssueServer(
      {.common_name = "localhost", .dns_names = {"localhost"}, .ip_addresses = {"127.0.0.1"}});
  sensorapi::HandlerDeps deps;
  deps.qel = core->get();
  auto handlers = std::make_shared<sensorapi::Handlers>(std::move(deps));
  sensorapi::RouteTableBuilder routes = sensorapi::SensorRoutes(handlers);
  sensorapi::ServerOptions api;
  api.routes = [routes](std::span<const sensorapi::Middleware> transport,
                        const sensorapi::RouteAuthFactory& auth) {
    return routes(transport, [auth](std::vector<sensorapi::AuthOption> options) {
      options.push_back(sensorapi::SkipClientCertValidation());
      return auth(std::move(options));
    });
  };
  api.answers_at_once = sensorapi::SensorRoutesAnswersAtOnce(handlers);
  api.account_info = [] { return qelinfo::QelInfo(); };
  api.sensor_addresses = {"127.0.0.1"};
  auto server = sensorapi::Server::New(std::move(api));
  if (!server) {
    state.SkipWithError(server.error().Message().c_str());
    return;
  }
  (*server)->SetTLSCert(*tls::Certificate::FromPem(leaf.chain_pem, leaf.key_pem));
  const int port = FreePort();
  async::TaskGroup tasks("bench");
  sensorapi::Server* s = server->get();
  tasks.Run("h2", [s, port, ctx = tasks.Context()] { return s->StartH2(ctx, uint16_t(port), false); });
  const std::string base = "https://127.0.0.1:" + std::to_string(port);
  if (!WaitForServer(base + "/api/v1/summary")) {
    state.SkipWithError("the API did not start");
    return;
  }

  struct Target {
    std::string name;
    std::string path;
    std::string file;  // nghttpd's file of the same size
    size_t size = 0;
  };
  std::vector<Target> targets = {
      {"summary", "/api/v1/summary", "summary.json"},
      {"dataset", std::string("/api/v2/datasets/") + kDataset + ".json?id=bench", "dataset.json"},
  };
  for (Target& t : targets) {
    // The second read of the dataset is the steady one (the first hands the
    // client the whole buffer).
    Run("curl -sk -o /dev/null " + base + t.path);
    std::string body = Run("curl -sk " + base + t.path);
    t.size = body.size();
    std::ofstream(dir + "/www/" + t.file, std::ios::binary) << std::string(t.size, 'x');
    std::printf("%s: %zu bytes: %s\n", t.name.c_str(), t.size, body.substr(0, 120).c_str());
  }

  const std::string load = "h2load -n " + std::to_string(kRequests) + " -c 8 -m 16 -t 2 ";
  auto run_ours = [&](const Target& t) -> LoadResult {
    double cpu0 = SelfCpuSeconds();
    double rate = H2loadRate(Run(load + "'" + base + t.path + "'"));
    return {rate, (SelfCpuSeconds() - cpu0) / kRequests * 1e6};
  };
  auto run_nghttpd = [&](const Target& t) -> LoadResult {
    int ng_port = FreePort();
    Child nghttpd({"nghttpd", "-a", "127.0.0.1", "-d", dir + "/www", std::to_string(ng_port), leaf.key_path,
                   leaf.chain_path});
    const std::string url = "https://127.0.0.1:" + std::to_string(ng_port) + "/" + t.file;
    if (!WaitForServer(url)) return {};
    double cpu0 = ChildCpuSeconds(nghttpd.pid);
    double rate = H2loadRate(Run(load + url));
    return {rate, (ChildCpuSeconds(nghttpd.pid) - cpu0) / kRequests * 1e6};
  };

  for (auto _ : state) {
    for (const Target& t : targets) {
      LoadResult ours, ref;
      for (int round = 0; round < kRounds; ++round) {
        LoadResult a = run_ours(t);
        LoadResult b = run_nghttpd(t);
        ours.rate += a.rate / kRounds;
        ours.cpu_us_per_req += a.cpu_us_per_req / kRounds;
        ref.rate += b.rate / kRounds;
        ref.cpu_us_per_req += b.cpu_us_per_req / kRounds;
        std::printf("%s round %d: ours %.0f req/s %.2f us/req, nghttpd %.0f req/s %.2f us/req\n",
                    t.name.c_str(), round, a.rate, a.cpu_us_per_req, b.rate, b.cpu_us_per_req);
      }
      state.counters[t.name + "_bytes"] = double(t.size);
      state.counters[t.name + "_ours_req_per_s"] = ours.rate;
      state.counters[t.name + "_nghttpd_req_per_s"] = ref.rate;
      state.counters[t.name + "_ours_over_nghttpd"] = ref.rate > 0 ? ours.rate / ref.rate : 0;
      state.counters[t.name + "_ours_cpu_us_per_req"] = ours.cpu_us_per_req;
      state.counters[t.name + "_nghttpd_cpu_us_per_req"] = ref.cpu_us_per_req;
    }
  }

  tasks.Cancel();
  (void)tasks.Stop(std::chrono::seconds(10));
  server->reset();
  (void)(*core)->Stop();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SensorApiVsNghttpd)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace qel

BENCHMARK_MAIN();
