/*
 * Adapts the functions of wifi.h to hardware::WifiSource: measurements and scans pass straight
 * through, while support is probed once, in NewWifiSource.
 */
#include "platform/wifi/wifi_source.h"

#include "platform/wifi/wifi.h"

namespace qel::wifi {
namespace {

class Nl80211WifiSource final : public hardware::WifiSource {
 public:
  explicit Nl80211WifiSource(bool supported) : supported_(supported) {}

  Expected<WifiSignalMeasurements> GetWifiSignalMeasurements(const runtime::Context& ctx,
                                                             const std::string& iface) override {
    // The namespace is needed: inside the class the bare name finds this method, not the free
    // function.
    return wifi::GetWifiSignalMeasurements(ctx, iface);
  }
  Expected<std::vector<AccessPoint>> GetNearbyAccessPoints(const runtime::Context& ctx,
                                                           const std::string& iface) override {
    return wifi::GetNearbyAccessPoints(ctx, iface, scans_);
  }
  bool IsNetworkMeasurementSupported() override { return supported_; }
  bool IsNearbyAPMeasurementSupported() override { return supported_; }

 private:
  const bool supported_;
  // Held per source, so overlapping scans through one object share the last fresh time.
  ScanState scans_;
};

}  // namespace

std::shared_ptr<hardware::WifiSource> NewWifiSource() {
  return std::make_shared<Nl80211WifiSource>(IsWifiSupported());
}

}  // namespace qel::wifi
