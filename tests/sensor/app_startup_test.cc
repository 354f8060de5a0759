// The service assembly's option rules and the start-up steps that read the
// environment and the configuration directory, on a temporary directory.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/log/log.h"
#include "sensor/app/options.h"
#include "sensor/app/startup_files.h"
#include "support/test_ca.h"

namespace qel::app {
namespace {

// An empty error text means the options must be accepted. Each failing case changes one switch of
// a valid preset, which ties the message to that switch.
TEST(AppOptionsTest, RulesBetweenOptionsAndTheFixedSets) {
  struct Case {
    std::string name;
    Options options;
    std::string error;
  };
  // Takes the options by value, so the change touches a copy.
  auto with = [](Options o, auto change) {
    change(o);
    return o;
  };
  const std::vector<Case> cases = {
      {"sensor", SensorOptions(), ""},
      {"server", MeasureServerOptions(), ""},
      {"link", LinkOptions(), ""},
      {"client", ClientOptions(), ""},
      {"sensor without cloud", with(SensorOptions(), [](Options& o) { o.EnableQelCloud = false; }),
       "EnableSensor option requires EnableQelCloud"},
      {"bridge without sensor", with(LinkOptions(), [](Options& o) { o.EnableHttpBridge = true; }),
       "EnableHttpBridge and EnableBridgeServer options require EnableSensor"},
      {"bridge server without sensor",
       with(ClientOptions(), [](Options& o) { o.EnableBridgeServer = true; }),
       "EnableHttpBridge and EnableBridgeServer options require EnableSensor"},
      {"farlink without sensor",
       with(LinkOptions(), [](Options& o) { o.EnableFarlinkServer = true; }),
       "EnableFarlinkServer option requires EnableSensor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = ValidateOptions(c.options);
    // Success is mapped to the empty string, so one comparison checks both the verdict and the
    // exact text.
    EXPECT_EQ(st ? "" : st.error().Message(), c.error);
  }
  // ValidateOptions does not report these preset values, so they are pinned directly: a failed
  // first certificate check is an error for the measurement server but not for the sensor.
  Options server = MeasureServerOptions();
  EXPECT_TRUE(server.CertManagerOptions.PeriodicCheck && server.CertManagerOptions.ErrOnInitialFailure);
  EXPECT_TRUE(server.ForceSimpleMeasurementServer && !server.EnableSensor && !server.EnableQelCloud);
  Options sensor = SensorOptions();
  EXPECT_FALSE(sensor.CertManagerOptions.ErrOnInitialFailure);
  EXPECT_TRUE(sensor.EnableFarlinkServer && sensor.EnableSignalHandler);
}

// Gives each test an empty configuration tree of its own. Environment variables belong to the
// whole process, so these tests cannot run side by side in one process.
class AppStartupFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/qel-app-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    // QEL_CONFIG_DIR names the base directory, while the files are looked up in .config/qel below
    // it.
    config_dir_ = base_ + "/.config/qel";
    ASSERT_EQ(std::system(("mkdir -p " + config_dir_).c_str()), 0);
    setenv("QEL_CONFIG_DIR", base_.c_str(), 1);
    // Clears what the developer's shell or an earlier test that stopped at a failed assertion may
    // have left set.
    for (const char* v : {"QEL_CA_CERT_KEY", "QEL_CA_CERT_PATH", "QEL_JWT_VERIFY_KEY_PATH",
                          "QEL_FARLINK_SERVER_DISABLED"}) {
      unsetenv(v);
    }
  }
  void TearDown() override {
    unsetenv("QEL_CONFIG_DIR");
    std::system(("rm -rf " + base_).c_str());
  }
  void Write(const std::string& path, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the next call reads it.
    std::ofstream(path) << text;
  }

  std::string base_, config_dir_;
};

// Sources are added from the weakest to the strongest while the weaker ones stay in place, so each
// new answer proves precedence: config directory, then path, then variable. The "error" fallback
// tells a failure from an empty result.
TEST_F(AppStartupFilesTest, CustomCAPrecedenceAndReadFailures) {
  EXPECT_EQ(CustomCACertPEM().value_or("error"), "") << "none at all";
  Write(config_dir_ + "/ca-intermediate.crt", "from-config-dir");
  EXPECT_EQ(CustomCACertPEM().value_or("error"), "from-config-dir");
  Write(base_ + "/ca.pem", "from-path");
  setenv("QEL_CA_CERT_PATH", (base_ + "/ca.pem").c_str(), 1);
  EXPECT_EQ(CustomCACertPEM().value_or("error"), "from-path");
  setenv("QEL_CA_CERT_KEY", "from-variable", 1);
  EXPECT_EQ(CustomCACertPEM().value_or("error"), "from-variable");
  unsetenv("QEL_CA_CERT_KEY");

  // The config directory still holds a usable file here, so the failure shows that a bad path is
  // not passed over for the next source.
  setenv("QEL_CA_CERT_PATH", (base_ + "/missing.pem").c_str(), 1);
  auto missing = CustomCACertPEM();
  ASSERT_FALSE(missing);
  // Searching backwards from position 0 can match only at the start, making this a prefix test;
  // the reason after it is left open.
  EXPECT_EQ(missing.error().Message().rfind("failed to read QEL_CA_CERT_PATH: ", 0), 0u)
      << missing.error().Message();
  unsetenv("QEL_CA_CERT_PATH");

  // A config-dir file that exists but cannot be read is an error, not "none".
  std::remove((config_dir_ + "/ca-intermediate.crt").c_str());
  // A directory in the file's place exists but cannot be read as a file, even by root, whom
  // permission bits would not stop.
  ASSERT_EQ(mkdir((config_dir_ + "/ca-intermediate.crt").c_str(), 0700), 0);
  auto unreadable = CustomCACertPEM();
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().Message().rfind("failed to read ca-intermediate.crt from config dir: ", 0), 0u)
      << unreadable.error().Message();
}

TEST_F(AppStartupFilesTest, VerificationKeyFromPathOrConfigDir) {
  EXPECT_EQ(JwtVerifyKeyPEM().value_or("error"), "");
  Write(config_dir_ + "/jwt-user.pub", "config-dir-key");
  EXPECT_EQ(JwtVerifyKeyPEM().value_or("error"), "config-dir-key");
  // The key written above is still there, so an explicit path that cannot be read must fail
  // instead of falling back to it.
  setenv("QEL_JWT_VERIFY_KEY_PATH", (base_ + "/none.pub").c_str(), 1);
  auto missing = JwtVerifyKeyPEM();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message().rfind("failed to read QEL_JWT_VERIFY_KEY_PATH: ", 0), 0u);
  unsetenv("QEL_JWT_VERIFY_KEY_PATH");
}

TEST_F(AppStartupFilesTest, FarlinkSwitchIssuerAndOrgLabel) {
  struct Case {
    const char* value;  // nullptr: unset
    bool disabled;
    std::string log;
  };
  // Surrounding blanks are ignored, and blank counts as unset. A value that is not a boolean, like
  // "yes", switches the server off and logs a different message.
  const std::vector<Case> cases = {
      {nullptr, false, ""},
      {"  ", false, ""},
      {"false", false, ""},
      {" 1 ", true, "incoming Farlink disabled by QEL_FARLINK_SERVER_DISABLED"},
      {"True", true, "incoming Farlink disabled by QEL_FARLINK_SERVER_DISABLED"},
      {"yes", true, "disabling incoming Farlink: invalid QEL_FARLINK_SERVER_DISABLED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) setenv("QEL_FARLINK_SERVER_DISABLED", c.value, 1);
    else unsetenv("QEL_FARLINK_SERVER_DISABLED");
    // A fresh capture for each case keeps the counts below from including earlier messages.
    auto capture = std::make_shared<log::CaptureHandler>();
    log::ScopedHandler scoped(capture);
    EXPECT_EQ(FarlinkServerDisabled(), c.disabled);
    if (!c.log.empty()) EXPECT_EQ(capture->Find(c.log).size(), 1u);
    else EXPECT_TRUE(capture->Entries().empty());
  }

  // A leading "core" label becomes "auth" and the path is added; a host starting otherwise, or an
  // empty one, has no issuer.
  EXPECT_EQ(LongTokenIssuer("core.example.test"), "https://auth.example.test/oidc");
  EXPECT_EQ(LongTokenIssuer("api.example.test"), "");
  EXPECT_EQ(LongTokenIssuer(""), "");

  EXPECT_EQ(OrgLabel(""), "Qel");
  testing::TestCa ca;
  EXPECT_EQ(OrgLabel(ca.RootPem()), "Qel-Custom") << "a CA naming no organisation";
}

// One-letter contents are enough, so only the presence of the two files is tested, not whether
// they parse.
TEST_F(AppStartupFilesTest, InitializedOnlyWithKeyAndCertificate) {
  auto capture = std::make_shared<log::CaptureHandler>();
  log::ScopedHandler scoped(capture);
  EXPECT_FALSE(IsAppInitialized());
  Write(config_dir_ + "/private.key", "k");
  EXPECT_FALSE(IsAppInitialized()) << "certificate.crt missing";
  EXPECT_EQ(capture->Find("Unable to find qel configuration.\nIf qel is already running, run this "
                          "command as the same user running Qel with any appropriate environment "
                          "variables set.\nIf qel has not yet been initialized, run `qel setup` or "
                          "`qel sensor` to register with Qel Cloud.")
                .size(),
            2u);
  Write(config_dir_ + "/certificate.crt", "c");
  EXPECT_TRUE(IsAppInitialized());
  // Logged by each of the three calls, while the hint above came only from the two that returned
  // false.
  EXPECT_EQ(capture->Find("Using config dir: " + config_dir_).size(), 3u);
  auto vars = capture->Find("Found environment variables");
  ASSERT_FALSE(vars.empty());
  EXPECT_NE(vars[0].AttrText("vars").find("QEL_CONFIG_DIR=" + base_), std::string::npos);
}

}  // namespace
}  // namespace qel::app
