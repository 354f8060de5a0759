/*
 * Decodes single nl80211 netlink messages into plain structures for interfaces, stations, surveys,
 * scan results and radio frequencies. The Parse...Message functions follow one path: Message
 * copies the bytes and checks the headers, ParseTop indexes the top-level attributes by type,
 * ParseNested does the same one level down, and the fields are then copied out. The attribute
 * tables point into the Message's storage, so that object must outlive their use. Missing optional
 * attributes leave a field at its default, while a malformed message or a missing essential
 * attribute returns an error. The policy tables are function-local statics, built once on the
 * first call.
 */
#include "platform/wifi/nl80211_parse.h"

#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>
#include <netlink/attr.h>

#include <array>
#include <cstring>

#include "foundation/text/format.h"

namespace qel::wifi {
namespace {

// A policy table for one attribute space, filled from a short list so that
// only the attributes read here are checked (the others pass untouched).
template <int Max>
struct Policy {
  // One slot more than Max because the attribute type itself is the index and Max is a valid type.
  // The zeroed slots mean "no type, no minimum length", which is what lets unlisted attributes
  // through.
  std::array<nla_policy, Max + 1> table{};
  Policy& Set(int type, uint16_t kind, uint16_t minlen = 0) {
    // The index is not checked, so type must lie in 0..Max. For the integer kinds libnl derives
    // the minimum length from the kind, and minlen can stay 0; NLA_UNSPEC has none of its own, so
    // fixed-size byte fields must pass it.
    table[type].type = kind;
    table[type].minlen = minlen;
    return *this;
  }
  nla_policy* get() { return table.data(); }
};

// The message copied into 4-byte aligned storage (netlink attributes are
// read in place as structures), with its headers checked.
class Message {
 public:
  explicit Message(std::span<const uint8_t> bytes) {
    // Rounds up to whole 32-bit words: 21 bytes take 6 words. size_ keeps the true byte count, so
    // the padding is never counted as message data.
    storage_.resize((bytes.size() + 3) / 4);
    if (!bytes.empty()) std::memcpy(storage_.data(), bytes.data(), bytes.size());
    size_ = bytes.size();
  }

  // The attribute area after the generic netlink header, or an error for a
  // message too short to hold its headers.
  Status Attributes(nlattr*& head, int& len) {
    // Must come before the header is read, as the storage may be smaller than an nlmsghdr or even
    // empty.
    if (size_ < NLMSG_HDRLEN + GENL_HDRLEN) {
      return Unexpected(text::Sprintf("nl80211: message of %d bytes is too short", size_));
    }
    auto* nlh = reinterpret_cast<nlmsghdr*>(storage_.data());
    size_t msg_len = nlh->nlmsg_len;
    // The length the message claims must cover both headers, or the subtraction below would wrap
    // around, and must not exceed the bytes held. A smaller claim than the buffer is accepted, and
    // the bytes after it are ignored.
    if (msg_len < NLMSG_HDRLEN + GENL_HDRLEN || msg_len > size_) {
      return Unexpected(
          text::Sprintf("nl80211: message length %d does not fit its %d bytes", msg_len, size_));
    }
    auto* base = reinterpret_cast<uint8_t*>(storage_.data());
    head = reinterpret_cast<nlattr*>(base + NLMSG_HDRLEN + GENL_HDRLEN);
    len = static_cast<int>(msg_len - NLMSG_HDRLEN - GENL_HDRLEN);
    return Ok();
  }

 private:
  // Words rather than bytes, because the element type is what gives the storage its 4-byte
  // alignment.
  std::vector<uint32_t> storage_;
  size_t size_ = 0;
};

// Fills tb so that tb[type] is the attribute of that type, or null when absent. Max is deduced
// from the policy, so a tb of another size does not compile. If the header check fails, tb is left
// unset and must not be read.
template <int Max>
Status ParseTop(Message& msg, std::array<nlattr*, Max + 1>& tb, Policy<Max>& policy,
                const char* what) {
  nlattr* head = nullptr;
  int len = 0;
  if (auto st = msg.Attributes(head, len); !st) return st;
  tb.fill(nullptr);
  int rc = nla_parse(tb.data(), Max, head, len, policy.get());
  if (rc < 0) return Unexpected(text::Sprintf("nl80211: malformed %s reply (%d)", what, rc));
  return Ok();
}

// Same contract as ParseTop for the contents of one attribute. nested must not be null, so callers
// test for its presence first.
template <int Max>
Status ParseNested(nlattr* nested, std::array<nlattr*, Max + 1>& tb, Policy<Max>& policy,
                   const char* what) {
  tb.fill(nullptr);
  int rc = nla_parse_nested(tb.data(), Max, nested, policy.get());
  if (rc < 0) return Unexpected(text::Sprintf("nl80211: malformed %s attribute (%d)", what, rc));
  return Ok();
}

// The kernel sends dBm values as an unsigned byte holding a two's complement number: 196 becomes
// -60. Without the cast a signal would read as a large positive figure.
int64_t Signed8(nlattr* a) { return static_cast<int8_t>(nla_get_u8(a)); }

// A view into the Message's storage, not a copy; its length is the payload without the attribute
// header.
std::span<const uint8_t> Bytes(nlattr* a) {
  return {static_cast<const uint8_t*>(nla_data(a)), static_cast<size_t>(nla_len(a))};
}

std::string Text(nlattr* a) {
  auto b = Bytes(a);
  size_t n = 0;
  while (n < b.size() && b[n] != 0) ++n;  // the kernel NUL-terminates; do not rely on it
  return std::string(b.begin(), b.begin() + n);
}

// Shared by the transmit and receive rates of a station. An attribute without any bitrate or MCS
// is no error and gives a default RateInfo.
Expected<RateInfo> ParseRate(nlattr* nested) {
  static Policy<NL80211_RATE_INFO_MAX> policy = [] {
    Policy<NL80211_RATE_INFO_MAX> p;
    p.Set(NL80211_RATE_INFO_BITRATE, NLA_U16)
        .Set(NL80211_RATE_INFO_BITRATE32, NLA_U32)
        .Set(NL80211_RATE_INFO_MCS, NLA_U8)
        .Set(NL80211_RATE_INFO_VHT_MCS, NLA_U8)
        .Set(NL80211_RATE_INFO_VHT_NSS, NLA_U8)
        .Set(NL80211_RATE_INFO_HE_MCS, NLA_U8)
        .Set(NL80211_RATE_INFO_HE_NSS, NLA_U8)
        .Set(NL80211_RATE_INFO_EHT_MCS, NLA_U8)
        .Set(NL80211_RATE_INFO_EHT_NSS, NLA_U8);
    return p;
  }();
  std::array<nlattr*, NL80211_RATE_INFO_MAX + 1> tb;
  if (auto st = ParseNested(nested, tb, policy, "rate"); !st) return Unexpected(st.error());
  RateInfo r;
  // The 32-bit value wins when both are present, since the 16-bit one cannot hold more than 65535
  // units, which is 6553.5 Mbit/s.
  if (tb[NL80211_RATE_INFO_BITRATE32]) {
    r.bitrate_100kbps = nla_get_u32(tb[NL80211_RATE_INFO_BITRATE32]);
  } else if (tb[NL80211_RATE_INFO_BITRATE]) {
    r.bitrate_100kbps = nla_get_u16(tb[NL80211_RATE_INFO_BITRATE]);
  }
  // The newest kind of MCS reported names the standard the frame used.
  auto kind = [&](int mcs_attr, int nss_attr, PhyMode mode) {
    // Returning false without touching r lets the chain below move on to the next older standard.
    // A missing stream count is recorded as 0 and does not reject the MCS.
    if (!tb[mcs_attr]) return false;
    r.mode = mode;
    r.mcs = nla_get_u8(tb[mcs_attr]);
    r.nss = tb[nss_attr] ? nla_get_u8(tb[nss_attr]) : 0;
    return true;
  };
  // The order matters: || stops at the first kind that is present, so an older MCS in the same
  // attribute cannot overwrite a newer one.
  if (kind(NL80211_RATE_INFO_EHT_MCS, NL80211_RATE_INFO_EHT_NSS, hardware::PhyMode80211be) ||
      kind(NL80211_RATE_INFO_HE_MCS, NL80211_RATE_INFO_HE_NSS, hardware::PhyMode80211ax) ||
      kind(NL80211_RATE_INFO_VHT_MCS, NL80211_RATE_INFO_VHT_NSS, hardware::PhyMode80211ac)) {
    return r;
  }
  if (tb[NL80211_RATE_INFO_MCS]) {
    // HT packs the stream count into the index: 8 indexes per stream.
    r.mode = hardware::PhyMode80211n;
    uint8_t mcs = nla_get_u8(tb[NL80211_RATE_INFO_MCS]);
    r.mcs = mcs;
    // Index 7 gives 1 stream, index 15 gives 15 / 8 + 1 = 2. The MCS itself is kept as the packed
    // index, not reduced to 0..7.
    r.nss = mcs / 8 + 1;
  }
  return r;
}

}  // namespace

// Lower-case hex pairs joined by colons, for any number of bytes; an empty span gives an empty
// string.
std::string FormatMac(std::span<const uint8_t> mac) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < mac.size(); ++i) {
    if (i > 0) out.push_back(':');
    out.push_back(kHex[mac[i] >> 4]);
    out.push_back(kHex[mac[i] & 0xf]);
  }
  return out;
}

// Reads the command without walking the attributes, so a caller can pick the parser first. A
// message too short for its headers gives 0, which is NL80211_CMD_UNSPEC. The length field inside
// the message is not checked here.
uint8_t MessageCommand(std::span<const uint8_t> message) {
  if (message.size() < NLMSG_HDRLEN + GENL_HDRLEN) return 0;
  genlmsghdr g;
  // Copied out because the caller's bytes carry no alignment guarantee.
  std::memcpy(&g, message.data() + NLMSG_HDRLEN, sizeof g);
  return g.cmd;
}

uint32_t MessageInterfaceIndex(std::span<const uint8_t> message) {
  static Policy<NL80211_ATTR_MAX> policy = [] {
    Policy<NL80211_ATTR_MAX> p;
    p.Set(NL80211_ATTR_IFINDEX, NLA_U32);
    return p;
  }();
  Message msg(message);
  std::array<nlattr*, NL80211_ATTR_MAX + 1> tb;
  // The order of the test is needed: after a failed ParseTop, tb may be unset. Malformed and
  // index-free messages both give 0, which Linux does not use as an interface index.
  if (!ParseTop(msg, tb, policy, "event") || !tb[NL80211_ATTR_IFINDEX]) return 0;
  return nla_get_u32(tb[NL80211_ATTR_IFINDEX]);
}

Expected<InterfaceInfo> ParseInterfaceMessage(std::span<const uint8_t> message) {
  static Policy<NL80211_ATTR_MAX> policy = [] {
    Policy<NL80211_ATTR_MAX> p;
    p.Set(NL80211_ATTR_IFINDEX, NLA_U32)
        .Set(NL80211_ATTR_IFTYPE, NLA_U32)
        .Set(NL80211_ATTR_WIPHY, NLA_U32)
        .Set(NL80211_ATTR_WIPHY_FREQ, NLA_U32)
        .Set(NL80211_ATTR_CHANNEL_WIDTH, NLA_U32);
    return p;
  }();
  Message msg(message);
  std::array<nlattr*, NL80211_ATTR_MAX + 1> tb;
  if (auto st = ParseTop(msg, tb, policy, "interface"); !st) return Unexpected(st.error());
  // The index is the one attribute required here; the others are filled in when present.
  if (!tb[NL80211_ATTR_IFINDEX]) return Unexpected("nl80211: interface reply without an index");
  InterfaceInfo info;
  info.ifindex = nla_get_u32(tb[NL80211_ATTR_IFINDEX]);
  // The name has no policy entry, so its length is unchecked; Text stops at the first NUL or at
  // the end of the payload, whichever comes first.
  if (tb[NL80211_ATTR_IFNAME]) info.name = Text(tb[NL80211_ATTR_IFNAME]);
  if (tb[NL80211_ATTR_IFTYPE]) info.iftype = nla_get_u32(tb[NL80211_ATTR_IFTYPE]);
  if (tb[NL80211_ATTR_WIPHY]) info.wiphy = nla_get_u32(tb[NL80211_ATTR_WIPHY]);
  if (tb[NL80211_ATTR_WIPHY_FREQ]) info.frequency_mhz = nla_get_u32(tb[NL80211_ATTR_WIPHY_FREQ]);
  if (tb[NL80211_ATTR_CHANNEL_WIDTH]) {
    info.channel_width = nla_get_u32(tb[NL80211_ATTR_CHANNEL_WIDTH]);
  }
  if (tb[NL80211_ATTR_SSID]) {
    auto b = Bytes(tb[NL80211_ATTR_SSID]);
    // Copied by length, unlike the name: an SSID is raw bytes and may contain NULs.
    info.ssid.assign(b.begin(), b.end());
  }
  return info;
}

Expected<StationInfo> ParseStationMessage(std::span<const uint8_t> message) {
  static Policy<NL80211_ATTR_MAX> policy = [] {
    Policy<NL80211_ATTR_MAX> p;
    // The minimum of 6 bytes is what makes first(6) below valid; a shorter address already fails
    // in ParseTop. Keep the two numbers in step.
    p.Set(NL80211_ATTR_MAC, NLA_UNSPEC, 6).Set(NL80211_ATTR_STA_INFO, NLA_NESTED);
    return p;
  }();
  static Policy<NL80211_STA_INFO_MAX> sta_policy = [] {
    Policy<NL80211_STA_INFO_MAX> p;
    p.Set(NL80211_STA_INFO_SIGNAL, NLA_U8)
        .Set(NL80211_STA_INFO_SIGNAL_AVG, NLA_U8)
        .Set(NL80211_STA_INFO_TX_BITRATE, NLA_NESTED)
        .Set(NL80211_STA_INFO_RX_BITRATE, NLA_NESTED);
    return p;
  }();
  Message msg(message);
  std::array<nlattr*, NL80211_ATTR_MAX + 1> tb;
  if (auto st = ParseTop(msg, tb, policy, "station"); !st) return Unexpected(st.error());
  if (!tb[NL80211_ATTR_MAC] || !tb[NL80211_ATTR_STA_INFO]) {
    return Unexpected("nl80211: station reply without an address or station info");
  }
  StationInfo info;
  info.mac = FormatMac(Bytes(tb[NL80211_ATTR_MAC]).first(6));
  std::array<nlattr*, NL80211_STA_INFO_MAX + 1> sta;
  if (auto st = ParseNested(tb[NL80211_ATTR_STA_INFO], sta, sta_policy, "station info"); !st) {
    return Unexpected(st.error());
  }
  if (sta[NL80211_STA_INFO_SIGNAL]) info.signal_dbm = Signed8(sta[NL80211_STA_INFO_SIGNAL]);
  if (sta[NL80211_STA_INFO_SIGNAL_AVG]) {
    info.signal_avg_dbm = Signed8(sta[NL80211_STA_INFO_SIGNAL_AVG]);
  }
  if (sta[NL80211_STA_INFO_TX_BITRATE]) {
    // A malformed rate fails the whole station rather than leaving only that rate out. An absent
    // one leaves the default.
    auto r = ParseRate(sta[NL80211_STA_INFO_TX_BITRATE]);
    if (!r) return Unexpected(r.error());
    info.tx = *r;
  }
  if (sta[NL80211_STA_INFO_RX_BITRATE]) {
    auto r = ParseRate(sta[NL80211_STA_INFO_RX_BITRATE]);
    if (!r) return Unexpected(r.error());
    info.rx = *r;
  }
  return info;
}

// One message describes one channel. Frequency and noise are both optional, so an entry may hold
// only their defaults, and a caller has to allow for that.
Expected<SurveyEntry> ParseSurveyMessage(std::span<const uint8_t> message) {
  static Policy<NL80211_ATTR_MAX> policy = [] {
    Policy<NL80211_ATTR_MAX> p;
    p.Set(NL80211_ATTR_SURVEY_INFO, NLA_NESTED);
    return p;
  }();
  static Policy<NL80211_SURVEY_INFO_MAX> survey_policy = [] {
    Policy<NL80211_SURVEY_INFO_MAX> p;
    p.Set(NL80211_SURVEY_INFO_FREQUENCY, NLA_U32)
        .Set(NL80211_SURVEY_INFO_NOISE, NLA_U8)
        .Set(NL80211_SURVEY_INFO_IN_USE, NLA_FLAG);
    return p;
  }();
  Message msg(message);
  std::array<nlattr*, NL80211_ATTR_MAX + 1> tb;
  if (auto st = ParseTop(msg, tb, policy, "survey"); !st) return Unexpected(st.error());
  if (!tb[NL80211_ATTR_SURVEY_INFO]) return Unexpected("nl80211: survey reply without survey info");
  std::array<nlattr*, NL80211_SURVEY_INFO_MAX + 1> s;
  if (auto st = ParseNested(tb[NL80211_ATTR_SURVEY_INFO], s, survey_policy, "survey info"); !st) {
    return Unexpected(st.error());
  }
  SurveyEntry entry;
  if (s[NL80211_SURVEY_INFO_FREQUENCY]) {
    entry.frequency_mhz = nla_get_u32(s[NL80211_SURVEY_INFO_FREQUENCY]);
  }
  if (s[NL80211_SURVEY_INFO_NOISE]) entry.noise_dbm = Signed8(s[NL80211_SURVEY_INFO_NOISE]);
  // A flag attribute has no payload; its presence is the value.
  entry.in_use = s[NL80211_SURVEY_INFO_IN_USE] != nullptr;
  return entry;
}

// One message describes one network. Only the enclosing BSS attribute is required: an entry
// without a BSSID is returned with that field at its default, unlike a station, which is refused
// without an address.
Expected<BssEntry> ParseScanMessage(std::span<const uint8_t> message) {
  static Policy<NL80211_ATTR_MAX> policy = [] {
    Policy<NL80211_ATTR_MAX> p;
    p.Set(NL80211_ATTR_BSS, NLA_NESTED);
    return p;
  }();
  static Policy<NL80211_BSS_MAX> bss_policy = [] {
    Policy<NL80211_BSS_MAX> p;
    p.Set(NL80211_BSS_BSSID, NLA_UNSPEC, 6)
        .Set(NL80211_BSS_FREQUENCY, NLA_U32)
        .Set(NL80211_BSS_CAPABILITY, NLA_U16)
        .Set(NL80211_BSS_SIGNAL_MBM, NLA_U32)
        .Set(NL80211_BSS_SEEN_MS_AGO, NLA_U32)
        .Set(NL80211_BSS_STATUS, NLA_U32);
    return p;
  }();
  Message msg(message);
  std::array<nlattr*, NL80211_ATTR_MAX + 1> tb;
  if (auto st = ParseTop(msg, tb, policy, "scan"); !st) return Unexpected(st.error());
  if (!tb[NL80211_ATTR_BSS]) return Unexpected("nl80211: scan reply without a network");
  std::array<nlattr*, NL80211_BSS_MAX + 1> b;
  if (auto st = ParseNested(tb[NL80211_ATTR_BSS], b, bss_policy, "network"); !st) {
    return Unexpected(st.error());
  }
  BssEntry e;
  if (b[NL80211_BSS_BSSID]) e.bssid = FormatMac(Bytes(b[NL80211_BSS_BSSID]).first(6));
  if (b[NL80211_BSS_FREQUENCY]) e.frequency_mhz = nla_get_u32(b[NL80211_BSS_FREQUENCY]);
  if (b[NL80211_BSS_CAPABILITY]) e.capability = nla_get_u16(b[NL80211_BSS_CAPABILITY]);
  if (b[NL80211_BSS_SIGNAL_MBM]) {
    // The value is in hundredths of a dBm and signed, though read as unsigned: 4294961766 is
    // -5530, which gives -55. The cast must come before the division, and the division drops the
    // fraction towards zero.
    e.signal_dbm = static_cast<int32_t>(nla_get_u32(b[NL80211_BSS_SIGNAL_MBM])) / 100;
  }
  if (b[NL80211_BSS_SEEN_MS_AGO]) e.seen_ms_ago = nla_get_u32(b[NL80211_BSS_SEEN_MS_AGO]);
  if (b[NL80211_BSS_STATUS]) {
    uint32_t status = nla_get_u32(b[NL80211_BSS_STATUS]);
    // Joining an ad hoc network counts as associated too; other states, such as merely
    // authenticated, do not.
    e.associated =
        status == NL80211_BSS_STATUS_ASSOCIATED || status == NL80211_BSS_STATUS_IBSS_JOINED;
  }
  // The elements of the newest frame (probe response or beacon); the beacon's
  // alone when the driver reports only those.
  nlattr* ies = b[NL80211_BSS_INFORMATION_ELEMENTS];
  // An attribute that is present but empty also falls back to the beacon's elements. These may be
  // absent as well, hence the null test that follows.
  if (ies == nullptr || nla_len(ies) == 0) ies = b[NL80211_BSS_BEACON_IES];
  if (ies != nullptr) e.elements = parseInformationElements(Bytes(ies));
  return e;
}

// Results are added to the caller's variables so that the messages of a split dump can be gathered
// by repeated calls. frequencies_mhz is never cleared or freed of duplicates here, and frequencies
// added before an error stay in it.
Status ParseWiphyMessage(std::span<const uint8_t> message, uint32_t& wiphy,
                         std::vector<uint32_t>& frequencies_mhz) {
  static Policy<NL80211_ATTR_MAX> policy = [] {
    Policy<NL80211_ATTR_MAX> p;
    p.Set(NL80211_ATTR_WIPHY, NLA_U32).Set(NL80211_ATTR_WIPHY_BANDS, NLA_NESTED);
    return p;
  }();
  static Policy<NL80211_BAND_ATTR_MAX> band_policy = [] {
    Policy<NL80211_BAND_ATTR_MAX> p;
    p.Set(NL80211_BAND_ATTR_FREQS, NLA_NESTED);
    return p;
  }();
  static Policy<NL80211_FREQUENCY_ATTR_MAX> freq_policy = [] {
    Policy<NL80211_FREQUENCY_ATTR_MAX> p;
    p.Set(NL80211_FREQUENCY_ATTR_FREQ, NLA_U32).Set(NL80211_FREQUENCY_ATTR_DISABLED, NLA_FLAG);
    return p;
  }();
  Message msg(message);
  std::array<nlattr*, NL80211_ATTR_MAX + 1> tb;
  if (auto st = ParseTop(msg, tb, policy, "wiphy"); !st) return st;
  // Left untouched when the attribute is absent, so the caller should give it a starting value.
  if (tb[NL80211_ATTR_WIPHY]) wiphy = nla_get_u32(tb[NL80211_ATTR_WIPHY]);
  if (!tb[NL80211_ATTR_WIPHY_BANDS]) return Ok();  // a part of a split dump without bands
  nlattr* band = nullptr;
  int band_rem = 0;
  // Two levels of lists: the bands, then the frequencies in each. The entries are walked in turn
  // instead of being looked up by type, as the position in the list is not needed.
  nla_for_each_nested(band, tb[NL80211_ATTR_WIPHY_BANDS], band_rem) {
    std::array<nlattr*, NL80211_BAND_ATTR_MAX + 1> bt;
    if (auto st = ParseNested(band, bt, band_policy, "band"); !st) return st;
    if (!bt[NL80211_BAND_ATTR_FREQS]) continue;
    nlattr* freq = nullptr;
    int freq_rem = 0;
    nla_for_each_nested(freq, bt[NL80211_BAND_ATTR_FREQS], freq_rem) {
      std::array<nlattr*, NL80211_FREQUENCY_ATTR_MAX + 1> ft;
      if (auto st = ParseNested(freq, ft, freq_policy, "frequency"); !st) return st;
      // Frequencies the kernel marks as disabled are left out, so the list holds those the radio
      // may currently use. An entry without a frequency is skipped, not treated as an error.
      if (!ft[NL80211_FREQUENCY_ATTR_FREQ] || ft[NL80211_FREQUENCY_ATTR_DISABLED]) continue;
      frequencies_mhz.push_back(nla_get_u32(ft[NL80211_FREQUENCY_ATTR_FREQ]));
    }
  }
  return Ok();
}

}  // namespace qel::wifi
