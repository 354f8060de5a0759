// Environment variables: the instance name, the instance-aware lookup, Go's
// flag and integer texts and the binder's table of variables.
#include <gtest/gtest.h>

#include "foundation/log/log.h"
#include "shared/config/config_data.h"
#include "shared/config/environment.h"
#include "shared/config/instance.h"
#include "shared/config/settings.h"

namespace qel::config {
namespace {

// The lambda keeps a reference to the table, so the table must outlive the lookup. A name present
// with empty text gives an optional holding "", while an absent name gives nullopt; the instance
// lookup below depends on that difference.
EnvLookup TableLookup(const EnvTable& table) {
  return [&table](const std::string& name) -> std::optional<std::string> {
    auto it = table.find(name);
    if (it == table.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ConfigInstance, Validation) {
  struct Case {
    std::string name;
    std::string error;  // empty: valid
  };
  // The message quotes the name with escapes: a quote and a newline come out as \" and \n, while
  // "é" is printed as it is. It is still refused, so only ASCII letters count as letters. Case is
  // free, and a lone underscore is enough.
  const Case cases[] = {
      {"", "instance name must not be empty"},
      {"lab-1", "instance name \"lab-1\" is invalid; use only letters, digits, and underscores"},
      {"a b", "instance name \"a b\" is invalid; use only letters, digits, and underscores"},
      {"x\"\n", "instance name \"x\\\"\\n\" is invalid; use only letters, digits, and underscores"},
      {"é", "instance name \"é\" is invalid; use only letters, digits, and underscores"},
      {"lab_1", ""},
      {"LAB", ""},
      {"_", ""},
  };
  for (const Case& c : cases) {
    auto status = ValidateInstanceName(c.name);
    if (c.error.empty()) {
      EXPECT_TRUE(status) << c.name;
    } else {
      // ASSERT, not EXPECT, because the next line reads the error, which exists only on failure.
      // It ends the whole test, so later rows are not tried.
      ASSERT_FALSE(status) << c.name;
      EXPECT_EQ(status.error().Message(), c.error);
    }
  }
}

TEST(ConfigInstance, SetAndGet) {
  // The name is kept outside the test, shared by the whole process. It is cleared first so that
  // the "" check holds whatever ran before, and cleared last so that "lab_1" does not reach other
  // tests.
  ResetInstanceForTesting();
  EXPECT_EQ(GetInstanceName(), "");
  // A refused name must leave the stored one alone. This is checked twice: "lab-1" while nothing
  // is set, and "" once "lab_1" is set, so an empty name cannot serve to clear it.
  EXPECT_FALSE(SetInstance("lab-1"));
  EXPECT_EQ(GetInstanceName(), "");
  EXPECT_TRUE(SetInstance("lab_1"));
  EXPECT_EQ(GetInstanceName(), "lab_1");
  EXPECT_FALSE(SetInstance(""));
  EXPECT_EQ(GetInstanceName(), "lab_1");
  ResetInstanceForTesting();
}

TEST(ConfigGetenv, InstanceFormWins) {
  // The instance goes in after the prefix: QEL_DEPLOYMENT_TOKEN with "lab" is looked up as
  // QEL_LAB_DEPLOYMENT_TOKEN. QEL_LAB_HOME is a decoy, found only if a name without the prefix
  // were rewritten too.
  const EnvTable env{
      {"QEL_EPHEMERAL_MODE", "1"},
      {"QEL_LAB_EPHEMERAL_MODE", ""},
      {"QEL_DEPLOYMENT_TOKEN", "plain"},
      {"QEL_LAB_DEPLOYMENT_TOKEN", "lab"},
      {"QEL_STORE_PUSH_FAILURES", "plain"},
      {"HOME", "/home/u"},
      {"QEL_LAB_HOME", "no"},
  };
  const EnvLookup lookup = TableLookup(env);
  // Set, even to the empty text, the instance form wins.
  EXPECT_EQ(Getenv("QEL_EPHEMERAL_MODE", "lab", lookup), "");
  EXPECT_EQ(Getenv("QEL_DEPLOYMENT_TOKEN", "lab", lookup), "lab");
  // Unset: the plain variable.
  EXPECT_EQ(Getenv("QEL_STORE_PUSH_FAILURES", "lab", lookup), "plain");
  // The instance name is upper-cased.
  EXPECT_EQ(Getenv("QEL_DEPLOYMENT_TOKEN", "Lab", lookup), "lab");
  // Names without the prefix are looked up unchanged.
  EXPECT_EQ(Getenv("HOME", "lab", lookup), "/home/u");
  // Without an instance, the plain variable; unset is "".
  EXPECT_EQ(Getenv("QEL_EPHEMERAL_MODE", "", lookup), "1");
  // Neither form is in the table. The result is the same "" as for a variable set to empty text,
  // so a caller cannot tell the two apart from it.
  EXPECT_EQ(Getenv("QEL_NOT_SET", "lab", lookup), "");
}

TEST(ConfigParseText, BoolAcceptsGoTexts) {
  // The whole result is compared with the bool. A bare truth test would only show that parsing
  // succeeded, and would pass for "0" as well.
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBool(t), true) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"})
    EXPECT_EQ(ParseBool(f), false) << f;
  // Only the listed spellings count: mixed case such as "tRUE" fails, and a leading space is not
  // trimmed. Empty text is an error here, so the binder has to skip empty variables before it
  // parses.
  for (const char* bad : {"", "yes", "tRUE", "on", " true", "2"}) {
    auto parsed = ParseBool(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().Message(),
              "strconv.ParseBool: parsing \"" + std::string(bad) + "\": invalid syntax");
  }
}

TEST(ConfigParseText, IntIsDecimalWithinRange) {
  struct Case {
    std::string text;
    int bits;
    std::optional<int64_t> value;
    std::string reason;
  };
  // The rows sit on both sides of each limit: with 32 bits 2147483647 parses and 2147483648 is out
  // of range, yet the latter would fit the int64_t result, so it is the bits argument that sets
  // the range. Underscores and the 0x prefix are syntax errors, unlike in Go source.
  const Case cases[] = {
      {"7443", 32, 7443, ""},
      {"+12", 32, 12, ""},
      {"-2147483648", 32, -2147483648LL, ""},
      {"2147483647", 32, 2147483647, ""},
      {"2147483648", 32, std::nullopt, "value out of range"},
      {"-2147483649", 32, std::nullopt, "value out of range"},
      {"9223372036854775807", 64, INT64_MAX, ""},
      {"-9223372036854775808", 64, INT64_MIN, ""},
      {"9223372036854775808", 64, std::nullopt, "value out of range"},
      {"abc", 32, std::nullopt, "invalid syntax"},
      {"", 32, std::nullopt, "invalid syntax"},
      {"-", 32, std::nullopt, "invalid syntax"},
      {"1_000", 32, std::nullopt, "invalid syntax"},
      {"0x10", 32, std::nullopt, "invalid syntax"},
      {" 1", 32, std::nullopt, "invalid syntax"},
  };
  for (const Case& c : cases) {
    auto parsed = ParseInt(c.text, c.bits);
    if (c.value) {
      // The streamed message is evaluated only when the assertion fails, so error() is not called
      // on a good result.
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().Message();
      EXPECT_EQ(*parsed, *c.value);
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error().Message(),
                "strconv.ParseInt: parsing \"" + c.text + "\": " + c.reason);
    }
  }
}

TEST(ConfigEnvBinder, EveryVariableLandsInItsField) {
  // The four ports all differ (8443, 9443, 8080 and the default), so a variable bound to the wrong
  // port field would show.
  const EnvTable env{
      {"QEL_CLOUD_HOST", "cloud.test"},
      {"QEL_MQTT_HOST", "mqtt.test"},
      {"QEL_SENSOR_API_PORT", "8443"},
      {"QEL_MEASURE_SERVER_ENABLED", "false"},
      {"QEL_MEASURE_SERVER_REQUIRE_CERT", "true"},
      {"QEL_MEASURE_SERVER_PORT", "9443"},
      {"QEL_ZEROCONF_PUBLISH", "false"},
      {"QEL_ZEROCONF_BROWSE", "true"},
      {"QEL_LOG_FILE_ENABLED", "true"},
      {"QEL_LOG_FILE_LEVEL", "debug"},
      {"QEL_LOG_FILE_FORMAT", "text"},
      {"QEL_LOG_CONSOLE_ENABLED", "false"},
      {"QEL_LOG_CONSOLE_LEVEL", "warn"},
      {"QEL_LOG_CONSOLE_FORMAT", "syslog"},
      {"ENABLED", "false"},
      {"LEVEL", "debug"},
      {"FORMAT", "text"},
      {"QEL_LOCAL_API_PORT", "8080"},
  };
  ConfigData data = NewConfigForClient("cli");
  ASSERT_TRUE(BindConfigData(data, {env}));
  // Whole records are compared, so a field not named in the initializer must still have its
  // default.
  EXPECT_EQ(data.QelCloud, (QelCloud{.Host = "cloud.test", .MQTTHost = "mqtt.test"}));
  EXPECT_EQ(data.QelSensorAPI, (QelSensorAPI{.Port = 8443, .MeasureServerEnabled = false}));
  EXPECT_EQ(data.QelMeasureServer, (QelMeasureServer{.RequireCert = true, .Port = 9443}));
  EXPECT_FALSE(data.ServiceDiscovery->Publish);
  EXPECT_TRUE(data.ServiceDiscovery->Browse);
  EXPECT_EQ(data.Logging.FileLogging, (logging::LoggingType{true, "debug", "text"}));
  EXPECT_EQ(data.Logging.ConsoleLogging, (logging::LoggingType{false, "warn", "syslog"}));
  // The bare names set the same field of both the remote and the sensor API sink.
  EXPECT_EQ(data.Logging.RemoteLogging, (logging::LoggingType{false, "debug", "text"}));
  EXPECT_EQ(data.Logging.SensorAPI, (logging::LoggingType{false, "debug", "text"}));
  EXPECT_EQ(data.Datasets->API.Port, 8080);

  // Optional records are entered only when present.
  ConfigData bare;
  // The same table still holds the QEL_ZEROCONF_* and QEL_LOCAL_API_PORT variables. Binding
  // succeeds without creating the records they belong to.
  ASSERT_TRUE(BindConfigData(bare, {env}));
  EXPECT_FALSE(bare.ServiceDiscovery);
  EXPECT_FALSE(bare.Datasets);
}

TEST(ConfigEnvBinder, UnsetAndEmptyVariablesLeaveFields) {
  ConfigData data = NewConfigForClient("cli");
  const ConfigData before = data;
  // ParseInt rejects "", so success with an empty port shows that empty values are skipped before
  // parsing. An unknown name is no error either.
  ASSERT_TRUE(BindConfigData(
      data, {EnvTable{{"QEL_CLOUD_HOST", ""}, {"QEL_SENSOR_API_PORT", ""}, {"UNRELATED", "x"}}}));
  EXPECT_EQ(data, before);
}

TEST(ConfigEnvBinder, BadValuesAreReportedAndTheRestStillBinds) {
  ConfigData data = NewConfigForClient("cli");
  auto status = BindConfigData(data, {EnvTable{{"QEL_SENSOR_API_PORT", "abc"},
                                               {"QEL_MEASURE_SERVER_PORT", "99999999999"},
                                               {"ENABLED", "nope"},
                                               {"QEL_CLOUD_HOST", "cloud.test"},
                                               {"QEL_ZEROCONF_BROWSE", "1"}}});
  ASSERT_FALSE(status);
  // The full text is compared, so the order of the failures matters: ENABLED comes last although
  // it sorts first by name. It feeds two sinks but is reported once.
  EXPECT_EQ(status.error().Message(),
            "env: parse error on variable \"QEL_SENSOR_API_PORT\": strconv.ParseInt: parsing "
            "\"abc\": invalid syntax; "
            "env: parse error on variable \"QEL_MEASURE_SERVER_PORT\": strconv.ParseInt: parsing "
            "\"99999999999\": value out of range; "
            "env: parse error on variable \"ENABLED\": strconv.ParseBool: parsing \"nope\": "
            "invalid syntax");
  // A failed variable leaves the earlier value in place, here the defaults 7443 and true, while
  // the good host and browse values are still bound.
  EXPECT_EQ(data.QelSensorAPI.Port, 7443);
  EXPECT_EQ(data.QelMeasureServer.Port, 7443);
  EXPECT_TRUE(data.Logging.RemoteLogging.Enabled);
  EXPECT_EQ(data.QelCloud.Host, "cloud.test");
  EXPECT_TRUE(data.ServiceDiscovery->Browse);
}

TEST(ConfigEnvBinder, ApplyLogsFailuresAndGoesOn) {
  auto capture = std::make_shared<log::CaptureHandler>();
  // The handler must be in place before the call below, since the failures are then read back from
  // the capture.
  log::ScopedHandler scoped(capture);
  ConfigData data = NewConfigForClient("cli");
  // One bad and one good variable for the main config, and the same for the collectors, so each
  // group shows that a failure does not stop the rest.
  ApplyEnvironmentOverrides(data, {EnvTable{{"QEL_SENSOR_API_PORT", "abc"},
                                            {"QEL_ZEROCONF_BROWSE", "true"},
                                            {"QEL_INTERNET_ENABLE_ICMP", "maybe"},
                                            {"QEL_BANDWIDTH_DISABLED", "true"}}});
  EXPECT_EQ(data.QelSensorAPI.Port, 7443);
  EXPECT_TRUE(data.ServiceDiscovery->Browse);
  // at() throws for a missing recipe and std::get for another collector type, so either one fails
  // the test too.
  EXPECT_FALSE(std::get<ResponseCollectorConfig>(data.Recipes.at("response").Collector.Options)
                   .Internet.EnableICMP);
  EXPECT_TRUE(std::get<BandwidthCollectorConfig>(data.Recipes.at("bandwidth").Collector.Options)
                  .FileSpeedDown.IsDisabled);

  auto config_errors = capture->Find("Error parsing environment variables");
  // The size is asserted first because the next lines index element 0.
  ASSERT_EQ(config_errors.size(), 1u);
  EXPECT_EQ(config_errors[0].level, log::Level::kError);
  EXPECT_NE(config_errors[0].AttrText("error").find("QEL_SENSOR_API_PORT"), std::string::npos);
  // Collector failures are logged per recipe and carry its name. Only "response" reads the ICMP
  // variable, so one record is expected.
  auto recipe_errors = capture->Find("Failed to parse env vars for collector");
  ASSERT_EQ(recipe_errors.size(), 1u);
  EXPECT_EQ(recipe_errors[0].AttrText("recipe"), "response");
  EXPECT_NE(recipe_errors[0].AttrText("error").find("QEL_INTERNET_ENABLE_ICMP"), std::string::npos);
}

TEST(ConfigEnvBinder, InstanceFormsWin) {
  // QEL_OTHER_MQTT_HOST belongs to another instance and must have no effect, so the MQTT host
  // stays at its default. QEL_CLOUD_HOST has no LAB form and is used as it is.
  const EnvTable env{
      {"QEL_SENSOR_API_PORT", "8443"},
      {"QEL_LAB_SENSOR_API_PORT", "9443"},
      {"QEL_LAB_LOG_FILE_ENABLED", "true"},
      {"QEL_LAB_FIRSTHOP_DISABLED", "true"},
      {"QEL_OTHER_MQTT_HOST", "other"},
      {"QEL_CLOUD_HOST", "plain"},
      {"ENABLED", "false"},
      {"QEL_LAB_ENABLED", "true"},  // becomes QEL_ENABLED: the bare names have no instance form
  };
  ConfigData data = NewConfigForClient("cli");
  // The instance form takes the plain name's place before binding: QEL_LAB_SENSOR_API_PORT becomes
  // QEL_SENSOR_API_PORT, and its 9443 replaces 8443.
  ApplyEnvironmentOverrides(data, InstanceEnvOptions("lab", env));
  EXPECT_EQ(data.QelSensorAPI.Port, 9443);
  EXPECT_TRUE(data.Logging.FileLogging.Enabled);
  EXPECT_TRUE(std::get<ResponseCollectorConfig>(data.Recipes.at("response").Collector.Options)
                  .FirstHop.IsDisabled);
  EXPECT_EQ(data.QelCloud.Host, "plain");
  EXPECT_EQ(data.QelCloud.MQTTHost, kDefaultMQTTHost);
  EXPECT_FALSE(data.Logging.RemoteLogging.Enabled);

  // Without an instance the table is read as it is.
  const EnvOptions plain = InstanceEnvOptions("", env);
  EXPECT_EQ(plain.environment, env);
}

}  // namespace
}  // namespace qel::config
