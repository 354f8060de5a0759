// `qel sensor` as a new user runs it: the built program in a network
// namespace of the test's own, with the cloud unreachable and a loopback
// target set through the local override layer; its local API and sensor API
// answer, `qel summary` finds it on the port it moved to, and SIGINT stops
// it cleanly.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/run_program.h"
#include "support/test_ca.h"

namespace qel {
namespace {

using namespace std::chrono_literals;
using testing::ProgramResult;
using testing::RunProgram;
using testing::RunShell;
using testing::StartedProgram;

class QelSensorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qel-sensor-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    const std::string config_dir = base_ + "/.config/qel";
    ASSERT_EQ(std::system(("mkdir -p -m 700 " + config_dir).c_str()), 0);
    testing::LeafSpec device{.common_name = "sensor-0001"};
    device.not_after = std::chrono::system_clock::now() + std::chrono::hours(24 * 30);
    leaf_ = ca_.IssueDevice(device);
    const auto& leaf = leaf_;
    std::ofstream(config_dir + "/private.key") << leaf.key_pem;
    std::ofstream(config_dir + "/certificate.crt") << leaf.chain_pem;
    // ICMP echo to loopback: the one target this namespace has.
    std::ofstream(config_dir + "/localconfig.json")
        << R"({"qel.endpoint":["127.0.0.1:7000"],"collectors.response.enable_icmp":["true"]})";
    ns_ = "qel-sns-" + std::to_string(getpid());
    ASSERT_EQ(RunShell("ip netns add " + ns_ + " && ip netns exec " + ns_ + " ip link set lo up").exit_code, 0);
  }
  void TearDown() override {
    (void)RunShell("ip netns del " + ns_ + " 2>/dev/null");
    std::system(("rm -rf " + base_).c_str());
  }

  std::map<std::string, std::string> Env() const {
    return {{"QEL_CONFIG_DIR", base_},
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

  // A GET on the sensor API with the device's own certificate, as another
  // sensor of the same cloud would (the server's name is not checked).
  std::string GetOverTls(int port, const std::string& path) const {
    return RunShell("ip netns exec " + ns_ + " curl -sk -m 5 --cert " + leaf_.chain_path + " --key " +
                    leaf_.key_path + " 'https://127.0.0.1:" + std::to_string(port) + path + "'")
        .out;
  }

  testing::TestCa ca_;
  testing::IssuedLeaf leaf_;
  std::string base_, ns_;
};

TEST_F(QelSensorTest, MeasuresServesItsApisAndStopsOnSigint) {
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

  // The sensor API answers on the port the sensor moved to, over mutual TLS.
  EXPECT_EQ(GetOverTls(7444, "/api/v1/summary").rfind("{", 0), 0u);

  // qel summary talks to the sensor port the sensor chose, over mutual TLS.
  ProgramResult summary = RunProgram(InNamespace({QEL_BINARY, "summary"}), Env());
  EXPECT_EQ(summary.exit_code, 0) << summary.err;
  EXPECT_EQ(summary.out.rfind("{", 0), 0u) << summary.out;

  sensor.Signal(SIGINT);
  ProgramResult r = sensor.Finish(60s);
  EXPECT_EQ(r.exit_code, 0) << r.err.substr(r.err.size() > 4000 ? r.err.size() - 4000 : 0);
  EXPECT_NE(r.err.find("Received stop signal"), std::string::npos);
  EXPECT_NE(r.err.find("starting local API"), std::string::npos);
}

}  // namespace
}  // namespace qel
