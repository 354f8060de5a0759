// The qelring collector over the real service discovery (a scripted
// responder underneath) and real ICMP pings on loopback: the options'
// checks, the store's form of a target's figures, and a whole measurement
// that widens discovery, measures the devices it finds (never sensors) and
// restores discovery when its time is over.
#include "collectors/qelring/qelring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "collectors/options.h"
#include "collectors/trigger_event.h"
#include "support/eventually.h"
#include "support/recording_store.h"
#include "support/scripted_discovery.h"

namespace qel::collectors {
namespace {

using namespace std::chrono_literals;
using qelstore::testing::RecordingStore;
using ::qel::testing::Eventually;

TEST(QelringTest, ConfigureTable) {
  struct Case {
    std::string name;
    std::function<void(config::QelringCollectorConfig&)> change;
    std::string error;  // "" when accepted
  };
  const std::vector<Case> cases = {
      {"built-in", [](auto&) {}, ""},
      {"discovery", [](auto& c) { c.DiscoveryInterval = 0s; }, "qelring discovery_interval must be > 0"},
      {"empty discovery", [](auto& c) { c.EmptyDiscoveryInterval = -1s; },
       "qelring empty_discovery_interval must be > 0"},
      {"measure", [](auto& c) { c.MeasureDuration = 0s; }, "qelring measure_duration must be > 0"},
      {"window", [](auto& c) { c.Lag.HighWaterWindowSize = 0; },
       "qelring lag.highwater_window_size must be > 0"},
      {"interval", [](auto& c) { c.Lag.PingInterval = 0s; }, "qelring lag.ping_interval must be > 0"},
      {"timeout", [](auto& c) { c.Lag.PingTimeout = 0s; }, "qelring lag.ping_timeout must be > 0"},
      {"multiplier", [](auto& c) { c.Lag.ResendMultiplier = 0; },
       "qelring lag.resend_multiplier must be > 0"},
      {"first failure wins",
       [](auto& c) {
         c.MeasureDuration = 0s;
         c.Lag.PingTimeout = 0s;
       },
       "qelring measure_duration must be > 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Qelring q(nullptr, nullptr);
    config::QelringCollectorConfig options = DefaultQelringConfig();
    c.change(options);
    auto st = q.Configure(OptionsValue(options));
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value());
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Message(), c.error);
    }
  }
  Qelring q(nullptr, nullptr);
  auto wrong = q.Configure(OptionsValue(config::NearbyAPCollectorConfig{}));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Message(), "invalid config type");
  runtime::Chan<events::Event> triggers(1);
  EXPECT_EQ(q.Collect(runtime::Background(), triggers, nullptr).error().Message(),
            "qelring collector requires service discovery");
}

TEST(QelringTest, MeasureFromStats) {
  anyping::Stats stats;
  for (auto d : {10ms, 14ms, 12ms}) stats.Rtt.Add(d);
  stats.Rtt.AddLost();
  stats.Lag.Add(1500us);
  stats.Lag.Add(2500us);
  auto m = QelringMeasure(stats);
  EXPECT_EQ(m.RTT, 12000u);
  EXPECT_EQ(m.RTTCount, 3u);
  EXPECT_EQ(m.InterpacketArrival, 3000u);  // (4 + 2) / 2 ms
  EXPECT_EQ(m.PacketLossCount, 1u);
  EXPECT_EQ(m.Lag, 2000u);
  EXPECT_EQ(m.LagCount, 2u);
  EXPECT_TRUE(m.LagStatus.empty());
  EXPECT_TRUE(m.Pingers.empty());

  anyping::Stats none;
  none.Rtt.Add(7ms);
  auto lagless = QelringMeasure(none);
  EXPECT_EQ(lagless.Lag, 0u);
  EXPECT_EQ(lagless.LagCount, 0u);
  EXPECT_EQ(lagless.RTT, 7000u);

  discovery::Service printer;
  printer.Name = "Office";
  printer.Type = "_ipp._tcp";
  EXPECT_EQ(QelringLabel(printer), "Office (ipp)");
  printer.Type = "";
  EXPECT_EQ(QelringLabel(printer), "Office (unknown)");
}

events::Event Measure(Value data) {
  events::Event bus;
  bus.Key = "qelring.measure";
  bus.Data = std::move(data);
  return BusTriggerEvent("measure", bus);
}

discovery::ServiceEntry Entry(std::string name, std::string type) {
  discovery::ServiceEntry e;
  e.Instance = std::move(name);
  e.Type = std::move(type);
  e.Domain = "local";
  e.HostName = "device.local.";
  e.Port = 631;
  e.Addrs = {discovery::IpAddress::V4(127, 0, 0, 1)};
  return e;
}

TEST(QelringTest, MeasuresFoundDevicesAndRestoresDiscovery) {
  auto script = std::make_shared<discovery::testing::Script>();
  std::shared_ptr<discovery::ServiceDiscovery> sd = discovery::testing::NewScriptedDiscovery(script);
  // The sensor core's discovery: publishing, browsing for other sensors.
  ASSERT_TRUE(sd->UpdateConfig(7443, std::nullopt, false, discovery::kBrowseSensors, nullptr));
  ASSERT_TRUE(sd->Start());
  auto store = std::make_shared<RecordingStore>();
  Qelring qelring(sd, store);
  config::QelringCollectorConfig options = DefaultQelringConfig();
  options.MeasureDuration = 500ms;
  options.EmptyDiscoveryInterval = 50ms;
  options.DiscoveryInterval = 200ms;
  options.Lag.PingInterval = 50ms;
  options.Lag.PingTimeout = 1s;
  ASSERT_TRUE(qelring.Configure(OptionsValue(options)));

  runtime::Chan<events::Event> triggers(8);
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  std::optional<Status> result;
  std::thread runner([&, ctx = ctx] { result = qelring.Collect(ctx, triggers, nullptr); });
  // Ends the collector however the test leaves.
  struct Joiner {
    runtime::CancelFunc cancel;
    std::thread& runner;
    ~Joiner() {
      cancel();
      if (runner.joinable()) runner.join();
    }
  } joiner{cancel, runner};
  // The widened browsing is in force once a client browses the device types.
  auto browsing_devices = [&] {
    return script->WaitFor([](const discovery::testing::Script& s) {
      return s.handler != nullptr &&
             std::find(s.browse_types.begin(), s.browse_types.end(), "_ipp._tcp.local") !=
                 s.browse_types.end();
    });
  };

  // Without a duration nothing starts.
  ASSERT_TRUE(triggers.TrySend(Measure(Value())));
  ASSERT_TRUE(Eventually([&] { return triggers.Len() == 0; }));
  EXPECT_FALSE(qelring.Measuring());

  ASSERT_TRUE(triggers.TrySend(Measure(Value(Value::Object{{"duration", Value("4s")}}))));
  ASSERT_TRUE(browsing_devices());
  EXPECT_EQ(sd->Config().BrowseTypes, discovery::kBrowseAll);
  EXPECT_EQ(sd->Config().PublishPort, 7443);
  script->Deliver(discovery::BrowseOp::kAdded, Entry("Office", "_ipp._tcp"));
  script->Deliver(discovery::BrowseOp::kAdded, Entry("other-sensor", "_qel._tcp"));

  ASSERT_TRUE(store->WaitFor([&] { return store->Qelring(); }, 2));
  // Pings still in flight when a target's time ends are not waited for, so
  // a loaded machine may record a target with fewer answers; loopback loses
  // none, and some measurement carries round trips.
  bool answered = false;
  for (const auto& [label, m] : store->Qelring()) {
    EXPECT_EQ(label, "Office (ipp)");  // the sensor is browsed, never measured
    EXPECT_EQ(m.PacketLossCount, 0u);
    if (m.RTTCount > 0) {
      answered = true;
      EXPECT_GT(m.RTT, 0u);
    }
  }
  EXPECT_TRUE(answered);

  // When the time is over, discovery is back as it was, still running.
  ASSERT_TRUE(Eventually([&] { return !qelring.Measuring(); }, 20s));
  EXPECT_EQ(sd->Config().BrowseTypes, discovery::kBrowseSensors);
  EXPECT_EQ(sd->Config().PublishPort, 7443);
  EXPECT_TRUE(sd->Started());
  size_t recorded = store->Qelring().size();

  // A new measurement is cut short by "stop"; discovery is restored at once.
  ASSERT_TRUE(triggers.TrySend(Measure(Value(Value::Object{{"duration", Value("1h")}}))));
  ASSERT_TRUE(Eventually([&] { return sd->Config().BrowseTypes == discovery::kBrowseAll; }));
  events::Event stop;
  stop.Key = "stop";
  ASSERT_TRUE(triggers.TrySend(stop));
  ASSERT_TRUE(Eventually([&] { return !qelring.Measuring(); }));
  EXPECT_EQ(sd->Config().BrowseTypes, discovery::kBrowseSensors);
  EXPECT_LE(store->Qelring().size(), recorded + 1);

  cancel();
  runner.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value());
}

}  // namespace
}  // namespace qel::collectors
