// 802.11 information elements: splitting the raw element bytes of a beacon or
// probe response, and what the sensor reads from them (the network name, the
// Wi-Fi standard a network offers, its security).
//
// Element bytes come from outside (radio frames relayed by the driver, or a
// base64 text in a scan document), so every reader here is bounded by the
// bytes it has: faulty elements never fail a scan, they only leave out what
// cannot be read.
//
// All functions are pure and may be called from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wifi/types.h"

namespace qel::wifi {

// Element identifiers the sensor reads.
inline constexpr uint8_t kElementSsid = 0;
inline constexpr uint8_t kElementSupportedRates = 1;
inline constexpr uint8_t kElementErp = 42;
inline constexpr uint8_t kElementHtCapabilities = 45;
inline constexpr uint8_t kElementRsn = 48;
inline constexpr uint8_t kElementExtendedRates = 50;
inline constexpr uint8_t kElementHtOperation = 61;
inline constexpr uint8_t kElementVhtCapabilities = 191;
inline constexpr uint8_t kElementVhtOperation = 192;
inline constexpr uint8_t kElementVendor = 221;
inline constexpr uint8_t kElementExtension = 255;

struct InformationElement {
  uint8_t id = 0;
  std::vector<uint8_t> data;
  friend bool operator==(const InformationElement&, const InformationElement&) = default;
};

// Splits element bytes (ID, length, data; repeated). Stops at the first
// element that claims more bytes than remain: it and everything after it are
// dropped. A trailing single byte is ignored.
std::vector<InformationElement> parseInformationElements(std::span<const uint8_t> bytes);

// The same from standard base64 with padding (line breaks skipped). Text that
// does not decode, or decodes to fewer than 2 bytes, gives no elements.
std::vector<InformationElement> parseInformationElementsFromBase64(std::string_view text);

// The standard a network offers, from its elements and centre frequency:
// 802.11be (EHT extension elements 106/107), ax (HE extension elements 35/36),
// ac (VHT 191/192), n (HT 45/61); without those, ax at 5925 MHz and above, a
// at 5000 MHz and above, g with an ERP element or an OFDM rate, b when every
// rate element carries only 1, 2, 5.5 and 11 Mbit/s; otherwise kUnknown.
PhyMode inferWifiStandard(std::span<const InformationElement> elements, int64_t frequency_mhz);

// The security a network asks for, from its RSN element (48) or the older WPA
// vendor element (221, OUI 00:50:F2 type 1), and the privacy bit of its
// capability field for WEP. RSN key-management suites decide the kind:
// PSK/SAE give Personal (both: WPA2/WPA3), 802.1X gives Enterprise (WPA3 for
// the Suite B suites); an RSN element with none of the known suites gives
// WPA2, OWE gives WPA3. With neither element: WEP when `privacy`, else Open.
SecurityType InferSecurity(std::span<const InformationElement> elements, bool privacy);

// The channel width a network announces in its operation elements (HT, VHT,
// HE 6 GHz information, EHT), the widest that any of them reports; 20 MHz
// when none says more.
ChannelWidth ChannelWidthFromElements(std::span<const InformationElement> elements);

// The network name of the first SSID element, as raw bytes ("" for a hidden
// network or without the element).
std::string SsidFromElements(std::span<const InformationElement> elements);

// Standard base64 with padding, as Go's StdEncoding reads it ('\r' and '\n'
// skipped). False on any other character, misplaced padding or a length that
// is not a multiple of 4.
bool DecodeBase64(std::string_view text, std::vector<uint8_t>& out);

}  // namespace qel::wifi
