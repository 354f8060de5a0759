// A sensor that accepts farlink sessions, as a program of its own for tests
// that run it in a network namespace apart from the caller's: a sensor core
// on a scratch folder behind the real sensor API routes, served over HTTPS
// (HTTP/2) on --api-address and over the data channels of the sessions the
// cloud brokers (the cloud client with the identity the test issued,
// farlink::Server behind the assembly's acceptance hook).
//
//   farlink_target_sensor --id=sensor-b --roots=root.pem --cert=chain.pem --key=key.pem
//       --api-cert=api.pem --api-key=api.key --api-address=198.51.100.3
//       --cloud-host=203.0.113.1:P --mqtt-host=203.0.113.1 --mqtt-ports=P1,P2
//       --gather=198.51.100.3 [--web-records=N --url-bytes=M]
//
// It writes --web-records web fetch records (each URL --url-bytes long) to
// the core's store, then, once the cloud client is online, prints
// "ready <api port>" on stdout (the API listener may still be starting). On stdin it answers "sessions" with
// "sessions <count>"; "quit" (or the end of stdin) stops everything it
// started, joined, and exits 0. Exit 1 when a step fails (the log, on
// stderr, tells which); 2 for a bad command line.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "cloud/farlink/session_server.h"
#include "cloud/httpbridge/farlink_pool.h"
#include "cloud/qelcloud/qel_cloud.h"
#include "foundation/async/task_group.h"
#include "foundation/log/handlers.h"
#include "foundation/log/log.h"
#include "foundation/qeltime/time.h"
#include "net/http_testing.h"
#include "net/tls/certificate.h"
#include "sensor/api_testing.h"
#include "sensor/app/farlink_hooks.h"
#include "sensor/qel_testing.h"
#include "sensor/sensorapi/handlers.h"
#include "sensor/sensorapi/sensor_routes.h"
#include "sensor/sensorapi/server.h"
#include "store/convert/format.h"
#include "support/files.h"

namespace qel {
namespace {

int Fail(const std::string& what) {
  std::cerr << "farlink_target_sensor: " << what << std::endl;
  return 1;
}

std::vector<int> Ports(const std::string& text) {
  std::vector<int> out;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');) out.push_back(std::stoi(part));
  return out;
}

// How many web fetch records of the last hour the store holds.
size_t StoredRecords(sensor::testing::CoreHarness& harness) {
  const qeltime::Time now = qeltime::Now();
  auto stream = harness.qel->Store()->StreamRecords(
      "web_responsiveness_results", qeltime::Time::FromUnixMilli(now.UnixMilli() - 3600000),
      qeltime::Time::FromUnixMilli(now.UnixMilli() + 3600000), convert::Format{});
  if (!stream) return 0;
  size_t lines = 0;
  std::vector<char> buf(64 << 10);
  for (;;) {
    auto n = (*stream)->Read(buf);
    if (!n || *n == 0) break;
    lines += static_cast<size_t>(std::count(buf.begin(), buf.begin() + static_cast<long>(*n), '\n'));
  }
  (void)(*stream)->Close();
  return lines;
}

int Run(std::map<std::string, std::string> flags) {
  log::HandlerOptions log_options;
  log_options.level = log::Level::kInfo;
  log_options.utc_time = true;
  log::SetDefaultHandler(std::make_shared<log::TextHandler>(log::StderrWriter(), log_options));

  // The core and its data.
  sensor::testing::CoreHarness harness(sensor::testing::CoreSetup{});
  if (!harness.qel) return Fail("no sensor core");
  harness.Certify(flags["id"]);
  if (auto st = harness.Start(); !st) return Fail("starting the core: " + st.error().Message());
  const int records = flags.contains("web-records") ? std::stoi(flags["web-records"]) : 0;
  const size_t url_bytes = flags.contains("url-bytes") ? std::stoul(flags["url-bytes"]) : 20;
  for (int i = 0; i < records; ++i) {
    types::WebContentMeasures fetch;
    fetch.TTFB = static_cast<uint32_t>(1000 + i);
    fetch.DNS = static_cast<uint32_t>(i);
    std::string path = "https://example.test/" + std::to_string(i) + "/";
    fetch.URL = path + std::string(url_bytes > path.size() ? url_bytes - path.size() : 0, 'u');
    if (auto st = harness.qel->Store()->RecordWebContent(fetch); !st) {
      return Fail("recording a web fetch: " + st.error().Message());
    }
    // One at a time, each stored before the next: a burst overflows the
    // dataset's output queues, which drop what does not fit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (StoredRecords(harness) != static_cast<size_t>(i + 1)) {
      if (std::chrono::steady_clock::now() > deadline) return Fail("a web fetch record was not stored");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  auto roots = tls::CaPool::FromPem(testing::ReadFile(flags["roots"]));
  if (!roots) return Fail("roots: " + roots.error().Message());
  auto identity = tls::Certificate::FromPem(testing::ReadFile(flags["cert"]), testing::ReadFile(flags["key"]));
  if (!identity) return Fail("identity: " + identity.error().Message());
  auto api_cert = tls::Certificate::FromPem(testing::ReadFile(flags["api-cert"]),
                                            testing::ReadFile(flags["api-key"]));
  if (!api_cert) return Fail("API certificate: " + api_cert.error().Message());

  // The API: the real routes over the core, on the link's address.
  sensorapi::HandlerDeps deps;
  deps.qel = harness.qel.get();
  deps.farlink_pool = std::make_shared<httpbridge::FarlinkPool>();
  auto handlers = std::make_shared<sensorapi::Handlers>(std::move(deps));
  sensorapi::ServerOptions api_options;
  api_options.routes = sensorapi::SensorRoutes(handlers);
  api_options.account_info = [] { return sensorapi::testing::AccountWithOrgs(); };
  api_options.client_roots = std::make_shared<tls::CaPool>(*roots);
  api_options.sensor_addresses = {flags["api-address"]};
  auto api = sensorapi::Server::New(std::move(api_options));
  if (!api) return Fail("API server: " + api.error().Message());
  (*api)->SetTLSCert(*api_cert);
  const int api_port = http::testing::FreePort();

  async::TaskGroup tasks("farlink-target");
  sensorapi::Server* api_server = api->get();
  tasks.Run("api-h2", [api_server, port = static_cast<uint16_t>(api_port), ctx = tasks.Context()]() {
    return api_server->StartH2(ctx, port, /*alt_svc=*/false);
  });

  // The cloud client with the test's identity, and the sessions it brings.
  qelcloud::QelCloudOptions cloud_options;
  cloud_options.host = flags["cloud-host"];
  cloud_options.roots = *roots;
  cloud_options.mqtt_host = flags["mqtt-host"];
  cloud_options.mqtt_ports = Ports(flags["mqtt-ports"]);
  auto made = qelcloud::QelCloud::New(std::move(cloud_options));
  if (!made) return Fail("cloud client: " + made.error().Message());
  std::shared_ptr<qelcloud::QelCloud> cloud(std::move(*made));
  if (auto st = cloud->Initialize(*identity); !st) return Fail("identity: " + st.error().Message());
  // What the sensor core does with the two commands.
  qelcloud::QelCloud* raw = cloud.get();
  cloud->SetCommandCallback([raw](const commands::Command& c) -> qel::Status {
    if (c.Name == "farlinkRequest") raw->FarlinkQel(c);
    if (c.Name == "farlinkCandidate") raw->FarlinkCandidate(c);
    return Ok();
  });
  farlink::ServerOptions farlink_options;
  farlink_options.gather_addresses = {flags["gather"]};
  auto server = std::make_shared<farlink::Server>(
      app::FarlinkChannelHandler((*api)->Handler(), tasks.Launcher()), farlink_options);
  cloud->SetOnFarlinkSession(app::FarlinkSessionAcceptor(cloud, server, tasks.Launcher(), true));

  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (cloud->QelCloudStatus() != "online" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (cloud->QelCloudStatus() != "online") {
    status = Fail("the cloud client is not online: " + std::string(cloud->QelCloudStatus()));
  }
  if (status == 0) {
    std::cout << "ready " << api_port << std::endl;
    for (std::string line; std::getline(std::cin, line) && line != "quit";) {
      if (line == "sessions") std::cout << "sessions " << server->SessionCount() << std::endl;
    }
  }

  if (auto st = server->Close(); !st) status = Fail("closing the farlink server: " + st.error().Message());
  tasks.Cancel();
  auto report = tasks.Stop(std::chrono::seconds(30));
  if (!report.Ok()) status = Fail("the tasks did not stop cleanly");
  cloud->Stop();
  std::cerr << "farlink_target_sensor: stopped" << std::endl;
  return status;
}

}  // namespace
}  // namespace qel

int main(int argc, char** argv) {
  std::map<std::string, std::string> flags;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto eq = arg.find('=');
    if (!arg.starts_with("--") || eq == std::string::npos) {
      std::cerr << "farlink_target_sensor: bad argument " << arg << std::endl;
      return 2;
    }
    flags[arg.substr(2, eq - 2)] = arg.substr(eq + 1);
  }
  for (const char* required : {"id", "roots", "cert", "key", "api-cert", "api-key", "api-address",
                               "cloud-host", "mqtt-host", "mqtt-ports", "gather"}) {
    if (!flags.contains(required)) {
      std::cerr << "farlink_target_sensor: --" << required << " is required" << std::endl;
      return 2;
    }
  }
  return qel::Run(std::move(flags));
}
