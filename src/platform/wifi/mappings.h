// Mappings from the figures and texts that radios and drivers report onto the
// Wi-Fi enumerations, and back from a standard and channel to a band and
// frequency.
//
// Two families live here: the mappings of the texts and numbers the native
// Wi-Fi documents carry ("802.11ax", "5 Ghz", 80, "WPA2"), kept so that
// figures that reach the sensor in that form convert the same way on every
// platform; and the Linux mappings of nl80211's values (channel-width codes,
// frequencies). Unknown input always maps to the value 0 of its enumeration.
//
// All functions are pure and may be called from any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "platform/wifi/types.h"

namespace qel::wifi {

// A PHY mode text: the part before the first space, trimmed and lower-cased,
// compared exactly. "802.11ad" maps to 802.11ax; "legacy" and anything
// unknown to kUnknown. So "802.11ax (HE)" gives 802.11ax, but " 802.11ax"
// (empty first part) gives kUnknown.
PhyMode ConvertPhyMode(std::string_view text);

// The band and centre frequency (MHz) of a channel number for a standard:
// 802.11a/ac: channels 32-177 are 5 GHz, else (kUnknown, 0); 802.11b/g:
// channel 14 is 2484, 1-13 are 2407 + 5*ch, anything else (2.4 GHz, 0);
// other standards: 32-177 are 5 GHz, 15-31 and 178-233 are 6 GHz
// (5950 + 5*ch), anything else (1-14 included) (kUnknown, 0).
std::pair<ChannelBand, int64_t> EstimateBandAndFrequency(PhyMode mode, int64_t channel);

// A channel width in MHz: 20, 40, 80, 160 map to their index; anything else
// (0, 320 included: the native documents never report the wider ones) to k0.
ChannelWidth mapMacChannelWidth(int64_t mhz);

// A band text, trimmed: "2.4GHz"/"2.4ghz"/"2.4 Ghz", "5GHz"/"5ghz"/"5 Ghz",
// "6GHz"/"6ghz"/"6 Ghz"; anything else ("5 GHz" too) kUnknown.
ChannelBand mapMacChannelBand(std::string_view text);

// A security text, trimmed: "Open", "WEP", "WPA", "WPA2", "WPA3",
// "WPA2/WPA3"; anything else kUnknown.
SecurityType mapMacSecurity(std::string_view text);

// nl80211's channel-width code (enum nl80211_chan_width) to the width index.
// 20 MHz without HT counts as 20 MHz. Unknown codes give k0.
ChannelWidth MapNl80211ChannelWidth(uint32_t code);

// The band of a centre frequency in MHz: 2400-2500 is 2.4 GHz, 4900-5924 is
// 5 GHz, 5925-7125 is 6 GHz; anything else kUnknown.
ChannelBand BandFromFrequency(int64_t mhz);

// The IEEE channel number of a centre frequency in MHz (2.4, 5, 6 and
// 4.9 GHz, and 60 GHz), 0 for a frequency on no channel.
int64_t ChannelFromFrequency(int64_t mhz);

}  // namespace qel::wifi
