// The network link and nearby access point collectors. These machines have
// no radio: the "no Wi-Fi" path runs against the live system end to end, and
// the rest runs through the hardware facade's nl80211 Wi-Fi fed with
// recorded nl80211 replies (support/nl80211_replies.h).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "collectors/options.h"
#include "collectors/trigger_event.h"
#include "collectors/wifi/nearby_ap.h"
#include "collectors/wifi/network_link.h"
#include "foundation/runtime/manual_clock.h"
#include "platform/hardware/hardware.h"
#include "platform/hardware/linux/nl80211_wifi.h"
#include "platform/wifi/wifi.h"
#include "shared/config/collector_options.h"
#include "support/eventually.h"
#include "support/nl80211_replies.h"
#include "support/recording_store.h"

namespace qel::collectors {
namespace {

using namespace std::chrono_literals;
using qelstore::testing::RecordingStore;
using ::qel::testing::Eventually;

// The facade whose Wi-Fi answers from the recorded replies of a client
// joined to "lab" on channel 36; counts the transports opened.
struct RecordedWifi {
  explicit RecordedWifi(const runtime::Clock& clock) {
    auto opens = this->opens;
    auto no_wifi = this->no_wifi;
    auto failing = this->failing;
    auto source = hardware::linux_backend::NewNl80211Wifi(
        [opens, no_wifi, failing]() -> Expected<std::unique_ptr<wifi::Nl80211Transport>> {
          ++*opens;
          if (*no_wifi) return Unexpected(Error("opening nl80211", wifi::kNoWifi));
          auto t = std::make_unique<wifi::testing::FakeTransport>(wifi::testing::ConnectedClient());
          if (*failing) t->failures.emplace(NL80211_CMD_GET_STATION, Error("Operation not permitted"));
          return t;
        },
        clock);
    auto hw = hardware::New({.network = {.wifi = source}});
    EXPECT_TRUE(hw.has_value());
    hardware = *hw;
  }
  std::shared_ptr<std::atomic<int>> opens = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> no_wifi = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> failing = std::make_shared<std::atomic<bool>>(false);
  hardware::Hardware hardware;
};

void SetInterface(RecordingStore& store, const std::string& name, const std::string& type) {
  ASSERT_TRUE(store.SetDiscreteMap("network_interface",
                                   {{"iface_name", Value(name)}, {"type", Value(type)}}));
}

events::Event Trigger(std::string key, Value data = Value()) {
  events::Event bus;
  bus.Key = "nearby_ap." + key;
  bus.Data = std::move(data);
  return BusTriggerEvent(key, bus);
}

events::Event OptionsChanged(const config::CollectorOptions& options) {
  events::Event bus;
  bus.Key = "recipe.options.changed";
  bus.Data = OptionsValue(options);
  return BusTriggerEvent("options.changed", bus);
}

// Runs a collector's Collect on a thread of the test until Stop.
class Running {
 public:
  explicit Running(Collector& collector) : triggers_(16) {
    auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
    cancel_ = cancel;
    thread_ = std::thread([this, &collector, ctx] { result_ = collector.Collect(ctx, triggers_, nullptr); });
  }
  ~Running() { Stop(); }
  void Send(events::Event e) { ASSERT_TRUE(triggers_.TrySend(std::move(e))); }
  // Waits until the collector has acted on every trigger sent: a barrier of
  // a key it ignores follows them, and once the channel is empty the
  // collector has finished with everything before the barrier.
  bool Drained() {
    events::Event barrier;
    barrier.Key = "barrier";
    if (!triggers_.TrySend(std::move(barrier))) return false;
    return Eventually([&] { return triggers_.Len() == 0; });
  }
  Status Stop() {
    if (thread_.joinable()) {
      cancel_();
      thread_.join();
    }
    return result_.value_or(Ok());
  }

 private:
  runtime::Chan<events::Event> triggers_;
  runtime::CancelFunc cancel_;
  std::thread thread_;
  std::optional<Status> result_;
};

// ---- the store's forms ------------------------------------------------------

TEST(NetworkLinkTest, WiFiMeasuresRangesTable) {
  struct Case {
    int64_t rssi, tx, rx;
    int32_t want_rssi;
    uint32_t want_tx, want_rx;
  };
  const std::vector<Case> cases = {
      {-127, 100'000, 0, -127, 100'000, 0},
      {0, 100'001, -1, 0, 0, 0},
      {-128, 54, 866, 0, 54, 866},
      {1, -5, 100'001, 0, 0, 0},
  };
  for (const Case& c : cases) {
    hardware::WifiSignalMeasurements m;
    m.RSSI = c.rssi;
    m.TxRateMbps = c.tx;
    m.RxRateMbps = c.rx;
    m.ChannelWidth = hardware::ChannelWidth80P80MHz;
    m.ChannelBand = hardware::ChannelBand6GHz;
    m.PhyMode = hardware::PhyMode80211be;
    m.Security = hardware::SecurityTypeWPA2WPA3;
    auto out = ToWiFiMeasures(m);
    EXPECT_EQ(out.RSSI, c.want_rssi) << c.rssi;
    EXPECT_EQ(out.TxMbps, c.want_tx) << c.tx;
    EXPECT_EQ(out.RxMbps, c.want_rx) << c.rx;
    EXPECT_EQ(out.ChannelWidth, "80+80");
    EXPECT_EQ(out.ChannelBand, "6GHz");
    EXPECT_EQ(out.PhyMode, "802.11be");
    EXPECT_EQ(out.Security, "WPA2/WPA3");
    EXPECT_FALSE(out.SNR || out.Noise || out.MCS);
  }
}

TEST(NetworkLinkTest, SupplementalReadingsTable) {
  SupplementalWifiReader reader;
  Value::Object full = {
      {"timestamp", Value("t1")},         {"wifi_rssi", Value("-55")},
      {"wifi_bssid", Value("aa:bb")},     {"wifi_noise", Value("-92")},
      {"wifi_channel", Value("36")},      {"wifi_rx_rate", Value("400")},
      {"wifi_tx_rate", Value("not a number")}, {"wifi_security", Value("wpaPersonal")},
      {"wifi_standard", Value("802.11ac")},
  };
  auto m = reader.Parse(full);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->RSSI, -55);
  EXPECT_EQ(m->BSSID, "aa:bb");
  EXPECT_EQ(m->NoiseDbm, -92);
  EXPECT_EQ(m->SNR, 37);
  EXPECT_EQ(m->ChannelNumber, 36);
  EXPECT_EQ(m->RxRateMbps, 400);
  EXPECT_EQ(m->TxRateMbps, 0);  // did not parse: skipped
  EXPECT_EQ(m->Security, hardware::SecurityTypeWPAPersonal);
  EXPECT_EQ(m->PhyMode, hardware::PhyMode80211ac);
  EXPECT_EQ(m->ChannelBand, hardware::ChannelBand5GHz);
  EXPECT_EQ(m->FrequencyMHz, 5180);
  EXPECT_EQ(m->ChannelWidth, hardware::ChannelWidthUnknown);
  EXPECT_FALSE(m->MCS);

  // The same timestamp feeds two polls, then none until it changes.
  EXPECT_TRUE(reader.Parse(full).has_value());
  EXPECT_FALSE(reader.Parse(full).has_value());
  EXPECT_FALSE(reader.Parse(full).has_value());
  full["timestamp"] = Value("t2");
  EXPECT_TRUE(reader.Parse(full).has_value());

  // Without a timestamp, every poll; security names; numbers that are not
  // texts are skipped; no SNR without a noise figure.
  SupplementalWifiReader fresh;
  const std::vector<std::pair<std::string, hardware::SecurityType>> security = {
      {"open", hardware::SecurityTypeOpen},
      {"wep", hardware::SecurityTypeWEP},
      {"wpaEnterprise", hardware::SecurityTypeWPAEnterprise},
      {"wpa3", hardware::SecurityTypeUnknown}};
  for (const auto& [text, want] : security) {
    auto s = fresh.Parse({{"wifi_security", Value(text)}, {"wifi_rssi", Value(int64_t{-40})}});
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->Security, want) << text;
    EXPECT_EQ(s->RSSI, 0);
    EXPECT_FALSE(s->SNR);
  }
}

TEST(NearbyAPTest, DedupeTable) {
  auto at = [](int64_t s) { return qeltime::Time::FromUnix(s, 0); };
  auto ap = [](std::string ssid, std::string bssid, int32_t rssi, qeltime::Time seen) {
    hardware::AccessPoint a;
    a.SSID = std::move(ssid);
    a.BSSID = std::move(bssid);
    a.RSSI = rssi;
    a.LastSeen = seen;
    a.ChannelWidth = hardware::ChannelWidth40MHz;
    a.FromCache = true;
    a.InformationElements = "AAEC";
    return a;
  };
  auto rows = DedupeAccessPoints({
      ap("lab", "b1", -70, at(10)),
      ap("lab", "b1", -60, at(10)),       // equally recent, stronger: kept
      ap("lab", "b1", -50, at(9)),        // older: dropped
      ap("\"lab\"", "b2", -65, at(10)),   // quotes: its own key, plain name
      ap("lab", "b2", -80, at(11)),
      ap("", "b3", -40, at(10)),          // a hidden network stays
      ap("", "", -30, at(10)),            // nothing to name it: dropped
  });
  std::map<std::pair<std::string, std::string>, types::NearbyAPMeasure> got;
  std::vector<std::string> keys;
  for (const auto& r : rows) keys.push_back(r.SSID + "/" + r.BSSID + "/" + std::to_string(r.RSSI));
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"/b3/-40", "lab/b1/-60", "lab/b2/-65", "lab/b2/-80"}));
  for (const auto& r : rows) EXPECT_EQ(r.ChannelWidth, "40");
  EXPECT_TRUE(DedupeAccessPoints({}).empty());
}

TEST(WifiCollectorsTest, ConfigureTable) {
  RecordedWifi wifi(runtime::RealClock());
  auto store = std::make_shared<RecordingStore>();
  struct Case {
    std::string name;
    config::CollectorOptions options;
    bool ok;
    std::chrono::nanoseconds link_want, nearby_want;
  };
  // Each case starts from the factories' intervals (1 s and 30 s).
  const std::vector<Case> cases = {
      {"zero", config::NearbyAPCollectorConfig{0s}, true, 1s, 0s},
      {"below the scan minimum", config::NearbyAPCollectorConfig{5s}, true, 1s, 20s},
      {"at the minimum", config::NearbyAPCollectorConfig{20s}, true, 1s, 20s},
      {"negative is ignored", config::NearbyAPCollectorConfig{-1s}, true, 1s, 30s},
      {"link interval", config::NetworkLinkCollectorConfig{250ms}, true, 250ms, 30s},
      {"link zero", config::NetworkLinkCollectorConfig{0s}, true, 0s, 30s},
      {"link negative is ignored", config::NetworkLinkCollectorConfig{-1s}, true, 1s, 30s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetworkLink link(wifi.hardware, store, nullptr);
    NearbyAP nearby(wifi.hardware, store);
    Value options = OptionsValue(c.options);
    bool is_link = options.As<config::NetworkLinkCollectorConfig>() != nullptr;
    auto st = is_link ? link.Configure(options) : nearby.Configure(options);
    EXPECT_EQ(st.has_value(), c.ok);
    EXPECT_EQ(link.poll_interval(), c.link_want);
    EXPECT_EQ(nearby.poll_interval(), c.nearby_want);
    // The other collector's options are refused by name.
    auto other = is_link ? nearby.Configure(options) : link.Configure(options);
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error().Message(),
              "invalid config type: " + std::string(is_link ? "config.NetworkLinkCollectorConfig"
                                                            : "config.NearbyAPCollectorConfig"));
  }
}

// ---- no Wi-Fi ---------------------------------------------------------------

// On this machine (no radio) the live facade says Wi-Fi is unsupported, and
// both collectors end at once without a sample; the nl80211 source answers
// empty without an error.
TEST(WifiCollectorsTest, NoWifiEndToEnd) {
  auto hw = hardware::New();
  ASSERT_TRUE(hw.has_value());
  if (wifi::IsWifiSupported()) GTEST_SKIP() << "this machine has Wi-Fi";
  EXPECT_FALSE(hw->IsNetworkMeasurementSupported());
  EXPECT_FALSE(hw->IsNearbyAPMeasurementSupported());
  auto m = hw->GetWifiSignalMeasurements(runtime::Background(), "wlan0");
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ(*m, hardware::WifiSignalMeasurements{});
  auto aps = hw->GetNearbyAccessPoints(runtime::Background(), "wlan0");
  ASSERT_TRUE(aps.has_value()) << aps.error().Message();
  EXPECT_TRUE(aps->empty());

  auto store = std::make_shared<RecordingStore>();
  SetInterface(*store, "wlan0", "WiFi");
  NetworkLink link(*hw, store, nullptr);
  NearbyAP nearby(*hw, store);
  runtime::Chan<events::Event> triggers(4);
  ASSERT_TRUE(triggers.TrySend(BusTriggerEvent("startSignal", events::Event{})));
  // Both return by themselves although their context never ends.
  EXPECT_TRUE(link.Collect(runtime::Background(), triggers, nullptr).has_value());
  EXPECT_TRUE(nearby.Collect(runtime::Background(), triggers, nullptr).has_value());
  EXPECT_TRUE(store->WiFi().empty());
  EXPECT_TRUE(store->NearbyAPs().empty());
}

// The nl80211 source when the kernel has no nl80211 family: unsupported,
// empty answers, no error; with the family back, it answers again.
TEST(WifiCollectorsTest, Nl80211SourceWithoutTheFamily) {
  RecordedWifi wifi(runtime::RealClock());
  *wifi.no_wifi = true;
  EXPECT_FALSE(wifi.hardware.IsNetworkMeasurementSupported());
  EXPECT_FALSE(wifi.hardware.IsNearbyAPMeasurementSupported());
  auto m = wifi.hardware.GetWifiSignalMeasurements(runtime::Background(), "wlan0");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, hardware::WifiSignalMeasurements{});
  auto aps = wifi.hardware.GetNearbyAccessPoints(runtime::Background(), "wlan0");
  ASSERT_TRUE(aps.has_value());
  EXPECT_TRUE(aps->empty());
  *wifi.no_wifi = false;
  EXPECT_TRUE(wifi.hardware.IsNetworkMeasurementSupported());
  EXPECT_EQ(wifi.hardware.GetWifiSignalMeasurements(runtime::Background(), "wlan0")->RSSI, -60);
  EXPECT_EQ(wifi.hardware.GetNearbyAccessPoints(runtime::Background(), "wlan0")->size(), 2u);
}

// ---- network link over recorded replies ----------------------------------

TEST(NetworkLinkTest, SamplesEveryIntervalWhileStarted) {
  runtime::ManualClock clock;
  RecordedWifi wifi(clock);
  ASSERT_TRUE(wifi.hardware.IsNetworkMeasurementSupported());
  auto store = std::make_shared<RecordingStore>();
  store->SetIdentifiableLevel("full");  // the BSSID unmasked
  SetInterface(*store, "wlan0", "WiFi");
  NetworkLink link(wifi.hardware, store, nullptr, clock);
  Running run(link);

  // Nothing before the first start.
  clock.Advance(5s);
  EXPECT_TRUE(store->WiFi().empty());

  run.Send(BusTriggerEvent("startSignal", events::Event{}));
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(1s);
  ASSERT_TRUE(store->WaitFor([&] { return store->WiFi(); }, 1));
  auto w = store->WiFi().front();
  EXPECT_EQ(w.RSSI, -60);
  EXPECT_EQ(w.Noise, -90);
  EXPECT_EQ(w.SNR, 30);
  EXPECT_EQ(w.TxMbps, 867u);
  EXPECT_EQ(w.RxMbps, 650u);
  EXPECT_EQ(w.FrequencyMHz, 5180u);
  EXPECT_EQ(w.ChannelWidth, "80");
  EXPECT_EQ(w.ChannelNumber, 36u);
  EXPECT_EQ(w.ChannelBand, "5GHz");
  EXPECT_EQ(w.SupportedWlanChannels, "1,6,36,149");
  EXPECT_EQ(w.MCS, 9u);
  EXPECT_EQ(w.NSS, 2u);
  EXPECT_EQ(w.PhyMode, "802.11ac");
  EXPECT_EQ(w.Security, "WPA2-Personal");
  EXPECT_EQ(store->DiscreteText("wifi_bssid"), "a4:2b:b0:01:02:fe");

  // A faster interval through the options restarts the monitor.
  run.Send(OptionsChanged(config::NetworkLinkCollectorConfig{500ms}));
  ASSERT_TRUE(Eventually([&] {
    return clock.PendingTimers() == 1 && clock.NextTimerIn() == std::optional(500ms);
  }));
  clock.Advance(500ms);
  ASSERT_TRUE(store->WaitFor([&] { return store->WiFi(); }, 2));

  // An Ethernet interface: polls take no sample and ask nothing.
  SetInterface(*store, "eth0", "Ethernet");
  int opens = *wifi.opens;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock.BlockUntilWaiters(1));
    clock.Advance(500ms);
  }
  // "stop": idle (the monitor's ticker gone once its last poll is over),
  // nothing more even on Wi-Fi as time passes.
  run.Send(BusTriggerEvent("stop", events::Event{}));
  ASSERT_TRUE(run.Drained());
  EXPECT_TRUE(Eventually([&] { return clock.PendingTimers() == 0; }));
  EXPECT_EQ(*wifi.opens, opens);
  EXPECT_EQ(store->WiFi().size(), 2u);
  SetInterface(*store, "wlan0", "WiFi");
  clock.Advance(10s);
  EXPECT_TRUE(run.Stop().has_value());
  EXPECT_EQ(store->WiFi().size(), 2u);
}

// Supplemental readings replace the platform while present; a value that is
// not a map fails the poll; without "network_interface" the platform is
// asked with an empty name (the backend then uses the first client).
TEST(NetworkLinkTest, PollSourcesTable) {
  runtime::ManualClock clock;
  RecordedWifi wifi(clock);
  auto store = std::make_shared<RecordingStore>();
  NetworkLink link(wifi.hardware, store, nullptr, clock);

  // No interface recorded: the platform, with an empty name.
  ASSERT_TRUE(link.Poll(runtime::Background()).has_value());
  ASSERT_EQ(store->WiFi().size(), 1u);
  EXPECT_EQ(store->WiFi().back().RSSI, -60);

  SetInterface(*store, "wlan0", "WiFi");
  ASSERT_TRUE(store->SetDiscreteMap("supplemental_wifi", {{"timestamp", Value("1")},
                                                          {"wifi_rssi", Value("-44")},
                                                          {"wifi_noise", Value("-90")},
                                                          {"wifi_bssid", Value("cc:dd")}}));
  int opens = *wifi.opens;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(link.Poll(runtime::Background()).has_value());
  EXPECT_EQ(*wifi.opens, opens);  // the platform was not asked
  auto samples = store->WiFi();
  ASSERT_EQ(samples.size(), 3u);  // the reading fed two polls
  EXPECT_EQ(samples.back().RSSI, -44);
  EXPECT_EQ(samples.back().SNR, 46);

}

// A platform failure is logged and wrapped; the next poll goes on.
TEST(NetworkLinkTest, PlatformFailureIsWrapped) {
  runtime::ManualClock clock;
  RecordedWifi wifi(clock);
  auto store = std::make_shared<RecordingStore>();
  SetInterface(*store, "wlan0", "WiFi");
  NetworkLink link(wifi.hardware, store, nullptr, clock);
  *wifi.failing = true;
  auto st = link.Poll(runtime::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            "failed to get wifi measurements: failed to get wifi measurements for wlan0");
  const Error* cause = st.error().Cause();
  while (cause != nullptr && cause->Cause() != nullptr) cause = cause->Cause();
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(cause->Message(), "Operation not permitted");
  *wifi.failing = false;
  EXPECT_TRUE(link.Poll(runtime::Background()).has_value());
  EXPECT_EQ(store->WiFi().size(), 1u);
}

// ---- nearby access points over recorded replies ---------------------------

TEST(NearbyAPTest, StatesTable) {
  runtime::ManualClock clock;
  RecordedWifi wifi(clock);
  ASSERT_TRUE(wifi.hardware.IsNearbyAPMeasurementSupported());
  auto store = std::make_shared<RecordingStore>();
  SetInterface(*store, "wlan0", "WiFi");
  NearbyAP nearby(wifi.hardware, store, clock);
  ASSERT_TRUE(nearby.Configure(OptionsValue(config::NearbyAPCollectorConfig{0s})).has_value());
  Running run(nearby);
  auto scans = [&] { return store->NearbyAPs().size(); };

  // "start" without duration and no poll interval: stays idle.
  run.Send(Trigger("start"));
  ASSERT_TRUE(run.Drained());
  clock.Advance(60s);
  EXPECT_EQ(nearby.state(), NearbyAP::MonitorState::kIdle);
  EXPECT_EQ(scans(), 0u);

  // "scan" without duration while idle: one scan.
  run.Send(Trigger("scan"));
  ASSERT_TRUE(Eventually([&] { return scans() == 1; }));
  auto rows = store->NearbyAPs().front();
  ASSERT_EQ(rows.size(), 2u);

  // A duration of 60 s: at once, then every 20 s until the time is over.
  run.Send(Trigger("start", Value(Value::Object{{"duration", Value("60s")}})));
  ASSERT_TRUE(Eventually([&] { return scans() == 2; }));
  EXPECT_TRUE(Eventually([&] { return nearby.state() == NearbyAP::MonitorState::kTimed; }));
  for (size_t want : {3u, 4u}) {
    ASSERT_TRUE(clock.BlockUntilWaiters(2));  // the ticker and the deadline
    clock.Advance(20s);
    ASSERT_TRUE(Eventually([&] { return scans() == want; }));
  }
  // "scan" without duration during a timed scan is ignored.
  run.Send(Trigger("scan"));
  ASSERT_TRUE(run.Drained());
  ASSERT_TRUE(clock.BlockUntilWaiters(2));
  clock.Advance(20s);  // 60 s: the time is over
  ASSERT_TRUE(Eventually([&] { return nearby.state() == NearbyAP::MonitorState::kIdle; }));
  size_t at_end = scans();
  EXPECT_GE(at_end, 4u);
  EXPECT_LE(at_end, 5u);
  clock.Advance(60s);
  EXPECT_EQ(scans(), at_end);

  // Continuous monitoring with a poll interval; "start" and "scan" are then
  // ignored; "stop" ends it.
  run.Send(OptionsChanged(config::NearbyAPCollectorConfig{20s}));
  ASSERT_TRUE(Eventually([&] { return scans() == at_end + 1; }));
  ASSERT_TRUE(Eventually([&] { return nearby.state() == NearbyAP::MonitorState::kContinuous; }));
  run.Send(Trigger("scan"));
  run.Send(Trigger("start", Value(Value::Object{{"duration", Value("5m")}})));
  ASSERT_TRUE(run.Drained());
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(20s);
  ASSERT_TRUE(Eventually([&] { return scans() == at_end + 2; }));
  run.Send(Trigger("stop"));
  ASSERT_TRUE(Eventually([&] { return nearby.state() == NearbyAP::MonitorState::kIdle; }));
  clock.Advance(60s);
  EXPECT_EQ(scans(), at_end + 2);

  // An unusable duration changes nothing.
  run.Send(Trigger("start", Value(Value::Object{{"duration", Value(int64_t{5})}})));
  ASSERT_TRUE(run.Drained());
  EXPECT_EQ(nearby.state(), NearbyAP::MonitorState::kIdle);
  EXPECT_TRUE(run.Stop().has_value());
  EXPECT_EQ(scans(), at_end + 2);
}

}  // namespace
}  // namespace qel::collectors
