#include "platform/wifi/information_elements.h"

#include <algorithm>
#include <array>
#include <initializer_list>

namespace qel::wifi {
namespace {

// ---- rate sets -----------------------------------------------------------

// What one Supported Rates or Extended Supported Rates element shows. Rates
// are in units of 500 kbit/s; bit 7 flags a basic rate and is ignored.
struct RateEvidence {
  bool any_rate = false;
  bool only_dsss = true;  // 1, 2, 5.5 and 11 Mbit/s only (802.11b)
  bool ofdm = false;      // 6 to 54 Mbit/s (802.11a/g)
};

bool OneOf(uint8_t v, std::initializer_list<uint8_t> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

RateEvidence parseRateSet(std::span<const uint8_t> data) {
  RateEvidence ev;
  for (uint8_t byte : data) {
    uint8_t rate = byte & 0x7f;
    if (rate == 0) continue;
    ev.any_rate = true;
    if (!OneOf(rate, {2, 4, 11, 22})) ev.only_dsss = false;
    if (OneOf(rate, {12, 18, 24, 36, 48, 72, 96, 108})) ev.ofdm = true;
  }
  return ev;
}

// ---- security suites -----------------------------------------------------

constexpr std::array<uint8_t, 3> kRsnOui = {0x00, 0x0f, 0xac};
constexpr std::array<uint8_t, 3> kWpaOui = {0x00, 0x50, 0xf2};

struct AkmKinds {
  bool any = false;      // at least one suite listed (or implied)
  bool psk = false;      // WPA2-Personal family
  bool sae = false;      // WPA3-Personal family
  bool dot1x = false;    // WPA2-Enterprise family
  bool suite_b = false;  // WPA3-Enterprise family
  bool owe = false;      // opportunistic wireless encryption
};

// A little-endian reader that stops at the end of its bytes.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}
  bool U16(uint16_t& v) {
    if (data_.size() - pos_ < 2) return false;
    v = static_cast<uint16_t>(data_[pos_] | (data_[pos_ + 1] << 8));
    pos_ += 2;
    return true;
  }
  bool Skip(size_t n) {
    if (data_.size() - pos_ < n) return false;
    pos_ += n;
    return true;
  }
  std::span<const uint8_t> Take(size_t n) {
    if (data_.size() - pos_ < n) return {};
    auto s = data_.subspan(pos_, n);
    pos_ += n;
    return s;
  }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// Reads the key-management suites of an RSN element body, or of a WPA
// element body after its OUI and type. Both share one layout: version, group
// cipher, pairwise cipher count and list, AKM count and list.
AkmKinds ReadAkmSuites(std::span<const uint8_t> body, const std::array<uint8_t, 3>& oui, bool rsn) {
  AkmKinds kinds;
  Reader r(body);
  uint16_t version = 0;
  uint16_t count = 0;
  // 802.11 fills in the defaults for a shortened element: the fields that
  // are left out mean CCMP/TKIP ciphers and 802.1X key management.
  auto implied_dot1x = [&] {
    kinds.any = true;
    kinds.dot1x = true;
    return kinds;
  };
  if (!r.U16(version)) return implied_dot1x();
  if (!r.Skip(4)) return implied_dot1x();  // group cipher
  if (!r.U16(count)) return implied_dot1x();
  if (!r.Skip(size_t{count} * 4)) return kinds;  // truncated inside the list
  if (!r.U16(count)) return implied_dot1x();
  for (uint16_t i = 0; i < count; ++i) {
    auto suite = r.Take(4);
    if (suite.empty()) break;
    if (suite[0] != oui[0] || suite[1] != oui[1] || suite[2] != oui[2]) {
      kinds.any = true;  // a vendor suite: protected, of no known kind
      continue;
    }
    kinds.any = true;
    uint8_t type = suite[3];
    if (!rsn) {
      if (type == 1) kinds.dot1x = true;
      if (type == 2) kinds.psk = true;
      continue;
    }
    // 00-0F-AC suite types by family.
    if (OneOf(type, {1, 3, 5})) kinds.dot1x = true;       // 802.1X, FT-802.1X, SHA-256
    if (OneOf(type, {2, 4, 6})) kinds.psk = true;         // PSK, FT-PSK, PSK-SHA-256
    if (OneOf(type, {8, 9, 24, 25})) kinds.sae = true;    // SAE, FT-SAE, SAE-EXT-KEY
    if (OneOf(type, {11, 12, 13})) kinds.suite_b = true;  // Suite B, FT-802.1X-SHA-384
    if (type == 18) kinds.owe = true;
  }
  return kinds;
}

// ---- base64 --------------------------------------------------------------

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

bool DecodeBase64(std::string_view text, std::vector<uint8_t>& out) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  out.clear();
  if (clean.size() % 4 != 0) return false;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    const bool last = i + 4 == clean.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = clean[i + k];
      if (c == '=') {
        // Padding only in the last two places of the last quantum, and only
        // padding after the first '='.
        if (!last || k < 2) return false;
        ++pad;
        v[k] = 0;
        continue;
      }
      if (pad > 0) return false;
      v[k] = Base64Value(c);
      if (v[k] < 0) return false;
    }
    uint32_t n =
        (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(static_cast<uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(n));
  }
  return true;
}

std::vector<InformationElement> parseInformationElements(std::span<const uint8_t> bytes) {
  std::vector<InformationElement> elements;
  size_t pos = 0;
  while (bytes.size() - pos >= 2) {
    uint8_t id = bytes[pos];
    size_t len = bytes[pos + 1];
    pos += 2;
    if (bytes.size() - pos < len) break;  // truncated: drop it and the rest
    elements.push_back({id, std::vector<uint8_t>(bytes.begin() + pos, bytes.begin() + pos + len)});
    pos += len;
  }
  return elements;
}

std::vector<InformationElement> parseInformationElementsFromBase64(std::string_view text) {
  std::vector<uint8_t> bytes;
  if (!DecodeBase64(text, bytes) || bytes.size() < 2) return {};
  return parseInformationElements(bytes);
}

PhyMode inferWifiStandard(std::span<const InformationElement> elements, int64_t frequency_mhz) {
  bool any_rate = false;
  bool only_dsss = true;
  bool ofdm = false;
  bool erp = false, ht = false, vht = false, he = false, eht = false;
  for (const auto& e : elements) {
    switch (e.id) {
      case kElementSupportedRates:
      case kElementExtendedRates: {
        RateEvidence ev = parseRateSet(e.data);
        any_rate = any_rate || ev.any_rate;
        ofdm = ofdm || ev.ofdm;
        only_dsss = only_dsss && ev.only_dsss;
        break;
      }
      case kElementErp:
        erp = true;
        break;
      case kElementHtCapabilities:
      case kElementHtOperation:
        ht = true;
        break;
      case kElementVhtCapabilities:
      case kElementVhtOperation:
        vht = true;
        break;
      case kElementExtension:
        if (e.data.empty()) break;
        if (e.data[0] == 35 || e.data[0] == 36) he = true;
        if (e.data[0] == 106 || e.data[0] == 107) eht = true;
        break;
      default:
        break;
    }
  }
  if (eht) return hardware::PhyMode80211be;
  if (he) return hardware::PhyMode80211ax;
  if (vht) return hardware::PhyMode80211ac;
  if (ht) return hardware::PhyMode80211n;
  if (frequency_mhz >= 5925) return hardware::PhyMode80211ax;
  if (frequency_mhz >= 5000) return hardware::PhyMode80211a;
  if (erp || ofdm) return hardware::PhyMode80211g;
  if (any_rate && only_dsss) return hardware::PhyMode80211b;
  return hardware::PhyModeUnknown;
}

SecurityType InferSecurity(std::span<const InformationElement> elements, bool privacy) {
  const InformationElement* rsn = nullptr;
  const InformationElement* wpa = nullptr;
  for (const auto& e : elements) {
    if (e.id == kElementRsn && rsn == nullptr) rsn = &e;
    if (e.id == kElementVendor && wpa == nullptr && e.data.size() >= 4 && e.data[0] == kWpaOui[0] &&
        e.data[1] == kWpaOui[1] && e.data[2] == kWpaOui[2] && e.data[3] == 1) {
      wpa = &e;
    }
  }
  if (rsn != nullptr) {
    AkmKinds k = ReadAkmSuites(rsn->data, kRsnOui, /*rsn=*/true);
    if (k.psk && k.sae) return hardware::SecurityTypeWPA2WPA3;
    if (k.sae) return hardware::SecurityTypeWPA3Personal;
    if (k.psk) return hardware::SecurityTypeWPA2Personal;
    if (k.suite_b && !k.dot1x) return hardware::SecurityTypeWPA3Enterprise;
    if (k.dot1x || k.suite_b) return hardware::SecurityTypeWPA2Enterprise;
    if (k.owe) return hardware::SecurityTypeWPA3;
    return hardware::SecurityTypeWPA2;
  }
  if (wpa != nullptr) {
    auto body = std::span<const uint8_t>(wpa->data).subspan(4);
    AkmKinds k = ReadAkmSuites(body, kWpaOui, /*rsn=*/false);
    if (k.psk) return hardware::SecurityTypeWPAPersonal;
    if (k.dot1x) return hardware::SecurityTypeWPAEnterprise;
    return hardware::SecurityTypeWPA;
  }
  return privacy ? hardware::SecurityTypeWEP : hardware::SecurityTypeOpen;
}

std::string SsidFromElements(std::span<const InformationElement> elements) {
  for (const auto& e : elements) {
    if (e.id == kElementSsid) return std::string(e.data.begin(), e.data.end());
  }
  return {};
}

}  // namespace qel::wifi

namespace qel::wifi {
namespace {

// Widths in MHz; 80+80 kept apart from 160 by a value of its own.
constexpr int kWidth80P80 = 161;

// The width of a VHT-style operation field: a width code and the two
// centre-frequency segment indexes. Code 1 covers 80, 160 and 80+80: the
// second segment tells them apart.
int VhtOperationWidth(uint8_t code, uint8_t ccfs0, uint8_t ccfs1) {
  switch (code) {
    case 1: {
      if (ccfs1 == 0) return 80;
      int diff = ccfs1 > ccfs0 ? ccfs1 - ccfs0 : ccfs0 - ccfs1;
      if (diff == 8) return 160;
      if (diff > 16) return kWidth80P80;
      return 80;
    }
    case 2:
      return 160;
    case 3:
      return kWidth80P80;
    default:
      return 0;  // 20 or 40: the HT element says which
  }
}

int HeOperationWidth(std::span<const uint8_t> d) {
  // d[0] is the extension ID; then 3 bytes of parameters, the BSS colour and
  // the basic HE-MCS set; then the optional parts the parameters announce.
  if (d.size() < 7) return 0;
  uint32_t params = d[1] | (d[2] << 8) | (d[3] << 16);
  size_t pos = 7;
  int width = 0;
  if (params & (1u << 14)) {  // VHT operation information
    if (d.size() < pos + 3) return width;
    width = std::max(width, VhtOperationWidth(d[pos], d[pos + 1], d[pos + 2]));
    pos += 3;
  }
  if (params & (1u << 15)) pos += 1;  // max co-hosted BSSID indicator
  if (params & (1u << 17)) {          // 6 GHz operation information
    if (d.size() < pos + 5) return width;
    uint8_t control = d[pos + 1] & 0x03;
    uint8_t ccfs0 = d[pos + 2], ccfs1 = d[pos + 3];
    int w = control == 0 ? 20 : control == 1 ? 40 : control == 2 ? 80 : 0;
    if (control == 3) {
      int diff = ccfs1 > ccfs0 ? ccfs1 - ccfs0 : ccfs0 - ccfs1;
      w = diff == 8 ? 160 : kWidth80P80;
    }
    width = std::max(width, w);
  }
  return width;
}

int EhtOperationWidth(std::span<const uint8_t> d) {
  // d[0] extension ID, d[1] parameters (bit 0: operation information
  // present), d[2..5] the basic EHT-MCS set, then the information's control.
  if (d.size() < 7 || (d[1] & 0x01) == 0) return 0;
  switch (d[6] & 0x07) {
    case 0:
      return 20;
    case 1:
      return 40;
    case 2:
      return 80;
    case 3:
      return 160;
    case 4:
      return 320;
    default:
      return 0;
  }
}

}  // namespace

ChannelWidth ChannelWidthFromElements(std::span<const InformationElement> elements) {
  int width = 20;
  for (const auto& e : elements) {
    std::span<const uint8_t> d(e.data);
    switch (e.id) {
      case kElementHtOperation:
        // Secondary channel above or below, and any width allowed.
        if (d.size() >= 2 && (d[1] & 0x03) != 0 && (d[1] & 0x03) != 2 && (d[1] & 0x04)) {
          width = std::max(width, 40);
        }
        break;
      case kElementVhtOperation:
        if (d.size() >= 3) width = std::max(width, VhtOperationWidth(d[0], d[1], d[2]));
        break;
      case kElementExtension:
        if (d.empty()) break;
        if (d[0] == 36) width = std::max(width, HeOperationWidth(d));
        if (d[0] == 106) width = std::max(width, EhtOperationWidth(d));
        break;
      default:
        break;
    }
  }
  switch (width) {
    case 40:
      return hardware::ChannelWidth40MHz;
    case 80:
      return hardware::ChannelWidth80MHz;
    case 160:
      return hardware::ChannelWidth160MHz;
    case kWidth80P80:
      return hardware::ChannelWidth80P80MHz;
    case 320:
      return hardware::ChannelWidth320MHz;
    default:
      return hardware::ChannelWidth20MHz;
  }
}

}  // namespace qel::wifi
