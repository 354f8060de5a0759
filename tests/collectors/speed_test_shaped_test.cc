// A speed test end to end over a shaped link: the sensor's namespace and a
// server namespace of the test's own, joined by a veth pair limited by a
// token-bucket filter at both ends; our measurement server in the server
// namespace; in the sensor's, the bandwidth collector on its hourly
// "content" trigger with the real store and the real cloud client talking
// to the fake cloud. The content test (the basic test) must report both
// directions near the shaped rate, in the "speed" record, the progress
// records and the report the cloud receives.
#include <gtest/gtest.h>

#include <cstdio>

#include "cloud/qelcloud/qel_cloud.h"
#include "collectors/bandwidth/bandwidth_collector.h"
#include "collectors/collector_run.h"
#include "collectors/options.h"
#include "collectors/speed_peers_testing.h"
#include "foundation/json/parse.h"
#include "net/tls/chain_check.h"
#include "probes/netns_testing.h"
#include "store/qelstore/qel_store.h"
#include "store/store_testing.h"
#include "support/eventually.h"
#include "support/fake_cloud.h"
#include "support/scripted_hardware.h"

namespace qel::collectors::bandwidth {
namespace {

using namespace std::chrono_literals;
using anyping::testing::InNamespace;
using anyping::testing::ScopedNetns;
using anyping::testing::Sh;
using qel::testing::Eventually;

// Low enough that the checked (sanitized, unoptimised) build keeps the link
// full on a loaded machine, so the link and not the CPU sets the pace. At
// 20 Mbit/s an idle machine measured 99.5 % both ways and one beside a CPU
// hog 99 %, but a machine loaded 50 deep (hog, parallel tests and more)
// 78-82 %; at 50 Mbit/s beside the hog alone 96 %, under that load 66 %.
constexpr double kShapedBitsPerSecond = 10e6;
constexpr const char* kReportPath = "/api/v2/device/sensor-1/report-bandwidth";

Value::Object Json(const std::string& text) {
  auto v = json::Parse(text);
  return v && v->IsObject() ? v->AsObject() : Value::Object{};
}

double Number(const Value& v) {
  if (v.IsInt()) return static_cast<double>(v.AsInt());
  if (v.IsUint()) return static_cast<double>(*v.GetIf<uint64_t>());
  return v.IsDouble() ? v.AsDouble() : -1;
}

TEST(SpeedTestShaped, ContentTestThroughTheCollectorNearTheShapedRate) {
  ScopedNetns ns;
  ASSERT_TRUE(ns.ok());
  ASSERT_TRUE(ns.AddVethPeer("bws0", "10.81.0.1", "10.81.0.2"));
  const std::string server_ns = ns.peer(0);
  // A jumbo MTU keeps the frame headers, which the filter counts, below
  // 1 % of the payload; the burst holds one jumbo frame.
  const std::string tbf = " root tbf rate 10mbit burst 16kb latency 100ms";
  ASSERT_EQ(Sh("ip link set bws0 mtu 9000"), 0);
  ASSERT_EQ(Sh("ip -n " + server_ns + " link set pbws0 mtu 9000"), 0);
  ASSERT_EQ(Sh("ip netns exec " + server_ns + " tc qdisc add dev pbws0" + tbf), 0);  // downloads
  ASSERT_EQ(Sh("tc qdisc add dev bws0" + tbf), 0);                                    // uploads

  // Loaded once per process, slow under sanitizers: not inside a test's
  // time limit.
  tls::SystemRoots();
  qel::testing::TestCa ca("Qel Shaped Speed Test");
  std::unique_ptr<testing::MeasureServerPeer> server;
  ASSERT_TRUE(InNamespace(server_ns, [&] { server = std::make_unique<testing::MeasureServerPeer>(ca, "10.81.0.2"); }));
  ASSERT_TRUE(server->ok());

  // The cloud, on loopback of the sensor's namespace.
  qel::testing::FakeCloud fake(ca);
  fake.Route("POST", kReportPath, {.status = 200, .body = "{}"});
  qelcloud::QelCloudOptions cloud_options;
  cloud_options.host = fake.Host();
  cloud_options.roots = *tls::CaPool::FromPem(ca.RootPem());
  auto made = qelcloud::QelCloud::New(std::move(cloud_options));
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  std::shared_ptr<qelcloud::QelCloud> cloud(std::move(*made));
  auto leaf = ca.IssueClient({"sensor-1", {}, {}}, "sensor-1");
  auto cert = tls::Certificate::FromPem(leaf.chain_pem, leaf.key_pem);
  ASSERT_TRUE(cert.has_value());
  ASSERT_TRUE(cloud->Initialize(*cert).has_value());

  qelstore::testing::ScratchDir dir;
  auto opened = qelstore::NewQelStore(dir.path(), false, false, false,
                                      std::string(qelstore::DataStoreTypeEphemeral), nullptr);
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  std::shared_ptr<qelstore::QelStore> store(std::move(*opened));
  ASSERT_TRUE(store->Start(runtime::Background()).has_value());
  ASSERT_TRUE(store->SetDiscreteMap("network_interface", Value::Object{{"type", Value("Ethernet")}}));

  auto hw = hardware::testing::NewScriptedHardware();
  BandwidthCollectorDeps deps;
  deps.web.store = store.get();
  deps.web.hal = hw.hardware;
  deps.web.ca_pool = std::make_shared<const tls::CaPool>(*tls::CaPool::FromPem(ca.RootPem()));
  deps.cloud = cloud;
  auto collector = std::make_shared<BandwidthCollector>(std::move(deps));
  config::BandwidthCollectorConfig options;
  options.Servers = {{.Engine = "qel", .URL = server->Url()}};
  options.FileEngines = {"qel", "wave"};
  for (auto* profile : {&options.FileSpeedDown, &options.FileSpeedUp}) {
    profile->TransferBytes = 2'500'000;  // 2 s at the shaped rate
    // Ample time: the sized upload is then bounded by the byte limit even
    // when a loaded machine slows the pre-test.
    profile->MaxDuration = 60s;
    profile->RunCount = 3;  // the best of three: one starved run does not decide
    profile->ThreadCount = 1;
  }
  ASSERT_TRUE(collector->Configure(OptionsValue(options)).has_value());

  {
    collectors::testing::CollectorRun run(collector, "bandwidth");
    events::Event tick;
    tick.Key = "content";
    tick.Type = "schedule";
    tick.ID = events::NewEventID();
    run.Deliver(tick);

    // The "speed" record of the test.
    std::optional<Value::Object> record;
    ASSERT_TRUE(Eventually(
        [&] {
          auto last = store->LastRecords("speed_results", 1);
          if (!last || last->empty()) return false;
          record = Json(last->back()->Encode().value_or(""));
          return true;
        },
        120s));
    EXPECT_EQ((*record)["test_uuid"], Value(tick.ID.String()));
    EXPECT_EQ((*record)["speed_test_server"], Value(server->Url()));
    EXPECT_EQ(Number((*record)["download_status"]), 1);
    EXPECT_EQ(Number((*record)["upload_status"]), 1);
    for (const char* key : {"download_kbps", "upload_kbps"}) {
      const double kbps = Number((*record)[key]);
      std::printf("%s: %.0f (%.1f %% of the shaped rate)\n", key, kbps, 100 * kbps * 1000 / kShapedBitsPerSecond);
      RecordProperty(key, std::to_string(kbps));
      EXPECT_GE(kbps * 1000, 0.80 * kShapedBitsPerSecond) << key;
      EXPECT_LE(kbps * 1000, 1.05 * kShapedBitsPerSecond) << key;
    }

    // Its progress records, from "started" to "complete" both ways.
    auto progress = store->RecordsSince("speed_progress_results", qeltime::Time());
    ASSERT_TRUE(progress.has_value());
    std::vector<std::string> phases;
    for (const auto& r : *progress) {
      auto p = Json(r->Encode().value_or(""));
      if (p["test_uuid"] == Value(tick.ID.String())) {
        phases.push_back(p["direction"].AsString() + " " + p["test_phase"].AsString());
      }
    }
    ASSERT_GE(phases.size(), 4u);
    EXPECT_EQ(phases.front(), "download started");
    EXPECT_EQ(phases.back(), "upload complete");
    EXPECT_NE(std::find(phases.begin(), phases.end(), "download complete"), phases.end());

    // The report, as the cloud received it, carries the same rates.
    std::optional<Value::Object> report;
    ASSERT_TRUE(Eventually([&] {
      for (const auto& r : fake.Requests()) {
        if (r.path == kReportPath) report = Json(r.body);
      }
      return report.has_value();
    }));
    EXPECT_EQ((*report)["session_id"], Value(tick.ID.String()));
    EXPECT_EQ((*report)["test_type"], Value("content"));
    EXPECT_FALSE(report->contains("error"));
    for (const auto& [summary, key] : {std::pair{"download_summary", "download_kbps"},
                                       std::pair{"upload_summary", "upload_kbps"}}) {
      ASSERT_TRUE(report->contains(summary)) << summary;
      const double reported = Number((*report)[summary].AsObject().at("reported_bandwidth"));
      EXPECT_EQ(static_cast<int64_t>(reported / 1000), static_cast<int64_t>(Number((*record)[key]))) << summary;
    }
    run.Stop();
  }
  cloud->Stop();
  (void)store->Stop();
  InNamespace(server_ns, [&] { server.reset(); });
}

}  // namespace
}  // namespace qel::collectors::bandwidth
