// `qel app` as a user's session runs it: the built program, on Linux's own
// native side, as an ordinary user in a network namespace of the test's own
// with the cloud unreachable. It refuses the superuser, runs the sensor with
// a closed file mask, leaves a second copy's sensor unstarted (the store is
// held) and stops cleanly on SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace qel {
namespace {

using namespace std::chrono_literals;
using testing::ProgramResult;
using testing::RunProgram;
using testing::RunShell;
using testing::StartedProgram;

constexpr const char* kUser = "65534";  // nobody

std::string Tail(const std::string& s) { return s.substr(s.size() > 4000 ? s.size() - 4000 : 0); }

class QelAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string config_dir = dir_.path() + "/.config/qel";
    ASSERT_EQ(RunShell("mkdir -p -m 700 " + config_dir).exit_code, 0);
    testing::LeafSpec device{.common_name = "sensor-0002"};
    device.not_after = std::chrono::system_clock::now() + std::chrono::hours(24 * 30);
    const testing::IssuedLeaf leaf = ca_.IssueDevice(device);
    std::ofstream(config_dir + "/private.key") << leaf.key_pem;
    std::ofstream(config_dir + "/certificate.crt") << leaf.chain_pem;
    std::ofstream(config_dir + "/localconfig.json")
        << R"({"qel.endpoint":["127.0.0.1:7000"],"collectors.response.enable_icmp":["true"]})";
    ASSERT_EQ(RunShell(std::string("chown -R ") + kUser + ":" + kUser + " " + dir_.path()).exit_code, 0);
    ns_ = "qel-app-" + std::to_string(getpid());
    ASSERT_EQ(RunShell("ip netns add " + ns_ + " && ip netns exec " + ns_ + " ip link set lo up && ip netns exec " +
                       ns_ + " sysctl -qw net.ipv4.ping_group_range='0 2147483647'")
                  .exit_code,
              0);
  }
  void TearDown() override { (void)RunShell("ip netns del " + ns_ + " 2>/dev/null"); }

  std::map<std::string, std::string> Env() const {
    return {{"QEL_CONFIG_DIR", dir_.path()},
            {"HOME", dir_.path()},
            {"QEL_CLOUD_HOST", "127.0.0.1:9"},
            {"QEL_CA_CERT_KEY", ca_.RootPem() + ca_.IntermediatePem()},
            {"QEL_LOCAL_API_PORT", "8089"},
            {"QEL_SENSOR_API_PORT", "7443"},
            {"QEL_DEPLOYMENT_TOKEN", ""},
            // Present, so the host keeps it: the test reads the log.
            {"QEL_LOG_CONSOLE_ENABLED", "true"}};
  }
  // The program in the namespace as the ordinary user.
  std::vector<std::string> AsUser(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"/usr/sbin/ip", "netns", "exec", ns_, "/usr/bin/setpriv",
                               std::string("--reuid=") + kUser, std::string("--regid=") + kUser,
                               "--clear-groups"});
    return argv;
  }
  std::string Get(const std::string& path) const {
    return RunShell("ip netns exec " + ns_ + " curl -s -m 5 'http://127.0.0.1:8089" + path + "'").out;
  }

  testing::TempDir dir_{"qel-app"};
  testing::TestCa ca_;
  std::string ns_;
};

TEST_F(QelAppTest, RefusesTheSuperuser) {
  ProgramResult r = RunProgram({QEL_BINARY, "app"}, Env());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Qel Sensor.app must run in a logged-in user's session."), std::string::npos) << r.err;
}

TEST_F(QelAppTest, RunsTheSensorUntilSigtermAndASecondCopyLeavesItRunning) {
  StartedProgram app(AsUser({QEL_BINARY, "app", "--background"}), Env());
  std::string device;
  ASSERT_TRUE(testing::Eventually(
      [&] {
        device = Get("/api/v1/device");
        return device.rfind("{", 0) == 0 || !app.Running();
      },
      90s));
  ASSERT_EQ(device.rfind("{", 0), 0u) << device;

  // The session's files are the user's alone.
  std::ifstream status("/proc/" + std::to_string(app.Pid()) + "/status");
  std::stringstream text;
  text << status.rdbuf();
  EXPECT_NE(text.str().find("Umask:\t0077"), std::string::npos) << text.str();

  // A second copy finds the store held and ends with 0, the first unharmed.
  ProgramResult second = RunProgram(AsUser({QEL_BINARY, "app"}), Env());
  EXPECT_EQ(second.exit_code, 0) << Tail(second.err);
  EXPECT_NE(second.err.find("Qel storage is already in use; leaving the existing sensor running"),
            std::string::npos)
      << Tail(second.err);
  EXPECT_TRUE(app.Running());
  EXPECT_EQ(Get("/api/v1/device").rfind("{", 0), 0u);

  app.Signal(SIGTERM);
  ProgramResult r = app.Finish(90s);
  EXPECT_EQ(r.exit_code, 0) << Tail(r.err);
  EXPECT_NE(r.err.find("Qel Sensor is running."), std::string::npos) << Tail(r.err);
  EXPECT_NE(r.err.find("Received stop signal"), std::string::npos) << Tail(r.err);
}

}  // namespace
}  // namespace qel
