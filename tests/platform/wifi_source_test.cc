// The facade's default Wi-Fi source (nl80211) on this machine: the facet
// reports what the kernel supports, and without a radio the operations fail
// with the Wi-Fi errors instead of crashing.
#include <gtest/gtest.h>

#include "platform/hardware/hardware.h"
#include "platform/wifi/nl80211_transport.h"
#include "platform/wifi/wifi.h"

namespace qel::wifi {
namespace {

TEST(WifiSource, BacksTheNetworkFacet) {
  const bool supported = IsWifiSupported();
  auto hal = hardware::New(hardware::HardwareOptions{});
  ASSERT_TRUE(hal.has_value());
  EXPECT_EQ(hal->IsNetworkMeasurementSupported(), supported);
  EXPECT_EQ(hal->IsNearbyAPMeasurementSupported(), supported);
  if (supported) GTEST_SKIP() << "this machine has a Wi-Fi radio";
  // Without a radio the facet answers nothing (as where Wi-Fi is not
  // supported at all), or fails with the Wi-Fi layer's own error.
  auto link = hal->GetWifiSignalMeasurements(runtime::Background(), "wlan-none");
  if (!link) {
    EXPECT_TRUE(Is(link.error(), kNoWifi)) << link.error().Message();
  }
  auto aps = hal->GetNearbyAccessPoints(runtime::Background(), "wlan-none");
  if (aps) {
    EXPECT_TRUE(aps->empty());
  } else {
    EXPECT_TRUE(Is(aps.error(), kNoWifi)) << aps.error().Message();
  }
}

}  // namespace
}  // namespace qel::wifi
