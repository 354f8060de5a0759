// Cloud commands through the real broker (mosquitto) to the sensor core's
// handlers, and what they put on the bus and ask of the cloud; the internet
// state on its way to the cloud link.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "collectors/bandwidth_event_data.h"
#include "qel_testing.h"
#include "sensor/qel/qel.h"
#include "support/eventually.h"
#include "support/fake_broker.h"
#include "support/fake_cloud.h"

namespace qel::sensor {
namespace {

using ::qel::testing::Eventually;
using testing::CoreHarness;
using testing::CoreSetup;
using testing::NextEvent;

constexpr char kSensorId[] = "sensor-commands";

std::string CommandJson(const std::string& id, const std::string& name, const std::string& data,
                        bool ack = false) {
  return R"({"id":")" + id + R"(","name":")" + name + R"(","version":1,"additionalData":)" + data +
         R"(,"ackRequired":)" + (ack ? "true" : "false") + "}";
}

class QelCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(broker_.Start()) << broker_.Log();
    fake_.Route("GET", "/api/v2/device/me/overrides", {.status = 204});
    CoreSetup setup;
    setup.ca = &ca_;
    setup.cloud_host = fake_.Host();
    setup.mqtt_host = "127.0.0.1";
    setup.mqtt_ports = broker_.Ports();
    setup.fake_collectors = {"bandwidth", "qelring", "nearby_ap"};
    h_ = std::make_unique<CoreHarness>(setup);
    ASSERT_TRUE(h_->qel);
    events_ = h_->qel->Bus()->Subscribe(bus_ctx_);
    h_->Certify(kSensorId);
    ASSERT_TRUE(h_->Start().has_value());
    ASSERT_TRUE(cloud_side_.Connect("+/+"));
    // The status callback writes the discrete value once the link is up.
    ASSERT_TRUE(Eventually([&] { return h_->DiscreteJson("qelcloud_status").find("online") !=
                                        std::string::npos; }))
        << broker_.Log();
    // Commands reach the core once the link has subscribed: repeat a
    // harmless one until it arrives.
    ASSERT_TRUE(Eventually([&] {
      cloud_side_.Publish(Topic(), CommandJson("ready", "triggerSpeedtest", R"({"test_type":"content"})"));
      return NextEvent(events_, "bandwidth.content.refresh", std::chrono::milliseconds(500)).has_value();
    }));
  }

  void TearDown() override {
    if (h_) (void)h_->qel->Stop();
    cancel_bus_();
  }

  std::string Topic() const { return std::string(kSensorId) + "/commands"; }
  void Send(const std::string& json) { ASSERT_TRUE(cloud_side_.Publish(Topic(), json)); }

  ::qel::testing::TestCa ca_;
  ::qel::testing::FakeBroker broker_{ca_};
  ::qel::testing::FakeCloud fake_{ca_};
  ::qel::testing::CloudClient cloud_side_{ca_, broker_.Ports()[0]};
  std::unique_ptr<CoreHarness> h_;
  runtime::Context bus_ctx_;
  runtime::CancelFunc cancel_bus_ = [this] {
    auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
    bus_ctx_ = ctx;
    return cancel;
  }();
  runtime::Chan<events::Event> events_;
};

// Pause and resume: the bus events in order, the schedules paused and
// resumed; a second pause does it all again.
TEST_F(QelCommandsTest, PauseAndResume) {
  Send(CommandJson("p1", "pauseQel", "{}"));
  ASSERT_TRUE(NextEvent(events_, "runtime.paused").has_value());
  EXPECT_TRUE(Eventually([&] { return h_->qel->Scheduler()->IsPaused(); }));
  Send(CommandJson("p2", "pauseQel", "{}"));
  ASSERT_TRUE(NextEvent(events_, "runtime.paused").has_value());
  Send(CommandJson("r1", "resumeQel", "{}"));
  ASSERT_TRUE(NextEvent(events_, "runtime.resumed").has_value());
  EXPECT_FALSE(h_->qel->Scheduler()->IsPaused());
}

// The speed-test command becomes the bandwidth event that carries the
// command to acknowledge (only when the cloud asks for one).
TEST_F(QelCommandsTest, TriggerSpeedtest) {
  struct Case {
    std::string data;
    bool ack;
    std::string key;
    std::string command_id;
  };
  const Case cases[] = {
      {R"({"test_type":"top"})", true, "bandwidth.top.refresh", "s1"},
      {R"({"test_type":"top"})", false, "bandwidth.top.refresh", ""},
      {R"({"test_type":"content"})", true, "bandwidth.content.refresh", "s1"},
  };
  for (const auto& c : cases) {
    Send(CommandJson("s1", "triggerSpeedtest", c.data, c.ack));
    auto event = NextEvent(events_, c.key);
    ASSERT_TRUE(event.has_value()) << c.data;
    const auto* data = event->Data.As<collectors::BandwidthEventData>();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->CommandID, c.command_id) << c.data;
    EXPECT_FALSE(data->Config.has_value());
  }
  // A bad or missing type publishes nothing: the next event seen is the
  // marker sent after them.
  Send(CommandJson("s2", "triggerSpeedtest", R"({"test_type":"sideways"})"));
  Send(CommandJson("s3", "triggerSpeedtest", "{}"));
  Send(CommandJson("s4", "noSuchCommand", "{}"));
  Send(CommandJson("s5", "triggerSpeedtest", R"({"test_type":"content"})"));
  auto next = NextEvent(events_, "bandwidth.content.refresh");
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->Data.As<collectors::BandwidthEventData>()->CommandID, "");
}

// A temporary push of the qelring and nearby access point datasets starts
// both measurements for the push's time.
TEST_F(QelCommandsTest, TempDatasets) {
  const std::string push =
      R"({\"push\":{\"enabled\":true,\"datasets\":[\"qelring_results\",\"nearby_ap_results\"],)"
      R"(\"url\":\"http://127.0.0.1:9/push\",\"format\":\"jsonl\"}})";
  Send(CommandJson("t1", "tempDatasets", R"({"datasets_config":")" + push + R"(","duration":"2m"})"));
  auto qelring = NextEvent(events_, "qelring.measure");
  ASSERT_TRUE(qelring.has_value());
  EXPECT_EQ(qelring->Data.AsObject().at("duration").AsString(), "2m0s");
  auto nearby = NextEvent(events_, "nearby_ap.start");
  ASSERT_TRUE(nearby.has_value());
  EXPECT_EQ(nearby->Data.AsObject().at("duration").AsString(), "2m0s");
  // They reach their collectors as triggers.
  EXPECT_TRUE(Eventually([&] {
    for (const auto& t : h_->probe->triggers()) {
      if (t.Key == "measure") return true;
    }
    return false;
  }));
}

// Bad temporary pushes start nothing: the marker after them is the next
// measurement event seen.
TEST_F(QelCommandsTest, TempDatasetsRefused) {
  const std::string good =
      R"({\"push\":{\"enabled\":true,\"datasets\":[\"qelring\"],\"url\":\"http://127.0.0.1:9/p\"}})";
  const std::string bad[] = {
      R"({"duration":"2m"})",                                              // no config
      R"({"datasets_config":"{not json","duration":"2m"})",                // bad config
      R"({"datasets_config":")" + good + R"("})",                           // no duration
      R"({"datasets_config":")" + good + R"(","duration":"soon"})",         // bad duration
      R"({"datasets_config":"{\"push\":{\"datasets\":[]}}","duration":"2m"})",  // refused by store
      R"({"datasets_config":")" + good + R"(","duration":"0s"})",           // refused by store
  };
  for (const auto& data : bad) Send(CommandJson("b", "tempDatasets", data));
  Send(CommandJson("m", "tempDatasets", R"({"datasets_config":")" + good + R"(","duration":"30s"})"));
  auto event = NextEvent(events_, "qelring.measure");
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->Data.AsObject().at("duration").AsString(), "30s");
}

// The refresh commands reach the cloud. A command that arrives while a
// refresh of its kind runs starts nothing, so each waits for the start-up
// refresh to be over (a synchronous one succeeds only when none runs).
TEST_F(QelCommandsTest, RefreshOverridesAndInfo) {
  auto count = [&](const std::string& path) {
    size_t n = 0;
    for (const auto& r : fake_.Requests()) n += r.path == path;
    return n;
  };
  auto idle = [](const Status& st) { return st || !Is(st.error(), kErrQelRefreshInProgress); };
  ASSERT_TRUE(Eventually([&] { return idle(h_->qel->RefreshOverridesSync()); }));
  size_t before = count("/api/v2/device/me/overrides");
  Send(CommandJson("o1", "refreshOverrides", "{}"));
  EXPECT_TRUE(Eventually([&] { return count("/api/v2/device/me/overrides") > before; }));
  ASSERT_TRUE(Eventually([&] { return idle(h_->qel->RefreshQelInfoSync()); }));
  size_t info_before = count("/api/v2/me");
  Send(CommandJson("i1", "refreshQelInfo", "{}"));
  EXPECT_TRUE(Eventually([&] { return count("/api/v2/me") > info_before; }));
}

// The internet events reach the cloud link as "connected" or
// "disconnected"; the first hop's are not listened to.
TEST_F(QelCommandsTest, InternetStatusReachesTheCloud) {
  // The state as published: "connection_state" 1 when connected, 0
  // when disconnected; no interface is pinned.
  struct Case {
    std::string key;
    std::string status;
    std::string sent;  // "" when nothing is sent
  };
  const Case cases[] = {
      {"response.internet.unresponsive", "unresponsive", R"({"connection_state":0})"},
      {"response.firsthop.connected", "connected", ""},
      {"response.internet.connected", "connected", R"({"connection_state":1})"},
      {"response.internet.disconnected", "disabled", ""},
      {"response.internet.disconnected", "disconnected", R"({"connection_state":0})"},
  };
  for (const auto& c : cases) {
    h_->qel->TriggerEvent(c.key, Value(c.status));
    if (!c.sent.empty()) {
      // One at a time, so the mailbox keeps none of them back.
      std::string got;
      ASSERT_TRUE(Eventually([&] {
        auto m = cloud_side_.Next(std::chrono::milliseconds(200));
        if (m && m->topic == std::string(kSensorId) + "/state") got = m->payload;
        return !got.empty();
      })) << c.key;
      EXPECT_EQ(got, c.sent) << c.key;
    }
  }
}

}  // namespace
}  // namespace qel::sensor
