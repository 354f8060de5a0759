// nl80211 replies as the kernel sends them, built byte by byte, and a
// transport that answers from them: machines here have no radio (and
// mac80211_hwsim cannot be loaded), so the Wi-Fi backend and what stands on
// it are fed these recorded answers.
//
//   auto t = ConnectedClient();   // wlan0 joined to "lab" on channel 36
//   auto m = wifi::GetWifiSignalMeasurements(t, "wlan0");
//
// Threads: a FakeTransport is used by one thread at a time (as a transport).
#pragma once

#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>

#include <chrono>
#include <cstring>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "foundation/runtime/manual_clock.h"
#include "platform/wifi/information_elements.h"
#include "platform/wifi/nl80211_parse.h"
#include "platform/wifi/nl80211_transport.h"

namespace qel::wifi::testing {

using Bytes = std::vector<uint8_t>;

// ---- a netlink message builder ---------------------------------------------

inline Bytes Attr(uint16_t type, const Bytes& payload) {
  // An attribute is a 4-byte header (length, then type, both in host byte order), the payload, and
  // zeros up to the next multiple of four.
  Bytes out(4);
  // The length covers header and payload but not the padding: a one-byte payload gives length 5 in
  // an attribute that takes up 8 bytes. The field has 16 bits, so a payload must stay within 65531
  // bytes.
  uint16_t len = static_cast<uint16_t>(4 + payload.size());
  std::memcpy(out.data(), &len, 2);
  std::memcpy(out.data() + 2, &type, 2);
  out.insert(out.end(), payload.begin(), payload.end());
  while (out.size() % 4 != 0) out.push_back(0);
  return out;
}

// Copies the value as it lies in memory, which is the host order that netlink expects; the low
// byte comes first only on a little-endian machine.
template <class T>
inline Bytes Le(T v) {
  Bytes b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}

inline Bytes U32(uint16_t type, uint32_t v) { return Attr(type, Le(v)); }
inline Bytes U16(uint16_t type, uint16_t v) { return Attr(type, Le(v)); }
inline Bytes U8(uint16_t type, uint8_t v) { return Attr(type, Le(v)); }
// The cast keeps the bit pattern, so -60 travels as 0xc4 and a reader has to turn it back into a
// signed byte.
inline Bytes S8(uint16_t type, int8_t v) { return Attr(type, Le(static_cast<uint8_t>(v))); }
// Being present is the whole message: the attribute is a bare header of length 4. To say "false",
// leave it out.
inline Bytes Flag(uint16_t type) { return Attr(type, {}); }
// The closing NUL is part of the payload and of the length: "wlan0" gives 6 payload bytes, length
// 10 and 12 bytes with padding.
inline Bytes Str(uint16_t type, const std::string& s) {
  Bytes b(s.begin(), s.end());
  b.push_back(0);
  return Attr(type, b);
}
inline Bytes Mac(uint16_t type, const Bytes& mac) { return Attr(type, mac); }
inline Bytes Nest(uint16_t type, std::initializer_list<Bytes> children) {
  Bytes body;
  // Each child comes padded from Attr, so plain joining keeps the next one on a four-byte
  // boundary.
  for (const auto& c : children) body.insert(body.end(), c.begin(), c.end());
  // The nested bit becomes part of the type field, so a reader must mask it off before comparing
  // types.
  return Attr(static_cast<uint16_t>(type | NLA_F_NESTED), body);
}

// A generic netlink message of the nl80211 family as the kernel sends it.
inline Bytes Message(uint8_t cmd, std::initializer_list<Bytes> attrs) {
  Bytes body;
  for (const auto& a : attrs) body.insert(body.end(), a.begin(), a.end());
  nlmsghdr nlh{};
  // Counts both headers and the attributes: a message without attributes has 16 + 4 = 20 bytes.
  nlh.nlmsg_len = static_cast<uint32_t>(NLMSG_HDRLEN + GENL_HDRLEN + body.size());
  nlh.nlmsg_type = 0x1c;
  // Marks the message as one part of a dump. No closing "done" message is built here, so a list of
  // these holds replies only.
  nlh.nlmsg_flags = NLM_F_MULTI;
  nlh.nlmsg_seq = 7;
  genlmsghdr g{};
  g.cmd = cmd;
  g.version = 1;
  Bytes out(NLMSG_HDRLEN + GENL_HDRLEN);
  std::memcpy(out.data(), &nlh, sizeof nlh);
  std::memcpy(out.data() + NLMSG_HDRLEN, &g, sizeof g);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Joins the pieces without any padding, as information elements are packed byte to byte. ScanReply
// also uses it for netlink attributes, which works because those are already padded.
inline Bytes Elements(std::initializer_list<Bytes> elements) {
  Bytes out;
  for (const auto& e : elements) out.insert(out.end(), e.begin(), e.end());
  return out;
}
// Id and length take one byte each, so `data` must not exceed 255 bytes. The network name "lab"
// becomes five bytes: the id, 3, and the letters.
inline Bytes Elem(uint8_t id, Bytes data) {
  Bytes out{id, static_cast<uint8_t>(data.size())};
  out.insert(out.end(), data.begin(), data.end());
  return out;
}
inline Bytes Ssid(const std::string& s) { return Elem(kElementSsid, Bytes(s.begin(), s.end())); }

inline const Bytes kOfdmRates =
    Elem(kElementSupportedRates, {0x8c, 0x12, 0x98, 0x24, 0xb0, 0x48, 0x60, 0x6c});
inline const Bytes kHtOp40 = Elem(kElementHtOperation, {36, 0x05, 0, 0, 0, 0});
inline const Bytes kVhtOp80 = Elem(kElementVhtOperation, {1, 42, 0, 0, 0});
inline const Bytes kHeCap = Elem(kElementExtension, {35, 1, 8, 0, 0, 0, 0});
inline const Bytes kRsnPsk = Elem(
    kElementRsn, {1, 0, 0, 0x0f, 0xac, 4, 1, 0, 0, 0x0f, 0xac, 4, 1, 0, 0, 0x0f, 0xac, 2, 0, 0});

// ---- reply fixtures --------------------------------------------------------

inline Bytes InterfaceReply(uint32_t ifindex, const std::string& name, uint32_t iftype, uint32_t freq,
                     uint32_t width) {
  // Radio, MAC address and network name are the same for each interface built here; only the
  // arguments tell them apart. The name goes through Attr rather than Str because an SSID is bare
  // bytes with no closing NUL.
  return Message(
      NL80211_CMD_NEW_INTERFACE,
      {U32(NL80211_ATTR_IFINDEX, ifindex), Str(NL80211_ATTR_IFNAME, name),
       U32(NL80211_ATTR_WIPHY, 0), U32(NL80211_ATTR_IFTYPE, iftype),
       Mac(NL80211_ATTR_MAC, {2, 0, 0, 0, 0, 1}), U32(NL80211_ATTR_WIPHY_FREQ, freq),
       U32(NL80211_ATTR_CHANNEL_WIDTH, width), Attr(NL80211_ATTR_SSID, {'l', 'a', 'b'})});
}

// The access point as a station entry: signal -60 dBm, sending at 866.7
// Mbit/s VHT MCS 9 with 2 streams, receiving at 650 Mbit/s VHT.
inline Bytes StationReply() {
  // Bitrates are in units of 100 kbit/s, so 8667 is 866.7 Mbit/s. The sending side carries the
  // rate in both the 16-bit and the 32-bit attribute, the receiving side only in the 32-bit one,
  // so a parser that knows just the older attribute finds no receive rate.
  return Message(
      NL80211_CMD_NEW_STATION,
      {U32(NL80211_ATTR_IFINDEX, 3), Mac(NL80211_ATTR_MAC, {0xa4, 0x2b, 0xb0, 0x01, 0x02, 0xfe}),
       Nest(NL80211_ATTR_STA_INFO,
            {U32(NL80211_STA_INFO_INACTIVE_TIME, 10), S8(NL80211_STA_INFO_SIGNAL, -60),
             S8(NL80211_STA_INFO_SIGNAL_AVG, -61),
             Nest(NL80211_STA_INFO_TX_BITRATE,
                  {U16(NL80211_RATE_INFO_BITRATE, 8667 & 0xffff),
                   U32(NL80211_RATE_INFO_BITRATE32, 8667), U8(NL80211_RATE_INFO_VHT_MCS, 9),
                   U8(NL80211_RATE_INFO_VHT_NSS, 2), Flag(NL80211_RATE_INFO_80_MHZ_WIDTH)}),
             Nest(NL80211_STA_INFO_RX_BITRATE,
                  {U32(NL80211_RATE_INFO_BITRATE32, 6500), U8(NL80211_RATE_INFO_VHT_MCS, 7),
                   U8(NL80211_RATE_INFO_VHT_NSS, 2)})})});
}

inline Bytes SurveyReply(uint32_t freq, int8_t noise, bool in_use) {
  Bytes info = Nest(NL80211_ATTR_SURVEY_INFO, {U32(NL80211_SURVEY_INFO_FREQUENCY, freq),
                                               S8(NL80211_SURVEY_INFO_NOISE, noise)});
  // The nest is built anew because its length is fixed once Nest returns; a flag appended
  // afterwards would lie outside it.
  if (in_use) {
    info = Nest(NL80211_ATTR_SURVEY_INFO,
                {U32(NL80211_SURVEY_INFO_FREQUENCY, freq), S8(NL80211_SURVEY_INFO_NOISE, noise),
                 Flag(NL80211_SURVEY_INFO_IN_USE)});
  }
  return Message(NL80211_CMD_NEW_SURVEY_RESULTS, {U32(NL80211_ATTR_IFINDEX, 3), info});
}

// Describes one access point of a scan. Give `bssid` each time: left empty, it yields an address
// attribute without a payload.
struct BssSpec {
  Bytes bssid;
  uint32_t freq = 5180;
  // Hundredths of a dBm: -6500 is -65 dBm.
  int32_t signal_mbm = -6500;
  uint32_t seen_ms_ago = 100;
  // Unset leaves the attribute out altogether, which is how an access point that we are not joined
  // to appears.
  std::optional<uint32_t> status;
  uint16_t capability = 0x0011;
  Bytes ies;
};

inline Bytes ScanReply(const BssSpec& s) {
  // The signed signal is sent as the same 32 bits, -6500 as 0xffffe69c, so a reader must convert
  // it back to signed.
  Bytes bss_attrs = Elements({Mac(NL80211_BSS_BSSID, s.bssid), U32(NL80211_BSS_FREQUENCY, s.freq),
                              U16(NL80211_BSS_CAPABILITY, s.capability),
                              U32(NL80211_BSS_SIGNAL_MBM, static_cast<uint32_t>(s.signal_mbm)),
                              U32(NL80211_BSS_SEEN_MS_AGO, s.seen_ms_ago),
                              Attr(NL80211_BSS_INFORMATION_ELEMENTS, s.ies)});
  if (s.status) bss_attrs = Elements({bss_attrs, U32(NL80211_BSS_STATUS, *s.status)});
  // The attributes are already joined into one body, so the nested bit is set by hand here, as
  // Nest would do.
  return Message(NL80211_CMD_NEW_SCAN_RESULTS,
                 {U32(NL80211_ATTR_GENERATION, 5), U32(NL80211_ATTR_IFINDEX, 3),
                  Attr(static_cast<uint16_t>(NL80211_ATTR_BSS | NLA_F_NESTED), bss_attrs)});
}

// `index` is the position in the band's list and serves as the attribute type; the channel is
// known only by `mhz`. A disabled channel carries the flag in place of a power limit.
inline Bytes Frequency(uint16_t index, uint32_t mhz, bool disabled = false) {
  if (disabled) {
    return Nest(index,
                {U32(NL80211_FREQUENCY_ATTR_FREQ, mhz), Flag(NL80211_FREQUENCY_ATTR_DISABLED)});
  }
  // The power is in hundredths of a dBm, so 2000 is 20 dBm.
  return Nest(index, {U32(NL80211_FREQUENCY_ATTR_FREQ, mhz),
                      U32(NL80211_FREQUENCY_ATTR_MAX_TX_POWER, 2000)});
}

// A radio in two parts, as a split dump sends it: 2.4 GHz, then 5 and 6 GHz.
inline std::vector<Bytes> WiphyReplies() {
  // Every part repeats radio index 0, and only the first has the name, so a reader must merge the
  // parts by that index. Frequency positions start again at 0 in each band and cannot serve as
  // keys across bands.
  return {
      Message(NL80211_CMD_NEW_WIPHY,
              {U32(NL80211_ATTR_WIPHY, 0), Str(NL80211_ATTR_WIPHY_NAME, "phy0")}),
      Message(NL80211_CMD_NEW_WIPHY,
              {U32(NL80211_ATTR_WIPHY, 0),
               Nest(NL80211_ATTR_WIPHY_BANDS,
                    {Nest(NL80211_BAND_2GHZ,
                          {Nest(NL80211_BAND_ATTR_FREQS, {Frequency(0, 2412), Frequency(1, 2437),
                                                          Frequency(2, 2484, true)})})})}),
      Message(
          NL80211_CMD_NEW_WIPHY,
          {U32(NL80211_ATTR_WIPHY, 0),
           Nest(NL80211_ATTR_WIPHY_BANDS,
                {Nest(NL80211_BAND_5GHZ,
                      {Nest(NL80211_BAND_ATTR_FREQS, {Frequency(0, 5180), Frequency(1, 5745)})}),
                 Nest(NL80211_BAND_6GHZ, {Nest(NL80211_BAND_ATTR_FREQS, {Frequency(0, 5955)})})})}),
  };
}

// ---- a transport that answers from fixtures ---------------------------------

class FakeTransport : public Nl80211Transport {
 public:
  // Keyed by the command of the request (NL80211_CMD_GET_...), while the messages inside carry the
  // matching NEW command.
  std::map<uint8_t, std::vector<Bytes>> replies;
  std::map<uint8_t, Error> failures;
  ScanOutcome scan_outcome = ScanOutcome::kFresh;
  std::optional<Error> scan_failure;
  // Not owned; when set, it must outlive the transport's last scan. With null, scans take no time.
  runtime::ManualClock* clock = nullptr;
  std::chrono::milliseconds scan_takes{0};
  std::vector<DumpRequest> requests;
  int scans = 0;

  Expected<std::vector<NetlinkMessage>> Dump(const DumpRequest& request) override {
    // Logged before the failure check, so failed dumps show up in `requests` too.
    requests.push_back(request);
    if (auto it = failures.find(request.command); it != failures.end())
      return Unexpected(it->second);
    // A command without a script succeeds with an empty list, and the lookup leaves an empty entry
    // in `replies`. To get an error, use `failures`, which wins over a scripted reply.
    return replies[request.command];
  }
  Expected<ScanOutcome> Scan(uint32_t, std::chrono::milliseconds,
                             const runtime::Context&) override {
    ++scans;
    // Time moves on before the result is chosen, so a failing scan takes as long as a good one.
    // The timeout argument is ignored: a long `scan_takes` changes the clock, not the outcome.
    if (clock != nullptr) clock->Advance(scan_takes);
    if (scan_failure) return Unexpected(*scan_failure);
    return scan_outcome;
  }
};

// A connected client on channel 36 at 80 MHz with everything a driver reports.
inline FakeTransport ConnectedClient() {
  // The fixtures must agree with one another: station, survey and scan replies all name interface
  // 3, which is wlan0, and the station's MAC address is the BSSID of the associated scan entry.
  // The access point interface, the idle survey channel and the foreign network come first in
  // their lists, so code that just takes the first reply gets the wrong one.
  FakeTransport t;
  t.replies[NL80211_CMD_GET_INTERFACE] = {
      InterfaceReply(4, "ap0", NL80211_IFTYPE_AP, 2437, NL80211_CHAN_WIDTH_20),
      InterfaceReply(3, "wlan0", NL80211_IFTYPE_STATION, 5180, NL80211_CHAN_WIDTH_80)};
  t.replies[NL80211_CMD_GET_STATION] = {StationReply()};
  t.replies[NL80211_CMD_GET_SURVEY] = {SurveyReply(5160, -95, false), SurveyReply(5180, -90, true)};
  t.replies[NL80211_CMD_GET_SCAN] = {
      ScanReply({.bssid = {0x10, 0, 0, 0, 0, 1}, .ies = Elements({Ssid("other"), kOfdmRates})}),
      ScanReply({.bssid = {0xa4, 0x2b, 0xb0, 0x01, 0x02, 0xfe},
                 .status = NL80211_BSS_STATUS_ASSOCIATED,
                 .ies = Elements({Ssid("lab"), kOfdmRates, kHtOp40, kVhtOp80, kRsnPsk})})};
  t.replies[NL80211_CMD_GET_WIPHY] = WiphyReplies();
  return t;
}


}  // namespace qel::wifi::testing
