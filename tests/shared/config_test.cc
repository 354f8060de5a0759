// The configuration model: defaults per client type, Duration, the privacy
// level, accessors, construction once per process and change notification.
#include "shared/config/config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "foundation/json/decode.h"
#include "foundation/json/encode.h"
#include "foundation/log/log.h"
#include "shared/config/settings.h"

namespace qel::config {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Goes through Config::New instead of GetConfig, so each test owns its instance and leaves the
// process-wide one alone. Variables are handed over as a table, which lets a test set them without
// touching the real environment.
std::shared_ptr<Config> NewTestConfig(std::string client_type, EnvTable env = {},
                                      bool air_gapped = false) {
  std::vector<Config::Option> options{Config::WithEnvironment(std::move(env))};
  if (air_gapped) options.push_back(Config::AirGapped());
  return Config::New(std::move(client_type), "/nonexistent/config", options);
}

TEST(ConfigDuration, JsonForms) {
  struct Case {
    std::string in;
    nanoseconds value;
    std::string out;
  };
  // A bare number counts nanoseconds, so 1500000000 becomes 1.5s, and a fraction is cut towards
  // zero: 2.9 gives 2 and -2.9 gives -2. Output is normalized instead of echoing the input: "90s"
  // comes back as "1m30s", and "3us" with the µ spelling. Zero is accepted without a unit.
  const Case cases[] = {
      {"1500000000", nanoseconds(1500000000), "\"1.5s\""},
      {"\"1.5s\"", milliseconds(1500), "\"1.5s\""},
      {"\"90s\"", seconds(90), "\"1m30s\""},
      {"\"120s\"", seconds(120), "\"2m0s\""},
      {"\"60m\"", seconds(3600), "\"1h0m0s\""},
      {"\"0\"", nanoseconds(0), "\"0s\""},
      {"0", nanoseconds(0), "\"0s\""},
      {"\"2µs\"", nanoseconds(2000), "\"2µs\""},
      {"\"3us\"", nanoseconds(3000), "\"3µs\""},
      {"\"-1h30m\"", -seconds(5400), "\"-1h30m0s\""},
      {"2.9", nanoseconds(2), "\"2ns\""},
      {"-2.9", nanoseconds(-2), "\"-2ns\""},
  };
  for (const Case& c : cases) {
    Duration d;
    auto status = json::Unmarshal(c.in, d);
    // Stops at the first input that fails to decode, since the value and the text checked below
    // would mean nothing then.
    ASSERT_TRUE(status) << c.in << ": " << status.error().Message();
    EXPECT_EQ(d.value(), c.value) << c.in;
    EXPECT_EQ(json::Marshal(d).value_or("?"), c.out) << c.in;
  }
}

TEST(ConfigDuration, BadJsonFails) {
  struct Case {
    std::string in;
    std::string error;
  };
  // Strings fail with a message that quotes the input, while other JSON kinds share one general
  // message. So does 1e300, a number far beyond what a 64-bit nanosecond count can hold. "5" needs
  // a unit, unlike "0".
  const Case cases[] = {
      {"\"5\"", "time: missing unit in duration \"5\""},
      {"\"1d\"", "time: unknown unit \"d\" in duration \"1d\""},
      {"\"\"", "time: invalid duration \"\""},
      {"null", "invalid duration"},
      {"true", "invalid duration"},
      {"[]", "invalid duration"},
      {"{}", "invalid duration"},
      {"1e300", "invalid duration"},
  };
  for (const Case& c : cases) {
    // Starts from 7s so that the last check can show a failed decode leaves the target untouched.
    // Starting from zero would hide a reset to zero.
    Duration d(seconds(7));
    auto status = json::Unmarshal(c.in, d);
    ASSERT_FALSE(status) << c.in;
    EXPECT_EQ(status.error().Message(), c.error) << c.in;
    EXPECT_EQ(d, Duration(seconds(7))) << c.in;
  }
}

TEST(ConfigIdentifiableLevel, StringAndRank) {
  struct Case {
    std::string level;
    std::string text;
    int rank;
  };
  // An empty level reads as "minimal". Unrecognized text is kept as written but ranks 1, the same
  // as minimal, and matching is case-sensitive: "Full" ranks 1 where "full" ranks 2.
  const Case cases[] = {{"", "minimal", 1},  {"minimal", "minimal", 1}, {"full", "full", 2},
                        {"none", "none", 0}, {"partial", "partial", 1}, {"Full", "Full", 1}};
  for (const Case& c : cases) {
    IdentifiableLevelType level(c.level);
    EXPECT_EQ(level.String(), c.text) << c.level;
    EXPECT_EQ(level.Rank(), c.rank) << c.level;
  }
  Privacy privacy;
  ASSERT_TRUE(json::Unmarshal(R"({"identifiable_level":"full"})", privacy));
  EXPECT_EQ(privacy.IdentifiableLevel.value(), "full");
  EXPECT_EQ(json::Marshal(privacy).value_or(""), R"({"identifiable_level":"full"})");
  EXPECT_FALSE(json::Unmarshal(R"({"identifiable_level":2})", privacy));
}

TEST(ConfigDefaults, CliClient) {
  auto config = NewTestConfig("cli");
  EXPECT_EQ(config->GetClientType(), "cli");
  // Compares the whole record, so fields not named here must hold their default member values too.
  EXPECT_EQ(config->SensorAPI(), (QelSensorAPI{.Port = 7443, .MeasureServerEnabled = true}));
  // Reads the stored record through GetData, because the ServiceDiscovery accessor overlays values
  // from the sensor API settings.
  auto sd = config->GetData()->ServiceDiscovery;
  ASSERT_TRUE(sd);
  EXPECT_TRUE(sd->Publish);
  EXPECT_FALSE(sd->Browse);
  const logging::Logging logging = config->Logging();
  EXPECT_EQ(logging.ConsoleLogging, (logging::LoggingType{true, "info", "text"}));
  EXPECT_EQ(logging.FileLogging, (logging::LoggingType{false, "info", "json"}));
  EXPECT_EQ(logging.RemoteLogging, (logging::LoggingType{true, "error", "json"}));
  EXPECT_EQ(logging.SensorAPI, (logging::LoggingType{true, "info", "json"}));
  auto datasets = config->Datasets();
  ASSERT_TRUE(datasets);
  EXPECT_TRUE(datasets->Enabled);
  EXPECT_EQ(datasets->DatasetKeys, std::vector<std::string>{"scores_1m"});
  EXPECT_TRUE(datasets->CloudPush.Enabled);
  EXPECT_EQ(datasets->CloudPush.Datasets, std::vector<std::string>{"scores_1m"});
  EXPECT_FALSE(datasets->Push.Enabled);
  EXPECT_FALSE(datasets->API.Enabled);
  EXPECT_EQ(config->QelCloud().Host, kDefaultCloudHost);
  EXPECT_EQ(config->QelCloud().MQTTHost, kDefaultMQTTHost);
  EXPECT_EQ(config->GetData()->QelMeasureServer,
            (QelMeasureServer{.RequireCert = false, .Port = 7443}));
  EXPECT_FALSE(config->GetData()->QelEndpoint);
  // Counts the built-in recipes for this client type; adding or removing a default recipe means
  // updating this number.
  EXPECT_EQ(config->Recipes().size(), 9u);
  EXPECT_EQ(config->GetLocalOverrideApplyMode(), "merge");

  // A fresh configuration has no privacy level: "minimal" by rank.
  EXPECT_EQ(config->IdentifiableLevel().value(), "");
  EXPECT_EQ(config->IdentifiableLevel().String(), "minimal");
  EXPECT_EQ(config->IdentifiableLevel().Rank(), 1);
}

TEST(ConfigDefaults, OtherClientTypes) {
  struct Case {
    std::string client;
    bool publish, browse, console, file, remote, sensor_api;
  };
  // The flags follow the member order above: publish, browse, console, file, remote, sensor API.
  // An sdk client has all of them off, and desktop logs to a file instead of the console.
  const Case cases[] = {
      {"sdk", false, false, false, false, false, false},
      {"desktop", true, true, false, true, true, true},
      {"CLI", true, true, false, false, true, true},  // compared exactly: plain defaults
      {"", true, true, false, false, true, true},
  };
  for (const Case& c : cases) {
    // Adds the client type to each failure in this pass; the expectations themselves don't say
    // which row they belong to.
    SCOPED_TRACE(c.client);
    const ConfigData data = NewConfigForClient(c.client);
    // Holds for sdk as well: its discovery record exists with both switches off, so it is disabled
    // without being absent.
    ASSERT_TRUE(data.ServiceDiscovery);
    EXPECT_EQ(data.ServiceDiscovery->Publish, c.publish);
    EXPECT_EQ(data.ServiceDiscovery->Browse, c.browse);
    EXPECT_EQ(data.Logging.ConsoleLogging.Enabled, c.console);
    EXPECT_EQ(data.Logging.FileLogging.Enabled, c.file);
    EXPECT_EQ(data.Logging.RemoteLogging.Enabled, c.remote);
    EXPECT_EQ(data.Logging.SensorAPI.Enabled, c.sensor_api);
  }
}

TEST(ConfigDefaults, AirGapped) {
  auto config = NewTestConfig("cli", {}, /*air_gapped=*/true);
  EXPECT_EQ(config->QelCloud(), QelCloud{});
  // Kept in a local because bw and resp are references into this map. Taken straight from the
  // accessor's temporary, they would dangle after their own statement.
  auto recipes = config->Recipes();
  const auto& bw = std::get<BandwidthCollectorConfig>(recipes.at("bandwidth").Collector.Options);
  EXPECT_TRUE(bw.Servers.empty());
  EXPECT_TRUE(bw.Web.URLS.empty());
  EXPECT_EQ(bw.FileEngines.size(), 2u);  // the rest stays
  const auto& resp = std::get<ResponseCollectorConfig>(recipes.at("response").Collector.Options);
  EXPECT_TRUE(resp.Internet.PingerURLs.empty());
  // Without the recipes there is nothing to empty, and no failure.
  ConfigData bare;
  // Passes by returning: a throwing lookup of a missing recipe would fail the test here.
  ApplyAirGappedDefaults(bare);
}

TEST(ConfigDefaults, JsonKeys) {
  const ConfigData data = NewConfigForClient("cli");
  auto text = json::Marshal(data);
  ASSERT_TRUE(text) << text.error().Message();
  // Compared byte for byte, so field order matters as well as key names. The discovery entry shows
  // measure_server_enabled false although the sensor API has it true: marshalling writes the
  // stored record, without the accessor's overlay.
  const std::string prefix =
      R"({"qelCloud":{"host":")" + std::string(kDefaultCloudHost) + R"(","mqttHost":")" +
      std::string(kDefaultMQTTHost) +
      R"("},)"
      R"("qelSensorAPI":{"port":7443,"measure_server_enabled":true},)"
      R"("qelMeasureServer":{"requireCert":false,"port":7443},)"
      R"("serviceDiscovery":{"publish":true,"browse":false,"publishPort":7443,"measure_server_enabled":false},)"
      R"("logging":{"file":{"enabled":false,"level":"info","format":"json"},)"
      R"("console":{"enabled":true,"level":"info","format":"text"},)"
      R"("remote":{"enabled":true,"level":"error","format":"json"},)"
      R"("sensor_api":{"enabled":true,"level":"info","format":"json"}},"recipes":{"bandwidth":)";
  EXPECT_EQ(text->substr(0, prefix.size()), prefix);
  // Unset history, an empty dataset list and a missing endpoint are written as null and not left
  // out.
  const std::string suffix =
      R"("datasets":{"enabled":true,"datasets":["scores_1m"],)"
      R"("cloud_push":{"enabled":true,"identifiable":false,"datasets":["scores_1m"],"url":"",)"
      R"("format":"","buffer_kb":0,"interval_ms":0,"history_ms":null},)"
      R"("push":{"enabled":false,"identifiable":false,"datasets":null,"url":"","format":"",)"
      R"("buffer_kb":0,"interval_ms":0,"history_ms":null},)"
      R"("api":{"enabled":false,"identifiable":false,"datasets":null,"api_key":"","port":0,"buffer":0}},)"
      R"("privacy":{"identifiable_level":""},"qelEndpoint":null})";
  // Guards the subtraction below: with a shorter text the unsigned difference would wrap and
  // substr would throw.
  ASSERT_GE(text->size(), suffix.size());
  EXPECT_EQ(text->substr(text->size() - suffix.size()), suffix);
  // And it reads back to the same record.
  ConfigData again;
  // The round trip also covers the recipes in the middle, which neither the prefix nor the suffix
  // compares in full.
  ASSERT_TRUE(json::Unmarshal(*text, again));
  EXPECT_EQ(again, data);

  // An empty name and a false skipVerify are left out of the text; both appear once they are set.
  QelEndpoint endpoint{.Host = "192.0.2.1", .Port = 7443};
  EXPECT_EQ(json::Marshal(endpoint).value_or(""), R"({"host":"192.0.2.1","port":7443})");
  endpoint.Name = "lab";
  endpoint.SkipVerify = true;
  EXPECT_EQ(json::Marshal(endpoint).value_or(""),
            R"({"host":"192.0.2.1","port":7443,"name":"lab","skipVerify":true})");
}

TEST(ConfigAccessors, ServiceDiscoveryFollowsTheSensorAPI) {
  // The port arrives as text and reaches the sensor API settings first. The discovery accessor
  // then takes 8443 from there in the record it returns, and the stored 7443 stays unchanged.
  auto config = NewTestConfig(
      "cli", {{"QEL_SENSOR_API_PORT", "8443"}, {"QEL_MEASURE_SERVER_ENABLED", "false"}});
  auto sd = config->ServiceDiscovery();
  ASSERT_TRUE(sd);
  EXPECT_EQ(sd->PublishPort, 8443);
  EXPECT_FALSE(sd->MeasureServerEnabled);
  EXPECT_EQ(config->GetData()->ServiceDiscovery->PublishPort, 7443);  // stored as it was
}

TEST(ConfigAccessors, ReturnCopies) {
  auto config = NewTestConfig("cli");
  auto datasets = config->Datasets();
  // The edits go deep on purpose, into nested vectors and the options variant, because a shallow
  // copy would let them leak into the configuration.
  datasets->CloudPush.Datasets.push_back("responsiveness_1s");
  datasets->DatasetKeys.clear();
  auto recipes = config->Recipes();
  recipes.at("bandwidth").Collector.Triggers.clear();
  std::get<ResponseCollectorConfig>(recipes.at("response").Collector.Options)
      .Internet.PingerURLs.clear();

  // Asks the accessors again, so these checks see the configuration's own state and not the edited
  // copies.
  EXPECT_EQ(config->Datasets()->CloudPush.Datasets, std::vector<std::string>{"scores_1m"});
  EXPECT_EQ(config->Datasets()->DatasetKeys, std::vector<std::string>{"scores_1m"});
  auto fresh = config->Recipes();
  EXPECT_EQ(fresh.at("bandwidth").Collector.Triggers.size(), 6u);
  EXPECT_EQ(std::get<ResponseCollectorConfig>(fresh.at("response").Collector.Options)
                .Internet.PingerURLs.size(),
            8u);

  // A snapshot is shared, and immutable.
  EXPECT_EQ(config->GetData().get(), config->GetData().get());
}

TEST(ConfigAccessors, EnvironmentIsBoundAtConstruction) {
  log::ScopedHandler capture(std::make_shared<log::CaptureHandler>());
  // The single variable ENABLED switches off both remote and sensor API logging. Both are on by
  // default for cli, so false can only come from the table. The first-hop variable reaches into
  // the response recipe's options.
  auto config = NewTestConfig(
      "cli",
      {{"QEL_CLOUD_HOST", "cloud.test"}, {"ENABLED", "false"}, {"QEL_FIRSTHOP_DISABLED", "true"}});
  EXPECT_EQ(config->QelCloud().Host, "cloud.test");
  EXPECT_FALSE(config->Logging().RemoteLogging.Enabled);
  EXPECT_FALSE(config->Logging().SensorAPI.Enabled);
  EXPECT_TRUE(std::get<ResponseCollectorConfig>(config->Recipes().at("response").Collector.Options)
                  .FirstHop.IsDisabled);
}

// Needs to be the first use of GetConfig in the process. After an earlier call, first would
// already be that call's Config, and the checks on client type and directory would fail.
TEST(GetConfig, FirstCallWins) {
  // Keep the process's Config away from the user's own configuration folder.
  char base_template[] = "/tmp/qel-getconfig-XXXXXX";
  // mkdtemp replaces the X characters in place, which is why the template is a writable array and
  // not a string literal.
  const std::string base = mkdtemp(base_template);
  const char* old_base = std::getenv("QEL_CONFIG_DIR");
  // Copies the old value because setenv may invalidate the pointer from getenv. The optional keeps
  // an unset variable apart from an empty one.
  const std::optional<std::string> saved =
      old_base ? std::optional<std::string>(old_base) : std::nullopt;
  setenv("QEL_CONFIG_DIR", base.c_str(), 1);
  auto first = GetConfig("cli");
  // The environment is restored before the first ASSERT, so a failure can't leave the temporary
  // path set for later tests.
  if (saved) {
    setenv("QEL_CONFIG_DIR", saved->c_str(), 1);
  } else {
    unsetenv("QEL_CONFIG_DIR");
  }
  std::filesystem::remove_all(base);
  ASSERT_TRUE(first) << first.error().Message();
  // Asks for another client type and for air-gapped mode; both are ignored, and the same object
  // comes back.
  auto second = GetConfig("sdk", std::vector<Config::Option>{Config::AirGapped()});
  ASSERT_TRUE(second);
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ((*second)->GetClientType(), "cli");
  // The directory was resolved during the first call and is kept, even though the variable has
  // been restored and the folder removed.
  EXPECT_EQ((*second)->ConfigDir(), base + "/.config/qel");
}

TEST(GetConfig, ConstructionRunsOnceAcrossThreads) {
  std::atomic<int> resolves{0};
  // A separate ConfigOnce with its own resolver, so the run is independent of what GetConfig has
  // already built in this process.
  internal::ConfigOnce once([&]() -> Expected<std::string> {
    ++resolves;
    return std::string("/nonexistent/config");
  });
  // Sized before the threads start, so each one writes its own element without a lock and nothing
  // reallocates.
  std::vector<std::shared_ptr<Config>> seen(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      // A named local, since the span passed below only points at it and must stay valid during
      // the call.
      const Config::Option env = Config::WithEnvironment({});
      // Which thread wins is left open, so the checks below compare the objects and not the client
      // type.
      auto config = once.Get(i == 0 ? "cli" : "sdk", std::span(&env, 1));
      if (config) seen[i] = *config;
    });
  }
  // Joining first makes the threads' writes to seen visible to the checks below.
  for (auto& t : threads) t.join();
  EXPECT_EQ(resolves.load(), 1);
  for (const auto& config : seen) {
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config, seen[0]);
  }
  EXPECT_EQ(seen[0]->ConfigDir(), "/nonexistent/config");
}

TEST(GetConfig, DirectoryFailureIsKept) {
  int resolves = 0;
  internal::ConfigOnce once([&]() -> Expected<std::string> {
    ++resolves;
    return Unexpected("invalid instance name \"a-b\": boom");
  });
  // The second call must return the same error without running the resolver again, so a failure is
  // remembered just as a success is.
  for (int i = 0; i < 2; ++i) {
    auto config = once.Get("cli", {});
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().Message(), "invalid instance name \"a-b\": boom");
  }
  EXPECT_EQ(resolves, 1);
}

TEST(ConfigNotifyChanges, CallsTheHandlersForWhatChanged) {
  // Both sides start equal, so the edits below are the only differences NotifyChanges can find.
  const ConfigData old_data = NewConfigForClient("cli");
  ConfigData new_data = old_data;
  // Bandwidth: a period change. Response: an options change. Network: stagger only.
  new_data.Recipes.at("bandwidth").Collector.GetTrigger("content")->AtLeastEvery = "2h";
  std::get<ResponseCollectorConfig>(new_data.Recipes.at("response").Collector.Options)
      .Internet.EnableICMP = true;
  new_data.Recipes.at("network").Collector.Triggers[0].StaggerPercent = 5;
  new_data.Recipes.erase("geoip");                // disappearing recipes cause no call
  new_data.ServiceDiscovery->PublishPort = 9999;  // not compared
  new_data.QelSensorAPI.Port = 8443;
  new_data.QelEndpoint = QelEndpoint{.Host = "192.0.2.1", .Port = 7443};

  std::vector<std::string> calls;
  std::map<std::string, RecipeChangeType> changes;
  ChangeHandler handler{
      .RecipeChange = [&](const Recipe& recipe, const RecipeChangeType& change) -> Status {
        calls.push_back("recipe " + recipe.Key);
        changes[recipe.Key] = change;
        // Returned for each recipe on purpose: the later recipes and the other handlers must still
        // be called after an error.
        return Unexpected("ignored");
      },
      .ServiceDiscoveryChange = [&](const auto&, const auto&) -> Status {
        calls.push_back("discovery");
        return {};
      },
      .SensorAPIChange = [&](const QelSensorAPI& old_value,
                             const QelSensorAPI& new_value) -> Status {
        // Records both ports, so swapped old and new arguments would show as 8443->7443.
        calls.push_back("sensor api " + std::to_string(old_value.Port) + "->" +
                        std::to_string(new_value.Port));
        return {};
      },
      .QelEndpointChange = [&](const auto& old_value, const auto& new_value) -> Status {
        calls.push_back(std::string("endpoint ") + (old_value ? "set" : "absent") + "->" +
                        (new_value ? new_value->Host : "absent"));
        return {};
      },
  };
  NotifyChanges(handler, old_data, new_data);
  // Recipes come first, in key order, then the sensor API and the endpoint. There is no entry for
  // the erased geoip recipe, nor for discovery, where only the port differs.
  EXPECT_EQ(calls,
            (std::vector<std::string>{"recipe bandwidth", "recipe network", "recipe response",
                                      "sensor api 7443->8443", "endpoint absent->192.0.2.1"}));
  // Moving the content trigger to 2h sets the general trigger flag and the specific one for the
  // period, and no others.
  EXPECT_EQ(changes["bandwidth"],
            (RecipeChangeType{.OptionsChanged = false,
                              .TriggersChanged = true,
                              .TriggersChangeType = {.AtLeastEveryChanged = true}}));
  // A stagger change sets only the general flag; the detailed trigger flags stay at their
  // defaults.
  EXPECT_EQ(changes["network"], (RecipeChangeType{.TriggersChanged = true}));
  EXPECT_EQ(changes["response"], (RecipeChangeType{.OptionsChanged = true}));

  // Publish differs: the discovery handler runs; absent callbacks are skipped.
  new_data = old_data;
  new_data.ServiceDiscovery->Publish = false;
  // The handler appends to the same vector, so the calls from the first round have to go before
  // the next comparison.
  calls.clear();
  NotifyChanges(handler, old_data, new_data);
  NotifyChanges(ChangeHandler{}, old_data, new_data);
  EXPECT_EQ(calls, std::vector<std::string>{"discovery"});
  // Two absent records count as equal, while absent against present is a difference.
  EXPECT_TRUE(Equals(std::optional<ServiceDiscovery>(), std::optional<ServiceDiscovery>()));
  EXPECT_FALSE(Equals(std::optional<ServiceDiscovery>(), old_data.ServiceDiscovery));
}

TEST(ConfigNotifyChanges, DelegateIsStoredAndReplaced) {
  auto config = NewTestConfig("cli");
  int calls = 0;
  config->SetConfigChangeDelegate(ChangeHandler{.SensorAPIChange = [&](const auto&, const auto&) {
    ++calls;
    return Status{};
  }});
  // Works on a copy because the snapshot from GetData is immutable.
  ConfigData changed = *config->GetData();
  changed.QelSensorAPI.Port = 1;
  // The configuration only stores the delegate here; the test fetches it and passes it to
  // NotifyChanges itself.
  NotifyChanges(config->GetConfigChangeDelegate(), *config->GetData(), changed);
  EXPECT_EQ(calls, 1);
  // An empty handler replaces the whole delegate, so the earlier callback is gone and not merged.
  config->SetConfigChangeDelegate({});
  EXPECT_FALSE(config->GetConfigChangeDelegate().SensorAPIChange);
}

}  // namespace
}  // namespace qel::config
