// `qel link` and `qel setup` as a user runs them: the built program with a
// device already provisioned by the fake cloud's CA, against the fake cloud's
// invite and deployment-token routes; every answer's message and exit code.
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_cloud.h"
#include "support/run_program.h"
#include "support/test_ca.h"

namespace qel {
namespace {

using testing::CloudReply;
using testing::ProgramResult;
using testing::RunProgram;

// Runs the built program's link and setup commands against a fake cloud, then checks exit code,
// messages and the requests the cloud received. SetUp writes a device key and certificate into a
// temporary folder, and Qel points the program at that folder, at the cloud and at the CA that
// issued the certificate. A test sets the cloud's routes first, runs the command, then counts
// posts. The cloud's request record spans runs, so the table tests clear it before each case.
class QelLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qel-link-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    config_dir_ = base_ + "/.config/qel";
    ASSERT_EQ(std::system(("mkdir -p -m 700 " + config_dir_).c_str()), 0);
    testing::LeafSpec device{.common_name = "sensor-0001"};
    device.not_after = std::chrono::system_clock::now() + std::chrono::hours(24 * 30);
    auto leaf = ca_.IssueDevice(device);
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before any program reads it.
    std::ofstream(config_dir_ + "/private.key") << leaf.key_pem;
    std::ofstream(config_dir_ + "/certificate.crt") << leaf.chain_pem;
  }
  void TearDown() override { std::system(("rm -rf " + base_).c_str()); }

  ProgramResult Qel(std::vector<std::string> args, const std::string& input = "",
                    std::map<std::string, std::string> extra = {}) {
    args.insert(args.begin(), QEL_BINARY);
    std::map<std::string, std::string> env = {{"QEL_CONFIG_DIR", base_},
                                              {"QEL_CLOUD_HOST", cloud_.Host()},
                                              {"QEL_CA_CERT_KEY", ca_.RootPem() + ca_.IntermediatePem()},
                                              {"QEL_DEPLOYMENT_TOKEN", ""}};
    // Assignment through operator[] replaces a default of the same name, which is how the setup
    // test supplies its own QEL_DEPLOYMENT_TOKEN; insert would keep the default.
    for (auto& [k, v] : extra) env[k] = v;
    return RunProgram(args, env, input);
  }
  // Counts posts to exactly this path since the last ClearRequests; each comparison adds 0 or 1.
  int Posts(const std::string& path) const {
    int n = 0;
    for (const auto& r : cloud_.Requests()) n += r.method == "POST" && r.path == path;
    return n;
  }

  // Has to stay above cloud_: members are built in declaration order and cloud_ is constructed
  // from ca_.
  testing::TestCa ca_;
  testing::FakeCloud cloud_{ca_};
  std::string base_, config_dir_;
};

// Builds the invite lookup's answer. Zero has a meaning of its own in two fields: Invite(0, 7, 0)
// is still accepted after 7 uses, so max_uses 0 sets no limit, and minutes 0 drops the "for 30
// minutes" part of the message.
std::string Invite(int max_uses, int accepted, int minutes) {
  return R"({"id":"i1","name":"Lab","invite_code":"gcode","max_uses":)" + std::to_string(max_uses) +
         R"(,"accepted":)" + std::to_string(accepted) + R"(,"duration_minutes":)" +
         std::to_string(minutes) + "}";
}

TEST_F(QelLinkTest, InviteCodesAndDeploymentTokens) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string input;
    CloudReply invite;      // GET of the invite
    int deployment_status;  // POST of a deployment token
    int exit_code;
    std::string out;  // the whole standard output
    std::string log;  // within standard error
    int accepts;      // invite accepts posted
  };
  // The answer is trimmed and its case ignored, so " Y " accepts, but "yes" declines. Declining
  // ends with 0, whereas input that closes before an answer is an error and ends with 1. An invite
  // with 3 of 3 uses taken fails before anything is printed, even with -y.
  const std::vector<Case> cases = {
      {"single-use invite accepted with -y", {"link", "Gcode", "-y"}, "", {200, Invite(1, 0, 30)}, 0, 0,
       "This is a single-use invite code\nLinking to Lab for 30 minutes...\nDevice linked.\n", "", 1},
      {"invite confirmed at the prompt", {"link", "gcode"}, " Y \n", {200, Invite(0, 7, 0)}, 0, 0,
       "Linking to Lab...\nProceed to accept invite? Type y to continue: Device linked.\n", "", 1},
      {"invite declined", {"link", "gcode"}, "yes\n", {200, Invite(3, 1, 0)}, 0, 0,
       "Linking to Lab...\nProceed to accept invite? Type y to continue: Invite not accepted.\n", "", 0},
      {"input closed at the prompt", {"link", "gcode"}, "", {200, Invite(3, 1, 0)}, 0, 1,
       "Linking to Lab...\nProceed to accept invite? Type y to continue: ", "failed to read confirmation", 0},
      {"invite used up", {"link", "gcode", "-y"}, "", {200, Invite(3, 3, 0)}, 0, 1, "",
       "invite limit has been reached", 0},
      {"unknown invite", {"link", "gcode", "-y"}, "", {404, "{}"}, 0, 1, "", "failed to find invite details", 0},
      {"deployment token", {"link", "dtok"}, "", {404, "{}"}, 200, 0, "Device linked.\n", "", 0},
      {"deployment token refused", {"link", "dtok"}, "", {404, "{}"}, 404, 1, "",
       "failed to apply deployment token", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.ClearRequests();
    // Routes use the code as typed. For "Gcode" the accept must be posted under that spelling,
    // although the invite's own invite_code says "gcode".
    cloud_.Route("GET", "/api/v2/invites/" + c.args[1], c.invite);
    cloud_.Route("POST", "/api/v1/invites/" + c.args[1] + "/accept", {200, "{}"});
    cloud_.Route("POST", "/api/v1/device/deployment", {c.deployment_status, "{}"});
    ProgramResult r = Qel(c.args, c.input);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    // An exact comparison. The prompt has no line end, so the outcome follows on the same line.
    EXPECT_EQ(r.out, c.out);
    EXPECT_NE(r.err.find(c.log), std::string::npos) << r.err;
    // Shows that a declined or used-up invite was not accepted behind the message.
    EXPECT_EQ(Posts("/api/v1/invites/" + c.args[1] + "/accept"), c.accepts);
  }
}

TEST_F(QelLinkTest, SetupAppliesTheDeploymentTokenFromTheEnvironment) {
  struct Case {
    std::string token;
    int status;
    int exit_code;
    std::string log;
  };
  // Setup tells a refused token from a failed check: 404 ends with 2, 500 with 1. A 409 means the
  // device is linked already and counts as success. Spaces around the token do no harm.
  const std::vector<Case> cases = {
      {"", 200, 0, ""},
      {" tok-1 ", 200, 0, "deployment token applied"},
      {"tok-1", 409, 0, "deployment token is valid; device is already linked"},
      {"tok-1", 404, 2, "deployment token rejected by qel cloud"},
      {"tok-1", 500, 1, "could not check deployment token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token + " " + std::to_string(c.status));
    cloud_.ClearRequests();
    cloud_.Route("POST", "/api/v1/device/deployment", {c.status, "{}"});
    ProgramResult r = Qel({"setup"}, "", {{"QEL_DEPLOYMENT_TOKEN", c.token}});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_NE(r.err.find(c.log), std::string::npos) << r.err;
    // One post even after a 500, so setup does not retry; without a token the cloud is not asked.
    EXPECT_EQ(Posts("/api/v1/device/deployment"), c.token.empty() ? 0 : 1);
  }
}

TEST_F(QelLinkTest, CommandsNeedASetUpDevice) {
  // The private key stays in place: a missing certificate alone makes the device count as not set
  // up.
  std::remove((config_dir_ + "/certificate.crt").c_str());
  // link gets no token here, yet the missing configuration is what it reports.
  for (const char* command : {"link", "summary", "logs", "diagnostics"}) {
    SCOPED_TRACE(command);
    ProgramResult r = Qel({command});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("Unable to find qel configuration."), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace qel
