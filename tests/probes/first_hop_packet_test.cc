// The first-hop pinger's packet rules, without a network: which ICMP
// messages answer our probe, and the HopInfo log form.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "foundation/json/encode.h"
#include "probes/hopping/first_hop.h"

namespace qel::hopping {
namespace {

using namespace std::chrono_literals;

// This must differ from 0x1234, the other program's identifier, and from 0, which a quote cut
// short reads as.
constexpr uint16_t kOurs = 0xbeef;

std::vector<uint8_t> IPv4Header(size_t ihl_bytes = 20) {
  std::vector<uint8_t> h(ihl_bytes, 0);
  // The high half is version 4 and the low half the header length in 32-bit words: 20 bytes give
  // 0x45, 24 give 0x46. The length must therefore be a multiple of 4 and at most 60.
  h[0] = static_cast<uint8_t>(0x40 | (ihl_bytes / 4));
  h[9] = 1;  // ICMP
  return h;
}

// An ICMP error of `type` quoting `quoted` (an IP header and what follows).
std::vector<uint8_t> IcmpError(uint8_t type, std::vector<uint8_t> quoted) {
  // The checksum bytes stay zero, so these messages test matching only, not checksum validation.
  std::vector<uint8_t> m = {type, 0, 0, 0, 0, 0, 0, 0};
  m.insert(m.end(), quoted.begin(), quoted.end());
  return m;
}

// The keep argument counts the echo bytes left after the IP header. The default 8 keeps the ICMP
// header without its payload, while 4 cuts off the identifier and sequence number, which sit in
// bytes 4 to 7.
std::vector<uint8_t> Quote(uint16_t id, uint16_t seq, size_t ihl_bytes = 20, size_t keep = 8) {
  std::vector<uint8_t> q = IPv4Header(ihl_bytes);
  const uint8_t payload[4] = {1, 2, 3, 4};
  std::vector<uint8_t> echo = EncodeEchoRequest(id, seq, payload);
  q.insert(q.end(), echo.begin(), echo.begin() + static_cast<long>(std::min(keep, echo.size())));
  return q;
}

std::vector<uint8_t> Echo(uint8_t type, uint16_t id, uint16_t seq) {
  std::vector<uint8_t> m = EncodeEchoRequest(id, seq, std::vector<uint8_t>{9, 9, 9, 9});
  // The checksum was computed for type 8 and is not updated, so it no longer fits when another
  // type is set.
  m[0] = type;
  return m;
}

TEST(FirstHopPacketTest, OnlyMessagesCarryingOurIdentifierAnswer) {
  struct Case {
    const char* name;
    std::vector<uint8_t> icmp;
    std::optional<uint8_t> type;  // none: skipped
    uint16_t seq = 0;
  };
  // Our own request seen on loopback must come back as type 0, as if it were the reply.
  const Case cases[] = {
      {"time exceeded quoting our probe", IcmpError(11, Quote(kOurs, 1)), 11, 1},
      {"time exceeded behind an IP header with options", IcmpError(11, Quote(kOurs, 3, 24)), 11, 3},
      {"another program's time exceeded", IcmpError(11, Quote(0x1234, 1)), std::nullopt},
      {"a quote cut short reads as identifier 0", IcmpError(11, Quote(kOurs, 1, 20, 4)),
       std::nullopt},
      {"a quote without an IPv4 header", IcmpError(11, {0x45, 0, 0}), std::nullopt},
      {"destination unreachable quoting our probe", IcmpError(3, Quote(kOurs, 1)), std::nullopt},
      {"echo reply to us", Echo(0, kOurs, 2), 0, 2},
      {"our own echo request (loopback)", Echo(8, kOurs, 2), 0, 2},
      {"another program's echo reply", Echo(0, 0x1234, 2), std::nullopt},
      {"a runt", {0, 0, 0, 0}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ICMPResponse> r = MatchAnswer(c.icmp, "10.0.0.1", kOurs);
    ASSERT_EQ(r.has_value(), c.type.has_value());
    if (!r) continue;
    EXPECT_EQ(r->Type, *c.type);
    EXPECT_EQ(r->Seq, c.seq);
    EXPECT_EQ(r->Peer, "10.0.0.1");
  }
}

TEST(FirstHopPacketTest, EchoRequestsCarryAValidChecksumAndRawPacketsLoseTheirHeader) {
  const uint8_t payload[4] = {0xde, 0xad, 0xbe, 0xef};
  std::vector<uint8_t> m = EncodeEchoRequest(kOurs, 1, payload);
  ASSERT_EQ(m.size(), 12u);
  uint32_t sum = 0;
  // This sums big-endian 16-bit words, stored checksum included, and folds the carries. The other
  // words add up to 0x2648c, folded 0x648e; the checksum 0x9b71 completes it to 0xffff.
  for (size_t i = 0; i < m.size(); i += 2) sum += (uint32_t{m[i]} << 8) | m[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  EXPECT_EQ(sum, 0xffffu);
  ICMPEchoHeader h = ICMPEchoHeader::Read(m);
  EXPECT_EQ(h.Type, 8);
  EXPECT_EQ(h.Identifier, kOurs);
  EXPECT_EQ(h.SequenceNum, 1);
  // Seven bytes are one short of the echo header, so the fields read as zero.
  EXPECT_EQ(ICMPEchoHeader::Read(std::span<const uint8_t>(m).first(7)).Identifier, 0);

  // A 24-byte header shows that the length field is used, not a fixed 20: 36 bytes in, 12 out.
  // Below, 0x46 claims 24 bytes where only two exist, and nothing is returned.
  std::vector<uint8_t> raw = IPv4Header(24);
  raw.insert(raw.end(), m.begin(), m.end());
  EXPECT_EQ(StripIPv4Header(raw).size(), m.size());
  EXPECT_TRUE(StripIPv4Header(std::vector<uint8_t>{0x46, 0}).empty());
}

TEST(FirstHopPacketTest, HopInfoLogsWithItsOwnKeys) {
  // The RTT is logged in nanoseconds, so 1500us becomes 1500000.
  auto json = json::Marshal(HopInfo{"10.254.1.1", 1500us, 1});
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, R"({"peer_ip":"10.254.1.1","rtt":1500000,"hop":1})");
}

}  // namespace
}  // namespace qel::hopping
