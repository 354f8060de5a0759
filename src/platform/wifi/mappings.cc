/*
 * Turns the texts, codes and frequencies that describe a Wi-Fi link into the enumerations of the
 * hardware namespace, and computes frequencies from channel numbers and back. The functions keep
 * no state and do not call one another; the three text readers share Trim, which they apply before
 * an exact comparison. Input that matches nothing ends in an Unknown value or a 0, so a caller
 * gets no separate error and has to test for that result. Channel numbers repeat between bands,
 * which is why the standard or the frequency is needed to tell them apart.
 */
#include "platform/wifi/mappings.h"

#include <linux/nl80211.h>

#include <string>

namespace qel::wifi {
namespace {

// The set is fixed and independent of the locale. A char with a negative value is simply no match,
// where std::isspace would be undefined for it.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The result is a view into the caller's characters and lives no longer than they do. Text of
// nothing but white space comes back empty.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

PhyMode ConvertPhyMode(std::string_view text) {
  // Only the part before the first space counts: a leading space leaves it
  // empty, which is deliberate (the remark after a space is never a mode).
  std::string_view first = text.substr(0, text.find(' '));
  // The cut above is made only at a space, so tabs and line ends are still there to trim:
  // "802.11AC\n" ends as "802.11ac", while "802.11ac\tx" keeps its inner tab and matches nothing.
  std::string mode(Trim(first));
  for (char& c : mode) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (mode == "802.11a") return hardware::PhyMode80211a;
  if (mode == "802.11b") return hardware::PhyMode80211b;
  if (mode == "802.11g") return hardware::PhyMode80211g;
  if (mode == "802.11n") return hardware::PhyMode80211n;
  if (mode == "802.11ac") return hardware::PhyMode80211ac;
  if (mode == "802.11ax" || mode == "802.11ad") return hardware::PhyMode80211ax;
  if (mode == "802.11be") return hardware::PhyMode80211be;
  return hardware::PhyModeUnknown;
}

std::pair<ChannelBand, int64_t> EstimateBandAndFrequency(PhyMode mode, int64_t channel) {
  // Tested before the 6 GHz ranges below, so a number that both bands use is read as 5 GHz:
  // channel 36 gives 5180 MHz, for ax and be too.
  const bool five_ghz_channel = channel >= 32 && channel <= 177;
  switch (mode) {
    case hardware::PhyMode80211a:
    case hardware::PhyMode80211ac:
      if (five_ghz_channel) return {hardware::ChannelBand5GHz, 5000 + 5 * channel};
      return {hardware::ChannelBandUnknown, 0};
    case hardware::PhyMode80211b:
    case hardware::PhyMode80211g:
      // Channel 14 lies off the 5 MHz raster; the formula on the next line would give 2477.
      if (channel == 14) return {hardware::ChannelBand2_4GHz, 2484};
      if (channel >= 1 && channel <= 13) return {hardware::ChannelBand2_4GHz, 2407 + 5 * channel};
      // The standard alone settles the band here, so a known band can come with frequency 0; check
      // the two separately.
      return {hardware::ChannelBand2_4GHz, 0};
    default:
      if (five_ghz_channel) return {hardware::ChannelBand5GHz, 5000 + 5 * channel};
      // Numbers left over by the 5 GHz range: 181 gives 5950 + 905 = 6855 MHz.
      if ((channel >= 15 && channel <= 31) || (channel >= 178 && channel <= 233)) {
        return {hardware::ChannelBand6GHz, 5950 + 5 * channel};
      }
      // Channels 1-14 exist in both 2.4 and 6 GHz: without the band there is
      // no telling which, so no guess is made.
      return {hardware::ChannelBandUnknown, 0};
  }
}

ChannelWidth mapMacChannelWidth(int64_t mhz) {
  switch (mhz) {
    case 20:
      return hardware::ChannelWidth20MHz;
    case 40:
      return hardware::ChannelWidth40MHz;
    case 80:
      return hardware::ChannelWidth80MHz;
    case 160:
      return hardware::ChannelWidth160MHz;
    default:
      return hardware::ChannelWidthUnknown;
  }
}

ChannelBand mapMacChannelBand(std::string_view text) {
  std::string_view t = Trim(text);
  if (t == "2.4GHz" || t == "2.4ghz" || t == "2.4 Ghz") return hardware::ChannelBand2_4GHz;
  if (t == "5GHz" || t == "5ghz" || t == "5 Ghz") return hardware::ChannelBand5GHz;
  if (t == "6GHz" || t == "6ghz" || t == "6 Ghz") return hardware::ChannelBand6GHz;
  return hardware::ChannelBandUnknown;
}

// Case matters here, unlike in ConvertPhyMode: "wpa2" gives Unknown.
SecurityType mapMacSecurity(std::string_view text) {
  std::string_view t = Trim(text);
  if (t == "Open") return hardware::SecurityTypeOpen;
  if (t == "WEP") return hardware::SecurityTypeWEP;
  if (t == "WPA") return hardware::SecurityTypeWPA;
  if (t == "WPA2") return hardware::SecurityTypeWPA2;
  if (t == "WPA3") return hardware::SecurityTypeWPA3;
  if (t == "WPA2/WPA3") return hardware::SecurityTypeWPA2WPA3;
  return hardware::SecurityTypeUnknown;
}

// Takes the enumeration's codes, not MHz as mapMacChannelWidth does. The split 80+80 MHz width
// stays distinct from a contiguous 160 MHz.
ChannelWidth MapNl80211ChannelWidth(uint32_t code) {
  switch (code) {
    case NL80211_CHAN_WIDTH_20_NOHT:
    case NL80211_CHAN_WIDTH_20:
      return hardware::ChannelWidth20MHz;
    case NL80211_CHAN_WIDTH_40:
      return hardware::ChannelWidth40MHz;
    case NL80211_CHAN_WIDTH_80:
      return hardware::ChannelWidth80MHz;
    case NL80211_CHAN_WIDTH_80P80:
      return hardware::ChannelWidth80P80MHz;
    case NL80211_CHAN_WIDTH_160:
      return hardware::ChannelWidth160MHz;
    case NL80211_CHAN_WIDTH_5:
      return hardware::ChannelWidth5MHz;
    case NL80211_CHAN_WIDTH_10:
      return hardware::ChannelWidth10MHz;
    case NL80211_CHAN_WIDTH_1:
      return hardware::ChannelWidth1MHz;
    case NL80211_CHAN_WIDTH_2:
      return hardware::ChannelWidth2MHz;
    case NL80211_CHAN_WIDTH_4:
      return hardware::ChannelWidth4MHz;
    case NL80211_CHAN_WIDTH_8:
      return hardware::ChannelWidth8MHz;
    case NL80211_CHAN_WIDTH_16:
      return hardware::ChannelWidth16MHz;
    case NL80211_CHAN_WIDTH_320:
      return hardware::ChannelWidth320MHz;
    default:
      return hardware::ChannelWidthUnknown;
  }
}

ChannelBand BandFromFrequency(int64_t mhz) {
  if (mhz >= 2400 && mhz <= 2500) return hardware::ChannelBand2_4GHz;
  // The upper bound is exclusive so that 5925 belongs to 6 GHz alone.
  if (mhz >= 4900 && mhz < 5925) return hardware::ChannelBand5GHz;
  if (mhz >= 5925 && mhz <= 7125) return hardware::ChannelBand6GHz;
  return hardware::ChannelBandUnknown;
}

int64_t ChannelFromFrequency(int64_t mhz) {
  // The same rules as the kernel's frequency-to-channel conversion, bounded
  // so that a frequency outside every band gives 0 rather than a negative or
  // invented channel.
  if (mhz == 2484) return 14;
  // 2484 has to be handled before this rule, whose formula would make it 15. The division rounds
  // down: 2437 and 2438 both give 6.
  if (mhz >= 2412 && mhz < 2484) return (mhz - 2407) / 5;
  if (mhz >= 4910 && mhz <= 4980) return (mhz - 4000) / 5;
  if (mhz > 5000 && mhz < 5925) return (mhz - 5000) / 5;
  // This frequency lies below the 5950 base of the next rule, which therefore cannot produce its
  // channel.
  if (mhz == 5935) return 2;
  // Numbering starts again in this band: 5955 gives 1, as 2412 does. Keep the frequency or the
  // result of BandFromFrequency beside the channel.
  if (mhz > 5950 && mhz <= 7125) return (mhz - 5950) / 5;
  // Channels are 2160 MHz apart here: 58320 gives 1 and 60480 gives 2. BandFromFrequency returns
  // Unknown for these frequencies.
  if (mhz >= 58320 && mhz <= 70200) return (mhz - 56160) / 2160;
  return 0;
}

}  // namespace qel::wifi
