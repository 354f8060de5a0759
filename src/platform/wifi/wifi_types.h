// The Wi-Fi facts the platform layer reports: the enumerations with their
// texts, the current link (WifiSignalMeasurements) and one nearby network
// (AccessPoint).
//
// Interim home: the hardware facade declares these records for the whole
// platform layer; until its header is merged, the Wi-Fi backend declares what
// it produces here, with the same names, fields and JSON keys, so that the two
// can be folded into one at merge without touching the backend's logic.
//
// Values only; safe to copy and share between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "foundation/json/fields.h"
#include "foundation/qeltime/time.h"

namespace qel::wifi {

// The 802.11 standard of a link or network. Texts by index, see PhyModeText.
enum class PhyMode : int {
  kUnknown = 0,
  k80211a = 1,
  k80211b = 2,
  k80211g = 3,
  k80211n = 4,
  k80211ac = 5,
  k80211ax = 6,
  k80211be = 7,
};

enum class ChannelBand : int {
  kUnknown = 0,
  k2_4GHz = 1,
  k5GHz = 2,
  k6GHz = 3,
};

// An index whose text is the width in MHz ("0", "1", ... "80+80", "160", "320").
enum class ChannelWidth : int {
  k0 = 0,
  k1 = 1,
  k2 = 2,
  k4 = 3,
  k5 = 4,
  k8 = 5,
  k10 = 6,
  k16 = 7,
  k20 = 8,
  k40 = 9,
  k80 = 10,
  k80P80 = 11,
  k160 = 12,
  k320 = 13,
};

enum class SecurityType : int {
  kUnknown = 0,
  kOpen = 1,
  kWEP = 2,
  kWPA = 3,
  kWPAPersonal = 4,
  kWPAEnterprise = 5,
  kWPA2 = 6,
  kWPA2Personal = 7,
  kWPA2Enterprise = 8,
  kWPA3 = 9,
  kWPA3Personal = 10,
  kWPA3Enterprise = 11,
  kWPA2WPA3 = 12,
};

// The texts of the enumerations: "802.11ax", "5GHz", "80+80", "WPA2/WPA3".
// A value outside its table (which nothing here produces) gives "Unknown",
// or "0" for a width.
std::string_view PhyModeText(PhyMode mode);
std::string_view ChannelBandText(ChannelBand band);
std::string_view ChannelWidthText(ChannelWidth width);
std::string_view SecurityTypeText(SecurityType security);

// The current Wi-Fi link. Enumerations are written to JSON as their numbers.
struct WifiSignalMeasurements {
  int64_t rssi = 0;                   // dBm
  std::optional<int64_t> snr;         // dB; absent without a noise figure
  std::optional<int64_t> noise_dbm;   // dBm; absent when not measured
  int64_t tx_rate_mbps = 0;
  int64_t rx_rate_mbps = 0;
  int64_t frequency_mhz = 0;          // 0 when not reported
  std::string bssid;
  PhyMode phy_mode = PhyMode::kUnknown;
  ChannelWidth channel_width = ChannelWidth::k0;
  int64_t channel_number = 0;
  ChannelBand channel_band = ChannelBand::kUnknown;
  std::string supported_wlan_channels;  // channel numbers joined by ","
  std::optional<int64_t> mcs;
  int64_t nss = 0;
  SecurityType security = SecurityType::kUnknown;

  static constexpr auto kJsonFields = std::tuple{
      json::Field("rssi", &WifiSignalMeasurements::rssi),
      json::Field("snr", &WifiSignalMeasurements::snr),
      json::Field("noise", &WifiSignalMeasurements::noise_dbm),
      json::Field("txRateMbps", &WifiSignalMeasurements::tx_rate_mbps),
      json::Field("rxRateMbps", &WifiSignalMeasurements::rx_rate_mbps),
      json::Field("frequency", &WifiSignalMeasurements::frequency_mhz),
      json::Field("bssid", &WifiSignalMeasurements::bssid),
      json::Field("phyMode", &WifiSignalMeasurements::phy_mode),
      json::Field("channelWidth", &WifiSignalMeasurements::channel_width),
      json::Field("channelNumber", &WifiSignalMeasurements::channel_number),
      json::Field("channelBand", &WifiSignalMeasurements::channel_band),
      json::Field("supportedWlanChannels", &WifiSignalMeasurements::supported_wlan_channels),
      json::Field("mcs", &WifiSignalMeasurements::mcs),
      json::Field("nss", &WifiSignalMeasurements::nss),
      json::Field("security", &WifiSignalMeasurements::security),
  };
};

// One nearby network as a scan saw it.
struct AccessPoint {
  std::string ssid;
  std::string bssid;
  std::string wifi_standard;  // PhyModeText of the inferred standard
  uint32_t frequency_mhz = 0;
  uint32_t channel_number = 0;
  ChannelWidth channel_width = ChannelWidth::k0;
  int32_t rssi = 0;  // dBm
  qeltime::Time last_seen;
  // Filled only while decoding a scan document; empty in results.
  bool from_cache = false;
  std::string information_elements;  // base64 of the raw elements

  static constexpr auto kJsonFields = std::tuple{
      json::Field("ssid", &AccessPoint::ssid),
      json::Field("bssid", &AccessPoint::bssid),
      json::Field("wifi_standard", &AccessPoint::wifi_standard),
      json::Field("frequency_mhz", &AccessPoint::frequency_mhz),
      json::Field("channel_number", &AccessPoint::channel_number),
      json::Field("channel_width", &AccessPoint::channel_width),
      json::Field("rssi", &AccessPoint::rssi),
      json::Field("last_seen", &AccessPoint::last_seen),
      json::Field("from_cache", &AccessPoint::from_cache),
      json::Field("information_elements", &AccessPoint::information_elements),
  };
};

}  // namespace qel::wifi
