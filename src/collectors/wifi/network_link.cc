/*
 * Turns trigger events into a background loop that samples the Wi-Fi link and stores what it
 * reads. Collect holds a cancellable child context, and StartMonitor waits for the loop of the
 * previous child before it launches the next. On each tick the loop calls Poll, which prefers
 * client readings to the platform's and records them through ToWiFiMeasures. Since loops do not
 * overlap, supplemental_ needs no lock.
 */
#include "collectors/wifi/network_link.h"

#include <charconv>
#include <span>
#include <utility>

#include "collectors/options.h"
#include "collectors/trigger_event.h"
#include "collectors/wifi/wifi_interface.h"
#include "foundation/log/log.h"
#include "platform/wifi/mappings.h"
#include "shared/config/collector_options.h"

namespace qel::collectors {
namespace {

constexpr int64_t kMaxRateMbps = 100'000;

// The range is checked before narrowing, so an odd rate becomes 0 rather than a wrapped number:
// 866 stays 866, while -1 and 100001 both give 0.
uint32_t Rate(int64_t mbps) {
  return mbps < 0 || mbps > kMaxRateMbps ? 0 : static_cast<uint32_t>(mbps);
}

// Absent covers a missing key, a value that is not text and text that is not wholly a number.
// std::from_chars must consume everything up to the end, so "-60" gives -60 but "-60 dBm" and
// "+60" give nothing.
std::optional<int64_t> Integer(const Value::Object& map, std::string_view key) {
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  const std::string* text = it->second.GetIf<std::string>();
  if (text == nullptr) return std::nullopt;
  int64_t v = 0;
  const char* end = text->data() + text->size();
  auto [p, ec] = std::from_chars(text->data(), end, v);
  if (ec != std::errc() || p != end) return std::nullopt;
  return v;
}

const std::string* Text(const Value::Object& map, std::string_view key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : it->second.GetIf<std::string>();
}

hardware::SecurityType SecurityOf(std::string_view text) {
  if (text == "open") return hardware::SecurityTypeOpen;
  if (text == "wep") return hardware::SecurityTypeWEP;
  if (text == "wpaPersonal") return hardware::SecurityTypeWPAPersonal;
  if (text == "wpaEnterprise") return hardware::SecurityTypeWPAEnterprise;
  return hardware::SecurityTypeUnknown;
}

}  // namespace

datasets::WiFiMeasures ToWiFiMeasures(const hardware::WifiSignalMeasurements& m) {
  datasets::WiFiMeasures out;
  out.RSSI = m.RSSI >= -127 && m.RSSI <= 0 ? static_cast<int32_t>(m.RSSI) : 0;
  if (m.SNR) out.SNR = static_cast<int32_t>(*m.SNR);
  if (m.NoiseDbm) out.Noise = static_cast<int32_t>(*m.NoiseDbm);
  out.TxMbps = Rate(m.TxRateMbps);
  out.RxMbps = Rate(m.RxRateMbps);
  out.FrequencyMHz = static_cast<uint32_t>(m.FrequencyMHz);
  out.ChannelWidth = std::string(hardware::String(m.ChannelWidth));
  out.ChannelNumber = static_cast<uint32_t>(m.ChannelNumber);
  out.ChannelBand = std::string(hardware::String(m.ChannelBand));
  out.SupportedWlanChannels = m.SupportedWLANChannels;
  if (m.MCS) out.MCS = static_cast<uint32_t>(*m.MCS);
  out.NSS = static_cast<uint32_t>(m.NSS);
  out.PhyMode = std::string(hardware::String(m.PhyMode));
  out.Security = std::string(hardware::String(m.Security));
  return out;
}

std::optional<hardware::WifiSignalMeasurements> SupplementalWifiReader::Parse(
    const Value::Object& readings) {
  hardware::WifiSignalMeasurements m;
  if (const std::string* id = Text(readings, "timestamp")) {
    // Example: timestamp "7" arrives first and resets the count to 0; a second poll raises it to 1
    // and still gets a sample; a third raises it to 2 and gets nothing. Readings without a text
    // timestamp skip this limit.
    if (*id == last_id_) {
      if (++duplicates_ > 1) return std::nullopt;
    } else {
      duplicates_ = 0;
    }
    last_id_ = *id;
  }
  if (auto v = Integer(readings, "wifi_rssi")) m.RSSI = *v;
  if (const std::string* bssid = Text(readings, "wifi_bssid")) m.BSSID = *bssid;
  if (auto v = Integer(readings, "wifi_noise")) m.NoiseDbm = *v;
  if (auto v = Integer(readings, "wifi_channel")) m.ChannelNumber = *v;
  if (auto v = Integer(readings, "wifi_rx_rate")) m.RxRateMbps = *v;
  if (auto v = Integer(readings, "wifi_tx_rate")) m.TxRateMbps = *v;
  if (const std::string* s = Text(readings, "wifi_security")) m.Security = SecurityOf(*s);
  if (const std::string* s = Text(readings, "wifi_standard")) m.PhyMode = wifi::ConvertPhyMode(*s);
  auto [band, frequency] = wifi::EstimateBandAndFrequency(m.PhyMode, m.ChannelNumber);
  m.ChannelBand = band;
  m.FrequencyMHz = frequency;
  // An RSSI of 0 counts as no reading here, so no SNR is derived from it. With RSSI -55 and noise
  // -90 the result is 35.
  if (m.RSSI != 0 && m.NoiseDbm) m.SNR = m.RSSI - *m.NoiseDbm;
  return m;
}

NetworkLink::NetworkLink(hardware::Hardware hal, std::shared_ptr<qelstore::MeasureIntake> store,
                         std::shared_ptr<permissions::Policy> permissions, runtime::Clock clock)
    : hal_(std::move(hal)),
      store_(std::move(store)),
      permissions_(std::move(permissions)),
      clock_(std::move(clock)) {}

Status NetworkLink::Configure(const Value& options) {
  const auto* config = OptionsAs<config::NetworkLinkCollectorConfig>(options);
  if (config == nullptr) return Unexpected("invalid config type: " + options.TypeName());
  auto interval = config->PollInterval.value();
  // Zero is kept and makes the next monitor end at once; a negative value leaves the earlier
  // interval in force.
  if (interval >= std::chrono::nanoseconds(0)) {
    log::Info("network_link: setting poll interval", {log::Attr("interval", interval)});
    poll_interval_ = interval;
  }
  return Ok();
}

void NetworkLink::RequestPermissionIfNeeded() {
  if (permissions_ && permissions_->Get().DisableLocationRequest) return;
  if (auto st = hal_.RequestLocation(); !st) {
    log::Error("network_link: error requesting Location permission",
               {log::Attr("error", st.error())});
  }
}

Status NetworkLink::Collect(const runtime::Context& ctx, runtime::Chan<events::Event> triggers,
                            std::shared_ptr<Output> /*output*/) {
  RequestPermissionIfNeeded();
  if (!hal_.IsNetworkMeasurementSupported()) {
    log::Info("network_link: wifi measurements not supported on this platform, skipping collection");
    return Ok();
  }
  async::TaskGroup group("network_link", ctx);
  auto [child, cancel] = runtime::WithCancel(ctx);
  log::Info("starting network_link collector");
  for (;;) {
    auto received = triggers.Receive(ctx);
    if (!received || !received->has_value()) break;
    const events::Event& event = **received;
    log::Debug("received network_link event", {log::Attr("event", event.Key)});
    // The old child must be cancelled before StartMonitor, which waits for the old monitor without
    // a timeout. A cancelled context cannot be used again, hence the fresh child; after "stop" it
    // stays unused until the next start.
    if (event.Key == "startSignal" || event.Key == "options.changed" || event.Key == "stop") {
      cancel();
      std::tie(child, cancel) = runtime::WithCancel(ctx);
    }
    if (event.Key == "startSignal") {
      StartMonitor(group, child);
    } else if (event.Key == "options.changed") {
      // Without data, or when Configure fails, the monitor still restarts, with the interval it
      // had.
      if (auto data = OriginatingData(event)) {
        if (auto st = Configure(*data); !st) {
          log::Error("error changing options", {log::Attr("err", st.error())});
        }
      }
      StartMonitor(group, child);
    }
  }
  // The cancel ends a pending wait for a tick; the group must then finish because its tasks use
  // `this`.
  cancel();
  group.StopAndWait();
  return Ok();
}

void NetworkLink::StartMonitor(async::TaskGroup& group, const runtime::Context& ctx) {
  // The previous monitor was just cancelled; a poll in progress ends first.
  if (monitor_done_) (void)monitor_done_->Receive();
  // Each monitor gets its own channel, which is closed and never sent on, so a later Receive
  // returns at once even if that monitor ended long ago.
  runtime::Chan<bool> done(0);
  monitor_done_ = done;
  // Copied here on the Collect task, so the monitor never reads poll_interval_ while Configure may
  // be writing it.
  auto interval = poll_interval_;
  group.Run("wifi signals", [this, ctx, interval, done] {
    MonitorWifiSignals(ctx, interval);
    done.Close();
    return Ok();
  }, [done](const Error& err) {
    async::DefaultErrorHandler(err);
    // The error path must close `done` too, or the next StartMonitor would wait forever.
    done.Close();
  });
}

void NetworkLink::MonitorWifiSignals(const runtime::Context& ctx,
                                     std::chrono::nanoseconds interval) {
  if (interval <= std::chrono::nanoseconds(0)) {
    log::Info("wifi signal monitoring disabled", {log::Attr("interval", interval)});
    return;
  }
  runtime::Ticker ticker = clock_.NewTicker(interval);
  log::Info("starting wifi signal monitoring");
  // Polls run one after another in this loop. A failed one is only logged, and the next tick tries
  // again.
  while (ticker.C().Receive(ctx)) {
    if (auto st = Poll(ctx); !st) {
      log::Debug("error polling wifi measurements", {log::Attr("error", st.error().Message())});
    }
  }
  log::Info("stopping wifi signal monitoring");
  ticker.Stop();
}

Status NetworkLink::Poll(const runtime::Context& ctx) {
  auto iface = WifiInterfaceToPoll(*store_);
  // Only an absent name ends the poll; an empty one passes and goes to the platform as it is.
  if (!iface) return Ok();

  std::optional<hardware::WifiSignalMeasurements> sample;
  const std::string key = "supplemental_wifi";
  auto values = store_->Discrete(std::span<const std::string>(&key, 1));
  if (values && !values->empty() && values->front().Value != nullptr) {
    Value readings = values->front().Value->Value();
    if (!readings.IsObject()) {
      return Unexpected(
          "failed to parse supplemental wifi measurements: value is not a map[string]any");
    }
    // A timestamp that is used up yields no sample and does not fall back to the platform, so this
    // poll records nothing.
    sample = supplemental_.Parse(readings.AsObject());
  } else {
    auto m = hal_.GetWifiSignalMeasurements(ctx, *iface);
    if (!m) return Unexpected(Error::Wrap("failed to get wifi measurements", m.error()));
    sample = std::move(*m);
  }
  if (!sample) return Ok();

  (void)store_->SetDiscreteString("wifi_bssid", sample->BSSID);
  // A failed write is logged and the poll still returns success.
  if (auto st = store_->RecordWiFiMeasures(ToWiFiMeasures(*sample)); !st) {
    log::Error("failed to record wifi measures", {log::Attr("error", st.error())});
  }
  return Ok();
}

container::FactoryFunction NetworkLinkFactory(hardware::Hardware hal,
                                              std::shared_ptr<qelstore::MeasureIntake> store,
                                              std::shared_ptr<permissions::Policy> permissions) {
  return [hal = std::move(hal), store = std::move(store),
          permissions = std::move(permissions)](const container::Container&) {
    // Collectors made here share the store but keep their own intervals and duplicate counts.
    return std::any(CollectorPtr(std::make_shared<NetworkLink>(hal, store, permissions)));
  };
}

}  // namespace qel::collectors
