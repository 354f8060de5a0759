// The nl80211 Wi-Fi source as the network facet's Wi-Fi backend, on this
// machine: the facet reports what the kernel supports, and without a radio
// the operations fail with the Wi-Fi errors instead of crashing.
#include "platform/wifi/wifi_source.h"

#include <gtest/gtest.h>

#include "platform/hardware/hardware.h"
#include "platform/wifi/nl80211_transport.h"
#include "platform/wifi/wifi.h"

namespace qel::wifi {
namespace {

TEST(WifiSource, BacksTheNetworkFacet) {
  const bool supported = IsWifiSupported();
  hardware::HardwareOptions options;
  options.network.wifi = NewWifiSource();
  auto hal = hardware::New(std::move(options));
  ASSERT_TRUE(hal.has_value());
  EXPECT_EQ(hal->IsNetworkMeasurementSupported(), supported);
  EXPECT_EQ(hal->IsNearbyAPMeasurementSupported(), supported);
  if (supported) GTEST_SKIP() << "this machine has a Wi-Fi radio";
  auto link = hal->GetWifiSignalMeasurements(runtime::Background(), "wlan-none");
  ASSERT_FALSE(link.has_value());
  EXPECT_TRUE(Is(link.error(), kNoWifi)) << link.error().Message();
  auto aps = hal->GetNearbyAccessPoints(runtime::Background(), "wlan-none");
  ASSERT_FALSE(aps.has_value());
  EXPECT_TRUE(Is(aps.error(), kNoWifi)) << aps.error().Message();
}

}  // namespace
}  // namespace qel::wifi
