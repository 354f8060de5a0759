// The sensor core measuring for real: the default collectors, the file store
// on a scratch folder and a dead cloud host, with the measurement endpoint
// set to loopback through the local override layer ("localconfig.json"):
// ICMP echo to 127.0.0.1, or HTTP/3 to our own measurement server. It starts,
// responsiveness records reach the file store (read back through the store's
// query API) within seconds, and it stops within its deadline with every task
// joined; a second stop does nothing. Once more without a reachable avahi
// daemon, discovery failing. System telemetry counts the disk of the core's
// own folders meanwhile. The cloud's speed-test command, through the real
// broker, runs a test against the measurement server and is acknowledged.
//
// Its own program: the process CA pool, which the internet pingers trust
// besides the system's roots, is built once per process from this test's CA.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "foundation/async/task_group.h"
#include "platform/certificates/ca_pool.h"
#include "probes/measureserver/server.h"
#include "qel_testing.h"
#include "sensor/qel/qel.h"
#include "store/convert/stream.h"
#include "support/eventually.h"
#include "support/fake_broker.h"
#include "support/fake_cloud.h"
#include "support/test_ca.h"

namespace qel::sensor {
namespace {

using namespace std::chrono_literals;
using ::qel::testing::Eventually;
using testing::CoreHarness;
using testing::CoreSetup;

// A port free on 127.0.0.1 for both TCP and UDP at the time of asking (the
// measurement server serves HTTPS and HTTP/3 on one port number).
uint16_t FreeLoopbackPort() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    int tcp = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (bind(tcp, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        getsockname(tcp, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      close(tcp);
      continue;
    }
    int udp = socket(AF_INET, SOCK_DGRAM, 0);
    const bool udp_free = bind(udp, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    close(udp);
    close(tcp);
    if (udp_free) return ntohs(addr.sin_port);
  }
  return 0;
}

// The measurement server on loopback with a certificate of the test CA,
// which the process CA pool trusts.
class LoopbackMeasureServer {
 public:
  explicit LoopbackMeasureServer(::qel::testing::TestCa& ca) {
    ::qel::testing::LeafSpec spec;
    spec.common_name = "127.0.0.1";
    spec.ip_addresses = {"127.0.0.1"};
    auto leaf = ca.IssueServer(spec, "measure");
    auto cert = tls::Certificate::FromPem(leaf.chain_pem, leaf.key_pem);
    EXPECT_TRUE(cert.has_value());
    std::shared_ptr<const tls::Certificate> shared = cert ? *cert : nullptr;
    measureserver::ServerConfig config;
    config.ListenAddress = "127.0.0.1";
    config.GetWebCert =
        [shared](std::string_view) -> Expected<std::shared_ptr<const tls::Certificate>> {
      return shared;
    };
    server_ = std::make_unique<measureserver::Server>(config);
    server_->SetPKICert(shared);
    port_ = FreeLoopbackPort();
    tasks_.Run("measure-server",
               [this]() -> Status { return server_->Start(tasks_.Context(), port_); });
  }
  ~LoopbackMeasureServer() {
    server_->Stop(5s);
    (void)tasks_.StopAndWait(5s);
  }
  bool Listening() const { return server_->Listening(); }
  uint16_t port() const { return port_; }

 private:
  async::TaskGroup tasks_{"measure-server-test", runtime::Background()};
  std::unique_ptr<measureserver::Server> server_;
  uint16_t port_ = 0;
};

// One CA for the process: its root is the process CA pool.
::qel::testing::TestCa& ProcessCa() {
  static ::qel::testing::TestCa* ca = [] {
    auto* made = new ::qel::testing::TestCa("Qel Measuring");
    EXPECT_TRUE(certificates::InitializeCACertPool(made->RootPem()).has_value());
    return made;
  }();
  return *ca;
}

struct MeasuringCase {
  std::string name;
  // The local layer, "PORT" standing for the measurement server's port.
  std::string local_overrides;
  // The pinger the records name ("PORT" as above).
  std::string pinger;
  // The avahi-backed discovery with no daemon reachable, or the scripted
  // responder (up).
  bool no_avahi;
  friend void PrintTo(const MeasuringCase& c, std::ostream* os) { *os << c.name; }
};

class QelMeasuringTest : public ::testing::TestWithParam<MeasuringCase> {};

// Sets an environment variable of this process for a scope (set before the
// core's threads start, removed after they have ended).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
  ~ScopedEnv() { unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
};

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Whether the file store holds, since `since`, a responsiveness record that
// names `pinger` and counts answered pings; `stored` gets what it holds.
bool StoredResponsiveness(const qelstore::QelStore& store, qeltime::Time since,
                          const std::string& pinger, std::string& stored) {
  auto stream =
      store.StreamRecords("responsiveness_1s", since,
                          qeltime::New(std::chrono::system_clock::now() + 1min), convert::Format{});
  if (!stream) return false;
  auto text = convert::ReadAll(**stream);
  (void)(*stream)->Close();
  stored = text ? *text : "";
  std::istringstream lines(stored);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(pinger) != std::string::npos &&
        line.find(R"("latency_count":0,)") == std::string::npos) {
      return true;
    }
  }
  return false;
}

// Whether a system telemetry record holds the disk in use and the sensor's
// own share of it.
bool TelemetryCountsDisk(qelstore::QelStore& store) {
  auto records = store.LastRecords("system_telemetry_1s", 30);
  if (!records) return false;
  for (const auto& record : *records) {
    auto line = record->Encode();
    if (line && line->find("\"disk_used_avg_bytes\"") != std::string::npos &&
        line->find("\"qel_disk_avg_bytes\"") != std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST_P(QelMeasuringTest, MeasuresIntoTheFileStoreThenStops) {
  auto& ca = ProcessCa();
  LoopbackMeasureServer measure_server(ca);
  ASSERT_TRUE(Eventually([&] { return measure_server.Listening(); }));

  CoreSetup setup;
  setup.ca = &ca;
  setup.real_collectors = true;
  setup.real_discovery = GetParam().no_avahi;
  setup.local_overrides =
      Replace(GetParam().local_overrides, "PORT", std::to_string(measure_server.port()));
  // The harness's scratch folder is made with the harness; the system bus
  // address must name a socket nobody serves, so avahi is never reached.
  std::optional<ScopedEnv> no_bus;
  if (GetParam().no_avahi) {
    no_bus.emplace("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/qel-test-bus");
  }
  CoreHarness h(setup);
  ASSERT_TRUE(h.qel);
  h.Certify("sensor-measuring");
  const qeltime::Time started_at = qeltime::Now();

  auto started = h.Start();
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  EXPECT_TRUE(Eventually([&] {
    auto states = h.qel->MonitorStates();
    return states.contains("response") && states["response"];
  })) << ::testing::PrintToString(h.qel->MonitorStates());
  EXPECT_EQ(h.qel->Discovery()->Started(), !GetParam().no_avahi);

  const std::string pinger =
      Replace(GetParam().pinger, "PORT", std::to_string(measure_server.port()));
  std::string stored;
  EXPECT_TRUE(Eventually(
      [&] { return StoredResponsiveness(*h.qel->Store(), started_at, pinger, stored); }, 30s))
      << "no responsiveness record of " << pinger << " in the file store: " << stored;
  // System telemetry counts the disk of the core's own folders.
  EXPECT_TRUE(Eventually([&] { return TelemetryCountsDisk(*h.qel->Store()); }, 30s))
      << "no system telemetry record with the disk in use";

  auto done = h.qel->Done();
  ASSERT_TRUE(done.has_value());
  const auto stop_began = std::chrono::steady_clock::now();
  ASSERT_TRUE(h.qel->Stop().has_value());
  // Within the core's deadline (5 s) for its tasks, the monitors and the
  // store; a straggler would have been waited for and shown here.
  EXPECT_LT(std::chrono::steady_clock::now() - stop_began, 15s);
  EXPECT_TRUE(done->IsDone());
  EXPECT_FALSE(h.qel->Store()->IsStarted());
  for (const auto& [key, running] : h.qel->MonitorStates()) EXPECT_FALSE(running) << key;
  EXPECT_TRUE(h.qel->Stop().has_value());
}

// The cloud's "triggerSpeedtest" command the whole way: over the broker to
// the core, on the bus to the real bandwidth collector, which acknowledges
// it with the test's identifier and measures against our measurement server
// on loopback (the measurement endpoint); the speed record and the cloud's
// bandwidth report carry the same test.
TEST(QelSpeedtestCommandTest, MeasuresAgainstTheServerAndAcknowledges) {
  auto& ca = ProcessCa();
  LoopbackMeasureServer measure_server(ca);
  ASSERT_TRUE(Eventually([&] { return measure_server.Listening(); }));
  ::qel::testing::FakeBroker broker(ca);
  ASSERT_TRUE(broker.Start()) << broker.Log();
  ::qel::testing::FakeCloud fake(ca);
  const std::string id = "sensor-speedtest";
  const std::string report_path = "/api/v2/device/" + id + "/report-bandwidth";
  fake.Route("GET", "/api/v2/device/me/overrides", {.status = 204});
  fake.Route("POST", report_path, {.status = 200, .body = "{}"});

  CoreSetup setup;
  setup.ca = &ca;
  setup.real_collectors = true;
  setup.cloud_host = fake.Host();
  setup.mqtt_host = "127.0.0.1";
  setup.mqtt_ports = broker.Ports();
  setup.local_overrides =
      R"({"qel.endpoint":["127.0.0.1:)" + std::to_string(measure_server.port()) + R"("]})";
  CoreHarness h(setup);
  ASSERT_TRUE(h.qel);
  h.Certify(id);
  ASSERT_TRUE(h.Start().has_value());
  ::qel::testing::CloudClient cloud_side(ca, broker.Ports()[0]);
  ASSERT_TRUE(cloud_side.Connect(id + "/commandack/#"));
  ASSERT_TRUE(Eventually([&] { return h.DiscreteJson("qelcloud_status").find("online") !=
                                      std::string::npos; }))
      << broker.Log();

  // The bandwidth collector measures only over a connected interface: the
  // network collector's first reading comes first.
  ASSERT_TRUE(Eventually([&] {
    const std::string network = h.DiscreteJson("network_interface");
    return network.find(R"("type":")") != std::string::npos &&
           network.find(R"("type":"None")") == std::string::npos;
  }, 60s)) << h.DiscreteJson("network_interface");
  // The command may come before the link has subscribed: sent again until
  // its acknowledgement arrives.
  const std::string command =
      R"({"id":"speed-1","name":"triggerSpeedtest","version":1,)"
      R"("additionalData":{"test_type":"content"},"ackRequired":true})";
  std::optional<::qel::testing::CloudClient::Message> ack;
  ASSERT_TRUE(Eventually(
      [&] {
        if (!cloud_side.Publish(id + "/commands", command)) return false;
        ack = cloud_side.Next(std::chrono::seconds(2));
        return ack.has_value();
      },
      60s));
  EXPECT_EQ(ack->topic, id + "/commandack/speed-1");
  // {"test_uuid":"<the event's id>"}: no test was running.
  const std::string prefix = R"({"test_uuid":")";
  ASSERT_EQ(ack->payload.rfind(prefix, 0), 0u) << ack->payload;
  const std::string test_uuid = ack->payload.substr(prefix.size(), 36);
  EXPECT_EQ(ack->payload, prefix + test_uuid + R"("})");

  // The record of that test: measured both ways against the server.
  std::string record;
  ASSERT_TRUE(Eventually(
      [&] {
        auto last = h.qel->Store()->LastRecords("speed_results", 5);
        if (!last) return false;
        for (const auto& r : *last) {
          auto line = r->Encode().value_or("");
          if (line.find(R"("test_uuid":")" + test_uuid + "\"") != std::string::npos) record = line;
        }
        return !record.empty();
      },
      120s));
  EXPECT_NE(record.find(R"("speed_test_server":"https://127.0.0.1:)" +
                        std::to_string(measure_server.port()) + "\""),
            std::string::npos)
      << record;
  EXPECT_NE(record.find(R"("download_status":1)"), std::string::npos) << record;
  EXPECT_NE(record.find(R"("upload_status":1)"), std::string::npos) << record;
  // The cloud's report names the same test.
  std::string report;
  EXPECT_TRUE(Eventually([&] {
    for (const auto& r : fake.Requests()) {
      if (r.path == report_path && r.body.find(test_uuid) != std::string::npos) report = r.body;
    }
    return !report.empty();
  }));
  EXPECT_NE(report.find(R"("test_type":"content")"), std::string::npos) << report;
  EXPECT_TRUE(h.qel->Stop().has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Loopback, QelMeasuringTest,
    ::testing::Values(
        MeasuringCase{
            "IcmpEcho",
            R"({"qel.endpoint":["127.0.0.1:PORT"],"collectors.response.enable_icmp":["true"]})",
            "icmp|127.0.0.1|v4", false},
        MeasuringCase{"Http3", R"({"qel.endpoint":["127.0.0.1:PORT"]})", "h3|127.0.0.1:PORT|v4",
                      false},
        MeasuringCase{
            "IcmpEchoWithoutAvahi",
            R"({"qel.endpoint":["127.0.0.1:PORT"],"collectors.response.enable_icmp":["true"]})",
            "icmp|127.0.0.1|v4", true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qel::sensor
