// The speed test against our measurement server on loopback: a content test
// both ways with its progress, status values, measures and report; a server
// answering 503 handing over to the next; the probe race, where a dead and
// a silent candidate lose to the measurement server; and a test cancelled
// in the middle, which leaves nothing running.
#include <gtest/gtest.h>

#include <future>

#include "collectors/bandwidth/bandwidth_collector.h"
#include "collectors/bandwidth/speed_test.h"
#include "collectors/collector_run.h"
#include "collectors/options.h"
#include "collectors/trigger_events_testing.h"
#include "collectors/speed_peers_testing.h"
#include "foundation/async/run.h"
#include "foundation/json/parse.h"
#include "foundation/log/log.h"
#include "foundation/runtime/manual_clock.h"
#include "net/tls/chain_check.h"
#include "support/eventually.h"
#include "support/recording_store.h"
#include "support/scripted_cloud.h"
#include "support/scripted_hardware.h"

namespace qel::collectors::bandwidth {
namespace {

using namespace std::chrono_literals;
using config::SpeedServer;
using qel::testing::Eventually;
using testing::MeasureServerPeer;
using testing::SilentPeer;
using testing::UnavailablePeer;
using collectors::testing::BusEvent;
using collectors::testing::CollectorRun;
using collectors::testing::Scheduled;
using collectors::testing::TriggerFor;

// The byte count bounds each transfer; the time limit is room for a loaded
// machine (a starved pre-test upload once took 10 s), not a goal.
config::BandwidthConfig Profile(int64_t bytes, std::chrono::nanoseconds limit = 60s) {
  config::BandwidthConfig p;
  p.MaxDuration = limit;
  p.TransferBytes = bytes;
  p.RunCount = 1;
  p.ThreadCount = 1;
  return p;
}

config::BandwidthCollectorConfig Options(std::vector<SpeedServer> servers, std::string method = "first") {
  config::BandwidthCollectorConfig o;
  o.Servers = std::move(servers);
  o.SelectionMethod = std::move(method);
  o.FileEngines = {"qel", "wave"};
  o.FileSpeedDown = Profile(2'000'000);
  o.FileSpeedUp = Profile(2'000'000);
  return o;
}

Value::Object Json(const std::string& text) {
  auto v = json::Parse(text);
  return v && v->IsObject() ? v->AsObject() : Value::Object{};
}

class SpeedTestNet : public ::testing::Test {
 protected:
  SpeedTestNet() {
    // Loaded once per process, slow under sanitizers: not inside a test's
    // time limit.
    tls::SystemRoots();
    cloud_->SetQelID("sensor-1");
    EXPECT_TRUE(store_.SetDiscreteMap("network_interface", Value::Object{{"type", Value("Ethernet")}}));
  }

  std::unique_ptr<SpeedTest> Test(runtime::Clock clock = runtime::RealClock()) {
    SpeedTestDeps deps;
    deps.store = &store_;
    deps.hal = hw_.hardware;
    deps.cloud = cloud_;
    deps.ca_pool = roots_;
    deps.clock = std::move(clock);
    deps.on_content_server = [this](const SpeedServer& s) { content_servers_.push_back(s.URL); };
    return std::make_unique<SpeedTest>(std::move(deps));
  }
  // The bandwidth collector with the speed test of its own.
  std::shared_ptr<BandwidthCollector> Collector() {
    BandwidthCollectorDeps deps;
    deps.web.store = &store_;
    deps.web.hal = hw_.hardware;
    deps.web.ca_pool = roots_;
    deps.cloud = cloud_;
    return std::make_shared<BandwidthCollector>(std::move(deps));
  }
  std::optional<std::string> Text(const std::string& key) const {
    auto v = store_.DiscreteValue(key);
    if (!v || !v->IsString()) return std::nullopt;
    return v->AsString();
  }
  // The progress phases of one direction, in order.
  std::vector<std::string> Phases(std::string_view direction) const {
    std::vector<std::string> out;
    for (const auto& m : store_.Progress()) {
      if (m.Direction == direction) out.push_back(m.TestPhase);
    }
    return out;
  }

  qel::testing::TestCa ca_{"Qel Speed Test"};
  std::shared_ptr<const tls::CaPool> roots_ =
      std::make_shared<const tls::CaPool>(*tls::CaPool::FromPem(ca_.RootPem()));
  hardware::testing::ScriptedHardware hw_ = hardware::testing::NewScriptedHardware();
  qelstore::testing::RecordingStore store_;
  std::shared_ptr<qelcloud::testing::ScriptedCloudClient> cloud_ =
      std::make_shared<qelcloud::testing::ScriptedCloudClient>();
  std::vector<std::string> content_servers_;
};

// A content test both ways through the basic tester: progress from
// "started" to "complete" per leg, both status keys "completed", the
// utilization back to idle, measures and a report with both summaries.
TEST_F(SpeedTestNet, ContentTestBothWays) {
  MeasureServerPeer server(ca_);
  ASSERT_TRUE(server.ok());
  auto test = Test();
  const SpeedServer s{.Engine = "qel", .URL = server.Url()};
  auto st = test->Run(runtime::Background(), "uuid-1", "content", Options({s}), std::nullopt);
  ASSERT_TRUE(st.has_value()) << st.error().Message();

  ASSERT_EQ(cloud_->BandwidthReports().size(), 1u);
  auto report = Json(cloud_->BandwidthReports()[0]);
  EXPECT_EQ(report["session_id"], Value("uuid-1"));
  EXPECT_EQ(report["server_url"], Value(server.Url()));
  EXPECT_EQ(report["engine"], Value(int64_t{0}));
  EXPECT_FALSE(report.contains("error"));
  ASSERT_TRUE(report.contains("download_summary") && report.contains("upload_summary"));
  EXPECT_EQ(report["download_summary"].AsObject().at("total_bytes"), Value(int64_t{2'000'000}));

  auto measures = store_.ContentBandwidth();
  ASSERT_EQ(measures.size(), 1u);
  const auto& m = measures[0];
  EXPECT_EQ(m.TestUUID, "uuid-1");
  EXPECT_EQ(m.DownloadStatus, datasets::BandwidthStatusResult);
  EXPECT_EQ(m.UploadStatus, datasets::BandwidthStatusResult);
  EXPECT_GT(m.DownloadKbps.value_or(0), 0u);
  EXPECT_GT(m.UploadKbps.value_or(0), 0u);
  EXPECT_EQ(m.DownloadBytes, 2'000'000u);
  EXPECT_EQ(m.DownloadAttemptedBytes, 2'000'000u);
  EXPECT_EQ(m.ServerPoP, "tst1");
  EXPECT_TRUE(m.DownloadStartTime && m.DownloadEndTime && m.UploadStartTime && m.UploadEndTime);
  EXPECT_TRUE(store_.PeakBandwidth().empty());

  for (std::string_view direction : {"download", "upload"}) {
    SCOPED_TRACE(direction);
    auto phases = Phases(direction);
    ASSERT_GE(phases.size(), 3u);
    EXPECT_EQ(phases.front(), "started");
    EXPECT_EQ(phases.back(), "complete");
    for (size_t i = 1; i + 1 < phases.size(); ++i) EXPECT_EQ(phases[i], "running");
  }
  for (const auto& p : store_.Progress()) {
    EXPECT_EQ(p.TestUUID, "uuid-1");
    EXPECT_EQ(p.TestType, "content");
    EXPECT_EQ(p.SpeedTestServer, server.Url());
    EXPECT_EQ(p.SpeedEngine, datasets::SpeedEngineQel);
  }
  EXPECT_EQ(Text("download_bandwidth_kbps_status"), "completed");
  EXPECT_EQ(Text("upload_bandwidth_kbps_status"), "completed");
  EXPECT_EQ(store_.DiscreteValue("network_utilization_state"), Value(Value::Object{{"status", Value("idle")}}));
  EXPECT_EQ(content_servers_, std::vector<std::string>{server.Url()});
}

// A server that answers 503 fails its download leg: with another server the
// pool warns and moves on, and the report names the second; alone, the
// report carries the error and no summary.
TEST_F(SpeedTestNet, AServerAnswering503) {
  MeasureServerPeer good(ca_);
  UnavailablePeer bad(ca_);
  ASSERT_TRUE(good.ok() && bad.ok());
  const SpeedServer unavailable{.Engine = "qel", .URL = bad.Url()};
  const SpeedServer measure{.Engine = "qel", .URL = good.Url()};
  struct Case {
    const char* name;
    std::vector<SpeedServer> servers;
    std::string reported_server;
    bool summaries;
    size_t warnings;
  };
  const Case cases[] = {
      {"then a good one", {unavailable, measure}, good.Url(), true, 1},
      {"alone", {unavailable}, bad.Url(), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_.ClearDiscrete();
    ASSERT_TRUE(store_.SetDiscreteMap("network_interface", Value::Object{{"type", Value("Ethernet")}}));
    const size_t reports_before = cloud_->BandwidthReports().size();
    auto capture = std::make_shared<log::CaptureHandler>(log::Level::kWarn);
    log::ScopedHandler scoped(capture);
    auto st = Test()->Run(runtime::Background(), c.name, "content", Options(c.servers), std::nullopt);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    auto warnings = capture->Find("bandwidth test failed against server, trying another");
    ASSERT_EQ(warnings.size(), c.warnings);
    if (c.warnings > 0) {
      EXPECT_EQ(warnings[0].AttrText("server"), bad.Url());
    }
    ASSERT_EQ(cloud_->BandwidthReports().size(), reports_before + 1);
    auto report = Json(cloud_->BandwidthReports().back());
    EXPECT_EQ(report["server_url"], Value(c.reported_server));
    EXPECT_EQ(report.contains("download_summary"), c.summaries);
    EXPECT_EQ(report.contains("upload_summary"), c.summaries);
    EXPECT_EQ(report.contains("error"), !c.summaries)
        << (report.contains("error") ? report["error"].AsString() : std::string());
    auto measures = store_.ContentBandwidth().back();
    EXPECT_EQ(measures.SpeedTestServer, c.reported_server);
    EXPECT_EQ(measures.DownloadStatus,
              c.summaries ? datasets::BandwidthStatusResult : datasets::BandwidthStatusNoResult);
    EXPECT_EQ(Text("download_bandwidth_kbps_status"), c.summaries ? "completed" : "failed");
    // A failed download leaves the upload of that server untried.
    EXPECT_EQ(Text("upload_bandwidth_kbps_status"),
              c.summaries ? std::optional<std::string>("completed") : std::nullopt);
  }
  EXPECT_GE(bad.requests(), 2);
}

// The probe race: a dead candidate (nothing listens), a server answering
// 503 and a silent one lose to the measurement server; of two candidates
// with one address the later is the one chosen. The silent candidate keeps
// the race open until the cutoff, on the test's clock.
TEST_F(SpeedTestNet, TheMeasurementServerWinsTheRace) {
  MeasureServerPeer good(ca_);
  UnavailablePeer unavailable(ca_);
  SilentPeer silent;
  ASSERT_TRUE(good.ok() && unavailable.ok() && silent.ok());
  const std::string dead = "https://127.0.0.1:" + std::to_string(qel::testing::FreePort()) + "/";
  const SpeedServer winner{.Engine = "wave", .URL = good.Url()};
  const SpeedServer same_address{.Engine = "qel", .URL = good.Url() + "other/"};
  struct Case {
    const char* name;
    std::vector<SpeedServer> servers;
    SpeedServer chosen;
  };
  const Case cases[] = {
      {"dead first", {{.Engine = "qel", .URL = dead}, winner}, winner},
      {"503 first", {{.Engine = "qel", .URL = unavailable.Url()}, winner}, winner},
      {"silent first", {{.Engine = "qel", .URL = silent.Url()}, winner}, winner},
      {"the later of one address", {winner, {.Engine = "ftp", .URL = dead}, same_address}, same_address},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::ManualClock clock;
    auto test = Test(clock);
    const size_t tasks_before = async::LiveTasks();
    auto choice = std::async(std::launch::async, [&] {
      return test->SelectSpeedServer(runtime::Background(), c.servers, 1000, "best", "");
    });
    // The cutoff passes only on the test's clock.
    ASSERT_TRUE(Eventually(
        [&] {
          clock.Advance(1s);
          return choice.wait_for(10ms) == std::future_status::ready;
        },
        60s));
    auto got = choice.get();
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.chosen);
    // Nothing of the race is left (the server may still be closing the
    // pingers' connections).
    EXPECT_TRUE(async::WaitForLiveTasks(tasks_before, 10s));
  }
}

// Cancelling the test's context in the middle of the download ends the test
// at once: the leg fails, the report carries the error, the network is idle
// again and no task of the test is left.
TEST_F(SpeedTestNet, CancelledInTheMiddle) {
  MeasureServerPeer server(ca_);
  ASSERT_TRUE(server.ok());
  auto test = Test();
  auto options = Options({{.Engine = "qel", .URL = server.Url()}});
  // Far more than loopback moves in the time limit.
  options.FileSpeedDown = Profile(1'000'000'000, 120s);
  const size_t tasks_before = async::LiveTasks();
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  auto run = std::async(std::launch::async,
                        [&, ctx = ctx] { return test->Run(ctx, "uuid-c", "content", options, std::nullopt); });
  ASSERT_TRUE(Eventually([&] { return !Phases("download").empty(); }));
  std::this_thread::sleep_for(300ms);  // into the transfer
  cancel();
  ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
  auto st = run.get();
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  ASSERT_EQ(cloud_->BandwidthReports().size(), 1u);
  auto report = Json(cloud_->BandwidthReports()[0]);
  EXPECT_TRUE(report.contains("error"));
  EXPECT_FALSE(report.contains("download_summary"));
  EXPECT_EQ(Phases("download"), (std::vector<std::string>{"started", "failed"}));
  EXPECT_TRUE(Phases("upload").empty());
  EXPECT_EQ(Text("download_bandwidth_kbps_status"), "failed");
  EXPECT_EQ(store_.DiscreteValue("network_utilization_state"), Value(Value::Object{{"status", Value("idle")}}));
  EXPECT_TRUE(async::WaitForLiveTasks(tasks_before, 10s));
}

// Through the collector: "stop" cancels the running test, which is reported
// with its error; events are dropped until "resume"; the next trigger then
// runs a whole test, whose server the web probe then measures.
TEST_F(SpeedTestNet, StopCancelsTheCollectorsTestAndTheNextRunsAfterResume) {
  MeasureServerPeer server(ca_);
  ASSERT_TRUE(server.ok());
  auto collector = Collector();
  auto options = Options({{.Engine = "qel", .URL = server.Url()}});
  options.FileSpeedDown = Profile(1'000'000'000, 120s);  // far more than loopback moves before "stop"
  ASSERT_TRUE(collector->Configure(OptionsValue(options)).has_value());
  CollectorRun run(collector, "bandwidth");

  auto first = Scheduled("content");
  run.Deliver(first);
  ASSERT_TRUE(Eventually([&] { return !Phases("download").empty(); }));
  run.Deliver(TriggerFor("stop", BusEvent("runtime.paused")));
  ASSERT_TRUE(Eventually([&] { return cloud_->BandwidthReports().size() == 1; }, 30s));
  auto cancelled = Json(cloud_->BandwidthReports()[0]);
  EXPECT_EQ(cancelled["session_id"], Value(first.ID.String()));
  EXPECT_EQ(cancelled["server_url"], Value(server.Url()));
  EXPECT_TRUE(cancelled.contains("error"));
  EXPECT_FALSE(cancelled.contains("download_summary"));
  EXPECT_TRUE(Eventually([&] {
    return store_.DiscreteValue("network_utilization_state") == Value(Value::Object{{"status", Value("idle")}});
  }));

  // While stopped: a trigger starts nothing; options are still taken.
  options.FileSpeedDown = Profile(2'000'000);
  run.Deliver(TriggerFor("options.changed", BusEvent("bandwidth.options.changed", OptionsValue(options))));
  run.Deliver(Scheduled("content"));
  run.Deliver(TriggerFor("resume", BusEvent("runtime.resumed")));
  auto next = Scheduled("content");
  run.Deliver(next);
  ASSERT_TRUE(Eventually([&] { return cloud_->BandwidthReports().size() == 2; }, 60s));
  auto done = Json(cloud_->BandwidthReports()[1]);
  EXPECT_EQ(done["session_id"], Value(next.ID.String()));
  EXPECT_FALSE(done.contains("error"));
  EXPECT_TRUE(done.contains("download_summary") && done.contains("upload_summary"));
  // The record reaches the store on its own path, not before the report.
  ASSERT_TRUE(Eventually([&] { return store_.ContentBandwidth().size() == 2; }));
  EXPECT_EQ(store_.ContentBandwidth()[1].DownloadBytes, 2'000'000u);
  EXPECT_EQ(collector->web_probe().BestContentServer(), options.Servers[0]);

  // The web probe measures the content test's server.
  run.Deliver(Scheduled("ttfb"));
  ASSERT_TRUE(Eventually([&] { return !store_.WebContent().empty(); }, 30s));
  EXPECT_EQ(store_.WebContent()[0].URL, server.Url());
  run.Stop();
  EXPECT_EQ(cloud_->BandwidthReports().size(), 2u);
}

// Without a content test first, the web probe chooses with the speed test:
// here by rotation over the content servers, which the choice advances.
TEST_F(SpeedTestNet, TheWebProbeChoosesItsServerWithTheSpeedTest) {
  MeasureServerPeer a(ca_), b(ca_);
  ASSERT_TRUE(a.ok() && b.ok());
  auto collector = Collector();
  auto options = Options({{.Engine = "qel", .URL = a.Url()}, {.Engine = "wave", .URL = b.Url()}}, "round_robin");
  ASSERT_TRUE(collector->Configure(OptionsValue(options)).has_value());
  CollectorRun run(collector, "bandwidth");
  run.Deliver(Scheduled("ttfb"));
  ASSERT_TRUE(Eventually([&] { return store_.WebContent().size() == 1; }, 30s));
  EXPECT_EQ(store_.WebContent()[0].URL, a.Url());
  // An options change forgets the server; the rotation goes on.
  run.Deliver(TriggerFor("options.changed", BusEvent("bandwidth.options.changed", OptionsValue(options))));
  run.Deliver(Scheduled("ttfb"));
  ASSERT_TRUE(Eventually([&] { return store_.WebContent().size() == 2; }, 30s));
  EXPECT_EQ(store_.WebContent()[1].URL, b.Url());
  run.Stop();
}

}  // namespace
}  // namespace qel::collectors::bandwidth
