// Managed preferences and the deployment token: strict decoding, the trust
// checks on the file, the environment it sets, the token file fallback, and
// that the token never reaches the log.
#include "platform/deployment/deployment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "foundation/log/log.h"
#include "platform/deployment/mdm_config.h"
#include "shared/config/instance.h"

namespace qel::deployment {
namespace {

namespace fs = std::filesystem;

constexpr char kSecret[] = "dt-5b1f0c9e-secret";

// An XML property list whose root dictionary holds `body`.
std::string Plist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\"><dict>" +
         body + "</dict></plist>\n";
}

std::string Env(const std::map<std::string, std::string>& entries) {
  std::string out = "<key>QelEnvironment</key><dict>";
  for (const auto& [k, v] : entries) out += "<key>" + k + "</key><string>" + v + "</string>";
  return out + "</dict>";
}

// A binary property list {"QelEnvironment": {name: value}} laid out by hand
// (values up to 14 bytes).
std::string BinaryEnvPlist(const std::string& name, const std::string& value) {
  std::string out = "bplist00";
  std::vector<size_t> offsets;
  auto ascii = [&](const std::string& s) {
    offsets.push_back(out.size());
    out.push_back(static_cast<char>(0x50 | s.size()));
    out += s;
  };
  offsets.push_back(out.size());
  out += std::string{'\xd1', 1, 2};  // object 0: {1: 2}
  ascii("QelEnvironment");           // object 1
  offsets.push_back(out.size());
  out += std::string{'\xd1', 3, 4};  // object 2: {3: 4}
  ascii(name);                       // object 3
  ascii(value);                      // object 4
  const size_t table = out.size();
  for (size_t o : offsets) out.push_back(static_cast<char>(o));
  std::string trailer(32, '\0');
  trailer[6] = 1;  // offset size
  trailer[7] = 1;  // reference size
  trailer[15] = static_cast<char>(offsets.size());
  trailer[23] = 0;  // top object
  trailer[31] = static_cast<char>(table);
  return out + trailer;
}

class DeploymentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qel-deployment-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    config_dir_ = dir_ / ".config" / "qel";
    fs::create_directories(config_dir_);
    for (const char* name : {"QEL_DEPLOYMENT_TOKEN", "QEL_CONFIG_DIR", "QEL_DATA_DIR",
                             "QEL_LAB_DEPLOYMENT_TOKEN", "QEL_TEST_A", "QEL_TEST_B"}) {
      const char* v = std::getenv(name);
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
      unsetenv(name);
    }
    setenv("QEL_CONFIG_DIR", dir_.c_str(), 1);
    path_ = (dir_ / "io.qel.sensor.plist").string();
  }

  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    config::ResetInstanceForTesting();
    fs::remove_all(dir_);
  }

  void Write(const std::string& contents, mode_t mode = 0644) {
    std::ofstream(path_, std::ios::binary) << contents;
    ASSERT_EQ(chmod(path_.c_str(), mode), 0);
  }
  void WriteTokenFile(const std::string& contents) {
    std::ofstream(config_dir_ / "deployment_token.txt", std::ios::binary) << contents;
  }
  static std::optional<std::string> Get(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  // No log record carries the secret, in its message or any attribute.
  void ExpectSecretNeverLogged() {
    for (const auto& e : capture_->Entries()) {
      EXPECT_EQ(e.message.find(kSecret), std::string::npos) << e.message;
      for (const auto& a : e.attrs) {
        EXPECT_EQ(log::AttrValueText(a.value).find(kSecret), std::string::npos)
            << e.message << " " << a.key;
      }
    }
  }

  fs::path dir_;
  fs::path config_dir_;
  std::string path_;
  std::map<std::string, std::optional<std::string>> saved_;
  std::shared_ptr<log::CaptureHandler> capture_ = std::make_shared<log::CaptureHandler>();
  log::ScopedHandler scoped_{capture_};
};

TEST_F(DeploymentTest, FixedPathAndErrors) {
  EXPECT_EQ(ManagedPreferencesPath(), "/etc/qel/managed-preferences/io.qel.sensor.plist");
  EXPECT_EQ(kDeploymentTokenInvalid.Message(), "deployment token is invalid");
  EXPECT_EQ(kDeploymentTokenAlreadyLinked.Message(),
            "deployment token failed, device is already linked");
  Error wrapped = Error::Wrap("request certificate", Error::Wrap("cloud", kDeploymentTokenInvalid));
  EXPECT_TRUE(Is(wrapped, kDeploymentTokenInvalid));
  EXPECT_FALSE(Is(wrapped, kDeploymentTokenAlreadyLinked));
  EXPECT_FALSE(Is(Error("deployment token is invalid"), kDeploymentTokenInvalid));
}

TEST_F(DeploymentTest, MissingFileIsNoError) {
  auto c = loadMDMConfig(path_);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_FALSE(*c);
  ASSERT_EQ(capture_->Find("Attempting to read MDM configuration").size(), 1u);
  auto missing = capture_->Find("MDM configuration file not found");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].level, log::Level::kDebug);
  EXPECT_EQ(missing[0].AttrText("path"), path_);
  EXPECT_TRUE(loadConfiguration(path_));
  EXPECT_FALSE(Get("QEL_DEPLOYMENT_TOKEN"));
}

TEST_F(DeploymentTest, ReadsEveryKey) {
  Write(Plist(std::string("<key>QelDeploymentToken</key><string>") + kSecret + "</string>" +
              Env({{"QEL_TEST_A", "1"}, {"QEL_TEST_B", "two words"}}) +
              "<key>QelSkipIntroduction</key><true/>"
              "<key>QelAllowIntroductionLater</key><false/>"
              "<key>QelEnableRestrictions</key><true/>"
              "<key>QelEnableLocationPrompt</key><true/>"
              "<key>QelEnableNetworkPrompt</key><true/>"
              "<key>LaunchInBackground</key><true/>"
              "<key>HideDockIcon</key><true/>"
              "<key>QelDeviceNameOverride</key><string>desk-7</string>"
              "<key>QelCaCertKey</key><string>ca</string>"
              "<key>QelCloudHost</key><string>cloud.example</string>"
              "<key>QelMqttHost</key><string>mqtt.example</string>"
              "<key>SomethingElse</key><integer>5</integer>"));
  auto c = loadMDMConfig(path_);
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_TRUE(*c);
  const MDMConfig& m = **c;
  EXPECT_EQ(m.deployment_token, kSecret);
  EXPECT_EQ(m.environment,
            (std::map<std::string, std::string>{{"QEL_TEST_A", "1"}, {"QEL_TEST_B", "two words"}}));
  EXPECT_TRUE(m.skip_introduction);
  EXPECT_FALSE(m.allow_introduction_later);
  EXPECT_TRUE(m.enable_restrictions && m.enable_location_prompt && m.enable_network_prompt);
  EXPECT_TRUE(m.launch_in_background && m.hide_dock_icon);
  EXPECT_EQ(m.qel_device_name_override, "desk-7");
  EXPECT_EQ(m.ca_cert_key, "ca");
  EXPECT_EQ(m.cloud_host, "cloud.example");
  EXPECT_EQ(m.mqtt_host, "mqtt.example");
  auto ok = capture_->Find("Successfully read MDM configuration");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0].AttrText("hasToken"), "true");
  EXPECT_EQ(ok[0].AttrText("path"), path_);
  ExpectSecretNeverLogged();
}

TEST_F(DeploymentTest, WrongKindsAndBadDocumentsFailToDecode) {
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {Plist("<key>HideDockIcon</key><string>yes</string>"),
       R"(failed to decode MDM config: plist: key "HideDockIcon" holds a string, not a boolean)"},
      {Plist("<key>QelDeploymentToken</key><integer>7</integer>"),
       R"(failed to decode MDM config: plist: key "QelDeploymentToken" holds an integer, not a string)"},
      {Plist("<key>QelEnvironment</key><array/>"),
       R"(failed to decode MDM config: plist: key "QelEnvironment" holds an array, not a dictionary)"},
      {Plist("<key>QelEnvironment</key><dict><key>QEL_TEST_A</key><true/></dict>"),
       R"(failed to decode MDM config: plist: entry "QEL_TEST_A" of key "QelEnvironment" holds a boolean, not a string)"},
      {"<plist version=\"1.0\"><array/></plist>",
       "failed to decode MDM config: plist: the root holds an array, not a dictionary"},
      {"<plist version=\"1.0\"><dict><key>A</key>",
       "failed to decode MDM config: plist: invalid property list"},
      {"", "failed to decode MDM config: plist: invalid property list"},
  };
  for (const auto& c : cases) {
    capture_->Clear();
    Write(c.body);
    auto got = loadMDMConfig(path_);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().Message(), c.want);
    auto logged = capture_->Find("Failed to decode MDM configuration");
    ASSERT_EQ(logged.size(), 1u) << c.want;
    EXPECT_EQ(logged[0].level, log::Level::kError);
    // The whole load fails the same way, with its warning.
    capture_->Clear();
    auto st = loadConfiguration(path_);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
    ASSERT_EQ(capture_->Find("Failed to load MDM configuration").size(), 1u);
  }
}

TEST_F(DeploymentTest, EnvironmentNamesAndValues) {
  EXPECT_TRUE(IsValidEnvironmentName("QEL_A1_B"));
  EXPECT_TRUE(IsValidEnvironmentName("QEL__"));
  for (const char* bad :
       {"QEL_", "QEL_lower", "QEL_Mixed", "PATH", "qel_X", "QEL_A-B", "QEL_A B", ""}) {
    EXPECT_FALSE(IsValidEnvironmentName(bad)) << bad;
  }
  for (const char* bad : {"QEL_", "QEL_lower", "PATH"}) {
    Write(Plist(std::string("<key>QelDeploymentToken</key><string>") + kSecret + "</string>" +
                Env({{"QEL_TEST_A", "1"}, {bad, "x"}})));
    auto c = loadMDMConfig(path_);
    ASSERT_FALSE(c) << bad;
    EXPECT_EQ(c.error().Message(), std::string("invalid MDM environment variable \"") + bad + "\"");
    // Nothing from a refused file reaches the environment.
    EXPECT_FALSE(loadConfiguration(path_));
    EXPECT_FALSE(Get("QEL_TEST_A"));
    EXPECT_FALSE(Get("QEL_DEPLOYMENT_TOKEN"));
  }
  // The binary form decodes too.
  Write(BinaryEnvPlist("QEL_TEST_A", "ab"));
  auto ok = loadMDMConfig(path_);
  ASSERT_TRUE(ok) << ok.error().Message();
  ASSERT_TRUE(*ok);
  EXPECT_EQ((*ok)->environment.at("QEL_TEST_A"), "ab");
}

TEST_F(DeploymentTest, UntrustedFilesAreIgnoredWithAWarning) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  const std::string doc = Plist(std::string("<key>QelDeploymentToken</key><string>") + kSecret +
                                "</string>" + Env({{"QEL_TEST_A", "1"}}));
  struct Case {
    const char* name;
    uid_t uid;
    gid_t gid;
    mode_t mode;
    bool trusted;
  } cases[] = {
      {"root's, 0644", 0, 0, 0644, true},
      {"root's, group root may write", 0, 0, 0664, true},
      {"another user's", 65534, 0, 0644, false},
      {"writable by others", 0, 0, 0646, false},
      {"writable by a group other than root's", 0, 65534, 0664, false},
  };
  for (const auto& c : cases) {
    capture_->Clear();
    unsetenv("QEL_DEPLOYMENT_TOKEN");
    unsetenv("QEL_TEST_A");
    Write(doc, c.mode);
    ASSERT_EQ(chown(path_.c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(chmod(path_.c_str(), c.mode), 0);
    auto cfg = loadMDMConfig(path_);
    ASSERT_TRUE(cfg) << c.name;
    EXPECT_EQ(cfg->has_value(), c.trusted) << c.name;
    auto warned = capture_->Find(
        "Ignoring MDM configuration file: it must be owned by root and writable by no one else");
    EXPECT_EQ(warned.size(), c.trusted ? 0u : 1u) << c.name;
    if (!warned.empty()) {
      EXPECT_EQ(warned[0].level, log::Level::kWarn);
      EXPECT_EQ(warned[0].AttrText("path"), path_);
    }
    ASSERT_TRUE(loadConfiguration(path_)) << c.name;
    EXPECT_EQ(Get("QEL_TEST_A").has_value(), c.trusted) << c.name;
    EXPECT_EQ(Get("QEL_DEPLOYMENT_TOKEN").has_value(), c.trusted) << c.name;
  }
  ExpectSecretNeverLogged();
}

TEST_F(DeploymentTest, UnreadableFileFailsToOpen) {
  fs::create_directory(path_);  // a folder where the file should be
  auto c = loadMDMConfig(path_);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message().rfind("failed to open MDM config: ", 0), 0u) << c.error().Message();
  EXPECT_EQ(capture_->Find("Failed to open MDM configuration file").size(), 1u);
}

TEST_F(DeploymentTest, TokenPrecedence) {
  const std::string managed_token =
      std::string("<key>QelDeploymentToken</key><string>") + kSecret + "</string>";
  {  // Managed preferences over the process environment; the file is not read.
    setenv("QEL_DEPLOYMENT_TOKEN", "from-process", 1);
    WriteTokenFile("from-file\n");
    Write(Plist(managed_token));
    ASSERT_TRUE(loadConfiguration(path_));
    EXPECT_EQ(Get("QEL_DEPLOYMENT_TOKEN"), kSecret);
    EXPECT_EQ(DeploymentToken(), kSecret);
  }
  {  // A managed environment entry of the same name wins over the token key.
    unsetenv("QEL_DEPLOYMENT_TOKEN");
    Write(
        Plist(managed_token + Env({{"QEL_DEPLOYMENT_TOKEN", "from-entry"}, {"QEL_TEST_A", "1"}})));
    ASSERT_TRUE(loadConfiguration(path_));
    EXPECT_EQ(Get("QEL_DEPLOYMENT_TOKEN"), "from-entry");
    EXPECT_EQ(Get("QEL_TEST_A"), "1");
    auto applied = capture_->Find("Using environment setting from MDM configuration");
    ASSERT_EQ(applied.size(), 2u);
    EXPECT_EQ(applied[0].AttrText("variable"), "QEL_DEPLOYMENT_TOKEN");
    EXPECT_EQ(applied[0].attrs.size(), 1u);  // the name only, never the value
  }
  fs::remove(path_);
  {  // The process environment over the file.
    setenv("QEL_DEPLOYMENT_TOKEN", "from-process", 1);
    ASSERT_TRUE(loadConfiguration(path_));
    EXPECT_EQ(Get("QEL_DEPLOYMENT_TOKEN"), "from-process");
  }
  {  // The file, trimmed, when nothing else has a token (empty counts as none).
    setenv("QEL_DEPLOYMENT_TOKEN", "", 1);
    WriteTokenFile(std::string("  \t") + kSecret + "  \r\n");
    ASSERT_TRUE(loadConfiguration(path_));
    EXPECT_EQ(Get("QEL_DEPLOYMENT_TOKEN"), kSecret);
  }
  {  // A file of white space leaves the token unset; no file is no error.
    unsetenv("QEL_DEPLOYMENT_TOKEN");
    WriteTokenFile(" \n\t\n");
    ASSERT_TRUE(loadConfiguration(path_));
    EXPECT_FALSE(Get("QEL_DEPLOYMENT_TOKEN"));
    fs::remove(config_dir_ / "deployment_token.txt");
    ASSERT_TRUE(loadConfiguration(path_));
    EXPECT_FALSE(Get("QEL_DEPLOYMENT_TOKEN"));
  }
  {  // A token file that cannot be read fails the load.
    fs::create_directory(config_dir_ / "deployment_token.txt");
    EXPECT_FALSE(loadConfiguration(path_));
  }
  ExpectSecretNeverLogged();
}

TEST_F(DeploymentTest, TheInstanceFormOfTheTokenWinsForReaders) {
  setenv("QEL_DEPLOYMENT_TOKEN", "plain", 1);
  setenv("QEL_LAB_DEPLOYMENT_TOKEN", "lab", 1);
  EXPECT_EQ(DeploymentToken(), "plain");
  ASSERT_TRUE(config::SetInstance("lab"));
  EXPECT_EQ(DeploymentToken(), "lab");
}

}  // namespace
}  // namespace qel::deployment
