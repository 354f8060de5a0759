// Reading nl80211's replies: each function takes the bytes of one netlink
// message (netlink header, generic netlink header, attributes) as the kernel
// sent it and returns the facts the Wi-Fi backend uses. No I/O happens here,
// so the whole reply handling is tested from message bytes built by hand.
//
// Attribute lengths are checked against their kinds before any value is
// read; a message that is too short, of another family layout, or with an
// attribute of the wrong size gives an error rather than a guess. Optional
// attributes that are absent leave their fields empty.
//
// All functions are pure and may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "foundation/errors/error.h"
#include "platform/wifi/information_elements.h"
#include "platform/wifi/types.h"

namespace qel::wifi {

// One reply message's bytes.
using NetlinkMessage = std::vector<uint8_t>;

// NL80211_CMD_GET_INTERFACE: one virtual interface of a radio.
struct InterfaceInfo {
  uint32_t ifindex = 0;
  std::string name;
  uint32_t iftype = 0;                    // enum nl80211_iftype
  std::optional<uint32_t> wiphy;          // the radio's index
  uint32_t frequency_mhz = 0;             // 0 when not on a channel
  std::optional<uint32_t> channel_width;  // enum nl80211_chan_width
  std::string ssid;                       // of the current association
};

// The rate figures of the last frame sent or received.
struct RateInfo {
  uint32_t bitrate_100kbps = 0;  // 0 when not reported
  PhyMode mode =
      hardware::PhyModeUnknown;  // from the kind of MCS reported; kUnknown for legacy rates
  std::optional<int64_t> mcs;
  int64_t nss = 0;
};

// NL80211_CMD_GET_STATION: on a client interface, the access point.
struct StationInfo {
  std::string mac;  // lower-case "aa:bb:cc:dd:ee:ff"
  std::optional<int64_t> signal_dbm;
  std::optional<int64_t> signal_avg_dbm;
  std::optional<RateInfo> tx;
  std::optional<RateInfo> rx;
};

// NL80211_CMD_GET_SURVEY: one channel's survey.
struct SurveyEntry {
  uint32_t frequency_mhz = 0;
  std::optional<int64_t> noise_dbm;
  bool in_use = false;
};

// NL80211_CMD_GET_SCAN: one network of the kernel's scan results.
struct BssEntry {
  std::string bssid;  // lower-case "aa:bb:cc:dd:ee:ff"
  uint32_t frequency_mhz = 0;
  std::optional<int64_t> signal_dbm;  // from mBm, rounded toward zero
  uint16_t capability = 0;
  std::optional<uint32_t> seen_ms_ago;
  bool associated = false;  // this interface is associated with (or joined) it
  std::vector<InformationElement> elements;
};

// The capability bit that asks stations for encryption (WEP without RSN/WPA).
inline constexpr uint16_t kCapabilityPrivacy = 0x0010;

Expected<InterfaceInfo> ParseInterfaceMessage(std::span<const uint8_t> message);
Expected<StationInfo> ParseStationMessage(std::span<const uint8_t> message);
Expected<SurveyEntry> ParseSurveyMessage(std::span<const uint8_t> message);
Expected<BssEntry> ParseScanMessage(std::span<const uint8_t> message);
// NL80211_CMD_NEW_WIPHY (a split dump sends one radio over several
// messages): appends the centre frequencies of the channels the radio may
// use (not disabled) to `frequencies_mhz`; `wiphy` receives the radio index.
Status ParseWiphyMessage(std::span<const uint8_t> message, uint32_t& wiphy,
                         std::vector<uint32_t>& frequencies_mhz);

// The generic-netlink command of a message (0 when too short).
uint8_t MessageCommand(std::span<const uint8_t> message);
// The interface index of a NEW_SCAN_RESULTS or SCAN_ABORTED event, 0 when
// absent or unreadable.
uint32_t MessageInterfaceIndex(std::span<const uint8_t> message);

// "aa:bb:cc:dd:ee:ff" from six bytes.
std::string FormatMac(std::span<const uint8_t> mac);

}  // namespace qel::wifi
