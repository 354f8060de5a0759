// The Wi-Fi mappings and the 802.11 inference, from element bytes laid out
// by hand after the 802.11 element formats.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "platform/wifi/information_elements.h"
#include "platform/wifi/mappings.h"

namespace qel::wifi {
namespace {

using Bytes = std::vector<uint8_t>;

// One element: ID, length, data.
Bytes Elem(uint8_t id, std::initializer_list<uint8_t> data) {
  // The length byte comes from the data, so elements built here are consistent, and tests of wrong
  // lengths write their bytes out by hand. One byte holds at most 255, so longer data would give a
  // wrong length.
  Bytes out{id, static_cast<uint8_t>(data.size())};
  out.insert(out.end(), data);
  return out;
}

// Joins the elements in the given order with nothing between them. The parser finds each boundary
// from the length bytes alone.
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The inference functions take parsed elements, not bytes, so the tests that use this run the
// splitter as well.
std::vector<InformationElement> Parse(const Bytes& bytes) {
  return parseInformationElements(bytes);
}

// A padded encoder that shares no code with the decoder under test. Three bytes become four
// characters of six bits each: 00 01 02 is packed into 0x000102 and gives AAEC.
std::string Base64(const Bytes& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 on the left because the size is unsigned: size() - 2 would wrap to a huge
  // number for an input of zero or one byte.
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int s : {18, 12, 6, 0}) out.push_back(kAlphabet[(n >> s) & 63]);
  }
  // One byte left over fills two characters, the second with four zero bits at its end, and two
  // padding signs complete the group: 00 gives AA==.
  if (bytes.size() - i == 1) {
    uint32_t n = bytes[i] << 16;
    out += {kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63], '=', '='};
  } else if (bytes.size() - i == 2) {
    // Two bytes left over fill three characters, the last with two zero bits at its end, and one
    // padding sign follows: 2A 00 gives KgA=.
    uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += {kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], '='};
  }
  return out;
}

// Typical element bodies.
const Bytes kRatesB =
    Elem(kElementSupportedRates, {0x82, 0x84, 0x8b, 0x96});  // 1, 2, 5.5, 11 basic
// Rates count in units of 500 kbit/s, and the top bit, clear here, would mark a basic rate. 2, 4,
// 11 and 22 are the DSSS rates 1, 2, 5.5 and 11 Mbit/s; 108 is 54 Mbit/s, the single OFDM rate
// that turns the result from 802.11b into 802.11g.
const Bytes kRatesBPlus54 = Elem(kElementSupportedRates, {2, 4, 11, 22, 108});
// OFDM rates only, from 6 to 54 Mbit/s. 0x8c without its top bit is 12, so 6 Mbit/s as a basic
// rate, and 0x6c is 108, so 54 Mbit/s.
const Bytes kRatesOfdm =
    Elem(kElementSupportedRates, {0x8c, 0x12, 0x98, 0x24, 0xb0, 0x48, 0x60, 0x6c});
const Bytes kHtCap = Elem(
    kElementHtCapabilities,
    {0xef, 0x01, 0x1b, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
const Bytes kVhtCap =
    Elem(kElementVhtCapabilities, {0x91, 0x59, 0x82, 0x0f, 0xea, 0xff, 0, 0, 0xea, 0xff, 0, 0});
// Extension elements share one element ID, and the first data byte tells them apart: 35 is HE
// capabilities, 36 HE operation and 106 EHT operation.
const Bytes kHeCap = Elem(kElementExtension, {35, 0x01, 0x08, 0x00, 0x00, 0x00, 0x00});
const Bytes kEhtOp = Elem(kElementExtension, {106, 0x00, 0, 0, 0, 0});

TEST(WifiMappings, ConvertPhyMode) {
  // An upper-case letter and text after the mode are accepted, as in "802.11N" and "802.11ax (HE,
  // 160 MHz)". A blank in front is not trimmed and gives Unknown, and so does "802.11" without a
  // letter.
  struct Case {
    const char* text;
    PhyMode want;
  } cases[] = {
      {"802.11a", hardware::PhyMode80211a},    {"802.11b", hardware::PhyMode80211b},
      {"802.11g", hardware::PhyMode80211g},    {"802.11N", hardware::PhyMode80211n},
      {"802.11ac", hardware::PhyMode80211ac},  {"802.11ax (HE, 160 MHz)", hardware::PhyMode80211ax},
      {" 802.11ax", hardware::PhyModeUnknown}, {"802.11ad", hardware::PhyMode80211ax},
      {"802.11be", hardware::PhyMode80211be},  {"802.11ax\t", hardware::PhyMode80211ax},
      {"legacy", hardware::PhyModeUnknown},    {"unknown", hardware::PhyModeUnknown},
      {"", hardware::PhyModeUnknown},          {"802.11", hardware::PhyModeUnknown},
  };
  // The quotes in the failure message make leading and trailing blanks visible.
  for (const auto& c : cases) EXPECT_EQ(ConvertPhyMode(c.text), c.want) << '"' << c.text << '"';
}

TEST(WifiMappings, EstimateBandAndFrequency) {
  // Channel numbers repeat between bands, so the mode has to help. 802.11n on channel 6 could be
  // 2.4 or 6 GHz and stays Unknown with 0 MHz. 802.11b and 802.11g exist at 2.4 GHz only, so they
  // keep that band even for channels 0 and 15, which have no frequency.
  struct Case {
    PhyMode mode;
    int64_t channel;
    ChannelBand band;
    int64_t mhz;
  } cases[] = {
      {hardware::PhyMode80211n, 6, hardware::ChannelBandUnknown,
       0},  // 2.4 and 6 GHz share channel 6
      {hardware::PhyMode80211g, 14, hardware::ChannelBand2_4GHz, 2484},
      {hardware::PhyMode80211ax, 37, hardware::ChannelBand5GHz, 5185},
      {hardware::PhyMode80211a, 36, hardware::ChannelBand5GHz, 5180},
      {hardware::PhyMode80211ac, 177, hardware::ChannelBand5GHz, 5885},
      {hardware::PhyMode80211a, 6, hardware::ChannelBandUnknown, 0},
      {hardware::PhyMode80211ac, 178, hardware::ChannelBandUnknown, 0},
      {hardware::PhyMode80211b, 1, hardware::ChannelBand2_4GHz, 2412},
      {hardware::PhyMode80211g, 13, hardware::ChannelBand2_4GHz, 2472},
      {hardware::PhyMode80211b, 15, hardware::ChannelBand2_4GHz, 0},
      {hardware::PhyMode80211g, 0, hardware::ChannelBand2_4GHz, 0},
      {hardware::PhyMode80211ax, 15, hardware::ChannelBand6GHz, 6025},
      {hardware::PhyMode80211be, 31, hardware::ChannelBand6GHz, 6105},
      {hardware::PhyMode80211ax, 233, hardware::ChannelBand6GHz, 7115},
      {hardware::PhyMode80211ax, 234, hardware::ChannelBandUnknown, 0},
      {hardware::PhyModeUnknown, 1, hardware::ChannelBandUnknown, 0},
      {hardware::PhyModeUnknown, 100, hardware::ChannelBand5GHz, 5500},
  };
  for (const auto& c : cases) {
    // The frequencies follow from the channel: 2407 + 5 × 13 = 2472 at 2.4 GHz, 5000 + 5 × 177 =
    // 5885 at 5 GHz and 5950 + 5 × 233 = 7115 at 6 GHz. Channel 14 is the exception, at 2484 and
    // not at the 2477 the first formula would give.
    auto [band, mhz] = EstimateBandAndFrequency(c.mode, c.channel);
    EXPECT_EQ(band, c.band) << hardware::String(c.mode) << " channel " << c.channel;
    EXPECT_EQ(mhz, c.mhz) << hardware::String(c.mode) << " channel " << c.channel;
  }
}

TEST(WifiMappings, NativeWidthBandAndSecurityTexts) {
  // The argument is a width in MHz, not an enumeration value. 0 and 320 have no mapping in this
  // function and give Unknown, although the enumeration does have a 320 MHz entry.
  EXPECT_EQ(mapMacChannelWidth(80), hardware::ChannelWidth80MHz);
  EXPECT_EQ(hardware::String(mapMacChannelWidth(80)), "80");
  EXPECT_EQ(mapMacChannelWidth(20), hardware::ChannelWidth20MHz);
  EXPECT_EQ(mapMacChannelWidth(40), hardware::ChannelWidth40MHz);
  EXPECT_EQ(mapMacChannelWidth(160), hardware::ChannelWidth160MHz);
  EXPECT_EQ(mapMacChannelWidth(0), hardware::ChannelWidthUnknown);
  EXPECT_EQ(mapMacChannelWidth(320), hardware::ChannelWidthUnknown);

  // White space around the text is dropped, but the spelling inside counts: "5 Ghz" and "5ghz" are
  // accepted, while "5 GHz" is not.
  EXPECT_EQ(mapMacChannelBand("5 Ghz"), hardware::ChannelBand5GHz);
  EXPECT_EQ(mapMacChannelBand("5ghz"), hardware::ChannelBand5GHz);
  EXPECT_EQ(mapMacChannelBand("5 GHz"), hardware::ChannelBandUnknown);
  EXPECT_EQ(mapMacChannelBand(" 2.4GHz\n"), hardware::ChannelBand2_4GHz);
  EXPECT_EQ(mapMacChannelBand("6 Ghz"), hardware::ChannelBand6GHz);
  EXPECT_EQ(mapMacChannelBand("Unknown"), hardware::ChannelBandUnknown);

  struct Case {
    const char* text;
    SecurityType want;
  } cases[] = {
      {"Open", hardware::SecurityTypeOpen},    {"WEP", hardware::SecurityTypeWEP},
      {"WPA", hardware::SecurityTypeWPA},      {" WPA2 ", hardware::SecurityTypeWPA2},
      {"WPA3", hardware::SecurityTypeWPA3},    {"WPA2/WPA3", hardware::SecurityTypeWPA2WPA3},
      {"wpa2", hardware::SecurityTypeUnknown}, {"Unknown", hardware::SecurityTypeUnknown}};
  // Security texts are trimmed as well, but capitals count: " WPA2 " is recognised and "wpa2" is
  // Unknown.
  for (const auto& c : cases) EXPECT_EQ(mapMacSecurity(c.text), c.want) << c.text;

  EXPECT_EQ(hardware::String(hardware::SecurityTypeWPA2WPA3), "WPA2/WPA3");
  EXPECT_EQ(hardware::String(hardware::ChannelWidth80P80MHz), "80+80");
  EXPECT_EQ(hardware::String(hardware::ChannelBand2_4GHz), "2.4GHz");
  // A number outside the enumeration still needs a text, so that messages built from it remain
  // printable.
  EXPECT_EQ(hardware::String(static_cast<PhyMode>(42)), "Unknown");
}

TEST(WifiMappings, Nl80211WidthsAndFrequencies) {
  // The argument is the nl80211 width code, whose order does not follow the width: 4 is 80+80 and
  // 5 is 160. Codes 0 and 1 differ only in whether HT is in use and both map to 20 MHz.
  EXPECT_EQ(MapNl80211ChannelWidth(0), hardware::ChannelWidth20MHz);  // 20 MHz without HT
  EXPECT_EQ(MapNl80211ChannelWidth(1), hardware::ChannelWidth20MHz);
  EXPECT_EQ(MapNl80211ChannelWidth(2), hardware::ChannelWidth40MHz);
  EXPECT_EQ(MapNl80211ChannelWidth(3), hardware::ChannelWidth80MHz);
  EXPECT_EQ(MapNl80211ChannelWidth(4), hardware::ChannelWidth80P80MHz);
  EXPECT_EQ(MapNl80211ChannelWidth(5), hardware::ChannelWidth160MHz);
  EXPECT_EQ(MapNl80211ChannelWidth(13), hardware::ChannelWidth320MHz);
  // A code without a mapping gives Unknown, not the nearest known width.
  EXPECT_EQ(MapNl80211ChannelWidth(999), hardware::ChannelWidthUnknown);

  // 5935 MHz is channel 2 of the 6 GHz band and needs a case of its own, since (5935 - 5950) / 5
  // would be -3. 60480 MHz gets a channel number but no band, so a channel other than 0 does not
  // prove that the band is known.
  struct Case {
    int64_t mhz;
    int64_t channel;
    ChannelBand band;
  } cases[] = {
      {2412, 1, hardware::ChannelBand2_4GHz},   {2437, 6, hardware::ChannelBand2_4GHz},
      {2484, 14, hardware::ChannelBand2_4GHz},  {5180, 36, hardware::ChannelBand5GHz},
      {5885, 177, hardware::ChannelBand5GHz},   {5955, 1, hardware::ChannelBand6GHz},
      {5935, 2, hardware::ChannelBand6GHz},     {7115, 233, hardware::ChannelBand6GHz},
      {0, 0, hardware::ChannelBandUnknown},     {1000, 0, hardware::ChannelBandUnknown},
      {60480, 2, hardware::ChannelBandUnknown},
  };
  // Both functions take the same frequency and are checked separately, so a failure shows which of
  // the two broke.
  for (const auto& c : cases) {
    EXPECT_EQ(ChannelFromFrequency(c.mhz), c.channel) << c.mhz;
    EXPECT_EQ(BandFromFrequency(c.mhz), c.band) << c.mhz;
  }
}

TEST(WifiInference, StandardFromElements) {
  // The newest generation found wins: EHT before HE, VHT and HT, and the rates count only when
  // none of these is present. Either kind of element is enough, so HT operation without HT
  // capabilities still means 802.11n, and VHT means 802.11ac even at 2.4 GHz.
  struct Case {
    const char* name;
    Bytes elements;
    // The frequency settles what the elements leave open. The same OFDM rates mean 802.11a at 5180
    // MHz but 802.11ax at 5955 MHz, as no older standard runs at 6 GHz. That band begins at 5925
    // here, where even an empty list gives 802.11ax.
    int64_t mhz;
    // At 2.4 GHz, DSSS rates alone mean 802.11b, and an OFDM rate or an ERP element means 802.11g.
    // Rates that are zero without the basic bit, such as 0x80, are skipped. Rate 3, 1.5 Mbit/s,
    // belongs to neither family, so the result is Unknown, not 802.11b.
    PhyMode want;
  } cases[] = {
      {"HT and VHT at 2.4 GHz", Concat({kRatesOfdm, kHtCap, kVhtCap}), 2437,
       hardware::PhyMode80211ac},
      {"HT and VHT at 5 GHz", Concat({kRatesOfdm, kHtCap, kVhtCap}), 5180,
       hardware::PhyMode80211ac},
      {"HT only", Concat({kRatesOfdm, kHtCap}), 2437, hardware::PhyMode80211n},
      {"HT operation only", Elem(kElementHtOperation, {6, 0, 0, 0, 0, 0}), 2437,
       hardware::PhyMode80211n},
      {"VHT operation only", Elem(kElementVhtOperation, {0, 0, 0, 0, 0}), 5180,
       hardware::PhyMode80211ac},
      {"HE capabilities", Concat({kRatesOfdm, kHtCap, kVhtCap, kHeCap}), 5180,
       hardware::PhyMode80211ax},
      {"HE operation", Elem(kElementExtension, {36, 0, 0, 0, 0, 0, 0}), 2437,
       hardware::PhyMode80211ax},
      {"EHT operation", Concat({kHeCap, kEhtOp}), 5180, hardware::PhyMode80211be},
      {"EHT capabilities", Elem(kElementExtension, {107, 0}), 2437, hardware::PhyMode80211be},
      {"rates only at 6 GHz", kRatesOfdm, 5955, hardware::PhyMode80211ax},
      {"nothing at 6 GHz", {}, 5925, hardware::PhyMode80211ax},
      {"rates only at 5 GHz", kRatesOfdm, 5180, hardware::PhyMode80211a},
      {"DSSS rates at 2.4 GHz", Elem(kElementSupportedRates, {2, 4, 11, 22}), 2437,
       hardware::PhyMode80211b},
      {"DSSS basic rates", kRatesB, 2437, hardware::PhyMode80211b},
      {"DSSS rates and 54 Mbit/s", kRatesBPlus54, 2437, hardware::PhyMode80211g},
      {"OFDM in the extended rates", Concat({kRatesB, Elem(kElementExtendedRates, {0x0c, 0x12})}),
       2437, hardware::PhyMode80211g},
      {"ERP without rates", Elem(kElementErp, {0}), 2437, hardware::PhyMode80211g},
      {"empty extended rates count as DSSS", Concat({kRatesB, Elem(kElementExtendedRates, {0, 0})}),
       2437, hardware::PhyMode80211b},
      {"zero rates only", Elem(kElementSupportedRates, {0, 0x80}), 2437, hardware::PhyModeUnknown},
      {"a non-OFDM, non-DSSS rate", Elem(kElementSupportedRates, {2, 3}), 2437,
       hardware::PhyModeUnknown},
      {"no elements", {}, 2437, hardware::PhyModeUnknown},
      {"extension without data is ignored", Concat({Elem(kElementExtension, {}), kRatesB}), 2437,
       hardware::PhyMode80211b},
      {"other extension identifiers are ignored", Elem(kElementExtension, {37, 1, 2}), 2437,
       hardware::PhyModeUnknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(inferWifiStandard(Parse(c.elements), c.mhz), c.want) << c.name;
  }
}

TEST(WifiInference, ElementSplitting) {
  // The last element has length 0. It is complete and must come out with empty data, even though
  // the input ends right after its length byte.
  Bytes good = Concat({Elem(kElementSsid, {'l', 'a', 'b'}), kRatesB, Elem(kElementErp, {})});
  auto elements = Parse(good);
  ASSERT_EQ(elements.size(), 3u);
  EXPECT_EQ(elements[0], (InformationElement{kElementSsid, {'l', 'a', 'b'}}));
  EXPECT_EQ(elements[2], (InformationElement{kElementErp, {}}));

  // The last element claims 9 bytes with 2 left: it is dropped.
  Bytes truncated = Concat({good, Bytes{kElementHtCapabilities, 9, 1, 2}});
  // A broken tail does not void the list: the elements read before it are kept.
  EXPECT_EQ(Parse(truncated), elements);

  // A single byte left over could be an ID, but it has no length byte, so no element starts there.
  Bytes trailing_byte = Concat({good, Bytes{7}});
  EXPECT_EQ(Parse(trailing_byte), elements);

  EXPECT_EQ(parseInformationElementsFromBase64(Base64(good)), elements);
  // The cut element is still valid Base64, so it passes the decoder and is dropped by the
  // splitter, as in the byte form above.
  EXPECT_EQ(parseInformationElementsFromBase64(Base64(truncated)), elements);
  // Line breaks are skipped, as Go's decoder skips them.
  std::string wrapped = Base64(good);
  wrapped.insert(4, "\r\n");
  EXPECT_EQ(parseInformationElementsFromBase64(wrapped), elements);
}

TEST(WifiInference, Base64ThatDoesNotDecodeGivesNoElements) {
  // A decoding error discards everything, including elements already complete. AAEC alone is 00 01
  // 02, an SSID element with one byte of data, yet AAEC==== with its surplus padding and AAECAw
  // with its missing padding must both give nothing. AA== does decode, but to a single byte, too
  // short for an ID and a length.
  for (const char* text : {"", "AA==", "AAE", "AAE=x", "!!!!", "AA=A", "AAEC====", "AAECAw"}) {
    EXPECT_TRUE(parseInformationElementsFromBase64(text).empty()) << text;
  }
  // Two bytes, an element with no data: decodes.
  EXPECT_EQ(parseInformationElementsFromBase64("KgA="),
            (std::vector<InformationElement>{{kElementErp, {}}}));
}

// RSN element body: version 1, CCMP group cipher, one CCMP pairwise cipher,
// then the given key-management suite types (00-0F-AC:type).
Bytes Rsn(std::initializer_list<uint8_t> akms) {
  // Counts and the version take two bytes, low byte first, which is why each small number is
  // followed by 0. The fixed part up to the key-management list is 14 bytes long.
  Bytes body = {
      1, 0, 0x00, 0x0f, 0xac, 4, 1, 0, 0x00, 0x0f, 0xac, 4, static_cast<uint8_t>(akms.size()), 0};
  for (uint8_t t : akms) body.insert(body.end(), {0x00, 0x0f, 0xac, t});
  body.insert(body.end(), {0, 0});  // RSN capabilities
  // The length is taken after the body is complete, because it grows with the suites: one suite
  // gives 14 + 4 + 2 = 20 bytes, and each further one adds 4.
  Bytes out{kElementRsn, static_cast<uint8_t>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes Wpa(uint8_t akm) {
  // WPA is carried in a vendor element: 00-50-F2 with type 1 marks it. Then come the version, a
  // TKIP group cipher, one TKIP pairwise cipher and one key-management suite, laid out as in RSN
  // but with the vendor's own prefix on the suites.
  Bytes body = {0x00, 0x50, 0xf2, 1,    1, 0, 0x00, 0x50, 0xf2, 2,    1,
                0,    0x00, 0x50, 0xf2, 2, 1, 0,    0x00, 0x50, 0xf2, akm};
  Bytes out{kElementVendor, static_cast<uint8_t>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(WifiInference, SecurityFromElements) {
  // The key-management type picks the variant: 2, 4 and 6 are pre-shared keys, 8 is SAE, 1 is
  // 802.1X, 12 is Suite B and 18 is OWE. A pre-shared key together with SAE is the WPA2/WPA3
  // transition mode. An unknown type still gives plain WPA2, because an RSN element is there.
  struct Case {
    const char* name;
    Bytes elements;
    // The privacy flag decides when there is neither an RSN nor a WPA element: the same rates
    // element is open without it and WEP with it. A vendor element of another type, here 4, does
    // not count as WPA and also ends as WEP.
    bool privacy;
    SecurityType want;
  } cases[] = {
      {"open", kRatesB, false, hardware::SecurityTypeOpen},
      {"WEP", kRatesB, true, hardware::SecurityTypeWEP},
      {"WPA2 PSK", Rsn({2}), true, hardware::SecurityTypeWPA2Personal},
      {"WPA2 PSK-SHA256 and FT-PSK", Rsn({6, 4}), true, hardware::SecurityTypeWPA2Personal},
      {"WPA3 SAE", Rsn({8}), true, hardware::SecurityTypeWPA3Personal},
      {"transition PSK and SAE", Rsn({2, 8}), true, hardware::SecurityTypeWPA2WPA3},
      {"802.1X", Rsn({1}), true, hardware::SecurityTypeWPA2Enterprise},
      {"Suite B 192", Rsn({12}), true, hardware::SecurityTypeWPA3Enterprise},
      {"OWE", Rsn({18}), true, hardware::SecurityTypeWPA3},
      {"unknown suite", Rsn({99}), true, hardware::SecurityTypeWPA2},
      {"RSN over WPA", Concat({Wpa(2), Rsn({2})}), true, hardware::SecurityTypeWPA2Personal},
      {"WPA PSK", Wpa(2), true, hardware::SecurityTypeWPAPersonal},
      {"WPA 802.1X", Wpa(1), true, hardware::SecurityTypeWPAEnterprise},
      {"other vendor element", Elem(kElementVendor, {0x00, 0x50, 0xf2, 4, 1}), true,
       hardware::SecurityTypeWEP},
      // A shortened RSN element implies the default 802.1X key management.
      {"RSN version only", Elem(kElementRsn, {1, 0}), true, hardware::SecurityTypeWPA2Enterprise},
      {"RSN cut inside the cipher list", Elem(kElementRsn, {1, 0, 0, 0x0f, 0xac, 4, 3, 0, 0}), true,
       hardware::SecurityTypeWPA2},
      {"RSN cut inside the key-management list",
       Elem(kElementRsn,
            {1, 0, 0, 0x0f, 0xac, 4, 1, 0, 0, 0x0f, 0xac, 4, 2, 0, 0, 0x0f, 0xac, 2, 0, 0x0f}),
       true, hardware::SecurityTypeWPA2Personal},
  };
  // A cut RSN element is judged by what can be read. The last case announces two suites but holds
  // only the first in full, type 2, so it is WPA2 Personal. A cut inside the cipher list leaves
  // the key management unknown and gives plain WPA2, unlike a body that properly ends after the
  // version.
  for (const auto& c : cases) {
    EXPECT_EQ(InferSecurity(Parse(c.elements), c.privacy), c.want) << c.name;
  }
}

TEST(WifiInference, ChannelWidthFromOperationElements) {
  // The HT width needs bit 0x04 in the second byte: 0x05 has it along with the offset and gives 40
  // MHz, while 0x01 has the offset alone and stays at 20. When HT says 40 and VHT says 80, VHT
  // wins. An absent or shortened element gives 20 MHz, not Unknown.
  struct Case {
    const char* name;
    // For VHT, the second and third bytes are the centre channels of two segments. A third byte of
    // 0 means 80 MHz, a distance of 50 - 42 = 8 means one block of 160 MHz, and 106 - 42 = 64
    // means two separate blocks, 80+80.
    Bytes elements;
    ChannelWidth want;
  } cases[] = {
      {"no operation element", kRatesB, hardware::ChannelWidth20MHz},
      {"HT 20", Elem(kElementHtOperation, {6, 0x00, 0, 0, 0, 0}), hardware::ChannelWidth20MHz},
      {"HT 40 above", Elem(kElementHtOperation, {36, 0x05, 0, 0, 0, 0}),
       hardware::ChannelWidth40MHz},
      {"HT offset without the width bit", Elem(kElementHtOperation, {36, 0x01, 0, 0, 0, 0}),
       hardware::ChannelWidth20MHz},
      {"VHT 80",
       Concat(
           {Elem(kElementHtOperation, {36, 0x05}), Elem(kElementVhtOperation, {1, 42, 0, 0, 0})}),
       hardware::ChannelWidth80MHz},
      {"VHT 160 by the second segment", Elem(kElementVhtOperation, {1, 42, 50, 0, 0}),
       hardware::ChannelWidth160MHz},
      {"VHT 80+80", Elem(kElementVhtOperation, {1, 42, 106, 0, 0}), hardware::ChannelWidth80P80MHz},
      {"VHT short element", Elem(kElementVhtOperation, {1, 42}), hardware::ChannelWidth20MHz},
      // HE operation with 6 GHz information (parameters bit 17): primary
      // channel, control (width 3 = 160 when the segments are 8 apart).
      {"HE 6 GHz 160",
       Elem(kElementExtension, {36, 0x00, 0x00, 0x02, 0x00, 0xfc, 0xff, 37, 0x03, 39, 47, 0}),
       hardware::ChannelWidth160MHz},
      {"HE 6 GHz cut short", Elem(kElementExtension, {36, 0x00, 0x00, 0x02, 0x00, 0xfc, 0xff, 37}),
       hardware::ChannelWidth20MHz},
      {"EHT 320", Elem(kElementExtension, {106, 0x01, 0, 0, 0, 0, 0x04, 63, 31}),
       hardware::ChannelWidth320MHz},
      {"EHT without information", Elem(kElementExtension, {106, 0x00, 0, 0, 0, 0, 0x04}),
       hardware::ChannelWidth20MHz},
  };
  // The HE parameters 00 00 02 are read low byte first as 0x020000, which is bit 17, and the
  // segments 39 and 47 lie 8 apart. For EHT, the byte after 106 says whether width information
  // follows: with 0x01 the later 0x04 means 320 MHz, with 0x00 the same 0x04 is ignored and the
  // width stays 20.
  for (const auto& c : cases)
    EXPECT_EQ(ChannelWidthFromElements(Parse(c.elements)), c.want) << c.name;
}

}  // namespace
}  // namespace qel::wifi
