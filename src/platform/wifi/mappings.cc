#include "platform/wifi/mappings.h"

#include <linux/nl80211.h>

#include <array>
#include <string>

namespace qel::wifi {
namespace {

constexpr std::array<std::string_view, 8> kPhyModeTexts = {
    "Unknown", "802.11a", "802.11b", "802.11g", "802.11n", "802.11ac", "802.11ax", "802.11be"};
constexpr std::array<std::string_view, 4> kBandTexts = {"Unknown", "2.4GHz", "5GHz", "6GHz"};
constexpr std::array<std::string_view, 14> kWidthTexts = {
    "0", "1", "2", "4", "5", "8", "10", "16", "20", "40", "80", "80+80", "160", "320"};
constexpr std::array<std::string_view, 13> kSecurityTexts = {
    "Unknown",        "Open", "WEP",           "WPA",            "WPA-Personal",
    "WPA-Enterprise", "WPA2", "WPA2-Personal", "WPA2-Enterprise", "WPA3",
    "WPA3-Personal",  "WPA3-Enterprise",       "WPA2/WPA3"};

template <size_t N>
std::string_view TextAt(const std::array<std::string_view, N>& table, int index) {
  if (index < 0 || static_cast<size_t>(index) >= N) return table[0];
  return table[static_cast<size_t>(index)];
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string_view PhyModeText(PhyMode mode) { return TextAt(kPhyModeTexts, static_cast<int>(mode)); }
std::string_view ChannelBandText(ChannelBand band) {
  return TextAt(kBandTexts, static_cast<int>(band));
}
std::string_view ChannelWidthText(ChannelWidth width) {
  return TextAt(kWidthTexts, static_cast<int>(width));
}
std::string_view SecurityTypeText(SecurityType security) {
  return TextAt(kSecurityTexts, static_cast<int>(security));
}

PhyMode ConvertPhyMode(std::string_view text) {
  // Only the part before the first space counts: a leading space leaves it
  // empty, which is deliberate (the remark after a space is never a mode).
  std::string_view first = text.substr(0, text.find(' '));
  std::string mode(Trim(first));
  for (char& c : mode) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (mode == "802.11a") return PhyMode::k80211a;
  if (mode == "802.11b") return PhyMode::k80211b;
  if (mode == "802.11g") return PhyMode::k80211g;
  if (mode == "802.11n") return PhyMode::k80211n;
  if (mode == "802.11ac") return PhyMode::k80211ac;
  if (mode == "802.11ax" || mode == "802.11ad") return PhyMode::k80211ax;
  if (mode == "802.11be") return PhyMode::k80211be;
  return PhyMode::kUnknown;
}

std::pair<ChannelBand, int64_t> EstimateBandAndFrequency(PhyMode mode, int64_t channel) {
  const bool five_ghz_channel = channel >= 32 && channel <= 177;
  switch (mode) {
    case PhyMode::k80211a:
    case PhyMode::k80211ac:
      if (five_ghz_channel) return {ChannelBand::k5GHz, 5000 + 5 * channel};
      return {ChannelBand::kUnknown, 0};
    case PhyMode::k80211b:
    case PhyMode::k80211g:
      if (channel == 14) return {ChannelBand::k2_4GHz, 2484};
      if (channel >= 1 && channel <= 13) return {ChannelBand::k2_4GHz, 2407 + 5 * channel};
      return {ChannelBand::k2_4GHz, 0};
    default:
      if (five_ghz_channel) return {ChannelBand::k5GHz, 5000 + 5 * channel};
      if ((channel >= 15 && channel <= 31) || (channel >= 178 && channel <= 233)) {
        return {ChannelBand::k6GHz, 5950 + 5 * channel};
      }
      // Channels 1-14 exist in both 2.4 and 6 GHz: without the band there is
      // no telling which, so no guess is made.
      return {ChannelBand::kUnknown, 0};
  }
}

ChannelWidth mapMacChannelWidth(int64_t mhz) {
  switch (mhz) {
    case 20: return ChannelWidth::k20;
    case 40: return ChannelWidth::k40;
    case 80: return ChannelWidth::k80;
    case 160: return ChannelWidth::k160;
    default: return ChannelWidth::k0;
  }
}

ChannelBand mapMacChannelBand(std::string_view text) {
  std::string_view t = Trim(text);
  if (t == "2.4GHz" || t == "2.4ghz" || t == "2.4 Ghz") return ChannelBand::k2_4GHz;
  if (t == "5GHz" || t == "5ghz" || t == "5 Ghz") return ChannelBand::k5GHz;
  if (t == "6GHz" || t == "6ghz" || t == "6 Ghz") return ChannelBand::k6GHz;
  return ChannelBand::kUnknown;
}

SecurityType mapMacSecurity(std::string_view text) {
  std::string_view t = Trim(text);
  if (t == "Open") return SecurityType::kOpen;
  if (t == "WEP") return SecurityType::kWEP;
  if (t == "WPA") return SecurityType::kWPA;
  if (t == "WPA2") return SecurityType::kWPA2;
  if (t == "WPA3") return SecurityType::kWPA3;
  if (t == "WPA2/WPA3") return SecurityType::kWPA2WPA3;
  return SecurityType::kUnknown;
}

ChannelWidth MapNl80211ChannelWidth(uint32_t code) {
  switch (code) {
    case NL80211_CHAN_WIDTH_20_NOHT:
    case NL80211_CHAN_WIDTH_20: return ChannelWidth::k20;
    case NL80211_CHAN_WIDTH_40: return ChannelWidth::k40;
    case NL80211_CHAN_WIDTH_80: return ChannelWidth::k80;
    case NL80211_CHAN_WIDTH_80P80: return ChannelWidth::k80P80;
    case NL80211_CHAN_WIDTH_160: return ChannelWidth::k160;
    case NL80211_CHAN_WIDTH_5: return ChannelWidth::k5;
    case NL80211_CHAN_WIDTH_10: return ChannelWidth::k10;
    case NL80211_CHAN_WIDTH_1: return ChannelWidth::k1;
    case NL80211_CHAN_WIDTH_2: return ChannelWidth::k2;
    case NL80211_CHAN_WIDTH_4: return ChannelWidth::k4;
    case NL80211_CHAN_WIDTH_8: return ChannelWidth::k8;
    case NL80211_CHAN_WIDTH_16: return ChannelWidth::k16;
    case NL80211_CHAN_WIDTH_320: return ChannelWidth::k320;
    default: return ChannelWidth::k0;
  }
}

ChannelBand BandFromFrequency(int64_t mhz) {
  if (mhz >= 2400 && mhz <= 2500) return ChannelBand::k2_4GHz;
  if (mhz >= 4900 && mhz < 5925) return ChannelBand::k5GHz;
  if (mhz >= 5925 && mhz <= 7125) return ChannelBand::k6GHz;
  return ChannelBand::kUnknown;
}

int64_t ChannelFromFrequency(int64_t mhz) {
  // The same rules as the kernel's frequency-to-channel conversion, bounded
  // so that a frequency outside every band gives 0 rather than a negative or
  // invented channel.
  if (mhz == 2484) return 14;
  if (mhz >= 2412 && mhz < 2484) return (mhz - 2407) / 5;
  if (mhz >= 4910 && mhz <= 4980) return (mhz - 4000) / 5;
  if (mhz > 5000 && mhz < 5925) return (mhz - 5000) / 5;
  if (mhz == 5935) return 2;
  if (mhz > 5950 && mhz <= 7125) return (mhz - 5950) / 5;
  if (mhz >= 58320 && mhz <= 70200) return (mhz - 56160) / 2160;
  return 0;
}

}  // namespace qel::wifi
