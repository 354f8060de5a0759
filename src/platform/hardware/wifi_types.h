// Wi-Fi facts shared by the network facet, the Wi-Fi backend and the
// collectors: the current link's figures, one nearby access point, and the
// enumerations they use.
//
// The enumerations are plain integers whose text comes from a fixed table
// indexed by the value (String(...)); a value outside the table reads as the
// table's first entry, though nothing in the system produces one. In JSON the
// enumerations are written as their numbers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "foundation/json/fields.h"
#include "foundation/qeltime/time.h"

namespace qel::hardware {

// The 802.11 standard of a link or an access point.
enum PhyMode : int {
  PhyModeUnknown = 0,
  PhyMode80211a = 1,
  PhyMode80211b = 2,
  PhyMode80211g = 3,
  PhyMode80211n = 4,
  PhyMode80211ac = 5,
  PhyMode80211ax = 6,
  PhyMode80211be = 7,
};

enum ChannelBand : int {
  ChannelBandUnknown = 0,
  ChannelBand2_4GHz = 1,
  ChannelBand5GHz = 2,
  ChannelBand6GHz = 3,
};

// The value is an index; the text is the width in MHz.
enum ChannelWidth : int {
  ChannelWidthUnknown = 0,  // "0"
  ChannelWidth1MHz = 1,
  ChannelWidth2MHz = 2,
  ChannelWidth4MHz = 3,
  ChannelWidth5MHz = 4,
  ChannelWidth8MHz = 5,
  ChannelWidth10MHz = 6,
  ChannelWidth16MHz = 7,
  ChannelWidth20MHz = 8,
  ChannelWidth40MHz = 9,
  ChannelWidth80MHz = 10,
  ChannelWidth80P80MHz = 11,  // "80+80"
  ChannelWidth160MHz = 12,
  ChannelWidth320MHz = 13,
};

enum SecurityType : int {
  SecurityTypeUnknown = 0,
  SecurityTypeOpen = 1,
  SecurityTypeWEP = 2,
  SecurityTypeWPA = 3,
  SecurityTypeWPAPersonal = 4,
  SecurityTypeWPAEnterprise = 5,
  SecurityTypeWPA2 = 6,
  SecurityTypeWPA2Personal = 7,
  SecurityTypeWPA2Enterprise = 8,
  SecurityTypeWPA3 = 9,
  SecurityTypeWPA3Personal = 10,
  SecurityTypeWPA3Enterprise = 11,
  SecurityTypeWPA2WPA3 = 12,
};

namespace internal {
template <size_t N>
constexpr std::string_view TableText(const std::array<std::string_view, N>& table, int v) {
  return v >= 0 && static_cast<size_t>(v) < N ? table[static_cast<size_t>(v)] : table[0];
}
inline constexpr std::array<std::string_view, 8> kPhyModeTexts = {
    "Unknown", "802.11a", "802.11b", "802.11g", "802.11n", "802.11ac", "802.11ax", "802.11be"};
inline constexpr std::array<std::string_view, 4> kChannelBandTexts = {"Unknown", "2.4GHz", "5GHz",
                                                                      "6GHz"};
inline constexpr std::array<std::string_view, 14> kChannelWidthTexts = {
    "0", "1", "2", "4", "5", "8", "10", "16", "20", "40", "80", "80+80", "160", "320"};
inline constexpr std::array<std::string_view, 13> kSecurityTypeTexts = {
    "Unknown",         "Open", "WEP",          "WPA",           "WPA-Personal",
    "WPA-Enterprise",  "WPA2", "WPA2-Personal", "WPA2-Enterprise", "WPA3",
    "WPA3-Personal",   "WPA3-Enterprise", "WPA2/WPA3"};
}  // namespace internal

constexpr std::string_view String(PhyMode v) { return internal::TableText(internal::kPhyModeTexts, v); }
constexpr std::string_view String(ChannelBand v) {
  return internal::TableText(internal::kChannelBandTexts, v);
}
constexpr std::string_view String(ChannelWidth v) {
  return internal::TableText(internal::kChannelWidthTexts, v);
}
constexpr std::string_view String(SecurityType v) {
  return internal::TableText(internal::kSecurityTypeTexts, v);
}

// The current Wi-Fi link. Optional figures are null in JSON when absent.
struct WifiSignalMeasurements {
  int64_t RSSI = 0;                   // dBm
  std::optional<int64_t> SNR;         // dB
  std::optional<int64_t> NoiseDbm;    // dBm
  int64_t TxRateMbps = 0;
  int64_t RxRateMbps = 0;
  int64_t FrequencyMHz = 0;           // 0 when not reported
  std::string BSSID;
  hardware::PhyMode PhyMode = PhyModeUnknown;
  hardware::ChannelWidth ChannelWidth = ChannelWidthUnknown;
  int64_t ChannelNumber = 0;
  hardware::ChannelBand ChannelBand = ChannelBandUnknown;
  std::string SupportedWLANChannels;  // channel numbers joined by ","
  std::optional<int64_t> MCS;
  int64_t NSS = 0;
  SecurityType Security = SecurityTypeUnknown;

  friend bool operator==(const WifiSignalMeasurements&, const WifiSignalMeasurements&) = default;

  static constexpr auto kJsonFields = std::tuple{
      json::Field("rssi", &WifiSignalMeasurements::RSSI),
      json::Field("snr", &WifiSignalMeasurements::SNR),
      json::Field("noise", &WifiSignalMeasurements::NoiseDbm),
      json::Field("txRateMbps", &WifiSignalMeasurements::TxRateMbps),
      json::Field("rxRateMbps", &WifiSignalMeasurements::RxRateMbps),
      json::Field("frequency", &WifiSignalMeasurements::FrequencyMHz),
      json::Field("bssid", &WifiSignalMeasurements::BSSID),
      json::Field("phyMode", &WifiSignalMeasurements::PhyMode),
      json::Field("channelWidth", &WifiSignalMeasurements::ChannelWidth),
      json::Field("channelNumber", &WifiSignalMeasurements::ChannelNumber),
      json::Field("channelBand", &WifiSignalMeasurements::ChannelBand),
      json::Field("supportedWlanChannels", &WifiSignalMeasurements::SupportedWLANChannels),
      json::Field("mcs", &WifiSignalMeasurements::MCS),
      json::Field("nss", &WifiSignalMeasurements::NSS),
      json::Field("security", &WifiSignalMeasurements::Security),
  };
};

// One nearby network seen in a scan. The same keys decode a backend's scan
// document; FromCache and InformationElements are filled only while decoding
// and are empty in scan results, where ChannelWidth holds the index (while
// decoding it holds the width in MHz).
struct AccessPoint {
  std::string SSID;
  std::string BSSID;
  std::string WifiStandard;  // the inferred PhyMode's text
  uint32_t FrequencyMhz = 0;
  uint32_t ChannelNumber = 0;
  hardware::ChannelWidth ChannelWidth = ChannelWidthUnknown;
  int32_t RSSI = 0;  // dBm
  qeltime::Time LastSeen;
  bool FromCache = false;
  std::string InformationElements;  // standard base64 of the raw elements

  friend bool operator==(const AccessPoint&, const AccessPoint&) = default;

  static constexpr auto kJsonFields = std::tuple{
      json::Field("ssid", &AccessPoint::SSID),
      json::Field("bssid", &AccessPoint::BSSID),
      json::Field("wifi_standard", &AccessPoint::WifiStandard),
      json::Field("frequency_mhz", &AccessPoint::FrequencyMhz),
      json::Field("channel_number", &AccessPoint::ChannelNumber),
      json::Field("channel_width", &AccessPoint::ChannelWidth),
      json::Field("rssi", &AccessPoint::RSSI),
      json::Field("last_seen", &AccessPoint::LastSeen),
      json::Field("from_cache", &AccessPoint::FromCache),
      json::Field("information_elements", &AccessPoint::InformationElements),
  };
};

}  // namespace qel::hardware
