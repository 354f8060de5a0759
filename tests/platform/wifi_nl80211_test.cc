// nl80211 reply parsing and the link and scan assembly, from netlink message
// bytes built here (these machines have no radio, and mac80211_hwsim cannot
// be loaded); and the live path on a machine without Wi-Fi.
#include <gtest/gtest.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>

#include <cstring>
#include <deque>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "foundation/runtime/manual_clock.h"
#include "platform/wifi/information_elements.h"
#include "platform/wifi/nl80211_parse.h"
#include "platform/wifi/wifi.h"
#include "support/nl80211_replies.h"

namespace qel::wifi {
namespace {

using namespace ::qel::wifi::testing;  // NOLINT(build/namespaces)

// ---- parsing -------------------------------------------------------------

TEST(Nl80211Parse, Interface) {
  auto info = ParseInterfaceMessage(
      InterfaceReply(3, "wlan0", NL80211_IFTYPE_STATION, 5180, NL80211_CHAN_WIDTH_80));
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->ifindex, 3u);
  EXPECT_EQ(info->name, "wlan0");
  EXPECT_EQ(info->iftype, uint32_t{NL80211_IFTYPE_STATION});
  // Neither the radio index nor the SSID is passed to InterfaceReply above. Both come from the
  // helper's own fixed values, so this line and the SSID check change if the helper does.
  EXPECT_EQ(info->wiphy, 0u);
  EXPECT_EQ(info->frequency_mhz, 5180u);
  EXPECT_EQ(info->channel_width, uint32_t{NL80211_CHAN_WIDTH_80});
  EXPECT_EQ(info->ssid, "lab");
}

TEST(Nl80211Parse, StationRatesAndSignal) {
  auto sta = ParseStationMessage(StationReply());
  ASSERT_TRUE(sta) << sta.error().Message();
  EXPECT_EQ(sta->mac, "a4:2b:b0:01:02:fe");
  EXPECT_EQ(sta->signal_dbm, -60);
  EXPECT_EQ(sta->signal_avg_dbm, -61);
  // Both directions are optional in the parsed station. The ASSERT stops the test here, because
  // the lines below dereference tx without another check.
  ASSERT_TRUE(sta->tx && sta->rx);
  EXPECT_EQ(sta->tx->bitrate_100kbps, 8667u);  // the 32-bit rate wins over the 16-bit one
  EXPECT_EQ(sta->tx->mode, hardware::PhyMode80211ac);
  EXPECT_EQ(sta->tx->mcs, 9);
  EXPECT_EQ(sta->tx->nss, 2);

  // HT packs the streams into the index; HE and EHT name their own.
  auto rate_station = [](std::initializer_list<Bytes> rate) {
    // Wraps the given rate attributes two levels deep, as the kernel nests them: message, station
    // info, transmit bitrate. The MAC is a whole six bytes, so the rate attributes are the only
    // thing that differs between the cases below.
    return Message(NL80211_CMD_NEW_STATION,
                   {Mac(NL80211_ATTR_MAC, {1, 2, 3, 4, 5, 6}),
                    Nest(NL80211_ATTR_STA_INFO, {Nest(NL80211_STA_INFO_TX_BITRATE, rate)})});
  };
  auto ht = ParseStationMessage(
      rate_station({U16(NL80211_RATE_INFO_BITRATE, 1300), U8(NL80211_RATE_INFO_MCS, 15)}));
  ASSERT_TRUE(ht);
  EXPECT_EQ(ht->tx->mode, hardware::PhyMode80211n);
  EXPECT_EQ(ht->tx->bitrate_100kbps, 1300u);
  EXPECT_EQ(ht->tx->mcs, 15);
  // Eight indexes belong to each HT stream count, so index 15 gives 15 / 8 + 1 = 2 streams. No
  // stream attribute was sent.
  EXPECT_EQ(ht->tx->nss, 2);
  // The message has no signal attribute. The field must stay empty rather than turn into 0, which
  // would read as a real level.
  EXPECT_FALSE(ht->signal_dbm);
  // No bitrate is sent here. The standard follows from which MCS attribute is present, so HE
  // attributes alone are enough to give 802.11ax.
  auto he = ParseStationMessage(
      rate_station({U8(NL80211_RATE_INFO_HE_MCS, 11), U8(NL80211_RATE_INFO_HE_NSS, 2)}));
  ASSERT_TRUE(he);
  EXPECT_EQ(he->tx->mode, hardware::PhyMode80211ax);
  auto eht = ParseStationMessage(
      rate_station({U8(NL80211_RATE_INFO_EHT_MCS, 13), U8(NL80211_RATE_INFO_EHT_NSS, 4)}));
  ASSERT_TRUE(eht);
  EXPECT_EQ(eht->tx->mode, hardware::PhyMode80211be);
  EXPECT_EQ(eht->tx->nss, 4);
  // 540 is in units of 100 kbit/s, so 54 Mbit/s. A rate without any MCS attribute still yields a
  // tx entry, but with an unknown standard and an empty index.
  auto legacy = ParseStationMessage(rate_station({U16(NL80211_RATE_INFO_BITRATE, 540)}));
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->tx->mode, hardware::PhyModeUnknown);
  EXPECT_FALSE(legacy->tx->mcs);
}

TEST(Nl80211Parse, SurveyScanAndRadio) {
  auto s = ParseSurveyMessage(SurveyReply(5180, -90, true));
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->frequency_mhz, 5180u);
  EXPECT_EQ(s->noise_dbm, -90);
  EXPECT_TRUE(s->in_use);
  EXPECT_FALSE(ParseSurveyMessage(SurveyReply(2412, -92, false))->in_use);

  auto bss = ParseScanMessage(ScanReply({.bssid = {0xa4, 0x2b, 0xb0, 1, 2, 0xfe},
                                         .freq = 2437,
                                         .signal_mbm = -7150,
                                         .seen_ms_ago = 1234,
                                         .status = NL80211_BSS_STATUS_ASSOCIATED,
                                         .ies = Elements({Ssid("lab"), kOfdmRates})}));
  ASSERT_TRUE(bss) << bss.error().Message();
  EXPECT_EQ(bss->bssid, "a4:2b:b0:01:02:fe");
  EXPECT_EQ(bss->frequency_mhz, 2437u);
  // -7150 is in hundredths of a dBm, so -71.5 dBm. The expected figure is -71, the whole number
  // nearer to zero, as integer division by 100 gives it.
  EXPECT_EQ(bss->signal_dbm, -71);
  EXPECT_EQ(bss->seen_ms_ago, 1234u);
  EXPECT_TRUE(bss->associated);
  EXPECT_EQ(bss->capability, 0x0011);
  // One element for the SSID and one for the rates, in the order they were packed.
  // SsidFromElements then works on this parsed list, not on the raw bytes.
  ASSERT_EQ(bss->elements.size(), 2u);
  EXPECT_EQ(SsidFromElements(bss->elements), "lab");
  // A BSS status can be present and still not mean a link: authenticated comes before associated,
  // so the flag must compare the value and not just find the attribute.
  EXPECT_FALSE(ParseScanMessage(ScanReply({.bssid = {1, 2, 3, 4, 5, 6},
                                           .status = NL80211_BSS_STATUS_AUTHENTICATED}))
                   ->associated);

  // Starts at a value the replies do not use, so the 0 expected below proves that the parser wrote
  // it.
  uint32_t wiphy = 99;
  std::vector<uint32_t> freqs;
  // The radio's description is spread over several messages. Each call adds its frequencies to the
  // same vector, so the parser must append and must not clear what earlier messages left.
  for (const auto& m : WiphyReplies()) ASSERT_TRUE(ParseWiphyMessage(m, wiphy, freqs));
  EXPECT_EQ(wiphy, 0u);
  EXPECT_EQ(freqs, (std::vector<uint32_t>{2412, 2437, 5180, 5745, 5955}));  // 2484 is disabled
}

TEST(Nl80211Parse, MalformedMessagesGiveErrors) {
  // A valid message from which the broken ones are made. Its first 10 bytes are fewer than the 16
  // of a netlink header, so there is not even a whole header to read.
  Bytes good = StationReply();
  // Too short for the headers; a length field past the bytes received.
  EXPECT_FALSE(ParseStationMessage(Bytes(good.begin(), good.begin() + 10)));
  Bytes long_claim = good;
  uint32_t bigger = static_cast<uint32_t>(good.size() + 64);
  // The message length is the first field of the netlink header, four bytes wide. Overwriting it
  // claims 64 bytes more than the buffer has, and a parser that believed it would read past the
  // end.
  std::memcpy(long_claim.data(), &bigger, 4);
  EXPECT_FALSE(ParseStationMessage(long_claim));
  // A 32-bit attribute holding two bytes.
  EXPECT_FALSE(ParseInterfaceMessage(
      Message(NL80211_CMD_NEW_INTERFACE, {Attr(NL80211_ATTR_IFINDEX, {1, 0})})));
  // Required parts missing.
  EXPECT_FALSE(
      ParseInterfaceMessage(Message(NL80211_CMD_NEW_INTERFACE, {Str(NL80211_ATTR_IFNAME, "x")})));
  // The MAC is fine here and the station info is absent; the next case turns this round, with
  // station info present but empty and a MAC of two bytes.
  EXPECT_FALSE(ParseStationMessage(
      Message(NL80211_CMD_NEW_STATION, {Mac(NL80211_ATTR_MAC, {1, 2, 3, 4, 5, 6})})));
  EXPECT_FALSE(ParseStationMessage(Message(
      NL80211_CMD_NEW_STATION, {Attr(NL80211_ATTR_MAC, {1, 2}), Nest(NL80211_ATTR_STA_INFO, {})})));
  EXPECT_FALSE(
      ParseScanMessage(Message(NL80211_CMD_NEW_SCAN_RESULTS, {U32(NL80211_ATTR_IFINDEX, 3)})));
  // A well-formed message with no attributes at all. It must be an error and not a survey full of
  // zeros.
  EXPECT_FALSE(ParseSurveyMessage(Message(NL80211_CMD_NEW_SURVEY_RESULTS, {})));
  // A nested signal of the wrong size inside station info.
  EXPECT_FALSE(ParseStationMessage(Message(
      NL80211_CMD_NEW_STATION,
      {Mac(NL80211_ATTR_MAC, {1, 2, 3, 4, 5, 6}),
       Nest(NL80211_ATTR_STA_INFO,
            {Nest(NL80211_STA_INFO_TX_BITRATE, {Attr(NL80211_RATE_INFO_BITRATE32, {1})})})})));
  // An attribute header that claims more than the message holds ends the
  // attribute walk without reading past the end.
  Bytes cut = Message(NL80211_CMD_NEW_INTERFACE,
                      {U32(NL80211_ATTR_IFINDEX, 3), Attr(NL80211_ATTR_IFNAME, {'w'})});
  uint16_t huge = 200;
  // The last attribute takes 8 bytes: a 4-byte header, then one byte of name padded to 4. Its
  // length field is the first two bytes of that header, so the write lands at size - 8 and claims
  // 200 bytes.
  std::memcpy(cut.data() + cut.size() - 8, &huge, 2);
  auto partial = ParseInterfaceMessage(cut);
  // An error and a partial result are both accepted, since the index attribute ahead of the damage
  // is intact. What may not happen is that the damaged name is reported.
  if (partial) {
    EXPECT_EQ(partial->name, "");
  }
  // These two helpers have no error to return. For a message too short to hold the headers they
  // answer 0.
  EXPECT_EQ(MessageCommand(Bytes(3)), 0);
  EXPECT_EQ(MessageInterfaceIndex(Bytes(3)), 0u);
  EXPECT_EQ(MessageInterfaceIndex(ScanReply({.bssid = {1, 2, 3, 4, 5, 6}})), 3u);
}

// ---- link measurements ---------------------------------------------------

TEST(WifiLink, MeasurementsFromEveryAnswer) {
  // The fake answers each nl80211 command from a prepared list and records the requests. One call
  // gathers the interface, station, survey, scan and radio answers into a single result, and the
  // checks below touch each of them.
  FakeTransport t = ConnectedClient();
  auto m = GetWifiSignalMeasurements(t, "wlan0");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->RSSI, -60);
  EXPECT_EQ(m->NoiseDbm, -90);  // the in-use channel's survey
  // Signal minus noise: -60 - (-90) = 30. It needs both figures, so it is empty wherever the noise
  // is empty in the cases further down.
  EXPECT_EQ(m->SNR, 30);
  // The station's 8667 units of 100 kbit/s are 866.7 Mbit/s, rounded to the nearest whole number
  // and not cut to 866.
  EXPECT_EQ(m->TxRateMbps, 867);
  EXPECT_EQ(m->RxRateMbps, 650);
  EXPECT_EQ(m->FrequencyMHz, 5180);
  EXPECT_EQ(m->BSSID, "a4:2b:b0:01:02:fe");
  EXPECT_EQ(m->PhyMode, hardware::PhyMode80211ac);
  EXPECT_EQ(m->ChannelWidth, hardware::ChannelWidth80MHz);
  // Derived from the frequency: (5180 - 5000) / 5 = 36.
  EXPECT_EQ(m->ChannelNumber, 36);
  EXPECT_EQ(m->ChannelBand, hardware::ChannelBand5GHz);
  // 2412, 2437, 5180 and 5745 MHz give 1, 6, 36 and 149. 5955 MHz gives (5955 - 5950) / 5 = 1,
  // which is already listed, and a number is not repeated.
  EXPECT_EQ(m->SupportedWLANChannels, "1,6,36,149");  // 6 GHz 5955 is channel 1 too
  EXPECT_EQ(m->MCS, 9);
  EXPECT_EQ(m->NSS, 2);
  // The security type depends on the scan answer. When that answer is missing, as in a case of the
  // next test, it is reported as unknown.
  EXPECT_EQ(m->Security, hardware::SecurityTypeWPA2Personal);
  // The station, survey and scan questions went to the chosen interface.
  for (const auto& r : t.requests) {
    if (r.command == NL80211_CMD_GET_STATION || r.command == NL80211_CMD_GET_SURVEY ||
        r.command == NL80211_CMD_GET_SCAN) {
      EXPECT_EQ(r.ifindex, 3u);
    }
    // The radio is asked for by its own index, not by the interface's; the interface reply is what
    // links the two.
    if (r.command == NL80211_CMD_GET_WIPHY) {
      EXPECT_EQ(r.wiphy, 0u);
    }
  }
}

TEST(WifiLink, OddCases) {
  {  // A name nl80211 does not know: the first client interface answers.
    FakeTransport t = ConnectedClient();
    auto m = GetWifiSignalMeasurements(t, "eth0");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->BSSID, "a4:2b:b0:01:02:fe");
  }
  {  // Not associated: zero figures, the radio's channels still listed.
    FakeTransport t = ConnectedClient();
    // An empty list is a successful answer that holds no station, which means no link. A failed
    // station request is different and makes the whole call fail, as the failure test below shows.
    t.replies[NL80211_CMD_GET_STATION] = {};
    auto m = GetWifiSignalMeasurements(t, "wlan0");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->RSSI, 0);
    EXPECT_EQ(m->BSSID, "");
    EXPECT_EQ(m->FrequencyMHz, 0);
    // Noise and SNR are optional and stay empty, while the plain fields above fall back to 0 or an
    // empty string. The survey answer is still there, but it is not reported without a link.
    EXPECT_FALSE(m->NoiseDbm);
    EXPECT_FALSE(m->SNR);
    EXPECT_EQ(m->PhyMode, hardware::PhyModeUnknown);
    EXPECT_EQ(m->Security, hardware::SecurityTypeUnknown);
    EXPECT_EQ(m->SupportedWLANChannels, "1,6,36,149");
  }
  {  // A noise figure of 0 is no figure; a legacy rate leaves the standard
     // to the network's elements.
    FakeTransport t = ConnectedClient();
    // The entry is marked in use, so it is the one that would be picked. Taking its 0 at face
    // value would give an SNR of -55 - 0 = -55.
    t.replies[NL80211_CMD_GET_SURVEY] = {SurveyReply(5180, 0, true)};
    t.replies[NL80211_CMD_GET_STATION] = {Message(
        NL80211_CMD_NEW_STATION,
        {Mac(NL80211_ATTR_MAC, {0xa4, 0x2b, 0xb0, 0x01, 0x02, 0xfe}),
         Nest(NL80211_ATTR_STA_INFO,
              {S8(NL80211_STA_INFO_SIGNAL, -55),
               Nest(NL80211_STA_INFO_TX_BITRATE, {U16(NL80211_RATE_INFO_BITRATE, 240)})})})};
    auto m = GetWifiSignalMeasurements(t, "wlan0");
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->NoiseDbm);
    EXPECT_FALSE(m->SNR);
    // 240 units of 100 kbit/s are 24 Mbit/s.
    EXPECT_EQ(m->TxRateMbps, 24);
    EXPECT_FALSE(m->MCS);
    EXPECT_EQ(m->PhyMode, hardware::PhyMode80211ac);  // the network's VHT operation element
  }
  {  // Drivers without survey, scan or radio answers: the link alone.
    FakeTransport t = ConnectedClient();
    // An entry in failures makes the fake return that error for the command. Survey, scan and
    // radio are extras: losing all three must not fail the call, only leave their fields empty.
    t.failures.emplace(NL80211_CMD_GET_SURVEY,
                       Error("nl80211: command 50: Operation not supported"));
    t.failures.emplace(NL80211_CMD_GET_SCAN, Error("nl80211: no answer from the kernel"));
    t.failures.emplace(NL80211_CMD_GET_WIPHY, Error("nl80211: no answer from the kernel"));
    auto m = GetWifiSignalMeasurements(t, "wlan0");
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(m->RSSI, -60);
    EXPECT_FALSE(m->NoiseDbm);
    EXPECT_EQ(m->Security, hardware::SecurityTypeUnknown);
    // With the scan gone there are no network elements to look at, so the standard comes from the
    // station's transmit rate.
    EXPECT_EQ(m->PhyMode, hardware::PhyMode80211ac);
    EXPECT_EQ(m->SupportedWLANChannels, "");
  }
  {  // An unreadable interface entry among good ones is skipped.
    FakeTransport t = ConnectedClient();
    // Put in front of the good entry, so the loop has to get past it. Five bytes cannot hold a
    // netlink header, and one such entry must not end the search.
    t.replies[NL80211_CMD_GET_INTERFACE].insert(t.replies[NL80211_CMD_GET_INTERFACE].begin(),
                                                Bytes(5, 0xff));
    EXPECT_TRUE(GetWifiSignalMeasurements(t, "wlan0"));
  }
}

TEST(WifiLink, FailuresKeepTheirFixedMessageAndCause) {
  {  // No client interface at all.
    FakeTransport t;
    // The only interface is an access point, which does not count as a client, so the fallback to
    // the first client interface finds nothing.
    t.replies[NL80211_CMD_GET_INTERFACE] = {
        InterfaceReply(4, "ap0", NL80211_IFTYPE_AP, 2437, NL80211_CHAN_WIDTH_20)};
    auto m = GetWifiSignalMeasurements(t, "wlan9");
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Message(), "failed to get wifi measurements for wlan9");
    // The outer message is fixed apart from the name the caller gave, and the reason is kept as
    // the cause. The ASSERT guards the dereference on the next line.
    ASSERT_NE(m.error().Cause(), nullptr);
    EXPECT_EQ(m.error().Cause()->Message(), "no Wi-Fi interface");
  }
  {  // The station answer cannot be had, or cannot be read.
    FakeTransport t = ConnectedClient();
    Error cause("nl80211: command 19: No such device");
    t.failures.emplace(NL80211_CMD_GET_STATION, cause);
    auto m = GetWifiSignalMeasurements(t, "wlan0");
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Message(), "failed to get wifi measurements for wlan0");
    // Is looks through the wrapped errors for this one, so a caller can still tell the reason
    // behind the fixed message.
    EXPECT_TRUE(Is(m.error(), cause));

    FakeTransport u = ConnectedClient();
    // Twenty bytes are room enough for both headers, but the length field reads 0. A station
    // answer that cannot be read is a failure and must not pass for a missing link.
    u.replies[NL80211_CMD_GET_STATION] = {Bytes(20, 0)};
    EXPECT_FALSE(GetWifiSignalMeasurements(u, "wlan0"));
  }
}

// ---- scans ---------------------------------------------------------------

TEST(WifiScan, AccessPointsFromAFreshScan) {
  runtime::ManualClock clock;
  FakeTransport t = ConnectedClient();
  t.clock = &clock;
  // The scan lasts 3000 ms. The entries seen 2500, 900 and 10 ms ago fall inside it, and the one
  // seen 25000 ms ago lies before its start.
  t.scan_takes = std::chrono::milliseconds(3000);
  Bytes he_6ghz =
      Elements({Ssid("six"), kOfdmRates, kHeCap,
                Elem(kElementExtension, {36, 0, 0, 0x02, 0, 0xfc, 0xff, 37, 0x03, 39, 47, 0})});
  t.replies[NL80211_CMD_GET_SCAN] = {
      ScanReply({.bssid = {0xa4, 0x2b, 0xb0, 1, 2, 0xfe},
                 .freq = 5180,
                 .signal_mbm = -6000,
                 .seen_ms_ago = 2500,
                 .ies = Elements({Ssid("lab"), kOfdmRates, kHtOp40, kVhtOp80})}),
      ScanReply({.bssid = {0x10, 0, 0, 0, 0, 6},
                 .freq = 6135,
                 .signal_mbm = -7200,
                 .seen_ms_ago = 900,
                 .ies = he_6ghz}),
      ScanReply({.bssid = {0x10, 0, 0, 0, 0, 7},
                 .freq = 2437,
                 .seen_ms_ago = 25000,  // an earlier scan's
                 .ies = Elements({Ssid("stale")})}),
      ScanReply({.bssid = {0x10, 0, 0, 0, 0, 8},
                 .freq = 2412,
                 .seen_ms_ago = 10,
                 .ies = Elements(
                     {Elem(kElementSsid, {}), Elem(kElementSupportedRates, {2, 4, 11, 22})})}),
      Bytes(12, 0),  // an unreadable entry is left out
  };
  ScanState state;
  auto aps = GetNearbyAccessPoints(t, runtime::Context(), "wlan0", state, clock);
  ASSERT_TRUE(aps) << aps.error().Message();
  EXPECT_EQ(t.scans, 1);
  // Five entries went in. The stale one and the unreadable one are dropped, and the other three
  // keep the order of the reply, which the indexes below rely on.
  ASSERT_EQ(aps->size(), 3u);
  // Read after the call, so it is the time once the scan is over. The access points carry that
  // time: lab was seen 2500 ms ago, yet its LastSeen equals now.
  const auto now = qeltime::Time::FromSys(clock.Now());
  const AccessPoint& lab = (*aps)[0];
  EXPECT_EQ(lab.SSID, "lab");
  EXPECT_EQ(lab.BSSID, "a4:2b:b0:01:02:fe");
  EXPECT_EQ(lab.WifiStandard, "802.11ac");
  EXPECT_EQ(lab.FrequencyMhz, 5180u);
  EXPECT_EQ(lab.ChannelNumber, 36u);
  EXPECT_EQ(lab.ChannelWidth, hardware::ChannelWidth80MHz);
  EXPECT_EQ(lab.RSSI, -60);
  EXPECT_EQ(lab.LastSeen, now);
  EXPECT_FALSE(lab.FromCache);
  // The reply did carry elements for this network. They are used to work out the fields above, but
  // the raw field stays empty in the result.
  EXPECT_EQ(lab.InformationElements, "");
  const AccessPoint& six = (*aps)[1];
  EXPECT_EQ(six.WifiStandard, "802.11ax");
  // (6135 - 5950) / 5 = 37, counted from the base of the 6 GHz band.
  EXPECT_EQ(six.ChannelNumber, 37u);
  EXPECT_EQ(six.ChannelWidth, hardware::ChannelWidth160MHz);
  const AccessPoint& hidden = (*aps)[2];
  // An SSID element of zero length is a hidden network. It stays in the list with an empty name
  // and is not treated as unreadable.
  EXPECT_EQ(hidden.SSID, "");
  EXPECT_EQ(hidden.WifiStandard, "802.11b");
  // This network sends no HT, VHT or HE operation element, so the width falls back to 20 MHz.
  EXPECT_EQ(hidden.ChannelWidth, hardware::ChannelWidth20MHz);
}

TEST(WifiScan, CachedResultsKeepTheTimeOfTheLastFreshScan) {
  runtime::ManualClock clock;
  FakeTransport t = ConnectedClient();
  t.replies[NL80211_CMD_GET_SCAN] = {
      ScanReply({.bssid = {1, 0, 0, 0, 0, 1}, .seen_ms_ago = 40000, .ies = Elements({Ssid("a")})}),
      ScanReply({.bssid = {1, 0, 0, 0, 0, 1}, .seen_ms_ago = 40000, .ies = Elements({Ssid("a")})})};
  // The same state is passed to all four calls. It carries the time of the last fresh scan from
  // one to the next, so the order of the steps matters.
  ScanState state;

  // The first scan of all is not fresh: it is stamped with its own time, and
  // old entries are kept (they are all there is). Duplicates stay.
  t.scan_outcome = ScanOutcome::kNotFresh;
  // Taken before the call. The fake has not been given the clock in this test, so time moves only
  // where Advance is called and the stamp can be compared exactly.
  const auto t0 = qeltime::Time::FromSys(clock.Now());
  auto first = GetNearbyAccessPoints(t, runtime::Context(), "wlan0", state, clock);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0].LastSeen, t0);

  clock.Advance(std::chrono::seconds(30));
  t.scan_outcome = ScanOutcome::kFresh;
  // Now a single entry seen 5 ms ago. The old ones at 40000 ms would count as left over from
  // before a fresh scan.
  t.replies[NL80211_CMD_GET_SCAN] = {
      ScanReply({.bssid = {1, 0, 0, 0, 0, 1}, .seen_ms_ago = 5, .ies = Elements({Ssid("a")})})};
  const auto t1 = qeltime::Time::FromSys(clock.Now());
  auto fresh = GetNearbyAccessPoints(t, runtime::Context(), "wlan0", state, clock);
  ASSERT_TRUE(fresh);
  EXPECT_EQ((*fresh)[0].LastSeen, t1);

  // Refused scans (busy, not permitted) and failed ones read the cache.
  clock.Advance(std::chrono::seconds(30));
  t.scan_outcome = ScanOutcome::kNotFresh;
  auto cached = GetNearbyAccessPoints(t, runtime::Context(), "wlan0", state, clock);
  ASSERT_TRUE(cached);
  // The clock is 60 s past t0, but the stamp stays at t1, 30 s past t0. Cached data must not look
  // newer than the scan it came from.
  EXPECT_EQ((*cached)[0].LastSeen, t1);
  clock.Advance(std::chrono::seconds(30));
  // Here starting the scan returns an error instead of a not-fresh outcome. The results can still
  // be read, so the call succeeds with the old stamp.
  t.scan_failure = Error("nl80211: join the scan group: Object not found");
  auto failed = GetNearbyAccessPoints(t, runtime::Context(), "wlan0", state, clock);
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)[0].LastSeen, t1);
}

TEST(WifiScan, FailuresKeepTheirFixedMessage) {
  runtime::ManualClock clock;
  ScanState state;
  {  // No network found.
    FakeTransport t = ConnectedClient();
    // Reading the results works but yields nothing. The caller gets an error, not an empty list.
    t.replies[NL80211_CMD_GET_SCAN] = {};
    auto aps = GetNearbyAccessPoints(t, runtime::Context(), "wlan0", state, clock);
    ASSERT_FALSE(aps);
    EXPECT_EQ(aps.error().Message(), "failed to scan nearby access points for wlan0");
  }
  {  // The results cannot be read.
    FakeTransport t = ConnectedClient();
    Error cause("nl80211: no answer from the kernel");
    // Unlike a scan that cannot be started, results that cannot be read leave nothing to fall back
    // on, so this error reaches the caller as the cause.
    t.failures.emplace(NL80211_CMD_GET_SCAN, cause);
    auto aps = GetNearbyAccessPoints(t, runtime::Context(), "wlan0", state, clock);
    ASSERT_FALSE(aps);
    EXPECT_EQ(aps.error().Message(), "failed to scan nearby access points for wlan0");
    EXPECT_TRUE(Is(aps.error(), cause));
  }
  {  // No Wi-Fi interface: nothing is scanned.
    FakeTransport t;
    auto aps = GetNearbyAccessPoints(t, runtime::Context(), "wlan0", state, clock);
    ASSERT_FALSE(aps);
    EXPECT_EQ(aps.error().Message(), "failed to scan nearby access points for wlan0");
    // The interface is looked up before a scan is started, so a missing one leaves the scan count
    // at 0.
    EXPECT_EQ(t.scans, 0);
    EXPECT_FALSE(IsWifiSupported(t));
  }
  // Dereferencing the temporary pointer gives an object that can be passed by reference. It lives
  // until the end of the statement, which is long enough for the call.
  EXPECT_TRUE(IsWifiSupported(*std::make_unique<FakeTransport>(ConnectedClient())));
}

// ---- the live path -------------------------------------------------------

TEST(WifiLive, WithoutWifiHardwareBothOperationsAnswerNoWifi) {
  // The machine may have no nl80211 family, in which case opening fails, or have the family but no
  // Wi-Fi interface. Both are tested below; a machine with Wi-Fi skips the test.
  auto transport = OpenNl80211();
  if (transport && IsWifiSupported(**transport)) GTEST_SKIP() << "this machine has Wi-Fi";

  auto m = GetWifiSignalMeasurements(runtime::Context(), "wlan0");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "failed to get wifi measurements for wlan0");
  ScanState state;
  auto aps = GetNearbyAccessPoints(runtime::Context(), "wlan0", state);
  ASSERT_FALSE(aps);
  EXPECT_EQ(aps.error().Message(), "failed to scan nearby access points for wlan0");
  EXPECT_FALSE(IsWifiSupported());
  if (!transport) {
    // No nl80211 family at all: the cause says so, for callers that care.
    EXPECT_TRUE(Is(transport.error(), kNoWifi)) << transport.error().Message();
    EXPECT_TRUE(Is(m.error(), kNoWifi));
    EXPECT_TRUE(Is(aps.error(), kNoWifi));
  }
}

// Counts this process's open descriptors through /proc. The directory being read is itself an open
// descriptor and is counted each time, so only the difference between two calls means anything.
size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(WifiLive, RepeatedCallsCloseTheirSockets) {
  // Each call opens and closes its own sockets, on every path.
  const size_t before = OpenDescriptors();
  ScanState state;
  // Fifty rounds turn a single leaked socket per call into a clear difference in the count.
  for (int i = 0; i < 50; ++i) {
    auto m = GetWifiSignalMeasurements(runtime::Context(), "wlan0");
    auto aps = GetNearbyAccessPoints(runtime::Context(), "wlan0", state);
    if (m || aps) GTEST_SKIP() << "this machine has Wi-Fi";
    EXPECT_FALSE(IsWifiSupported());
  }
  // Equality is stricter than no growth: a drop would mean that some call closed a descriptor it
  // did not own.
  EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
}  // namespace qel::wifi
