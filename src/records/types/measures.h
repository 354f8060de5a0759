// The two measures the store masks as they arrive: one web fetch and one
// access point seen in a scan.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "foundation/json/fields.h"
#include "foundation/qeltime/time.h"
#include "records/privacy/anonymizer.h"

namespace qel::types {

// One web fetch as the bandwidth collector measures it (no JSON form).
struct WebContentMeasures {
  uint32_t TTFB = 0;  // microseconds to the first response byte
  uint32_t DNS = 0;   // microseconds of name resolution
  std::string URL;
  std::string DNSResolver;  // the resolver address that answered
  std::vector<std::string> DNSFailedResolvers;
  std::string ServerPoP;  // the answering server's point of presence

  // At level "none" only, masks the resolver addresses (AnonymizeIP).
  void AnonymizeAsNeeded(const privacy::IdentifiableLevelType& level);
};

// One access point seen in a scan.
struct NearbyAPMeasure {
  std::string SSID;
  std::string BSSID;
  std::string WifiStandard;
  uint32_t FrequencyMhz = 0;
  uint32_t ChannelNumber = 0;
  std::string ChannelWidth;
  int32_t RSSI = 0;  // dBm
  qeltime::Time LastSeen;

  // Below "full" masks the BSSID; at "none" the SSID as well (AnonymizeString).
  void AnonymizeAsNeeded(const privacy::IdentifiableLevelType& level);

  static constexpr std::string_view kTypeName = "types.NearbyAPMeasure";
  static constexpr auto kJsonFields = std::tuple{
      json::Field("ssid", &NearbyAPMeasure::SSID),
      json::Field("bssid", &NearbyAPMeasure::BSSID),
      json::Field("wifi_standard", &NearbyAPMeasure::WifiStandard),
      json::Field("frequency_mhz", &NearbyAPMeasure::FrequencyMhz),
      json::Field("channel_number", &NearbyAPMeasure::ChannelNumber),
      json::Field("channel_width", &NearbyAPMeasure::ChannelWidth),
      json::Field("rssi", &NearbyAPMeasure::RSSI),
      json::Field("last_seen", &NearbyAPMeasure::LastSeen),
  };
};

}  // namespace qel::types
