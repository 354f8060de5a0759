// The sensor core on a scratch folder: start with a dead cloud host and with
// or without an mDNS responder, stop with every task joined; the cloud client
// as the store's and the log buffer's cloud.
#include "sensor/qel/qel.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "cloud/qelcloud/noop_client.h"
#include "foundation/runtime/manual_clock.h"
#include "sensor/qel/cloud_adapters.h"
#include "qel_testing.h"
#include "support/eventually.h"
#include "support/fake_cloud.h"

namespace qel::sensor {
namespace {

using ::qel::testing::Eventually;
using testing::CoreHarness;
using testing::CoreSetup;

struct StartCase {
  std::string name;
  Status discovery_open;
  bool discovery_started;
  friend void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }
};

class QelStartTest : public ::testing::TestWithParam<StartCase> {};

// With the cloud host dead and, in one case, no mDNS responder, the core
// starts every monitor whose collector is registered, runs its store, and
// stops within its deadline; a second stop does nothing.
TEST_P(QelStartTest, RunsTheStoreAndMonitorsThenStops) {
  CoreSetup setup;
  setup.discovery_open = GetParam().discovery_open;
  CoreHarness h(setup);
  ASSERT_TRUE(h.qel);
  h.Certify("sensor-dead-cloud");
  EXPECT_FALSE(h.qel->Done().has_value());

  auto started = h.Start();
  ASSERT_TRUE(started.has_value()) << started.error().Message();

  // Only the recipes whose collector is registered have monitors.
  ASSERT_TRUE(h.probe->WaitForStarts(2));
  EXPECT_TRUE(Eventually([&] {
    auto states = h.qel->MonitorStates();
    return states == std::map<std::string, bool>{{"response", true}, {"system_telemetry", true}};
  }));
  EXPECT_EQ(h.qel->Discovery()->Started(), GetParam().discovery_started);

  // The store runs on the scratch folder and holds the core's values.
  EXPECT_TRUE(std::filesystem::exists(h.dir.path() + "/data/qelstore/filestore"));
  EXPECT_TRUE(h.qel->Store()->IsStarted());
  EXPECT_NE(h.DiscreteJson("runtime_power_state"), "");
  EXPECT_NE(h.DiscreteJson("qelcloud_status"), "");
  EXPECT_NE(h.DiscreteJson("config_summary"), "");
  // Remote logging is on by default: the loggers got the cloud's buffer.
  EXPECT_TRUE(h.remote_logging.load());

  // The dead cloud host only costs retries.
  EXPECT_EQ(h.qel->GetQelInfo().QelID, "sensor-dead-cloud");

  auto done = h.qel->Done();
  ASSERT_TRUE(done.has_value());
  EXPECT_FALSE(done->IsDone());
  ASSERT_TRUE(h.qel->Stop().has_value());
  EXPECT_TRUE(done->IsDone());
  EXPECT_EQ(h.probe->running(), 0);
  EXPECT_FALSE(h.qel->Store()->IsStarted());
  EXPECT_FALSE(h.qel->Discovery()->Started());
  EXPECT_EQ(h.qel->Uptime(), std::chrono::nanoseconds(0));
  EXPECT_TRUE(h.qel->Stop().has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Discovery, QelStartTest,
    ::testing::Values(StartCase{"ResponderUp", Ok(), true},
                      StartCase{"NoResponder", Unexpected(discovery::kErrNoResponder), false}),
    [](const auto& info) { return info.param.name; });

// A change to no interface pauses what uses the network (the log uploads
// among them); any other change, or one without data, resumes it.
TEST(QelTest, NetworkChangesPauseAndResumeUploads) {
  CoreHarness h(CoreSetup{});
  ASSERT_TRUE(h.qel);
  ASSERT_TRUE(h.Start().has_value());
  ASSERT_TRUE(h.remote_buffer);
  struct Step {
    Value data;
    bool paused;
  };
  const Step steps[] = {
      {Value(Value::Object{{"type", Value("None")}}), true},
      {Value(Value::Object{{"type", Value("WiFi")}}), false},
      {Value(Value::Object{{"type", Value("None")}}), true},
      {Value(), false},
      {Value(Value::Object{{"type", Value("None")}}), true},
      {Value("not a map"), false},
  };
  for (const auto& step : steps) {
    h.qel->TriggerEvent("network.changed", step.data);
    EXPECT_TRUE(Eventually([&] { return h.remote_buffer->IsPaused() == step.paused; }))
        << step.paused;
  }
  EXPECT_TRUE(h.qel->Stop().has_value());
}

// Loopback measurement targets through the local override layer: the
// endpoint's discrete values follow each change and, one second later on the
// core's clock, the content speed test is asked for; the responsiveness
// recipe's collector gets its new options. An unchanged body succeeds.
TEST(QelTest, EndpointThroughTheLocalOverrides) {
  runtime::ManualClock clock;
  CoreSetup setup;
  setup.clock = clock;
  CoreHarness h(setup);
  ASSERT_TRUE(h.qel);
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  auto events = h.qel->Bus()->Subscribe(ctx);
  ASSERT_TRUE(h.Start().has_value());
  ASSERT_TRUE(h.probe->WaitForStarts(2));
  struct Case {
    std::string body;
    std::string endpoint;  // as JSON text in the discrete value
    std::string name;
  };
  const Case cases[] = {
      {R"({"qel.endpoint":["127.0.0.1:8443"],"qel.endpoint_name":["lab"]})", R"("127.0.0.1:8443")",
       R"("lab")"},
      {R"({"qel.endpoint":["[::1]:8443"],"qel.endpoint_name":["lab6"]})", R"("[::1]:8443")",
       R"("lab6")"},
      {R"({"qel.endpoint":[],"qel.endpoint_name":[]})", R"("")", R"("")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ASSERT_TRUE(h.qel->UpdateLocalConfigOverrides(c.body, false).has_value());
    EXPECT_NE(h.DiscreteJson("measure_endpoint").find(R"("value":)" + c.endpoint), std::string::npos)
        << h.DiscreteJson("measure_endpoint");
    EXPECT_NE(h.DiscreteJson("measure_endpoint_name").find(R"("value":)" + c.name), std::string::npos)
        << h.DiscreteJson("measure_endpoint_name");
    // Not before its second has passed on the core's clock.
    EXPECT_FALSE(testing::NextEvent(events, "bandwidth.content.refresh", std::chrono::milliseconds(100)));
    EXPECT_TRUE(Eventually([&] {
      clock.Advance(std::chrono::milliseconds(250));
      return testing::NextEvent(events, "bandwidth.content.refresh", std::chrono::milliseconds(50))
          .has_value();
    }));
  }
  EXPECT_TRUE(Eventually([&] {
    for (const auto& t : h.probe->triggers()) {
      if (t.Key == "options.changed") return true;
    }
    return false;
  }));
  EXPECT_TRUE(h.qel->UpdateLocalConfigOverrides(R"({"qel.endpoint":[]})", true).has_value());
  EXPECT_TRUE(h.qel->UpdateLocalConfigOverrides(R"({"qel.endpoint":[]})", true).has_value());
  EXPECT_TRUE(h.qel->Stop().has_value());
  cancel();
}

// A core that never started: no done signal, and Stop is harmless.
TEST(QelTest, StopWithoutStart) {
  CoreHarness h(CoreSetup{});
  ASSERT_TRUE(h.qel);
  EXPECT_FALSE(h.qel->Done().has_value());
  EXPECT_TRUE(h.qel->Stop().has_value());
  EXPECT_TRUE(h.qel->Stop().has_value());
}

// A stop never gets lost to a start on another thread (the assembly starts
// the core while its signal handler may stop it). Stop first: the start
// refuses and nothing runs. Stop while the start is applying the recipes:
// the stop waits for it, the start reports the stop, and every collector
// it had begun has ended once Stop returns.
TEST(QelTest, StopBeforeOrDuringStartIsNotLost) {
  {
    CoreHarness h(CoreSetup{});
    ASSERT_TRUE(h.qel);
    EXPECT_TRUE(h.qel->Stop().has_value());
    auto started = h.Start();
    ASSERT_FALSE(started.has_value());
    EXPECT_TRUE(Is(started.error(), kErrQelStopped)) << started.error().Message();
    EXPECT_EQ(started.error().Message(), "qel stopped before it started");
    EXPECT_FALSE(h.qel->Done().has_value());
    EXPECT_EQ(h.probe->made(), 0);
  }
  {
    CoreHarness h(CoreSetup{});
    ASSERT_TRUE(h.qel);
    std::promise<void> open_gate;
    std::shared_future<void> gate = open_gate.get_future().share();
    std::atomic<bool> configuring{false};
    h.probe->on_configure = [&] {
      configuring = true;
      gate.wait();
    };
    Status started;
    std::thread starter([&] { started = h.Start(); });
    ASSERT_TRUE(Eventually([&] { return configuring.load(); }));
    std::thread stopper([&] { (void)h.qel->Stop(); });
    ASSERT_TRUE(Eventually([&] { return h.qel->StopRequested(); }));
    open_gate.set_value();
    starter.join();
    stopper.join();
    ASSERT_FALSE(started.has_value());
    EXPECT_TRUE(Is(started.error(), kErrQelStopped)) << started.error().Message();
    auto done = h.qel->Done();
    ASSERT_TRUE(done.has_value());
    EXPECT_TRUE(done->IsDone());
    EXPECT_EQ(h.probe->running(), 0);
  }
}

// A recipe whose monitor cannot start even with the built-in recipe fails
// the start; the core still stops cleanly.
TEST(QelTest, MonitorThatCannotStartFailsTheStart) {
  CoreSetup setup;
  setup.core_env["QEL_DISABLE_STARTUP_RECOVERY"] = "1";
  CoreHarness h(setup);
  ASSERT_TRUE(h.qel);
  h.probe->behaviour = testing::Behaviour::kFailConfigure;
  auto started = h.Start();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().Message(), "bad options");
  EXPECT_TRUE(h.qel->Stop().has_value());
  EXPECT_EQ(h.probe->running(), 0);
}

// The ephemeral store is chosen by QEL_EPHEMERAL_MODE "1" only.
TEST(QelTest, StoreKindFollowsTheEnvironment) {
  struct Case {
    std::string mode;
    bool file_store;
  };
  for (const Case& c : {Case{"1", false}, Case{"true", true}, Case{"", true}}) {
    CoreSetup setup;
    setup.core_env["QEL_EPHEMERAL_MODE"] = c.mode;
    CoreHarness h(setup);
    ASSERT_TRUE(h.qel);
    ASSERT_TRUE(h.Start().has_value());
    EXPECT_EQ(std::filesystem::exists(h.dir.path() + "/data/qelstore/filestore"), c.file_store)
        << c.mode;
    EXPECT_TRUE(h.qel->Stop().has_value());
  }
}

// The adapters forward to the client: the no-op client succeeds doing
// nothing; the real one reaches the cloud's reporting and log routes.
TEST(CloudAdaptersTest, ForwardToTheClient) {
  auto noop = std::make_shared<qelcloud::NoOpClient>();
  EXPECT_TRUE(StoreCloud(noop)->SubmitSummary("s").has_value());
  EXPECT_TRUE(
      StoreCloud(noop)->SendDatasetRecords(runtime::Background(), datasets::Format(), "b").has_value());
  EXPECT_TRUE(CloudLogSubmitter(noop)->SubmitLogs("line\n").has_value());

  ::qel::testing::TestCa ca;
  ::qel::testing::FakeCloud fake(ca);
  fake.Route("POST", "/logs", {.status = 200});
  fake.Route("POST", "/api/v1/reporting/datasets", {.status = 500});
  qelcloud::QelCloudOptions options;
  options.host = fake.Host();
  options.roots = *tls::CaPool::FromPem(ca.RootPem());
  std::shared_ptr<qelcloud::QelCloud> cloud = std::move(*qelcloud::QelCloud::New(std::move(options)));
  ::qel::testing::LeafSpec spec;
  spec.common_name = "sensor-adapters";
  auto leaf = ca.IssueClient(spec, "sensor-adapters");
  ASSERT_TRUE(cloud->Initialize(*tls::Certificate::FromPem(leaf.chain_pem, leaf.key_pem)).has_value());

  EXPECT_TRUE(CloudLogSubmitter(cloud)->SubmitLogs("a log line\n").has_value());
  auto pushed = StoreCloud(cloud)->SendDatasetRecords(runtime::Background(), datasets::Format(), "b");
  ASSERT_FALSE(pushed.has_value());
  EXPECT_EQ(pushed.error().Message(), "failed to submit datasets: 500 Internal Server Error");
  auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/logs");
  EXPECT_EQ(requests[0].body, "a log line\n");
  EXPECT_EQ(requests[1].path, "/api/v1/reporting/datasets");
  cloud->Stop();
}

}  // namespace
}  // namespace qel::sensor
