// The Wi-Fi mappings and the 802.11 inference, from element bytes laid out
// by hand after the 802.11 element formats.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "foundation/json/encode.h"
#include "platform/wifi/information_elements.h"
#include "platform/wifi/mappings.h"

namespace qel::wifi {
namespace {

using Bytes = std::vector<uint8_t>;

// One element: ID, length, data.
Bytes Elem(uint8_t id, std::initializer_list<uint8_t> data) {
  Bytes out{id, static_cast<uint8_t>(data.size())};
  out.insert(out.end(), data);
  return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<InformationElement> Parse(const Bytes& bytes) { return parseInformationElements(bytes); }

std::string Base64(const Bytes& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int s : {18, 12, 6, 0}) out.push_back(kAlphabet[(n >> s) & 63]);
  }
  if (bytes.size() - i == 1) {
    uint32_t n = bytes[i] << 16;
    out += {kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63], '=', '='};
  } else if (bytes.size() - i == 2) {
    uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += {kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], '='};
  }
  return out;
}

// Typical element bodies.
const Bytes kRatesB = Elem(kElementSupportedRates, {0x82, 0x84, 0x8b, 0x96});  // 1, 2, 5.5, 11 basic
const Bytes kRatesBPlus54 = Elem(kElementSupportedRates, {2, 4, 11, 22, 108});
const Bytes kRatesOfdm = Elem(kElementSupportedRates, {0x8c, 0x12, 0x98, 0x24, 0xb0, 0x48, 0x60, 0x6c});
const Bytes kHtCap = Elem(kElementHtCapabilities, {0xef, 0x01, 0x1b, 0xff, 0xff, 0, 0, 0, 0, 0, 0,
                                                   0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
const Bytes kVhtCap = Elem(kElementVhtCapabilities, {0x91, 0x59, 0x82, 0x0f, 0xea, 0xff, 0, 0,
                                                     0xea, 0xff, 0, 0});
const Bytes kHeCap = Elem(kElementExtension, {35, 0x01, 0x08, 0x00, 0x00, 0x00, 0x00});
const Bytes kEhtOp = Elem(kElementExtension, {106, 0x00, 0, 0, 0, 0});

TEST(WifiMappings, ConvertPhyMode) {
  struct Case {
    const char* text;
    PhyMode want;
  } cases[] = {
      {"802.11a", PhyMode::k80211a},        {"802.11b", PhyMode::k80211b},
      {"802.11g", PhyMode::k80211g},        {"802.11N", PhyMode::k80211n},
      {"802.11ac", PhyMode::k80211ac},      {"802.11ax (HE, 160 MHz)", PhyMode::k80211ax},
      {" 802.11ax", PhyMode::kUnknown},     {"802.11ad", PhyMode::k80211ax},
      {"802.11be", PhyMode::k80211be},      {"802.11ax\t", PhyMode::k80211ax},
      {"legacy", PhyMode::kUnknown},        {"unknown", PhyMode::kUnknown},
      {"", PhyMode::kUnknown},              {"802.11", PhyMode::kUnknown},
  };
  for (const auto& c : cases) EXPECT_EQ(ConvertPhyMode(c.text), c.want) << '"' << c.text << '"';
}

TEST(WifiMappings, EstimateBandAndFrequency) {
  struct Case {
    PhyMode mode;
    int64_t channel;
    ChannelBand band;
    int64_t mhz;
  } cases[] = {
      {PhyMode::k80211n, 6, ChannelBand::kUnknown, 0},  // 2.4 and 6 GHz share channel 6
      {PhyMode::k80211g, 14, ChannelBand::k2_4GHz, 2484},
      {PhyMode::k80211ax, 37, ChannelBand::k5GHz, 5185},
      {PhyMode::k80211a, 36, ChannelBand::k5GHz, 5180},
      {PhyMode::k80211ac, 177, ChannelBand::k5GHz, 5885},
      {PhyMode::k80211a, 6, ChannelBand::kUnknown, 0},
      {PhyMode::k80211ac, 178, ChannelBand::kUnknown, 0},
      {PhyMode::k80211b, 1, ChannelBand::k2_4GHz, 2412},
      {PhyMode::k80211g, 13, ChannelBand::k2_4GHz, 2472},
      {PhyMode::k80211b, 15, ChannelBand::k2_4GHz, 0},
      {PhyMode::k80211g, 0, ChannelBand::k2_4GHz, 0},
      {PhyMode::k80211ax, 15, ChannelBand::k6GHz, 6025},
      {PhyMode::k80211be, 31, ChannelBand::k6GHz, 6105},
      {PhyMode::k80211ax, 233, ChannelBand::k6GHz, 7115},
      {PhyMode::k80211ax, 234, ChannelBand::kUnknown, 0},
      {PhyMode::kUnknown, 1, ChannelBand::kUnknown, 0},
      {PhyMode::kUnknown, 100, ChannelBand::k5GHz, 5500},
  };
  for (const auto& c : cases) {
    auto [band, mhz] = EstimateBandAndFrequency(c.mode, c.channel);
    EXPECT_EQ(band, c.band) << PhyModeText(c.mode) << " channel " << c.channel;
    EXPECT_EQ(mhz, c.mhz) << PhyModeText(c.mode) << " channel " << c.channel;
  }
}

TEST(WifiMappings, NativeWidthBandAndSecurityTexts) {
  EXPECT_EQ(mapMacChannelWidth(80), ChannelWidth::k80);
  EXPECT_EQ(ChannelWidthText(mapMacChannelWidth(80)), "80");
  EXPECT_EQ(mapMacChannelWidth(20), ChannelWidth::k20);
  EXPECT_EQ(mapMacChannelWidth(40), ChannelWidth::k40);
  EXPECT_EQ(mapMacChannelWidth(160), ChannelWidth::k160);
  EXPECT_EQ(mapMacChannelWidth(0), ChannelWidth::k0);
  EXPECT_EQ(mapMacChannelWidth(320), ChannelWidth::k0);

  EXPECT_EQ(mapMacChannelBand("5 Ghz"), ChannelBand::k5GHz);
  EXPECT_EQ(mapMacChannelBand("5ghz"), ChannelBand::k5GHz);
  EXPECT_EQ(mapMacChannelBand("5 GHz"), ChannelBand::kUnknown);
  EXPECT_EQ(mapMacChannelBand(" 2.4GHz\n"), ChannelBand::k2_4GHz);
  EXPECT_EQ(mapMacChannelBand("6 Ghz"), ChannelBand::k6GHz);
  EXPECT_EQ(mapMacChannelBand("Unknown"), ChannelBand::kUnknown);

  struct Case {
    const char* text;
    SecurityType want;
  } cases[] = {{"Open", SecurityType::kOpen},        {"WEP", SecurityType::kWEP},
               {"WPA", SecurityType::kWPA},          {" WPA2 ", SecurityType::kWPA2},
               {"WPA3", SecurityType::kWPA3},        {"WPA2/WPA3", SecurityType::kWPA2WPA3},
               {"wpa2", SecurityType::kUnknown},     {"Unknown", SecurityType::kUnknown}};
  for (const auto& c : cases) EXPECT_EQ(mapMacSecurity(c.text), c.want) << c.text;

  EXPECT_EQ(SecurityTypeText(SecurityType::kWPA2WPA3), "WPA2/WPA3");
  EXPECT_EQ(ChannelWidthText(ChannelWidth::k80P80), "80+80");
  EXPECT_EQ(ChannelBandText(ChannelBand::k2_4GHz), "2.4GHz");
  EXPECT_EQ(PhyModeText(static_cast<PhyMode>(42)), "Unknown");
}

TEST(WifiMappings, Nl80211WidthsAndFrequencies) {
  EXPECT_EQ(MapNl80211ChannelWidth(0), ChannelWidth::k20);   // 20 MHz without HT
  EXPECT_EQ(MapNl80211ChannelWidth(1), ChannelWidth::k20);
  EXPECT_EQ(MapNl80211ChannelWidth(2), ChannelWidth::k40);
  EXPECT_EQ(MapNl80211ChannelWidth(3), ChannelWidth::k80);
  EXPECT_EQ(MapNl80211ChannelWidth(4), ChannelWidth::k80P80);
  EXPECT_EQ(MapNl80211ChannelWidth(5), ChannelWidth::k160);
  EXPECT_EQ(MapNl80211ChannelWidth(13), ChannelWidth::k320);
  EXPECT_EQ(MapNl80211ChannelWidth(999), ChannelWidth::k0);

  struct Case {
    int64_t mhz;
    int64_t channel;
    ChannelBand band;
  } cases[] = {
      {2412, 1, ChannelBand::k2_4GHz},  {2437, 6, ChannelBand::k2_4GHz},
      {2484, 14, ChannelBand::k2_4GHz}, {5180, 36, ChannelBand::k5GHz},
      {5885, 177, ChannelBand::k5GHz},  {5955, 1, ChannelBand::k6GHz},
      {5935, 2, ChannelBand::k6GHz},    {7115, 233, ChannelBand::k6GHz},
      {0, 0, ChannelBand::kUnknown},    {1000, 0, ChannelBand::kUnknown},
      {60480, 2, ChannelBand::kUnknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChannelFromFrequency(c.mhz), c.channel) << c.mhz;
    EXPECT_EQ(BandFromFrequency(c.mhz), c.band) << c.mhz;
  }
}

TEST(WifiInference, StandardFromElements) {
  struct Case {
    const char* name;
    Bytes elements;
    int64_t mhz;
    PhyMode want;
  } cases[] = {
      {"HT and VHT at 2.4 GHz", Concat({kRatesOfdm, kHtCap, kVhtCap}), 2437, PhyMode::k80211ac},
      {"HT and VHT at 5 GHz", Concat({kRatesOfdm, kHtCap, kVhtCap}), 5180, PhyMode::k80211ac},
      {"HT only", Concat({kRatesOfdm, kHtCap}), 2437, PhyMode::k80211n},
      {"HT operation only", Elem(kElementHtOperation, {6, 0, 0, 0, 0, 0}), 2437, PhyMode::k80211n},
      {"VHT operation only", Elem(kElementVhtOperation, {0, 0, 0, 0, 0}), 5180, PhyMode::k80211ac},
      {"HE capabilities", Concat({kRatesOfdm, kHtCap, kVhtCap, kHeCap}), 5180, PhyMode::k80211ax},
      {"HE operation", Elem(kElementExtension, {36, 0, 0, 0, 0, 0, 0}), 2437, PhyMode::k80211ax},
      {"EHT operation", Concat({kHeCap, kEhtOp}), 5180, PhyMode::k80211be},
      {"EHT capabilities", Elem(kElementExtension, {107, 0}), 2437, PhyMode::k80211be},
      {"rates only at 6 GHz", kRatesOfdm, 5955, PhyMode::k80211ax},
      {"nothing at 6 GHz", {}, 5925, PhyMode::k80211ax},
      {"rates only at 5 GHz", kRatesOfdm, 5180, PhyMode::k80211a},
      {"DSSS rates at 2.4 GHz", Elem(kElementSupportedRates, {2, 4, 11, 22}), 2437,
       PhyMode::k80211b},
      {"DSSS basic rates", kRatesB, 2437, PhyMode::k80211b},
      {"DSSS rates and 54 Mbit/s", kRatesBPlus54, 2437, PhyMode::k80211g},
      {"OFDM in the extended rates", Concat({kRatesB, Elem(kElementExtendedRates, {0x0c, 0x12})}),
       2437, PhyMode::k80211g},
      {"ERP without rates", Elem(kElementErp, {0}), 2437, PhyMode::k80211g},
      {"empty extended rates count as DSSS",
       Concat({kRatesB, Elem(kElementExtendedRates, {0, 0})}), 2437, PhyMode::k80211b},
      {"zero rates only", Elem(kElementSupportedRates, {0, 0x80}), 2437, PhyMode::kUnknown},
      {"a non-OFDM, non-DSSS rate", Elem(kElementSupportedRates, {2, 3}), 2437, PhyMode::kUnknown},
      {"no elements", {}, 2437, PhyMode::kUnknown},
      {"extension without data is ignored", Concat({Elem(kElementExtension, {}), kRatesB}), 2437,
       PhyMode::k80211b},
      {"other extension identifiers are ignored", Elem(kElementExtension, {37, 1, 2}), 2437,
       PhyMode::kUnknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(inferWifiStandard(Parse(c.elements), c.mhz), c.want) << c.name;
  }
}

TEST(WifiInference, ElementSplitting) {
  Bytes good = Concat({Elem(kElementSsid, {'l', 'a', 'b'}), kRatesB, Elem(kElementErp, {})});
  auto elements = Parse(good);
  ASSERT_EQ(elements.size(), 3u);
  EXPECT_EQ(elements[0], (InformationElement{kElementSsid, {'l', 'a', 'b'}}));
  EXPECT_EQ(elements[2], (InformationElement{kElementErp, {}}));

  // The last element claims 9 bytes with 2 left: it is dropped.
  Bytes truncated = Concat({good, Bytes{kElementHtCapabilities, 9, 1, 2}});
  EXPECT_EQ(Parse(truncated), elements);

  Bytes trailing_byte = Concat({good, Bytes{7}});
  EXPECT_EQ(Parse(trailing_byte), elements);

  EXPECT_EQ(parseInformationElementsFromBase64(Base64(good)), elements);
  EXPECT_EQ(parseInformationElementsFromBase64(Base64(truncated)), elements);
  // Line breaks are skipped, as Go's decoder skips them.
  std::string wrapped = Base64(good);
  wrapped.insert(4, "\r\n");
  EXPECT_EQ(parseInformationElementsFromBase64(wrapped), elements);
}

TEST(WifiInference, Base64ThatDoesNotDecodeGivesNoElements) {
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
  Bytes body = {1, 0, 0x00, 0x0f, 0xac, 4, 1, 0, 0x00, 0x0f, 0xac, 4,
                static_cast<uint8_t>(akms.size()), 0};
  for (uint8_t t : akms) body.insert(body.end(), {0x00, 0x0f, 0xac, t});
  body.insert(body.end(), {0, 0});  // RSN capabilities
  Bytes out{kElementRsn, static_cast<uint8_t>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes Wpa(uint8_t akm) {
  Bytes body = {0x00, 0x50, 0xf2, 1, 1, 0, 0x00, 0x50, 0xf2, 2, 1, 0, 0x00, 0x50, 0xf2, 2,
                1,    0,    0x00, 0x50, 0xf2, akm};
  Bytes out{kElementVendor, static_cast<uint8_t>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(WifiInference, SecurityFromElements) {
  struct Case {
    const char* name;
    Bytes elements;
    bool privacy;
    SecurityType want;
  } cases[] = {
      {"open", kRatesB, false, SecurityType::kOpen},
      {"WEP", kRatesB, true, SecurityType::kWEP},
      {"WPA2 PSK", Rsn({2}), true, SecurityType::kWPA2Personal},
      {"WPA2 PSK-SHA256 and FT-PSK", Rsn({6, 4}), true, SecurityType::kWPA2Personal},
      {"WPA3 SAE", Rsn({8}), true, SecurityType::kWPA3Personal},
      {"transition PSK and SAE", Rsn({2, 8}), true, SecurityType::kWPA2WPA3},
      {"802.1X", Rsn({1}), true, SecurityType::kWPA2Enterprise},
      {"Suite B 192", Rsn({12}), true, SecurityType::kWPA3Enterprise},
      {"OWE", Rsn({18}), true, SecurityType::kWPA3},
      {"unknown suite", Rsn({99}), true, SecurityType::kWPA2},
      {"RSN over WPA", Concat({Wpa(2), Rsn({2})}), true, SecurityType::kWPA2Personal},
      {"WPA PSK", Wpa(2), true, SecurityType::kWPAPersonal},
      {"WPA 802.1X", Wpa(1), true, SecurityType::kWPAEnterprise},
      {"other vendor element", Elem(kElementVendor, {0x00, 0x50, 0xf2, 4, 1}), true,
       SecurityType::kWEP},
      // A shortened RSN element implies the default 802.1X key management.
      {"RSN version only", Elem(kElementRsn, {1, 0}), true, SecurityType::kWPA2Enterprise},
      {"RSN cut inside the cipher list", Elem(kElementRsn, {1, 0, 0, 0x0f, 0xac, 4, 3, 0, 0}),
       true, SecurityType::kWPA2},
      {"RSN cut inside the key-management list",
       Elem(kElementRsn, {1, 0, 0, 0x0f, 0xac, 4, 1, 0, 0, 0x0f, 0xac, 4, 2, 0, 0, 0x0f, 0xac, 2,
                          0, 0x0f}),
       true, SecurityType::kWPA2Personal},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InferSecurity(Parse(c.elements), c.privacy), c.want) << c.name;
  }
}

TEST(WifiInference, ChannelWidthFromOperationElements) {
  struct Case {
    const char* name;
    Bytes elements;
    ChannelWidth want;
  } cases[] = {
      {"no operation element", kRatesB, ChannelWidth::k20},
      {"HT 20", Elem(kElementHtOperation, {6, 0x00, 0, 0, 0, 0}), ChannelWidth::k20},
      {"HT 40 above", Elem(kElementHtOperation, {36, 0x05, 0, 0, 0, 0}), ChannelWidth::k40},
      {"HT offset without the width bit", Elem(kElementHtOperation, {36, 0x01, 0, 0, 0, 0}),
       ChannelWidth::k20},
      {"VHT 80", Concat({Elem(kElementHtOperation, {36, 0x05}), Elem(kElementVhtOperation, {1, 42, 0, 0, 0})}),
       ChannelWidth::k80},
      {"VHT 160 by the second segment", Elem(kElementVhtOperation, {1, 42, 50, 0, 0}),
       ChannelWidth::k160},
      {"VHT 80+80", Elem(kElementVhtOperation, {1, 42, 106, 0, 0}), ChannelWidth::k80P80},
      {"VHT short element", Elem(kElementVhtOperation, {1, 42}), ChannelWidth::k20},
      // HE operation with 6 GHz information (parameters bit 17): primary
      // channel, control (width 3 = 160 when the segments are 8 apart).
      {"HE 6 GHz 160",
       Elem(kElementExtension, {36, 0x00, 0x00, 0x02, 0x00, 0xfc, 0xff, 37, 0x03, 39, 47, 0}),
       ChannelWidth::k160},
      {"HE 6 GHz cut short", Elem(kElementExtension, {36, 0x00, 0x00, 0x02, 0x00, 0xfc, 0xff, 37}),
       ChannelWidth::k20},
      {"EHT 320", Elem(kElementExtension, {106, 0x01, 0, 0, 0, 0, 0x04, 63, 31}),
       ChannelWidth::k320},
      {"EHT without information", Elem(kElementExtension, {106, 0x00, 0, 0, 0, 0, 0x04}),
       ChannelWidth::k20},
  };
  for (const auto& c : cases) EXPECT_EQ(ChannelWidthFromElements(Parse(c.elements)), c.want) << c.name;
}

TEST(WifiTypes, JsonWritesEnumerationsAsNumbersAndAbsentFiguresAsNull) {
  WifiSignalMeasurements m;
  m.rssi = -60;
  m.phy_mode = PhyMode::k80211ax;
  m.channel_width = ChannelWidth::k80;
  m.channel_band = ChannelBand::k5GHz;
  m.security = SecurityType::kWPA2Personal;
  auto json = json::Marshal(m);
  ASSERT_TRUE(json) << json.error().Message();
  EXPECT_EQ(*json,
            R"({"rssi":-60,"snr":null,"noise":null,"txRateMbps":0,"rxRateMbps":0,"frequency":0,)"
            R"("bssid":"","phyMode":6,"channelWidth":10,"channelNumber":0,"channelBand":2,)"
            R"("supportedWlanChannels":"","mcs":null,"nss":0,"security":7})");
}

}  // namespace
}  // namespace qel::wifi
