// The Config's override layers: precedence in each apply mode, the endpoint
// rewrite, the two updates with their files and change notification, start-up
// from the cache files, and the two read-outs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "foundation/json/encode.h"
#include "shared/config/config.h"
#include "shared/config/directories.h"
#include "shared/config/raw_json.h"
#include "shared/override_testing.h"

namespace qel::config {
namespace {

using testing::Bandwidth;
using testing::LogCapture;
using testing::Response;
using testing::TempDir;
using testing::TriggerOf;

// Two Configs built one after the other on the same TempDir stand for a program before and after a
// restart: the second starts from whatever files the first left in the directory.
std::shared_ptr<Config> NewConfig(const TempDir& dir, EnvTable env = {}) {
  const Config::Option options[] = {Config::WithEnvironment(std::move(env))};
  return Config::New("cli", dir.path(), options);
}

// Throws on failure because gtest's ASSERT macros need a function that returns void. The fixed
// uuid and time mean that two layers built with the defaults differ only in their override values.
// When called inside a std::thread, a throw here would end the whole process.
ConfigOverride Cloud(const FlatOverrides& flat, std::string uuid = "c1",
                     int64_t updated = 1700000000000) {
  auto layer = NewConfigOverride(std::move(uuid), "cloud", json::Marshal(flat).value(),
                                 qeltime::Time::FromUnixMilli(updated));
  if (!layer) throw std::runtime_error(layer.error().Message());
  return *layer;
}

std::string Body(const FlatOverrides& flat) { return json::Marshal(flat).value(); }

// Copies the struct out, so that a test checks several fields of one state instead of asking the
// Config again for each of them.
ConfigData Data(const Config& config) { return *config.GetData(); }

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

// Records the change callbacks in the order they run.
struct Recorder {
  // Tests clear this between steps; without that, a later comparison would also see the calls of
  // earlier updates.
  std::vector<std::string> calls;
  // Holds the latest change for a recipe key, and clearing `calls` does not reset it. Reading a
  // key that was never notified inserts a default value, so check `calls` before trusting an
  // entry.
  std::map<std::string, RecipeChangeType> recipes;

  // The callbacks capture this Recorder by address, so it must stay in place for as long as the
  // Config can still run an update.
  ChangeHandler Handler(const std::shared_ptr<Config>& config) {
    ChangeHandler h;
    h.RecipeChange = [this](const Recipe& recipe, const RecipeChangeType& change) -> Status {
      calls.push_back("recipe:" + recipe.Key);
      recipes[recipe.Key] = change;
      return {};
    };
    h.ServiceDiscoveryChange = [this](const auto&, const auto&) -> Status {
      calls.push_back("discovery");
      return {};
    };
    // A plain pointer: the Config holds this handler, so a shared one would
    // keep it alive for ever.
    h.SensorAPIChange = [this, config = config.get()](const QelSensorAPI&,
                                                      const QelSensorAPI& now) -> Status {
      // The lock is released: accessors work and see the new configuration.
      EXPECT_EQ(config->SensorAPI(), now);
      calls.push_back("sensor_api");
      return {};
    };
    // Returns an error on purpose. The tests still expect the update itself to succeed, so a
    // handler's failure must not reach the caller of the update.
    h.QelEndpointChange = [this](const auto&, const auto&) -> Status {
      calls.push_back("endpoint");
      return Unexpected("ignored");
    };
    return h;
  }
};

TEST(ConfigLayers, PrecedenceInEachApplyMode) {
  struct Case {
    std::vector<std::string> mode;  // the cloud's apply-mode list; absent when empty
    bool with_local;
    // `mode_found` is the mode in force after the update. It differs from `mode` when the key is
    // absent or its value is not recognised; both give "merge".
    std::string mode_found, content, web;
    int64_t port;
    size_t mode_warnings;
  };
  // The local layer asks for content 3h, the cloud for content 2h and web 5m, and the environment
  // for port 8443. Merge lets local win its own key and keeps the cloud's 5m. Replace with a local
  // layer drops the cloud's values, so web falls back to 1m; with no local layer the cloud still
  // applies. Block drops both local and environment, giving 2h and port 7443. "Replace" does not
  // match because the comparison respects case, so it acts as merge and warns once.
  const Case cases[] = {
      {{}, true, "merge", "3h", "5m", 8443, 0},
      {{"merge"}, true, "merge", "3h", "5m", 8443, 0},
      {{"replace"}, true, "replace", "3h", "1m", 8443, 0},
      {{"replace"}, false, "replace", "2h", "5m", 8443, 0},
      {{"block"}, true, "block", "2h", "5m", 7443, 0},
      {{"Replace"}, true, "merge", "3h", "5m", 8443, 1},
  };
  for (const Case& c : cases) {
    const std::string name = (c.mode.empty() ? "-" : c.mode[0]) + (c.with_local ? "+local" : "");
    TempDir dir;
    auto config = NewConfig(dir, {{"QEL_SENSOR_API_PORT", "8443"}});
    // The local layer has to go in before the cloud's: once "block" is in force, this call would
    // be refused. The "block" row therefore shows that a layer already stored stops applying.
    if (c.with_local) {
      ASSERT_TRUE(config->UpdateLocalOverrides(
          Body({{"collectors.bandwidth.content_interval", {"3h"}}}), false));
    }
    FlatOverrides cloud = {{"collectors.bandwidth.content_interval", {"2h"}},
                           {"collectors.bandwidth.web_interval", {"5m"}}};
    // With no mode the key is left out altogether. A key that is present with an empty list is a
    // separate case, checked after the loop.
    if (!c.mode.empty()) cloud["qel.local_override_apply_mode"] = c.mode;
    // Capture starts here so that only messages from the cloud update are counted, not those from
    // construction or the local update.
    LogCapture logs;
    ASSERT_TRUE(config->UpdateRemoteOverrides(Cloud(cloud)));
    ConfigData data = Data(*config);
    EXPECT_EQ(config->GetLocalOverrideApplyMode(), c.mode_found) << name;
    EXPECT_EQ(TriggerOf(data, "bandwidth", "content").AtLeastEvery, c.content) << name;
    EXPECT_EQ(TriggerOf(data, "bandwidth", "ttfb").AtLeastEvery, c.web) << name;
    EXPECT_EQ(data.QelSensorAPI.Port, c.port) << name;
    EXPECT_EQ(logs.Count("Invalid local_override_apply_mode value in remote config, defaulting to "
                         "merge"),
              c.mode_warnings)
        << name;
  }
  // A present key with an empty list means "merge" without a warning.
  TempDir dir;
  auto config = NewConfig(dir);
  LogCapture logs;
  ASSERT_TRUE(config->UpdateRemoteOverrides(Cloud({{"qel.local_override_apply_mode", {}}})));
  EXPECT_EQ(config->GetLocalOverrideApplyMode(), "merge");
  EXPECT_TRUE(logs.Messages().empty());
}

TEST(ConfigLayers, BlockModeRefusesLocalUpdatesButKeepsTheEndpointRewrite) {
  TempDir dir;
  auto config = NewConfig(dir, {{"QEL_INTERNET_ENABLE_ICMP", "true"}});
  // Stored while local updates are still accepted. Its address differs from the cloud's, so the
  // checks below can tell which layer won.
  ASSERT_TRUE(config->UpdateLocalOverrides(Body({{"qel.endpoint", {"192.0.2.9"}}}), false));
  ASSERT_TRUE(config->UpdateRemoteOverrides(
      Cloud({{"qel.local_override_apply_mode", {"block"}}, {"qel.endpoint", {"192.0.2.1:9443"}}})));
  // Uses a key that the local layer does not hold yet, so the call cannot fail merely for being
  // unchanged; the only reason left is the block.
  auto status = config->UpdateLocalOverrides(Body({{"qel.endpoint_name", {"x"}}}), false);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "local overrides are blocked by remote config");

  ConfigData data = Data(*config);
  EXPECT_EQ(data.QelEndpoint, (QelEndpoint{"192.0.2.1", 9443}));
  EXPECT_EQ(Bandwidth(data).QelEndpoint, "192.0.2.1:9443");
  // The environment does not apply: ICMP stays off, so the pinger is HTTP/3.
  EXPECT_EQ(Response(data).Internet.PingerURLs, std::vector<std::string>{"h3://192.0.2.1:9443"});
}

TEST(ConfigLayers, EndpointRewritesTheMeasurementTargets) {
  TempDir dir;
  auto config = NewConfig(dir);
  LogCapture logs;
  // An IPv6 host given without a port and without brackets is the hardest form to rewrite: the
  // result needs port 7443 added, and brackets so that the port can be told from the address.
  ASSERT_TRUE(config->UpdateRemoteOverrides(
      Cloud({{"qel.endpoint", {"fd00::1"}},
             {"qel.endpoint_skip_verify", {"true"}},
             {"collectors.bandwidth.speed_servers", {"wave://192.0.2.7"}}})));
  ConfigData data = Data(*config);
  const BandwidthCollectorConfig& bw = Bandwidth(data);
  EXPECT_EQ(bw.QelEndpoint, "[fd00::1]:7443");
  // The configured wave server is replaced, not joined, by the endpoint. Here skip-verify travels
  // in the struct's boolean, whereas the web and pinger URLs carry it as the "#skipverify=1"
  // suffix.
  EXPECT_EQ(bw.Servers,
            std::vector<SpeedServer>{(SpeedServer{"wave", "https://[fd00::1]:7443", "", true})});
  EXPECT_EQ(bw.Web.URLS, std::vector<std::string>{"https://[fd00::1]:7443#skipverify=1"});
  EXPECT_EQ(Response(data).QelEndpoint, "[fd00::1]:7443");
  EXPECT_EQ(Response(data).Internet.PingerURLs,
            std::vector<std::string>{"h3://[fd00::1]:7443#skipverify=1"});
  // The warning is given only for a list that a layer set and the endpoint displaced.
  // `speed_servers` was set above and `lag_endpoints` was not, hence one and zero.
  EXPECT_EQ(logs.Count("qel.endpoint overrides collectors.bandwidth.speed_servers"), 1u);
  EXPECT_EQ(logs.Count("qel.endpoint overrides collectors.response.lag_endpoints"), 0u);

  // With ICMP enabled the only pinger is the bare host.
  const std::vector<std::pair<std::string, std::string>> icmp_cases = {
      {"192.0.2.1", "icmp://192.0.2.1"}, {"fd00::1", "icmp://[fd00::1]"}};
  // ICMP has no ports, so 7443 must not appear in these URLs, while an IPv6 host keeps its
  // brackets. Each host gets a fresh directory so that no cached layer carries over from the one
  // before.
  for (const auto& [host, pinger] : icmp_cases) {
    TempDir icmp_dir;
    auto icmp = NewConfig(icmp_dir, {{"QEL_INTERNET_ENABLE_ICMP", "true"}});
    ASSERT_TRUE(icmp->UpdateLocalOverrides(Body({{"qel.endpoint", {host}}}), false));
    ConfigData d = Data(*icmp);
    EXPECT_EQ(Response(d).Internet.PingerURLs, std::vector<std::string>{pinger});
  }
}

TEST(ConfigLayers, LocalUpdatesWriteTheFileAndNotifyInOrder) {
  TempDir dir;
  // The environment setting matters only near the end, where dropping the environment has to show
  // up as a service discovery change.
  auto config = NewConfig(dir, {{"QEL_ZEROCONF_BROWSE", "true"}});
  Recorder recorder;
  config->SetConfigChangeDelegate(recorder.Handler(config));

  const std::string body = Body({{"collectors.bandwidth.content_interval", {"2h"}},
                                 {"sensor_api.measure_server_enabled", {"false"}},
                                 {"qel.endpoint", {"192.0.2.1"}}});
  ASSERT_TRUE(config->UpdateLocalOverrides(body, false));
  // Both recipes change: bandwidth through its interval and servers, response through the pinger
  // that follows the endpoint. "discovery" is absent because none of the posted keys touches it.
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"recipe:bandwidth", "recipe:response",
                                                      "sensor_api", "endpoint"}));
  const RecipeChangeType& bandwidth = recorder.recipes["bandwidth"];
  // Moving the content interval from 1h to 2h must set only the at-least-every flag within the
  // trigger change; the other trigger flag stays false.
  EXPECT_TRUE(bandwidth.TriggersChanged);
  EXPECT_TRUE(bandwidth.TriggersChangeType.AtLeastEveryChanged);
  EXPECT_FALSE(bandwidth.TriggersChangeType.OnChanged);
  EXPECT_TRUE(bandwidth.OptionsChanged);  // the endpoint replaced its servers
  // The exact text fixes the file format: keys in sorted order rather than posted order, two-space
  // indentation, and no newline at the end.
  EXPECT_EQ(ReadFile(dir.File("localconfig.json")).value(),
            "{\n  \"collectors.bandwidth.content_interval\": [\n    \"2h\"\n  ],\n"
            "  \"qel.endpoint\": [\n    \"192.0.2.1\"\n  ],\n"
            "  \"sensor_api.measure_server_enabled\": [\n    \"false\"\n  ]\n}");

  // The same body again: "override unchanged", nothing written or notified.
  recorder.calls.clear();
  // With the file gone, any write during the next calls would bring it back, so its absence
  // further down proves that nothing was written.
  std::filesystem::remove(dir.File("localconfig.json"));
  LogCapture logs;
  auto same = config->UpdateLocalOverrides(body, false);
  // An unchanged body comes back as an error value, so a caller has to compare it with
  // `kOverrideUnchanged` to tell it from a real failure.
  ASSERT_FALSE(same);
  EXPECT_TRUE(Is(same.error(), kOverrideUnchanged));
  EXPECT_EQ(logs.Count("No changes to local overrides, skipping update"), 1u);
  // A merge that changes nothing succeeds, and also writes and notifies nothing.
  for (const FlatOverrides& noop :
       {FlatOverrides{{"qel.endpoint", {"192.0.2.1"}}},
        FlatOverrides{{"qel.endpoint_name", {}}, {"collectors.nearby_ap.poll_interval", {}}}}) {
    // The first body repeats one key of a layer that holds three, so it is a merge and not the
    // same body. The second gives empty lists for keys the layer does not hold, which leaves
    // nothing to remove.
    ASSERT_TRUE(config->UpdateLocalOverrides(Body(noop), false));
  }
  EXPECT_EQ(logs.Count("No changes to local overrides, skipping write"), 2u);
  EXPECT_TRUE(recorder.calls.empty());
  EXPECT_FALSE(Exists(dir.File("localconfig.json")));

  // Replace: the layer becomes exactly the posted keys.
  ASSERT_TRUE(config->UpdateLocalOverrides(Body({{"qel.endpoint", {"192.0.2.1"}}}), true));
  // Dropping the two other keys puts the content interval back to 1h and the measure server back
  // to its default. The endpoint is the same before and after, so neither the response recipe nor
  // the endpoint handler runs.
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"recipe:bandwidth", "sensor_api"}));
  EXPECT_EQ(ReadFile(dir.File("localconfig.json")).value(),
            "{\n  \"qel.endpoint\": [\n    \"192.0.2.1\"\n  ]\n}");

  // Blocking the local layer drops it and the environment: all four run, in order.
  recorder.calls.clear();
  // The endpoint vanishes with the local layer, which changes both recipes and the endpoint
  // itself; discovery changes because the environment's browse setting goes too. "sensor_api" is
  // missing since the replace step had already restored its default.
  ASSERT_TRUE(config->UpdateRemoteOverrides(Cloud({{"qel.local_override_apply_mode", {"block"}}})));
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"recipe:bandwidth", "recipe:response",
                                                      "discovery", "endpoint"}));

  // Bad content fails with the layer's own error and changes nothing.
  ASSERT_TRUE(config->UpdateRemoteOverrides(std::nullopt));
  // Clearing the cloud layer lifts the block and brings the local endpoint back, which itself
  // notifies. Those calls are discarded here, and without the lifted block the next update would
  // fail with the blocked message instead of its own.
  recorder.calls.clear();
  auto bad = config->UpdateLocalOverrides(R"({"qel.debug": ["true"]})", false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "failed to validate overrides: invalid keys in local override: qel.debug");
  // Each override value must be a list of strings, so a bare string is rejected even though the
  // key is valid.
  EXPECT_FALSE(config->UpdateLocalOverrides(R"({"qel.endpoint": "x"})", false));
  EXPECT_TRUE(recorder.calls.empty());
}

TEST(ConfigLayers, RemoteUpdates) {
  TempDir dir;
  auto config = NewConfig(dir);
  Recorder recorder;
  config->SetConfigChangeDelegate(recorder.Handler(config));

  // Clearing when there is nothing: unchanged, no file, no call.
  auto nothing = config->UpdateRemoteOverrides(std::nullopt);
  ASSERT_FALSE(nothing);
  EXPECT_TRUE(Is(nothing.error(), kOverrideUnchanged));
  EXPECT_TRUE(recorder.calls.empty());
  EXPECT_FALSE(Exists(dir.File("remoteconfig.json")));

  ASSERT_TRUE(
      config->UpdateRemoteOverrides(Cloud({{"collectors.bandwidth.web_interval", {"5m"}}})));
  EXPECT_EQ(recorder.calls, std::vector<std::string>{"recipe:bandwidth"});
  // Reads the file back through the real loader rather than comparing text, so a bad checksum or
  // layout would fail here.
  auto stored = NewConfigOverrideFromFile(dir.path(), false);
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(stored->ConfigUUID, "c1");

  // New uuid and times, same values: unchanged, and the old layer stays.
  auto same = config->UpdateRemoteOverrides(
      Cloud({{"collectors.bandwidth.web_interval", {"5m"}}}, "c2", 1800000000000));
  // Only the override values decide whether a layer is new. The later time 1800000000000 and uuid
  // "c2" do not count, so the summary must go on reporting "c1".
  ASSERT_FALSE(same);
  EXPECT_TRUE(Is(same.error(), kOverrideUnchanged));
  EXPECT_EQ(config->GetConfigSummary()["remote_config_uuid"], Value("c1"));

  recorder.calls.clear();
  ASSERT_TRUE(config->UpdateRemoteOverrides(std::nullopt));
  // Removing the layer is a change in its own right: the web interval goes from 5m back to 1m, so
  // the bandwidth recipe is notified before the call returns.
  EXPECT_EQ(recorder.calls, std::vector<std::string>{"recipe:bandwidth"});
  EXPECT_FALSE(Exists(dir.File("remoteconfig.json")));

  // Cleared once, clearing again is unchanged.
  recorder.calls.clear();
  auto again = config->UpdateRemoteOverrides(std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), kOverrideUnchanged));
  EXPECT_TRUE(recorder.calls.empty());
}

// A cache file that was not loaded at start-up (corrupt) holds no layer: the
// cloud's "none" is unchanged and the file goes.
TEST(ConfigLayers, RemoteNoneRemovesAnUnloadedCacheFile) {
  TempDir dir;
  { std::ofstream(dir.File("remoteconfig.json")) << "{not json"; }
  auto config = NewConfig(dir);
  Recorder recorder;
  config->SetConfigChangeDelegate(recorder.Handler(config));
  // The error says that the effective configuration did not change, yet the call still has a side
  // effect: it deletes the stale file, which the next start would otherwise try to read again.
  auto st = config->UpdateRemoteOverrides(std::nullopt);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kOverrideUnchanged));
  EXPECT_TRUE(recorder.calls.empty());
  EXPECT_FALSE(Exists(dir.File("remoteconfig.json")));
}

TEST(ConfigLayers, StartsFromTheCacheFiles) {
  TempDir dir;
  {
    // `first` is destroyed at the end of this block, so the Config created next can know these
    // values only from the files.
    auto first = NewConfig(dir);
    ASSERT_TRUE(first->UpdateLocalOverrides(
        Body({{"collectors.bandwidth.content_interval", {"3h"}}}), false));
    ASSERT_TRUE(first->UpdateRemoteOverrides(Cloud(
        {{"collectors.bandwidth.web_interval", {"5m"}}, {"qel.identifiable_level", {"full"}}})));
  }
  {
    LogCapture logs;
    auto config = NewConfig(dir);
    ConfigData data = Data(*config);
    EXPECT_EQ(TriggerOf(data, "bandwidth", "content").AtLeastEvery, "3h");
    EXPECT_EQ(TriggerOf(data, "bandwidth", "ttfb").AtLeastEvery, "5m");
    EXPECT_TRUE(logs.Messages(log::Level::kInfo).empty());
  }

  // A corrupt or unreadable cache file is logged and left out; the other
  // layer still applies.
  const std::string remote = dir.File("remoteconfig.json");
  const std::string local = dir.File("localconfig.json");
  // The intact text is kept because the damages below overwrite the file, and the last of them
  // needs it to put the cloud layer back.
  const std::string remote_text = ReadFile(remote).value();
  struct Damage {
    const char* name;
    std::function<void()> apply;
    const char* message;
    bool remote_applies, local_applies;
  };
  // Uses remove_all because an earlier damage may have left a directory at this path, which a
  // plain file write could not replace. The ASSERT leaves only this lambda, not the test.
  auto write = [](const std::string& path, const std::string& text) {
    std::filesystem::remove_all(path);
    ASSERT_TRUE(SaveFileToDir(std::filesystem::path(path).parent_path(),
                              std::filesystem::path(path).filename().string(), text, 0600));
  };
  // The entries run in order on the same directory and nothing is restored between them, so each
  // must set up what it needs. The first three leave the local file alone and therefore expect its
  // 3h to survive.
  const Damage damages[] = {
      {"cloud file cut short", [&] { write(remote, remote_text.substr(0, 40)); },
       "Could not load remote override cache file", false, true},
      {"cloud checksum",
       [&] { write(remote, std::string(remote_text).replace(remote_text.find("5m"), 2, "6m")); },
       "Could not load remote override cache file", false, true},
      {"cloud file unreadable",
       [&] {
         // A directory in place of the file makes reading fail for any user, including root, whom
         // permission bits would not stop.
         std::filesystem::remove(remote);
         std::filesystem::create_directory(remote);
       },
       "Could not load remote override cache file", false, true},
      {"local file with a foreign key",
       [&] {
         // Puts the good cloud file back in place of the directory left by the previous entry, so
         // that only the local layer is missing this time.
         write(remote, remote_text);
         write(local, R"({"qel.debug": ["true"]})");
       },
       "Could not load local override cache file", true, false},
  };
  for (const Damage& d : damages) {
    d.apply();
    LogCapture logs;
    auto config = NewConfig(dir);
    ConfigData data = Data(*config);
    EXPECT_EQ(logs.Count(d.message), 1u) << d.name;
    // A layer that was left out shows as the built-in default: 1m for web without the cloud file,
    // 1h for content without the local one.
    EXPECT_EQ(TriggerOf(data, "bandwidth", "ttfb").AtLeastEvery, d.remote_applies ? "5m" : "1m")
        << d.name;
    EXPECT_EQ(TriggerOf(data, "bandwidth", "content").AtLeastEvery, d.local_applies ? "3h" : "1h")
        << d.name;
  }
}

TEST(ConfigLayers, LegacyUserConfigIsConverted) {
  {
    TempDir dir;
    ASSERT_TRUE(SaveFileToDir(dir.path(), "userconfig.json", R"({"qel.debug": ["true"]})", 0600));
    LogCapture logs;
    auto config = NewConfig(dir);
    // Conversion turns the old file into a cloud-side layer, stores it as the remote cache file
    // and then deletes the original. The debug key takes effect in this same start, as the console
    // level shows.
    EXPECT_EQ(logs.Count("Found legacy userconfig file, converting"), 1u);
    EXPECT_FALSE(Exists(dir.File("userconfig.json")));
    EXPECT_EQ(Data(*config).Logging.ConsoleLogging.Level, "debug");
    auto stored = NewConfigOverrideFromFile(dir.path(), false);
    ASSERT_TRUE(stored) << stored.error().Message();
    // The source "device_remote" keeps a converted file distinguishable from a layer that came
    // from the cloud.
    EXPECT_EQ(stored->ConfigSource, "device_remote");
    EXPECT_EQ(config->GetConfigSummary()["remote_config_source"], Value("device_remote"));
  }
  {
    // Unparseable: no cloud layer; the file stays for the user to mend.
    TempDir dir;
    ASSERT_TRUE(SaveFileToDir(dir.path(), "userconfig.json", "{not json", 0600));
    LogCapture logs;
    auto config = NewConfig(dir);
    EXPECT_EQ(logs.Count("Error parsing legacy userconfig file, skipping conversion"), 1u);
    EXPECT_FALSE(Exists(dir.File("remoteconfig.json")));
    EXPECT_EQ(config->GetConfigSummary().count("remote_config_source"), 0u);
    EXPECT_TRUE(Exists(dir.File("userconfig.json")));
  }
  {
    // The converted copy cannot be written: the legacy file is kept.
    TempDir dir;
    ASSERT_TRUE(SaveFileToDir(dir.path(), "userconfig.json", R"({"qel.debug": ["true"]})", 0600));
    // A directory under the target name makes the write fail. Since the legacy file is then the
    // only good copy of the settings, deleting it would lose them.
    std::filesystem::create_directory(dir.File("remoteconfig.json"));
    LogCapture logs;
    auto config = NewConfig(dir);
    EXPECT_EQ(logs.Count("Error writing converted config override file"), 1u);
    EXPECT_TRUE(Exists(dir.File("userconfig.json")));
  }
}

TEST(ConfigLayers, ConcurrentUpdatesAndReaders) {
  TempDir dir;
  auto config = NewConfig(dir);
  // Atomic because handlers run during updates made by two different threads.
  std::atomic<int> notified{0};
  ChangeHandler handler;
  handler.RecipeChange = [&](const Recipe&, const RecipeChangeType&) -> Status {
    ++notified;
    return {};
  };
  config->SetConfigChangeDelegate(handler);
  std::atomic<bool> done{false};
  std::thread remote([&] {
    // Even rounds block and odd rounds merge, while the web interval runs from 5m to 24m, so every
    // round differs from the one before. The results are ignored.
    for (int i = 0; i < 20; ++i) {
      const std::string mode = i % 2 == 0 ? "block" : "merge";
      (void)config->UpdateRemoteOverrides(
          Cloud({{"qel.local_override_apply_mode", {mode}},
                 {"collectors.bandwidth.web_interval", {std::to_string(5 + i) + "m"}}}));
    }
  });
  std::thread local([&] {
    // Whether a given call succeeds depends on which mode the other thread has just set: updates
    // that meet "block" are refused, so no result can be asserted here.
    for (int i = 0; i < 20; ++i) {
      (void)config->UpdateLocalOverrides(
          Body({{"collectors.bandwidth.content_interval", {std::to_string(2 + i) + "h"}}}), false);
    }
  });
  std::thread reader([&] {
    // Loops until both writers are joined, so reads overlap the updates for their whole length.
    // `done` must be set before joining this thread, or the join would never return.
    while (!done.load()) {
      (void)config->GetLocalOverrideApplyMode();
      (void)config->GetConfigSummary();
      (void)config->GetUIValues();
      (void)config->Recipes();
    }
  });
  remote.join();
  local.join();
  done = true;
  reader.join();
  // At least one call is certain, because the first cloud update moves the web interval from 1m to
  // 5m whatever the local thread does.
  EXPECT_GT(notified.load(), 0);
  // The last cloud layer (i = 19) is in merge mode and has the last word on
  // its key; the cache file holds it.
  ConfigData data = Data(*config);
  // 5 + 19 gives "24m". The local thread writes only `content_interval`, so it cannot mask this
  // key however the threads interleave.
  EXPECT_EQ(TriggerOf(data, "bandwidth", "ttfb").AtLeastEvery, "24m");
  auto stored = NewConfigOverrideFromFile(dir.path(), false);
  ASSERT_TRUE(stored);
  // Comparing the file with the last layer shows that files are written in the same order as
  // layers are stored; an older write landing last would leave other values here.
  EXPECT_TRUE(stored->Overrides.Equals(Cloud({{"qel.local_override_apply_mode", {"merge"}},
                                              {"collectors.bandwidth.web_interval", {"24m"}}})
                                           .Overrides));
}

// A log sink that holds the thread logging `message` until released, so a test
// can stop an update in the middle of its recomputation (under the lock).
class GateSink final : public log::Handler {
 public:
  explicit GateSink(std::string message) : message_(std::move(message)) {}
  bool Enabled(log::Level) const override { return true; }
  // Other messages pass straight through. The wait gives up `mu_` while it blocks, so WaitEntered
  // and Release can still take it, and after Release a repeated message no longer stops.
  void Handle(const log::Record& record) override {
    if (record.message != message_) return;
    std::unique_lock lock(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
  }
  // `entered_` stays set once the message has arrived, so this returns at once even if the logging
  // thread got there first.
  void WaitEntered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_; });
  }
  // Must be called before joining the held thread, which otherwise waits for ever.
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  const std::string message_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Both flags are guarded by `mu_` and only ever go from false to true, so one gate serves for a
  // single stop.
  bool entered_ = false;
  bool released_ = false;
};

TEST(ConfigLayers, HandlersSeeChangesInTheOrderTheyWereMade) {
  TempDir dir;
  auto config = NewConfig(dir);
  std::mutex mu;
  std::condition_variable cv;
  bool first_entered = false, first_released = false;
  std::vector<int64_t> applied;  // the ports the handler applied, in order
  ChangeHandler handler;
  // Only port 8001 waits for permission; 8002 would be recorded immediately. That makes an
  // out-of-order delivery visible as 8002 at the front of `applied`.
  handler.QelEndpointChange = [&](const std::optional<QelEndpoint>&,
                                  const std::optional<QelEndpoint>& now) -> Status {
    std::unique_lock lock(mu);
    if (now && now->Port == 8001) {
      // A slow handler: it restarts a server on port 8001.
      first_entered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return first_released; });
    }
    applied.push_back(now ? now->Port : 0);
    cv.notify_all();
    return {};
  };
  config->SetConfigChangeDelegate(handler);

  std::thread first([&] {
    ASSERT_TRUE(config->UpdateLocalOverrides(Body({{"qel.endpoint", {"192.0.2.1:8001"}}}), false));
  });
  {
    // The second update may start only once the first is inside its handler; otherwise the order
    // of the two updates would be left to chance.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return first_entered; });
  }
  // By now the first endpoint is stored, so the loop below can dereference `QelEndpoint`. It ends
  // only if an update can be stored while another one's handler is still running.
  std::thread second([&] {
    ASSERT_TRUE(config->UpdateLocalOverrides(Body({{"qel.endpoint", {"192.0.2.1:8002"}}}), false));
  });
  // The newer update is stored at once...
  while (config->GetData()->QelEndpoint->Port != 8002) std::this_thread::yield();
  {
    // ...but its notification waits for the slow one: give it the chance to
    // overtake (it would, unserialised), then let the slow handler finish.
    std::unique_lock lock(mu);
    // Ends early only if a notification overtook the slow one. In the expected case nothing is
    // applied, the 50 ms run out and the test goes on; `applied` is judged after both joins.
    cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return !applied.empty(); });
    first_released = true;
    cv.notify_all();
  }
  first.join();
  second.join();
  EXPECT_EQ(applied, (std::vector<int64_t>{8001, 8002}));
}

TEST(ConfigLayers, HandlerMayUpdateTheConfigItself) {
  TempDir dir;
  auto config = NewConfig(dir);
  std::vector<std::string> seen;  // endpoint name at each call
  ChangeHandler handler;
  // Captures a raw pointer because the Config owns this handler, and a shared pointer would form a
  // cycle that is never freed.
  handler.QelEndpointChange = [&, raw = config.get()](const std::optional<QelEndpoint>&,
                                                      const std::optional<QelEndpoint>& now) {
    seen.push_back(now ? now->Name : "-");
    // Names a new endpoint: the change is delivered after this call returns.
    if (now && now->Name.empty()) {
      // Would deadlock if handlers ran under the Config's lock or if a nested update waited for
      // the running delivery to end. The check for an empty name stops the recursion: the second
      // call sees "lab" and makes no further update.
      EXPECT_TRUE(raw->UpdateLocalOverrides(Body({{"qel.endpoint_name", {"lab"}}}), false));
    }
    return Status();
  };
  config->SetConfigChangeDelegate(handler);
  ASSERT_TRUE(config->UpdateLocalOverrides(Body({{"qel.endpoint", {"192.0.2.1"}}}), false));
  // Both entries are present as soon as the outer update returns, so the change made inside the
  // handler is delivered by then and not left for a later update.
  EXPECT_EQ(seen, (std::vector<std::string>{"", "lab"}));
}

TEST(ConfigLayers, ApplyModeIsCheckedUnderTheLock) {
  TempDir dir;
  auto config = NewConfig(dir);
  // The cloud layer switches to "block"; its recomputation stops at the
  // endpoint warning, under the write lock, before the new mode is stored.
  auto gate =
      std::make_shared<GateSink>("qel.endpoint overrides collectors.bandwidth.speed_servers");
  log::ScopedHandler scoped(gate);
  // Both the endpoint and `speed_servers` are needed: together they cause the warning that the
  // gate waits for.
  std::thread remote([&] {
    ASSERT_TRUE(config->UpdateRemoteOverrides(
        Cloud({{"qel.local_override_apply_mode", {"block"}},
               {"qel.endpoint", {"192.0.2.1"}},
               {"collectors.bandwidth.speed_servers", {"wave://192.0.2.7"}}})));
  });
  gate->WaitEntered();
  // Written by the updater thread and read here only after its join, which makes the plain
  // variable sufficient.
  Status local;
  std::thread updater([&] {
    local = config->UpdateLocalOverrides(Body({{"qel.endpoint_name", {"mine"}}}), false);
  });
  // Let the local update read the old mode and queue on the lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  gate->Release();
  remote.join();
  updater.join();
  // A decision based on the "merge" read before the lock would have let this update through and
  // written the file, so the mode has to be checked again once the lock is held.
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().Message(), "local overrides are blocked by remote config");
  EXPECT_FALSE(Exists(dir.File("localconfig.json")));
  EXPECT_FALSE(config->GetConfigSummary().contains("has_local_overrides"));
}

TEST(ConfigLayers, CloudLayerWithTheLocalSourceIsRefused) {
  TempDir dir;
  auto config = NewConfig(dir);
  ASSERT_TRUE(config->UpdateLocalOverrides(Body({{"qel.endpoint", {"192.0.2.9"}}}), false));
  ASSERT_TRUE(
      config->UpdateRemoteOverrides(Cloud({{"collectors.bandwidth.web_interval", {"5m"}}})));
  const std::string local_before = ReadFile(dir.File("localconfig.json")).value();
  const std::string remote_before = ReadFile(dir.File("remoteconfig.json")).value();

  auto impostor = NewConfigOverride("c9", std::string(kConfigSourceDeviceLocal),
                                    Body({{"qel.endpoint", {"203.0.113.5"}}}),
                                    qeltime::Time::FromUnixMilli(1700000000000));
  // Building such a layer succeeds; it is the update that turns down the local source, so the
  // refusal below comes from there.
  ASSERT_TRUE(impostor);
  LogCapture logs;
  auto status = config->UpdateRemoteOverrides(*impostor);
  ASSERT_FALSE(status);
  EXPECT_TRUE(Is(status.error(), kRemoteOverrideLocalSource));
  EXPECT_EQ(logs.Count("Refusing remote config override with local config source"), 1u);
  // Comparing whole files shows that the refusal comes before any write, to either the local file
  // or the remote one.
  EXPECT_EQ(ReadFile(dir.File("localconfig.json")).value(), local_before);
  EXPECT_EQ(ReadFile(dir.File("remoteconfig.json")).value(), remote_before);
  EXPECT_EQ(Data(*config).QelEndpoint, (QelEndpoint{"192.0.2.9", 7443}));

  // The same layer found in "remoteconfig.json" at start: refused, both kept.
  ConfigOverride stored = *impostor;
  // The checksum has to be valid, or the loader would reject the file as corrupt and the source
  // check would not be reached.
  stored.Checksum = stored.GenerateChecksum();
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the file is read back and the new Config starts.
  std::ofstream(dir.File("remoteconfig.json"), std::ios::trunc)
      << IndentJson(stored.MarshalJSON().value(), "  ");
  const std::string remote_file = ReadFile(dir.File("remoteconfig.json")).value();
  auto restarted = NewConfig(dir);
  EXPECT_EQ(logs.Count("Refusing remote override cache file with local config source"), 1u);
  // Unlike the legacy file, a refused cache file is neither converted nor deleted, and the genuine
  // local layer still supplies the endpoint.
  EXPECT_EQ(ReadFile(dir.File("localconfig.json")).value(), local_before);
  EXPECT_EQ(ReadFile(dir.File("remoteconfig.json")).value(), remote_file);
  EXPECT_FALSE(restarted->GetConfigSummary().contains("remote_config_uuid"));
  EXPECT_EQ(Data(*restarted).QelEndpoint, (QelEndpoint{"192.0.2.9", 7443}));
}

TEST(ConfigLayers, LocalKeyThatDiffersOnlyByCaseIsReported) {
  TempDir dir;
  auto config = NewConfig(dir);
  // The case differs in the first part of some keys and in the second part of another. The value
  // need not suit the key, because the key is refused before its value matters.
  for (const char* key : {"QEL.endpoint", "Qel.endpoint", "Sensor_API.measure_server_enabled",
                          "qel.Endpoint", "Collectors.bandwidth.content_interval"}) {
    // One valid key travels with the bad one. The error names only the bad key, and the whole body
    // is dropped, so no file appears for the valid part either.
    auto status = config->UpdateLocalOverrides(
        Body({{key, {"192.0.2.1"}}, {"qel.endpoint_name", {"x"}}}), false);
    ASSERT_FALSE(status) << key;
    EXPECT_EQ(status.error().Message(),
              std::string("failed to validate overrides: invalid keys in local override: ") + key);
  }
  EXPECT_FALSE(Exists(dir.File("localconfig.json")));
}

TEST(ConfigLayers, SummaryAndUIValues) {
  TempDir dir;
  auto config = NewConfig(dir);
  // With no layers, only the apply mode is reported; the other entries are left out rather than
  // given as false or empty.
  EXPECT_EQ(json::Marshal(Value(config->GetConfigSummary())).value(),
            R"({"local_override_apply_mode":"merge"})");

  using UI = std::map<std::string, std::optional<std::vector<std::string>>>;
  auto one = [](std::string v) { return std::optional<std::vector<std::string>>({std::move(v)}); };
  UI expected;
  // Each setting appears twice. The plain key holds the value in force and the "$" key the value
  // without the local override: after a local 3h, `content_interval` reads 3h while
  // `$content_interval` stays 1h.
  for (const std::string mark : {"", "$"}) {
    expected["collectors.bandwidth." + mark + "content_interval"] = one("1h");
    expected["collectors.bandwidth." + mark + "content_bytes"] = one("10000000");
    expected["collectors.bandwidth." + mark + "web_interval"] = one("1m");
    expected["collectors.bandwidth." + mark + "web_timeout"] = one("20s");
    expected["collectors.bandwidth." + mark + "web_selection_method"] = one("");
    expected["collectors.bandwidth." + mark + "server_selection_method"] = one("best");
    // No value at all, which is distinct from the single empty string used for an unset endpoint.
    expected["collectors.bandwidth." + mark + "web_urls"] = std::nullopt;
    expected["collectors.response." + mark + "lag_interval"] = one("1s");
    expected["collectors.response." + mark + "disable_firsthop"] = one("false");
    expected["collectors.response." + mark + "enable_icmp"] = one("false");
    expected["sensor_api." + mark + "measure_server_enabled"] = one("true");
    expected["qel." + mark + "endpoint"] = one("");
    expected["qel." + mark + "endpoint_name"] = one("");
  }
  expected["metadata.has_endpoint_override"] = one("false");
  // Compares the complete map, so a setting added to the read-out fails here until it is listed
  // above in both forms.
  EXPECT_EQ(config->GetUIValues(), expected);

  ASSERT_TRUE(config->UpdateLocalOverrides(
      Body({{"collectors.bandwidth.content_interval", {"3h"}}, {"qel.endpoint", {"fd00::1"}}}),
      false));
  ASSERT_TRUE(config->UpdateRemoteOverrides(
      Cloud({{"collectors.response.lag_endpoints", {"h3://192.0.2.1"}}})));
  UI values = config->GetUIValues();
  EXPECT_EQ(values["collectors.bandwidth.content_interval"], one("3h"));
  EXPECT_EQ(values["collectors.bandwidth.$content_interval"], one("1h"));
  // The read-out shows the normalised endpoint, with brackets and port 7443, and not the text that
  // was posted.
  EXPECT_EQ(values["qel.endpoint"], one("[fd00::1]:7443"));
  EXPECT_EQ(values["collectors.bandwidth.web_urls"],
            std::optional<std::vector<std::string>>({"https://[fd00::1]:7443"}));
  EXPECT_EQ(values["metadata.has_endpoint_override"], one("true"));

  // Keys come out in alphabetical order, and the update time is the millisecond value that Cloud()
  // was given by default.
  EXPECT_EQ(json::Marshal(Value(config->GetConfigSummary())).value(),
            R"({"has_endpoint_override":true,"has_local_overrides":true,)"
            R"("local_override_apply_mode":"merge","remote_config_source":"cloud",)"
            R"("remote_config_updated":1700000000000,"remote_config_uuid":"c1"})");
}

}  // namespace
}  // namespace qel::config
