// The speed test's paths that end before any transfer (early errors, skipped
// legs, servers of an unknown engine, the fallback over the pool) and its
// server choice by method, with the recording store and the scripted cloud
// client. Transfers against our measurement server are in
// speed_test_net_test.cc.
#include "collectors/bandwidth/speed_test.h"

#include <gtest/gtest.h>

#include "foundation/json/parse.h"
#include "foundation/log/log.h"
#include "support/recording_store.h"
#include "support/scripted_cloud.h"
#include "support/scripted_hardware.h"

namespace qel::collectors::bandwidth {
namespace {

using config::SpeedServer;

// The byte count is the one setting tests vary. One run on one thread under a five second limit
// keeps a test small, and Options passes 0 bytes for the two top profiles.
config::BandwidthConfig Profile(int64_t bytes = 1000) {
  config::BandwidthConfig p;
  p.MaxDuration = std::chrono::seconds(5);
  p.TransferBytes = bytes;
  p.RunCount = 1;
  p.ThreadCount = 1;
  return p;
}

// A test changes single fields of this result to build its case. "ftp" is listed among the engines
// on purpose: such a server passes the engine filter and fails only when its leg is to start, so
// no traffic is needed. An engine left out of the lists, such as "iperf", is dropped earlier and
// leaves no candidate.
config::BandwidthCollectorConfig Options(std::vector<SpeedServer> servers, std::string method = "first") {
  config::BandwidthCollectorConfig o;
  o.Servers = std::move(servers);
  o.SelectionMethod = std::move(method);
  o.FileEngines = {"qel", "wave", "ftp"};
  o.TopEngines = {"qel", "wave", "ftp"};
  o.FileSpeedDown = Profile();
  o.FileSpeedUp = Profile();
  o.TopSpeedDown = Profile(0);
  o.TopSpeedUp = Profile(0);
  return o;
}

// Text that does not parse, or that parses to something other than an object, becomes an empty
// object, so a bad report shows up as failed field comparisons in the test.
Value::Object Json(const std::string& text) {
  auto v = json::Parse(text);
  return v && v->IsObject() ? v->AsObject() : Value::Object{};
}

// Holds one SpeedTest and the fakes around it. The dependencies keep the address of the store and
// callbacks that capture this, so a fixture has to stay where it was built and must not be moved.
struct Fixture {
  explicit Fixture(bool connected = true) {
    cloud->SetQelID("sensor-1");
    // The "network_interface" value is what makes the store count as connected. Without it Run
    // skips both legs, which other tests use to get a report without a transfer.
    if (connected) {
      EXPECT_TRUE(store.SetDiscreteMap("network_interface", Value::Object{{"type", Value("Ethernet")}}));
    }
    SpeedTestDeps deps;
    deps.store = &store;
    deps.hal = hw.hardware;
    deps.cloud = cloud;
    // The member is read at each call and not copied here, so a test can set random_value after
    // the fixture is built.
    deps.random = [this] { return random_value; };
    deps.on_content_server = [this](const SpeedServer& s) { content_servers.push_back(s.URL); };
    test = std::make_unique<SpeedTest>(std::move(deps));
  }
  std::vector<std::string> Reports() const { return cloud->BandwidthReports(); }
  // Gives nullopt both for a key that was never written and for a value that is not a string. The
  // tables below rely on this to tell a leg that wrote no status from one that wrote "failed" or
  // "completed".
  std::optional<std::string> Text(const std::string& key) const {
    auto v = store.DiscreteValue(key);
    if (!v || !v->IsString()) return std::nullopt;
    return v->AsString();
  }

  hardware::testing::ScriptedHardware hw = hardware::testing::NewScriptedHardware();
  qelstore::testing::RecordingStore store;
  std::shared_ptr<qelcloud::testing::ScriptedCloudClient> cloud =
      std::make_shared<qelcloud::testing::ScriptedCloudClient>();
  double random_value = 0;
  std::vector<std::string> content_servers;
  // Declared last so that it is destroyed first, while the store and the members its callbacks use
  // still exist.
  std::unique_ptr<SpeedTest> test;
};

const Value kIdle(Value::Object{{"status", Value("idle")}});

// Tests that end before the server pool: an error, no report, no measures,
// and the network left idle.
TEST(SpeedTest, TestsThatEndBeforeThePool) {
  // The server is a usable one in this case and the next, so only the disabled profiles or the
  // empty engine list can cause the error.
  auto disabled = Options({{.Engine = "qel", .URL = "https://a/"}});
  disabled.FileSpeedDown.IsDisabled = disabled.FileSpeedUp.IsDisabled = true;
  auto no_engines = Options({{.Engine = "qel", .URL = "https://a/"}});
  no_engines.FileEngines.clear();
  auto only_iperf = Options({{.Engine = "iperf", .URL = "a:5201"}});
  // Two servers are needed here: with a single candidate the choice returns it without probing,
  // and the missing probe for "ftp" would never be noticed.
  auto unprobeable = Options({{.Engine = "ftp", .URL = "https://a/"}, {.Engine = "ftp", .URL = "https://b/"}}, "best");
  auto single_choice = unprobeable;
  single_choice.DisableFallback = true;
  // The fatal flag is checked apart from the error because the same kErrNoProbeableServer is fatal
  // when it comes from inside the pool and not fatal when the single choice fails before it.
  struct Case {
    const char* name;
    std::string type;
    config::BandwidthCollectorConfig options;
    Error expected;
    bool fatal;
  };
  // The first case differs from a valid type only in its capital letter, so it also pins that test
  // types are matched case-sensitively.
  const Case cases[] = {
      {"invalid type", "Content", Options({{.Engine = "qel", .URL = "https://a/"}}), kErrInvalidTestType, false},
      {"both content profiles disabled", "content", disabled, kErrContentBandwidthDisabled, false},
      {"no file engines", "content", no_engines, kErrNoCandidateServers, false},
      {"no server of the engines", "top", only_iperf, kErrNoCandidateServers, false},
      // Nothing to probe: the choice inside the pool fails, which is fatal.
      {"nothing to probe", "content", unprobeable, kErrNoProbeableServer, true},
      // With fallback disabled the one choice comes first, its error as it is.
      {"single choice fails", "content", single_choice, kErrNoProbeableServer, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case keeps the recorded reports and measures apart. It is connected,
    // so a missing network cannot be the reason for the early end.
    Fixture f;
    auto st = f.test->Run(runtime::Background(), "uuid-1", c.type, c.options, std::nullopt);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(Is(st.error(), c.expected)) << st.error().Message();
    EXPECT_EQ(IsFatalSpeedTestError(st.error()), c.fatal) << st.error().Message();
    EXPECT_TRUE(f.Reports().empty());
    EXPECT_TRUE(f.store.ContentBandwidth().empty());
    EXPECT_TRUE(f.store.PeakBandwidth().empty());
    EXPECT_TRUE(f.store.Progress().empty());
    EXPECT_TRUE(f.content_servers.empty());
    // The state must read idle after a failed run too, or the network would go on looking busy to
    // whoever reads this key.
    EXPECT_EQ(f.store.DiscreteValue("network_utilization_state"), kIdle);
  }
}

// Tests that get through the pool without a transfer: skipped legs are no
// error, a server of an unknown engine fails its download leg, and the pool
// moves on as its method says.
TEST(SpeedTest, PoolOutcomesWithoutTransfers) {
  // Both servers fail in the same way, so the URL in the report shows which one the pool tried
  // last.
  const SpeedServer a{.Engine = "ftp", .URL = "https://a/"};
  const SpeedServer b{.Engine = "ftp", .URL = "https://b/"};
  auto upload_disabled = Options({a});
  upload_disabled.FileSpeedUp.IsDisabled = true;
  auto single = Options({a, b});
  single.DisableFallback = true;
  // If the override were ignored, the enabled top profiles would reach the "ftp" server and the
  // report would carry an engine error. An empty error therefore proves that the override was
  // used.
  auto top_override = Options({a});
  top_override.TopSpeedDown.IsDisabled = top_override.TopSpeedUp.IsDisabled = true;
  auto both_disabled = Options({a});
  both_disabled.FileSpeedDown.IsDisabled = both_disabled.FileSpeedUp.IsDisabled = true;
  // The server and error are those of the last attempt. A status of nullopt means that the key was
  // never written, as for the upload after a failed download.
  struct Case {
    const char* name;
    bool connected;
    std::string type;
    config::BandwidthCollectorConfig options;
    std::optional<config::BandwidthCollectorConfig> override_options;
    std::string server;                // the report's
    std::string error;                 // the report's
    std::optional<std::string> down_status, up_status;
    // Counts moves to another server, not failures. With servers a and b, a fails and is warned
    // about, then b fails with nothing left to try, which gives 1.
    size_t warnings;                   // "trying another"
  };
  const Case cases[] = {
      {"network not connected: both legs skipped", false, "content", Options({a}), std::nullopt, "https://a/", "",
       "completed", "completed", 0},
      {"unknown engine fails the download; no upload", true, "content", upload_disabled, std::nullopt, "https://a/",
       "invalid bandwidth engine: ftp", "failed", std::nullopt, 0},
      {"first: the failed server is dropped, the next tried", true, "content", Options({a, b}), std::nullopt,
       "https://b/", "invalid bandwidth engine: ftp", "failed", std::nullopt, 1},
      {"fallback disabled: one server only", true, "content", single, std::nullopt, "https://a/",
       "invalid bandwidth engine: ftp", "failed", std::nullopt, 0},
      {"round_robin: the rotation moves on", true, "content", Options({a, b}, "round_robin"), std::nullopt,
       "https://b/", "invalid bandwidth engine: ftp", "failed", std::nullopt, 1},
      // The override replaces only the top profiles: both skipped here.
      {"top override", true, "top", Options({a}), top_override, "https://a/", "", "completed", "completed", 0},
      // Both content profiles disabled stop content tests only.
      {"top test with content disabled", false, "top", both_disabled, std::nullopt, "https://a/", "", "completed",
       "completed", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.connected);
    // The capture has to be in place before Run, since the warnings are counted from what it
    // caught.
    auto capture = std::make_shared<log::CaptureHandler>();
    log::ScopedHandler scoped(capture);
    auto st = f.test->Run(runtime::Background(), "uuid-1", c.type, c.options, c.override_options);
    // A server's failure is not an error of Run: it ends in the report's error field, and Run
    // itself still succeeds.
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    // One report per run, even where two servers were tried.
    ASSERT_EQ(f.Reports().size(), 1u);
    auto report = Json(f.Reports()[0]);
    EXPECT_EQ(report["session_id"], Value("uuid-1"));
    EXPECT_EQ(report["device_id"], Value("sensor-1"));
    EXPECT_EQ(report["test_type"], Value(c.type));
    EXPECT_EQ(report["server_url"], Value(c.server));
    // An engine without a number of its own is reported as -1. The "qel" server in the next test
    // gives 0.
    EXPECT_EQ(report["engine"], Value(int64_t{-1}));
    // No "qel_info" was stored in this fixture, so the tier and group are the defaults.
    EXPECT_EQ(report["bandwidth_tier"], Value("community"));
    EXPECT_EQ(report["bandwidth_group"], Value("default"));
    EXPECT_FALSE(report.contains("download_summary"));
    EXPECT_FALSE(report.contains("upload_summary"));
    EXPECT_EQ(report.contains("error") ? report["error"].AsString() : "", c.error);
    EXPECT_EQ(f.Text("download_bandwidth_kbps_status"), c.down_status);
    EXPECT_EQ(f.Text("upload_bandwidth_kbps_status"), c.up_status);
    EXPECT_EQ(capture->Find("bandwidth test failed against server, trying another").size(), c.warnings);
    auto measures = c.type == "top" ? f.store.PeakBandwidth() : f.store.ContentBandwidth();
    ASSERT_EQ(measures.size(), 1u);
    EXPECT_EQ(measures[0].DownloadStatus, datasets::BandwidthStatusNoResult);
    EXPECT_EQ(measures[0].UploadStatus, datasets::BandwidthStatusNoResult);
    EXPECT_EQ(measures[0].SpeedTestServer, c.server);
    EXPECT_EQ(measures[0].SpeedEngine, datasets::SpeedEngineOther);
    // The callback fires once, with the server the run ended on. In the fallback cases that is b
    // alone and the dropped server a is not announced. Top tests do not announce a server.
    EXPECT_EQ(f.content_servers, c.type == "content" ? std::vector<std::string>{c.server}
                                                     : std::vector<std::string>{});
    EXPECT_TRUE(f.store.Progress().empty());  // no tester was made
    EXPECT_EQ(f.store.DiscreteValue("network_utilization_state"), kIdle);
    EXPECT_EQ(capture->Find("using override bandwidth config from event").size(), c.override_options ? 1u : 0u);
  }
}

// The account's tier and group reach the report from "qel_info".
TEST(SpeedTest, TheReportCarriesTheAccountsTierAndGroup) {
  // Not connected, so both legs are skipped and the "qel" server is never contacted, while the
  // report is still sent.
  Fixture f(false);
  // The empty group is deliberate: it has to be treated like a missing one and reported as
  // "default", while the tier is taken as stored.
  ASSERT_TRUE(f.store.SetDiscreteMap("qel_info", Value::Object{{"qel_id", Value("q")},
                                                               {"bandwidth_tier", Value("pro")},
                                                               {"bandwidth_group", Value("")}}));
  ASSERT_TRUE(f.test->Run(runtime::Background(), "u", "content", Options({{.Engine = "qel", .URL = "https://a/"}}),
                          std::nullopt));
  ASSERT_EQ(f.Reports().size(), 1u);
  auto report = Json(f.Reports()[0]);
  EXPECT_EQ(report["bandwidth_tier"], Value("pro"));
  EXPECT_EQ(report["bandwidth_group"], Value("default"));
  EXPECT_EQ(report["engine"], Value(int64_t{0}));
}

// The choice by method, without probing: one candidate is taken as it is;
// "round_robin" rotates over calls and starts again after ResetRotation.
TEST(SpeedTest, ChoiceByMethod) {
  const std::vector<SpeedServer> three = {{.Engine = "qel", .URL = "https://a/"},
                                          {.Engine = "qel", .URL = "https://b/"},
                                          {.Engine = "qel", .URL = "https://c/"}};
  struct Case {
    std::string method;
    double random;
    std::vector<std::string> picks;  // over successive calls
  };
  // The random number picks by equal shares of the list: with three servers 0.5 lies in the middle
  // third and gives b, 0.99 in the last and gives c. The 0.9 beside "first" must have no effect.
  const Case cases[] = {
      {"first", 0.9, {"https://a/", "https://a/"}},
      {"random", 0.0, {"https://a/"}},
      {"random", 0.5, {"https://b/"}},
      {"random", 0.99, {"https://c/"}},
      {"round_robin", 0, {"https://a/", "https://b/", "https://c/", "https://a/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.random));
    // The rotation lives in the SpeedTest, so each case needs its own to start at the first
    // server.
    Fixture f;
    f.random_value = c.random;
    for (const auto& want : c.picks) {
      auto got = f.test->SelectSpeedServer(runtime::Background(), three, 1000, c.method, "");
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->URL, want);
    }
  }
  // One fixture serves all the checks from here on, because they are about what earlier calls
  // leave behind in the rotation.
  Fixture f;
  for (const char* method : {"best", "", "round_robin"}) {
    auto one = f.test->SelectSpeedServer(runtime::Background(), {three[1]}, 1000, method, "");
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(one->URL, "https://b/");
  }
  auto none = f.test->SelectSpeedServer(runtime::Background(), {}, 1000, "first", "");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(Is(none.error(), kErrNoCandidateServers));
  // A one-candidate choice does not move the rotation.
  EXPECT_EQ(f.test->SelectSpeedServer(runtime::Background(), three, 0, "round_robin", "")->URL, "https://a/");
  // The rotation now stands before c, so getting a after the reset shows that it really started
  // again.
  EXPECT_EQ(f.test->SelectSpeedServer(runtime::Background(), three, 0, "round_robin", "")->URL, "https://b/");
  f.test->ResetRotation();
  EXPECT_EQ(f.test->SelectSpeedServer(runtime::Background(), three, 0, "round_robin", "")->URL, "https://a/");
}

}  // namespace
}  // namespace qel::collectors::bandwidth
