/*
 * Answers Wi-Fi questions over netlink and turns the absence of Wi-Fi into an ordinary empty
 * answer. Each call runs the opener, passes the transport to the matching wifi:: function and
 * sends a failure of either step through NoWifiOr. The "supported" answers take the same path but
 * reduce the outcome to a bool.
 */
#include "platform/hardware/linux/nl80211_wifi.h"

#include <utility>

#include "foundation/errors/error.h"
#include "platform/wifi/wifi.h"

namespace qel::hardware::linux_backend {
namespace {

class Nl80211Wifi final : public WifiSource {
 public:
  Nl80211Wifi(Nl80211Opener open, runtime::Clock clock)
      : open_(std::move(open)), clock_(std::move(clock)) {}

  Expected<WifiSignalMeasurements> GetWifiSignalMeasurements(const runtime::Context& ctx,
                                                             const std::string& iface) override {
    // Checked before opening, so a call that is already cancelled creates no transport. The link
    // query below is not given ctx.
    if (auto err = ctx.Err()) return Unexpected(*err);
    auto transport = open_();
    if (!transport) {
      return NoWifiOr<WifiSignalMeasurements>(
          Error::Wrap("failed to get wifi measurements for " + iface, transport.error()));
    }
    auto m = wifi::GetWifiSignalMeasurements(**transport, iface);
    if (!m) return NoWifiOr<WifiSignalMeasurements>(m.error());
    return m;
  }

  Expected<std::vector<AccessPoint>> GetNearbyAccessPoints(const runtime::Context& ctx,
                                                           const std::string& iface) override {
    if (auto err = ctx.Err()) return Unexpected(*err);
    auto transport = open_();
    if (!transport) {
      return NoWifiOr<std::vector<AccessPoint>>(
          Error::Wrap("failed to scan nearby access points for " + iface, transport.error()));
    }
    auto aps = wifi::GetNearbyAccessPoints(**transport, ctx, iface, scans_, clock_);
    if (!aps) return NoWifiOr<std::vector<AccessPoint>>(aps.error());
    return aps;
  }

  bool IsNetworkMeasurementSupported() override { return Supported(); }
  bool IsNearbyAPMeasurementSupported() override { return Supported(); }

 private:
  // A device without Wi-Fi answers empty; every other failure is returned.
  template <class T>
  static Expected<T> NoWifiOr(const Error& err) {
    // T{} is a success: default measurements or an empty vector, so a caller cannot tell "no
    // Wi-Fi" from "nothing found".
    if (Is(err, wifi::kNoWifi)) return T{};
    return Unexpected(err);
  }

  bool Supported() {
    auto transport = open_();
    // A transport that fails to open for whatever reason reads as unsupported; the && keeps it
    // from being dereferenced.
    return transport && wifi::IsWifiSupported(**transport);
  }

  const Nl80211Opener open_;
  const runtime::Clock clock_;
  wifi::ScanState scans_;
};

}  // namespace

std::shared_ptr<WifiSource> NewNl80211Wifi(Nl80211Opener open, runtime::Clock clock) {
  // Replaced before construction because open_ is called unchecked, and calling an empty
  // std::function throws.
  if (!open) open = [] { return wifi::OpenNl80211(); };
  return std::make_shared<Nl80211Wifi>(std::move(open), std::move(clock));
}

}  // namespace qel::hardware::linux_backend
