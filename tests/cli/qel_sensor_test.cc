// `qel sensor` as a new user runs it: the built program in a network
// namespace of the test's own, with the cloud unreachable. The namespace has
// loopback and a veth pair holding its default route, so the sensor sees a
// usable (Ethernet) interface and measures; its targets are on loopback.
// Its local API and sensor API answer, `qel summary` finds it on the port it
// moved to, its records come out of the local API, SIGINT stops it cleanly
// (also while it is still starting), and a SIGKILL loses no record the API
// had already served.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/qeltime/time.h"
#include "shared/config/config_override.h"
#include "support/eventually.h"
#include "support/process_maps.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace qel {
namespace {

using namespace std::chrono_literals;
using testing::ProgramResult;
using testing::RunProgram;
using testing::RunShell;
using testing::ShellStatus;
using testing::StartedProgram;

// ICMP echo to loopback through the measurement endpoint.
constexpr char kIcmpEndpoint[] =
    R"({"qel.endpoint":["127.0.0.1:7000"],"collectors.response.enable_icmp":["true"]})";

// The last `n` characters of `text`: the end of a long log.
std::string Tail(const std::string& text, size_t n = 4000) {
  return text.substr(text.size() > n ? text.size() - n : 0);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

class QelSensorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ShellStatus("mkdir -p -m 700 " + ConfigDir()), 0);
    testing::LeafSpec device{.common_name = "sensor-0001"};
    device.not_after = std::chrono::system_clock::now() + std::chrono::hours(24 * 30);
    leaf_ = ca_.IssueDevice(device);
    std::ofstream(ConfigDir() + "/private.key") << leaf_.key_pem;
    std::ofstream(ConfigDir() + "/certificate.crt") << leaf_.chain_pem;
    ns_ = "qel-sns-" + std::to_string(getpid());
    // Both ends of the veth stay in the namespace; the default route makes
    // qv0 the sensor's interface. Datagram ICMP is opened inside only.
    const std::string in = "ip netns exec " + ns_ + " ";
    ASSERT_EQ(ShellStatus("ip netns add " + ns_ + " && " + in + "ip link set lo up && " + in +
                          "ip link add qv0 type veth peer name qv1 && " + in +
                          "ip addr add 10.99.0.1/24 dev qv0 && " + in +
                          "ip addr add 10.99.0.2/24 dev qv1 && " + in + "ip link set qv0 up && " +
                          in + "ip link set qv1 up && " + in +
                          "ip route add default via 10.99.0.2 dev qv0 && " + in +
                          "sysctl -qw net.ipv4.ping_group_range='0 2147483647'"),
              0);
  }
  void TearDown() override { (void)ShellStatus("ip netns del " + ns_ + " 2>/dev/null"); }

  std::string ConfigDir() const { return base_.path() + "/.config/qel"; }
  void WriteLocalOverrides(const std::string& json) const {
    std::ofstream(ConfigDir() + "/" + std::string(config::kLocalConfigFile)) << json;
  }
  // The cloud's override layer as the sensor keeps it cached (checksummed),
  // for keys the local layer cannot hold. The local API serves only the
  // datasets named in "datasets.api" (none by default); `extra` adds keys.
  void WriteCloudLayer(const std::string& extra = "") const {
    auto layer = config::NewConfigOverride(
        "e2e-layer", std::string(config::kConfigSourceDeviceRemote),
        R"({"datasets.api":["responsiveness_1s"])" + extra + "}",
        qeltime::New(std::chrono::system_clock::now()));
    ASSERT_TRUE(layer.has_value()) << layer.error().Message();
    ASSERT_TRUE(layer->Write(ConfigDir()).has_value());
  }

  std::map<std::string, std::string> Env() const {
    return {{"QEL_CONFIG_DIR", base_.path()},
            {"QEL_CLOUD_HOST", "127.0.0.1:9"},
            {"QEL_CA_CERT_KEY", ca_.RootPem() + ca_.IntermediatePem()},
            {"QEL_LOCAL_API_PORT", "8089"},
            {"QEL_SENSOR_API_PORT", "7443"},
            {"QEL_DEPLOYMENT_TOKEN", ""}};
  }
  std::vector<std::string> InNamespace(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"/usr/sbin/ip", "netns", "exec", ns_});
    return argv;
  }
  std::string Get(const std::string& path) const {
    return RunShell("ip netns exec " + ns_ + " curl -s -m 5 'http://127.0.0.1:8089" + path + "'").out;
  }
  // The responsiveness records the local API has not yet handed to client
  // `id`, one JSON line each.
  std::vector<std::string> NewRecords(const std::string& id) const {
    std::vector<std::string> out;
    for (auto& line : Lines(Get("/api/v2/datasets/responsiveness_1s.jsonl?id=" + id))) {
      if (line.rfind("{", 0) == 0) out.push_back(std::move(line));
    }
    return out;
  }
  // Waits until the local API answers (or the sensor has ended).
  bool WaitForLocalApi(const StartedProgram& sensor) const {
    return testing::Eventually(
        [&] { return Get("/api/v1/device").rfind("{", 0) == 0 || !sensor.Running(); }, 60s);
  }

  // A GET on the sensor API with the device's own certificate, as another
  // sensor of the same cloud would (the server's name is not checked).
  std::string GetOverTls(int port, const std::string& path) const {
    return RunShell("ip netns exec " + ns_ + " curl -sk -m 5 --cert " + leaf_.chain_path + " --key " +
                    leaf_.key_path + " 'https://127.0.0.1:" + std::to_string(port) + path + "'")
        .out;
  }

  testing::TempDir base_{"qel-sensor"};
  testing::TestCa ca_;
  testing::IssuedLeaf leaf_;
  std::string ns_;
};

TEST_F(QelSensorTest, MeasuresServesItsApisAndStopsOnSigint) {
  WriteLocalOverrides(kIcmpEndpoint);
  // Something already holds the configured sensor port: the sensor moves on.
  StartedProgram squatter(InNamespace({"/usr/bin/python3", "-c",
                                       "import socket,time\n"
                                       "s=socket.socket(socket.AF_INET6);s.bind(('::',7443));s.listen()\n"
                                       "time.sleep(600)"}));
  ASSERT_TRUE(testing::Eventually([&] {
    return RunShell("ip netns exec " + ns_ + " ss -Hltn 'sport = :7443' | grep -q LISTEN").exit_code == 0;
  }));
  StartedProgram sensor(InNamespace({QEL_BINARY, "sensor"}), Env());

  std::string device;
  ASSERT_TRUE(testing::Eventually(
      [&] {
        device = Get("/api/v1/device");
        return device.rfind("{", 0) == 0 || !sensor.Running();
      },
      60s));
  EXPECT_NE(device.find("\"name\""), std::string::npos) << device;
  EXPECT_EQ(Get("/api/v1/summary").rfind("{", 0), 0u);
  // The running sensor loads none of the libraries only other commands use
  // (the terminal's, the QR code's, the remote sessions' stack).
  ASSERT_TRUE(testing::MappedIn(sensor.Pid(), "libcurl"));  // its maps are readable
  for (const char* lib : {"libncursesw", "libtinfo", "libqrencode", "libfmt", "qel-terminal",
                          "qel-webrtc", "libgstreamer"}) {
    EXPECT_FALSE(testing::MappedIn(sensor.Pid(), lib)) << lib;
  }

  // The sensor API answers on the port the sensor moved to, over mutual TLS.
  EXPECT_EQ(GetOverTls(7444, "/api/v1/summary").rfind("{", 0), 0u);

  // qel summary talks to the sensor port the sensor chose, over mutual TLS.
  ProgramResult summary = RunProgram(InNamespace({QEL_BINARY, "summary"}), Env());
  EXPECT_EQ(summary.exit_code, 0) << summary.err;
  EXPECT_EQ(summary.out.rfind("{", 0), 0u) << summary.out;

  sensor.Signal(SIGINT);
  ProgramResult r = sensor.Finish(60s);
  EXPECT_EQ(r.exit_code, 0) << Tail(r.err);
  EXPECT_NE(r.err.find("Received stop signal"), std::string::npos);
  EXPECT_NE(r.err.find("starting local API"), std::string::npos);
}

// ICMP and DNS responsiveness to loopback targets (dnsmasq in the
// namespace) come out of the local API. The local override layer cannot
// name DNS targets (and its measurement endpoint replaces every lag target
// with one), so the targets come from the cloud's layer as the sensor keeps
// it cached; the local layer only turns ICMP on.
TEST_F(QelSensorTest, RecordsReachTheLocalApi) {
  StartedProgram dnsmasq(InNamespace({"/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null",
                                      "--no-resolv", "--no-hosts", "--bind-interfaces",
                                      "--listen-address=127.0.0.1", "--port=53",
                                      "--pid-file=" + base_.File("dnsmasq.pid"), "--user=root",
                                      "--local=/qel.test/"}));
  WriteLocalOverrides(R"({"collectors.response.enable_icmp":["true"]})");
  ASSERT_NO_FATAL_FAILURE(
      WriteCloudLayer(R"(,"collectors.response.lag_endpoints":["icmp://127.0.0.1","dns://127.0.0.1:53"])"));

  StartedProgram sensor(InNamespace({QEL_BINARY, "sensor"}), Env());
  ASSERT_TRUE(WaitForLocalApi(sensor));

  // Records that name both pingers (the selection race keeps targets that
  // answered) and count answered pings.
  std::set<std::string> answered;
  std::vector<std::string> seen;
  auto answered_by = [](const std::string& line, const std::string& protocol) {
    return line.find("\"pingers\":") != std::string::npos &&
           line.find(protocol + "|127.0.0.1") != std::string::npos &&
           line.find("\"latency_count\":0,") == std::string::npos;
  };
  const bool both = testing::Eventually(
      [&] {
        for (const auto& line : NewRecords("e2e")) {
          for (const char* protocol : {"icmp", "dns"}) {
            if (answered_by(line, protocol)) answered.insert(protocol);
          }
          seen.push_back(line);
        }
        return answered.size() == 2 || !sensor.Running();
      },
      90s, 500ms);
  sensor.Signal(SIGINT);
  ProgramResult r = sensor.Finish(60s);
  EXPECT_TRUE(both) << seen.size() << " records; last: " << (seen.empty() ? "" : seen.back())
                    << "\n" << Tail(r.err);
  EXPECT_EQ(r.exit_code, 0) << Tail(r.err);
}

// A stop signal that arrives while the service is still starting (the
// sensor port is chosen and written before the core starts) ends it like
// one after the start: exit 0, no hang.
TEST_F(QelSensorTest, StopsOnSigintDuringStartUp) {
  WriteLocalOverrides(kIcmpEndpoint);
  const std::string port_file = ConfigDir() + "/sensor_port";
  StartedProgram sensor(InNamespace({QEL_BINARY, "sensor"}), Env());
  ASSERT_TRUE(testing::Eventually(
      [&] { return std::filesystem::exists(port_file) || !sensor.Running(); }, 60s,
      std::chrono::microseconds(200)));
  sensor.Signal(SIGINT);
  ProgramResult r = sensor.Finish(60s);
  EXPECT_EQ(r.exit_code, 0) << Tail(r.err);
  EXPECT_NE(r.err.find("Received stop signal"), std::string::npos) << Tail(r.err);
  EXPECT_EQ(r.err.find("Error starting qel"), std::string::npos) << Tail(r.err);
}

// SIGKILL while the sensor writes records every second: after a restart,
// every record the local API had served before the kill is served again
// (to a new reader, which starts from the beginning), and the restarted
// sensor measures on and stops cleanly.
TEST_F(QelSensorTest, RestartAfterSigkillLosesNoServedRecord) {
  WriteLocalOverrides(kIcmpEndpoint);
  ASSERT_NO_FATAL_FAILURE(WriteCloudLayer());
  std::vector<std::string> served;
  {
    StartedProgram sensor(InNamespace({QEL_BINARY, "sensor"}), Env());
    ASSERT_TRUE(WaitForLocalApi(sensor));
    ASSERT_TRUE(testing::Eventually(
        [&] {
          for (auto& line : NewRecords("before")) served.push_back(std::move(line));
          return served.size() >= 5 || !sensor.Running();
        },
        90s, 200ms));
    ASSERT_GE(served.size(), 5u);
    // Right after a read, with the next second's records on their way.
    for (auto& line : NewRecords("before")) served.push_back(std::move(line));
    sensor.Signal(SIGKILL);
    ProgramResult killed = sensor.Finish(30s);
    EXPECT_EQ(killed.exit_code, -1);
  }

  StartedProgram sensor(InNamespace({QEL_BINARY, "sensor"}), Env());
  ASSERT_TRUE(WaitForLocalApi(sensor));
  std::set<std::string> after;
  std::vector<std::string> missing;
  auto find_missing = [&] {
    for (auto& line : NewRecords("after")) after.insert(std::move(line));
    missing.clear();
    for (const auto& line : served) {
      if (!after.contains(line)) missing.push_back(line);
    }
    return missing.empty();
  };
  // The restarted sensor also adds records of its own.
  EXPECT_TRUE(testing::Eventually([&] { return find_missing() && after.size() > served.size(); }, 60s,
                                  500ms))
      << missing.size() << " of " << served.size() << " served records are gone, first: "
      << (missing.empty() ? "" : missing.front());

  sensor.Signal(SIGINT);
  ProgramResult r = sensor.Finish(60s);
  EXPECT_EQ(r.exit_code, 0) << Tail(r.err);
}

}  // namespace
}  // namespace qel
