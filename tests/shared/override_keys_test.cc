// The override keys: value parsers with their bounds and warnings, the URL
// rules for speed servers, pingers and web targets, and what each key writes
// into the configuration.
#include <gtest/gtest.h>

#include "shared/config/override_parsers.h"
#include "shared/config/url_rules.h"
#include "shared/override_testing.h"

namespace qel::config {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::Applied;
using testing::Bandwidth;
using testing::LogCapture;
using testing::Response;
using testing::TriggerOf;

TEST(OverrideParsers, ScalarsAndTheirWarnings) {
  LogCapture logs;
  EXPECT_EQ(TryBoolean("true"), true);
  EXPECT_EQ(TryBoolean("false"), false);
  for (const char* bad : {"True", "1", "", "yes"}) EXPECT_FALSE(TryBoolean(bad)) << bad;
  EXPECT_EQ(logs.Count("Invalid boolean value"), 4u);

  logs.Clear();
  EXPECT_EQ(TryPercent("0"), 0.0);
  EXPECT_EQ(TryPercent("100"), 100.0);
  EXPECT_EQ(TryPercent("12.5e0"), 12.5);
  EXPECT_FALSE(TryPercent("100.5"));
  EXPECT_FALSE(TryPercent("-1"));
  EXPECT_FALSE(TryPercent("NaN"));
  EXPECT_FALSE(TryPercent("inf"));
  EXPECT_EQ(logs.Count("percent out of bounds"), 4u);
  EXPECT_FALSE(TryPercent("50%"));
  EXPECT_EQ(logs.One("Invalid percent").AttrText("error"),
            R"(strconv.ParseFloat: parsing "50%": invalid syntax)");
  EXPECT_EQ(ParseFloat("1e400").error().Message(),
            R"(strconv.ParseFloat: parsing "1e400": value out of range)");
  EXPECT_EQ(ParseFloat("0x1p-2").value(), 0.25);
  EXPECT_FALSE(ParseFloat("1_000"));

  logs.Clear();
  EXPECT_EQ(TryTime("1s", seconds(1), seconds(5)), seconds(1));
  EXPECT_EQ(TryTime("5s", seconds(1), seconds(5)), seconds(5));
  EXPECT_FALSE(TryTime("5", seconds(1), seconds(5)));
  auto invalid = logs.One("Invalid time duration");
  EXPECT_EQ(invalid.AttrText("value"), "5");
  EXPECT_EQ(invalid.AttrText("error"), R"(time: missing unit in duration "5")");
  EXPECT_FALSE(TryTime("999ms", seconds(1), seconds(5)));
  auto bounds = logs.One("Time duration out of bounds");
  EXPECT_EQ(bounds.AttrText("min"), "1s");
  EXPECT_EQ(bounds.AttrText("max"), "5s");

  logs.Clear();
  EXPECT_EQ(TryInt("-3", -3, 3), -3);
  EXPECT_FALSE(TryInt("4", -3, 3));
  EXPECT_EQ(logs.One("integer out of bounds").AttrText("max"), "3");
  EXPECT_FALSE(TryInt("1.5", 0, 9));
  EXPECT_EQ(logs.One("Invalid integer value").AttrText("error"),
            R"(strconv.ParseInt: parsing "1.5": invalid syntax)");

  logs.Clear();
  EXPECT_EQ(TryIdentifiableLevel("none").value(), "none");
  EXPECT_EQ(TryIdentifiableLevel("").value(), "minimal");
  EXPECT_TRUE(logs.Messages().empty());
  EXPECT_EQ(TryIdentifiableLevel("partial").value(), "minimal");
  EXPECT_EQ(logs.One("Invalid identifiable level value, forcing minimal").AttrText("value"),
            "partial");
}

TEST(OverrideUrlRules, SpeedServers) {
  struct Case {
    std::string in;
    std::optional<SpeedServer> out;
    std::string warning;  // the one warning expected, if any
  };
  const Case cases[] = {
      // A fragment that says "0" or "false" keeps verification on.
      {"wave://192.0.2.1:8080/any/path#SkipVerify=0", SpeedServer{"wave", "https://192.0.2.1:8080"},
       ""},
      {"wave://192.0.2.1:8080#skipverify=false", SpeedServer{"wave", "https://192.0.2.1:8080"}, ""},
      {"wave://192.0.2.1:8080#skipverify=", SpeedServer{"wave", "https://192.0.2.1:8080"}, ""},
      {"wave://192.0.2.1:8080#SKIPVERIFY=TRUE",
       SpeedServer{"wave", "https://192.0.2.1:8080", "", true},
       "Speed server TLS verification disabled"},
      {"qel://192.0.2.1#skipverify=1", SpeedServer{"qel", "https://192.0.2.1", "", true},
       "Speed server TLS verification disabled"},
      {"iperf://192.0.2.1:5201", SpeedServer{"iperf", "192.0.2.1:5201"}, ""},
      {"qel://u:p@speed.cloudflare.com:443/x?y=1",
       SpeedServer{"qel", "https://speed.cloudflare.com:443", "cloudflare"}, ""},
      {"wave://measure.qel.example",
       SpeedServer{"wave", "https://measure.qel.example", "fastly", false, true}, ""},
      {"ftp://192.0.2.1", std::nullopt, "Speed server URL has unsupported engine"},
      {"192.0.2.1:8080", std::nullopt, "Invalid speed server URL"},
      {"/path/only", std::nullopt, "Speed server URL missing engine (protocol)"},
      {"wave:192.0.2.1", std::nullopt, "Speed server URL missing host"},
      {"wave://h#a;b", std::nullopt, "Speed server URL fragment is not parseable"},
  };
  for (const Case& c : cases) {
    LogCapture logs;
    EXPECT_EQ(ParseSpeedServerURL(c.in), c.out) << c.in;
    const auto messages = logs.Messages();
    if (c.warning.empty()) {
      EXPECT_TRUE(messages.empty()) << c.in;
    } else {
      EXPECT_EQ(messages, std::vector<std::string>{c.warning}) << c.in;
    }
  }
  LogCapture logs;
  ParseSpeedServerURL("ftp://192.0.2.1");
  auto entry = logs.One("Speed server URL has unsupported engine");
  EXPECT_EQ(entry.AttrText("engine"), "ftp");
  EXPECT_EQ(entry.AttrText("supported"), "[qel iperf wave]");
}

TEST(OverrideUrlRules, PingersWebUrlsAndEngines) {
  LogCapture logs;
  const std::vector<std::string> pingers = {
      "h3://192.0.2.1", "icmp:192.0.2.1", "udp://192.0.2.1",   "192.0.2.1",
      "http://a b",     "HTTPS://x:1/p",  "dns://1.1.1.1:53#x"};
  EXPECT_EQ(ValidatePingerURLs(pingers),
            (std::vector<std::string>{"h3://192.0.2.1", "HTTPS://x:1/p", "dns://1.1.1.1:53#x"}));
  EXPECT_EQ(logs.Messages(),
            (std::vector<std::string>{
                "pinger endpoint is missing host", "pinger endpoint has unsupported protocol",
                "pinger endpoint is missing protocol", "pinger endpoint is invalid"}));
  EXPECT_EQ(logs.One("pinger endpoint has unsupported protocol").AttrText("supported"),
            "[icmp https h3 dns]");

  logs.Clear();
  EXPECT_EQ(
      TryURLs({"https://a.example/x", "ftp://b.example", "no-scheme", "mailto:x@y", "http://a b"}),
      (std::vector<std::string>{"https://a.example/x", "ftp://b.example"}));
  EXPECT_EQ(logs.Count("Invalid URL, skipping"), 3u);
  logs.Clear();
  TryURLs({"mailto:x@y"});
  EXPECT_EQ(logs.One("Invalid URL, skipping").AttrText("error"), "");
  logs.Clear();
  TryURLs({"http://a b"});
  EXPECT_EQ(logs.One("Invalid URL, skipping").AttrText("error"),
            R"(parse "http://a b": invalid character " " in host name)");

  logs.Clear();
  EXPECT_EQ(TrySpeedEngines({"qel", "QEL", "wave"}), (std::vector<std::string>{"qel", "wave"}));
  EXPECT_EQ(logs.One("Invalid speed engine, skipping").AttrText("engine"), "QEL");
}

TEST(OverrideKeys, QelSection) {
  {
    LogCapture logs;
    ConfigData data = Applied({{"qel.debug", {"true"}}});
    EXPECT_EQ(data.Logging.ConsoleLogging.Level, "debug");
    EXPECT_EQ(data.Logging.FileLogging.Level, "debug");
    EXPECT_EQ(data.Logging.RemoteLogging.Level, "debug");
    EXPECT_EQ(data.Logging.SensorAPI.Level, "info");
    EXPECT_EQ(Applied({{"qel.debug", {"false"}}}).Logging, NewConfigForClient("cli").Logging);
    EXPECT_TRUE(logs.Messages().empty());
  }
  // An empty list under debug or identifiable_level ends the section.
  EXPECT_FALSE(Applied({{"qel.debug", {}}, {"qel.endpoint", {"192.0.2.1"}}}).QelEndpoint);
  EXPECT_FALSE(
      Applied({{"qel.identifiable_level", {}}, {"qel.endpoint", {"192.0.2.1"}}}).QelEndpoint);
  EXPECT_TRUE(Applied({{"qel.endpoint_name", {}}, {"qel.endpoint", {"192.0.2.1"}}}).QelEndpoint);
  // Unknown keys in a known section have no effect.
  EXPECT_EQ(Applied({{"qel.unknown", {"x"}}}), NewConfigForClient("cli"));

  LogCapture logs;
  EXPECT_EQ(Applied({{"qel.identifiable_level", {"none"}}}).Privacy.IdentifiableLevel.value(),
            "none");
  EXPECT_EQ(Applied({{"qel.identifiable_level", {"partial"}}}).Privacy.IdentifiableLevel.value(),
            "minimal");
  EXPECT_EQ(logs.Messages(),
            std::vector<std::string>{"Invalid identifiable level value, forcing minimal"});
}

TEST(OverrideKeys, Endpoint) {
  struct Case {
    std::vector<std::string> value;
    std::optional<QelEndpoint> endpoint;
    std::vector<std::string> warnings;
  };
  const std::vector<std::string> bad_port = {"integer out of bounds",
                                             "Invalid port in qel.endpoint, using default"};
  const Case cases[] = {
      {{"192.0.2.1"}, QelEndpoint{"192.0.2.1", 7443}, {}},
      {{"https://192.0.2.1:9443/path"}, QelEndpoint{"192.0.2.1", 9443}, {}},
      {{"https://user:pw@lab.example/x"}, QelEndpoint{"lab.example", 7443}, {}},
      {{"lab.example:8443"}, QelEndpoint{"lab.example", 8443}, {}},
      {{"[fd00::1]:8443"}, QelEndpoint{"fd00::1", 8443}, {}},
      {{"fd00::1"}, QelEndpoint{"fd00::1", 7443}, {}},
      {{"[fd00::1]"}, QelEndpoint{"fd00::1", 7443}, {}},
      {{"[fe80::1%eth0]:8443"}, QelEndpoint{"fe80::1%eth0", 8443}, {}},
      {{"192.0.2.1:0"}, QelEndpoint{"192.0.2.1", 7443}, bad_port},
      {{"192.0.2.1:65536"}, QelEndpoint{"192.0.2.1", 7443}, bad_port},
      {{":8443"}, std::nullopt, {"Empty host in qel.endpoint, ignoring"}},
      {{""}, std::nullopt, {"Empty host in qel.endpoint, ignoring"}},
      // Neither a host, an address nor a URL: refused, never a host of its own.
      {{"garbage text!"}, std::nullopt, {"Invalid qel.endpoint, ignoring"}},
      {{"garbage text!:7443"}, std::nullopt, {"Invalid qel.endpoint, ignoring"}},
      {{"lab..example"}, std::nullopt, {"Invalid qel.endpoint, ignoring"}},
      {{"[fd00::zz]:8443"}, std::nullopt, {"Invalid qel.endpoint, ignoring"}},
  };
  for (const Case& c : cases) {
    LogCapture logs;
    EXPECT_EQ(Applied({{"qel.endpoint", c.value}}).QelEndpoint, c.endpoint) << c.value[0];
    EXPECT_EQ(logs.Messages(), c.warnings) << c.value[0];
    // The warning names the value it refused.
    if (!c.endpoint && !c.warnings.empty() && c.warnings[0].starts_with("Invalid")) {
      EXPECT_EQ(logs.One("Invalid qel.endpoint, ignoring").AttrText("value"), c.value[0]);
    }
  }

  // An empty list removes an endpoint an earlier layer set.
  ConfigData data = Applied({{"qel.endpoint", {"192.0.2.1"}}});
  OverrideValues::NewOverrideValuesFromMap({{"qel.endpoint", {}}}).first.ApplyToConfig(data);
  EXPECT_FALSE(data.QelEndpoint);

  ConfigData named = Applied({{"qel.endpoint", {"192.0.2.1:8443"}},
                              {"qel.endpoint_name", {"lab"}},
                              {"qel.endpoint_skip_verify", {"true"}}});
  EXPECT_EQ(named.QelEndpoint, (QelEndpoint{"192.0.2.1", 8443, "lab", true}));
  // A new endpoint resets name and skip verify; an empty name clears it.
  OverrideValues::NewOverrideValuesFromMap({{"qel.endpoint_name", {""}}})
      .first.ApplyToConfig(named);
  EXPECT_EQ(named.QelEndpoint->Name, "");

  LogCapture logs;
  ConfigData none =
      Applied({{"qel.endpoint_name", {"lab"}}, {"qel.endpoint_skip_verify", {"true"}}});
  EXPECT_FALSE(none.QelEndpoint);
  EXPECT_EQ(
      logs.Messages(),
      (std::vector<std::string>{"qel.endpoint_skip_verify set but no endpoint configured, ignoring",
                                "qel.endpoint_name set but no endpoint configured, ignoring"}));
}

TEST(OverrideKeys, PollIntervalsAndResponse) {
  LogCapture logs;
  ConfigData data = Applied({
      {"collectors.system_telemetry.poll_interval", {"30s"}},
      {"collectors.nearby_ap.poll_interval", {"2m"}},
      {"collectors.network_link.poll_interval", {"0"}},
      {"collectors.response.lag_interval", {"750ms"}},
      {"collectors.response.lag_endpoints", {"h3://192.0.2.1", "udp://x"}},
      {"collectors.response.disable_firsthop", {"true"}},
      {"collectors.response.enable_icmp", {"true"}},
  });
  EXPECT_EQ(TriggerOf(data, "system_telemetry", "sample").AtLeastEvery, "30s");
  EXPECT_EQ(std::get<NearbyAPCollectorConfig>(data.Recipes.at("nearby_ap").Collector.Options)
                .PollInterval,
            Duration(std::chrono::minutes(2)));
  EXPECT_EQ(std::get<NetworkLinkCollectorConfig>(data.Recipes.at("network_link").Collector.Options)
                .PollInterval,
            Duration());
  EXPECT_EQ(Response(data).FirstHop.Lag.PingInterval, Duration(milliseconds(750)));
  EXPECT_EQ(Response(data).Internet.Lag.PingInterval, Duration(milliseconds(750)));
  EXPECT_EQ(Response(data).Internet.PingerURLs, std::vector<std::string>{"h3://192.0.2.1"});
  EXPECT_TRUE(Response(data).FirstHop.IsDisabled);
  EXPECT_TRUE(Response(data).Internet.EnableICMP);

  // Out of bounds: everything keeps its value.
  logs.Clear();
  ConfigData kept = Applied({
      {"collectors.system_telemetry.poll_interval", {"2h"}},
      {"collectors.nearby_ap.poll_interval", {"500ms"}},
      {"collectors.network_link.poll_interval", {"25h"}},
      {"collectors.response.lag_interval", {"250ms"}},
      {"collectors.response.lag_endpoints", {"udp://x", "icmp:x"}},
      {"collectors.response.enable_icmp", {"1"}},
  });
  EXPECT_EQ(kept, NewConfigForClient("cli"));
  EXPECT_EQ(logs.Count("Time duration out of bounds"), 4u);
  EXPECT_EQ(logs.One("No valid URLs found in lag_endpoints").AttrText("value"), "[udp://x icmp:x]");
  EXPECT_EQ(logs.Count("Invalid boolean value"), 1u);
}

TEST(OverrideKeys, BandwidthTriggers) {
  ConfigData off = Applied({{"collectors.bandwidth.content_interval", {"0"}}});
  EXPECT_EQ(TriggerOf(off, "bandwidth", "content").AtLeastEvery, "0");
  EXPECT_TRUE(TriggerOf(off, "bandwidth", "network").On.empty());

  ConfigData two_hours = Applied({{"collectors.bandwidth.content_interval", {"2h"}}});
  EXPECT_EQ(TriggerOf(two_hours, "bandwidth", "content").AtLeastEvery, "2h");
  EXPECT_EQ(TriggerOf(two_hours, "bandwidth", "network").On,
            std::vector<std::string>{"network.changed"});

  LogCapture logs;
  ConfigData too_short = Applied({{"collectors.bandwidth.content_interval", {"1m"}},
                                  {"collectors.bandwidth.web_interval", {"1s"}},
                                  {"collectors.bandwidth.content_stagger_percent", {"100.5"}}});
  EXPECT_EQ(too_short, NewConfigForClient("cli"));
  auto web = logs.One("Invalid web_interval, using default");
  EXPECT_EQ(web.AttrText("value"), "1s");
  EXPECT_EQ(web.AttrText("default"), "1m");
  EXPECT_EQ(logs.One("Invalid stagger percent, using default").AttrText("default"), "50");
  EXPECT_EQ(logs.One("Applying Bandwidth collector config").AttrText("data"),
            "map[content_interval:[1m] content_stagger_percent:[100.5] web_interval:[1s]]");

  ConfigData stagger = Applied({{"collectors.bandwidth.content_stagger_percent", {"0"}}});
  EXPECT_EQ(TriggerOf(stagger, "bandwidth", "content").StaggerPercent, 0);
}

TEST(OverrideKeys, WebTimeoutIsCappedByTheWebInterval) {
  {
    LogCapture logs;
    ConfigData data = Applied({{"collectors.bandwidth.web_interval", {"10s"}},
                               {"collectors.bandwidth.web_timeout", {"15s"}}});
    EXPECT_EQ(Bandwidth(data).Web.Timeout, Duration(seconds(9)));
    auto cap = logs.One("web_timeout cannot be greater than web_interval, adjusting timeout");
    EXPECT_EQ(cap.AttrText("timeout"), "15s");
    EXPECT_EQ(cap.AttrText("interval"), "10s");
    EXPECT_EQ(cap.AttrText("new_timeout"), "9s");
  }
  {
    LogCapture logs;
    ConfigData data = Applied({{"collectors.bandwidth.web_interval", {"0"}},
                               {"collectors.bandwidth.web_timeout", {"15s"}}});
    EXPECT_EQ(Bandwidth(data).Web.Timeout, Duration(seconds(15)));
    EXPECT_TRUE(logs.Messages().empty());
  }
  LogCapture logs;
  ConfigData data = Applied({{"collectors.bandwidth.web_timeout", {"30s"}}});
  EXPECT_EQ(Bandwidth(data).Web.Timeout, Duration(seconds(20)));
  EXPECT_EQ(logs.Messages(), (std::vector<std::string>{"Time duration out of bounds",
                                                       "Invalid web_timeout, using default"}));
  EXPECT_EQ(logs.One("Invalid web_timeout, using default").AttrText("default"), "20s");
}

TEST(OverrideKeys, BandwidthOptions) {
  LogCapture logs;
  ConfigData data = Applied({
      {"collectors.bandwidth.speed_servers", {"wave://192.0.2.1:8080", "ftp://x"}},
      {"collectors.bandwidth.server_selection_method", {"round_robin"}},
      {"collectors.bandwidth.speed_disable_fallback", {"true"}},
      {"collectors.bandwidth.content_bytes", {"5000000"}},
      {"collectors.bandwidth.content_engines", {"iperf", "foo"}},
      {"collectors.bandwidth.peak_engines", {"wave"}},
      {"collectors.bandwidth.web_selection_method", {"random"}},
      {"collectors.bandwidth.web_disable_fallback", {"true"}},
      {"collectors.bandwidth.web_urls", {"https://a.example/x", "bad"}},
  });
  const BandwidthCollectorConfig& bw = Bandwidth(data);
  EXPECT_EQ(bw.Servers, std::vector<SpeedServer>{(SpeedServer{"wave", "https://192.0.2.1:8080"})});
  EXPECT_EQ(bw.SelectionMethod, "round_robin");
  EXPECT_TRUE(bw.DisableFallback);
  EXPECT_EQ(bw.FileSpeedDown.TransferBytes, 5000000);
  EXPECT_EQ(bw.FileSpeedUp.TransferBytes, 5000000);
  EXPECT_EQ(bw.FileEngines, std::vector<std::string>{"iperf"});
  EXPECT_EQ(bw.TopEngines, std::vector<std::string>{"wave"});
  EXPECT_EQ(bw.Web.SelectionMethod, "random");
  EXPECT_TRUE(bw.Web.DisableFallback);
  EXPECT_EQ(bw.Web.URLS, std::vector<std::string>{"https://a.example/x"});

  logs.Clear();
  ConfigData kept = Applied({
      {"collectors.bandwidth.speed_servers", {"ftp://x"}},
      {"collectors.bandwidth.server_selection_method", {"fastest"}},
      {"collectors.bandwidth.content_bytes", {"999999"}},
      {"collectors.bandwidth.content_engines", {"foo"}},
      {"collectors.bandwidth.peak_engines", {}},
      {"collectors.bandwidth.web_selection_method", {"best"}},
      {"collectors.bandwidth.web_urls", {"bad"}},
  });
  EXPECT_EQ(kept, NewConfigForClient("cli"));
  EXPECT_EQ(logs.One("Invalid server_selection_method, keeping current value").AttrText("current"),
            "best");
  EXPECT_EQ(logs.One("Invalid content bytes, using default").AttrText("default"), "10000000");
  EXPECT_EQ(logs.One("Invalid content engines, using default").AttrText("default"), "[qel wave]");
  EXPECT_EQ(logs.Count("Invalid peak engines, using default"), 1u);
  EXPECT_EQ(logs.Count("Invalid web_selection_method, keeping current value"), 1u);
  EXPECT_EQ(logs.Count("No valid web_urls, using default"), 1u);
  EXPECT_EQ(logs.Count("Invalid speed servers, using default"), 1u);

  // Unknown collectors are ignored; a missing recipe makes its keys do nothing.
  ConfigData no_recipe = NewConfigForClient("cli");
  no_recipe.Recipes.erase("bandwidth");
  const ConfigData before = no_recipe;
  OverrideValues::NewOverrideValuesFromMap(
      {{"collectors.bandwidth.web_timeout", {"5s"}}, {"collectors.other.key", {"x"}}})
      .first.ApplyToConfig(no_recipe);
  EXPECT_EQ(no_recipe, before);
}

TEST(OverrideKeys, ApplyingRecordCarriesNoUserInfo) {
  LogCapture logs;
  Applied({{"collectors.bandwidth.web_urls", {"https://alice:s3cret@a.example/x?token=t"}},
           {"collectors.bandwidth.speed_servers", {"wave://bob:hunter2@192.0.2.1:8080"}}});
  const std::string data = logs.One("Applying Bandwidth collector config").AttrText("data");
  EXPECT_EQ(data.find("s3cret"), std::string::npos) << data;
  EXPECT_EQ(data.find("hunter2"), std::string::npos) << data;
  EXPECT_EQ(data.find("token"), std::string::npos) << data;
  EXPECT_NE(data.find("https://a.example/x"), std::string::npos) << data;
  EXPECT_NE(data.find("wave://192.0.2.1:8080"), std::string::npos) << data;
}

TEST(OverrideKeys, SensorAPIAndDatasets) {
  EXPECT_FALSE(Applied({{"sensor_api.measure_server_enabled", {"false"}}})
                   .QelSensorAPI.MeasureServerEnabled);

  LogCapture logs;
  const EnvTable env = {{"PUSH_TARGET", "https://push.example/in"}};
  for (const char* item : {"url=ENV.PUSH_TARGET", "url=env.push_target"}) {
    ConfigData data = Applied({{"datasets.cloud_push", {"responsiveness_1s", item}}}, env);
    EXPECT_EQ(data.Datasets->CloudPush.Datasets,
              (std::vector<std::string>{"scores_1m", "responsiveness_1s"}));
    EXPECT_EQ(data.Datasets->CloudPush.URL, "https://push.example/in");
    EXPECT_EQ(data.Datasets->DatasetKeys,
              (std::vector<std::string>{"responsiveness_1s", "scores_1m"}));
  }
  EXPECT_TRUE(logs.Messages().empty());

  ConfigData unset = Applied({{"datasets.push", {"a", "url=ENV.MISSING"}}});
  EXPECT_EQ(unset.Datasets->Push.URL, "");
  EXPECT_TRUE(unset.Datasets->Push.Enabled);
  EXPECT_EQ(logs.One("Configured environment variable not set").AttrText("key"), "MISSING");

  // An empty list disables the target, but its names still count.
  ConfigData disabled = Applied({{"datasets.cloud_push", {}}});
  EXPECT_FALSE(disabled.Datasets->CloudPush.Enabled);
  EXPECT_TRUE(disabled.Datasets->Enabled);
  EXPECT_EQ(disabled.Datasets->DatasetKeys, std::vector<std::string>{"scores_1m"});

  ConfigData api = Applied({{"datasets.api", {}}});
  EXPECT_TRUE(api.Datasets->API.Enabled);

  logs.Clear();
  ConfigData full = Applied({
      {"datasets.identifiable", {"true"}},
      {"datasets.push",
       {"b", "format=jsonl", "buffer_kb=0", "interval_ms=1000",
        "URL=https://user:secret@push.example/x?token=t"}},
      {"datasets.api", {"c", "key=k", "port=8080", "buffer=0", "identifiable=false", "x=y"}},
  });
  const Datasets& ds = *full.Datasets;
  EXPECT_TRUE(ds.Push.Enabled);
  EXPECT_TRUE(ds.Push.Identifiable);
  EXPECT_EQ(ds.Push.Format, "jsonl");
  EXPECT_EQ(ds.Push.BufferKb, 0);
  EXPECT_EQ(ds.Push.IntervalMs, 1000);
  EXPECT_FALSE(ds.CloudPush.Identifiable);  // not named in the layer
  EXPECT_TRUE(ds.API.Enabled);
  EXPECT_TRUE(ds.API.Identifiable);  // the section's flag wins over the item
  EXPECT_EQ(ds.API.APIKey, "k");
  EXPECT_EQ(ds.API.Port, 8080);
  EXPECT_EQ(ds.API.Buffer, 0);
  EXPECT_EQ(ds.DatasetKeys, (std::vector<std::string>{"b", "c", "scores_1m"}));
  // The mistyped URL key is reported without its credential.
  auto unknown = logs.One("Unknown key in data push config");
  EXPECT_EQ(unknown.AttrText("key"), "URL");
  EXPECT_EQ(unknown.AttrText("value"), "https://push.example/x");
  EXPECT_EQ(logs.One("Unknown key in data API config").AttrText("key"), "x");
  EXPECT_EQ(logs.Count("integer out of bounds"), 2u);

  // A mistyped credential item is reported by name only.
  logs.Clear();
  Applied({{"datasets.api", {"api_key=s3cret"}}, {"datasets.push", {"Token=s3cret"}}});
  EXPECT_EQ(logs.One("Unknown key in data API config").AttrText("value"), "[redacted]");
  EXPECT_EQ(logs.One("Unknown key in data push config").AttrText("value"), "[redacted]");
}

}  // namespace
}  // namespace qel::config
