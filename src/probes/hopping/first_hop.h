// The first-hop pinger: finds the router one hop away and measures the round
// trip to it with one probe, an ICMP Echo Request sent with the IP TTL set to
// the hop number. The first router drops it and answers Time Exceeded,
// quoting the start of our packet, whose echo identifier proves the answer
// is ours; a destination that is itself one hop away answers Echo Reply.
//
// Two socket kinds:
// - "udp": an unprivileged datagram ICMP socket. The kernel uses the socket's
//   port as the echo identifier and delivers only replies to it; we bind the
//   port to our random identifier. Time Exceeded reaches such a socket only
//   through its error queue (IP_RECVERR), with the quoted ICMP header. Where
//   the kernel refuses that kind (a closed ping_group_range), a raw socket
//   is used instead when the process may open one (root).
// - "icmp": a raw ICMP socket (root). It sees every ICMP packet of the host,
//   IP header first; other programs' packets are skipped by identifier.
//
// Every PingHop opens, uses and closes its own socket, so calls may run at
// once from any thread; PinLocalIP is called before pinging.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/errors/error.h"
#include "foundation/json/fields.h"
#include "foundation/runtime/context.h"

namespace qel::hopping {

// "udp" (datagram ICMP socket) or "icmp" (raw ICMP socket).
using Protocol = std::string;

// Fixed errors, compared by identity.
extern const Error kNoResponseFromHop;            // "no response from hop"
extern const Error kNoRouteToHost;                // "no route to host"
extern const Error kSocketOperationNotPermitted;  // "socket operation not permitted"

// The answer of one hop.
struct HopInfo {
  std::string PeerIP;  // the answering host's IP address
  std::chrono::nanoseconds RTT{0};
  int Hop = 0;  // the TTL used

  static constexpr std::string_view kTypeName = "hopping.HopInfo";
  static constexpr auto kJsonFields = std::tuple{
      json::Field("peer_ip", &HopInfo::PeerIP),
      json::Field("rtt", &HopInfo::RTT),
      json::Field("hop", &HopInfo::Hop),
  };
};

// A matched answer: 11 for Time Exceeded, 0 for an echo message.
struct ICMPResponse {
  uint8_t Type = 0;
  std::string Peer;
  uint16_t Seq = 0;
};

// The first 8 bytes of an ICMP echo message, big-endian.
struct ICMPEchoHeader {
  uint8_t Type = 0;
  uint8_t Code = 0;
  uint16_t Checksum = 0;
  uint16_t Identifier = 0;
  uint16_t SequenceNum = 0;

  // Reads the header from `bytes`; all zeros when fewer than 8 bytes.
  static ICMPEchoHeader Read(std::span<const uint8_t> bytes);
};

// An ICMP Echo Request (type 8, code 0) with its checksum.
std::vector<uint8_t> EncodeEchoRequest(uint16_t identifier, uint16_t seq,
                                       std::span<const uint8_t> payload);

// Matches one ICMPv4 message (no IP header) from `peer` against our
// identifier: a Time Exceeded whose quoted datagram (IPv4 header, then our
// echo header) carries it gives {11, peer, quoted sequence}; an echo message
// (request or reply) carrying it gives {0, peer, its sequence}. Anything
// else — another identifier, another type, a truncated packet — is none:
// the packet is skipped.
std::optional<ICMPResponse> MatchAnswer(std::span<const uint8_t> icmp, const std::string& peer,
                                        uint16_t identifier);

// The ICMP message of a raw IPv4 packet (the IP header removed); empty when
// the packet is shorter than its header says.
std::span<const uint8_t> StripIPv4Header(std::span<const uint8_t> packet);

class Pinger {
 public:
  explicit Pinger(Protocol protocol) : protocol_(std::move(protocol)) {}

  // Binds every later socket to `ip` (the pinned interface's address)
  // instead of the unspecified address.
  void PinLocalIP(std::string ip) {
    localIP_ = std::move(ip);
    pinned_ = true;
  }

  // Sends one echo request towards `destination` (an IPv4 literal) with TTL
  // `hop` and waits, at most `timeout`, for the matching answer. Errors:
  // "socket operation not permitted" (no permission for the socket kind),
  // "cannot bind first-hop pinger: pinned interface has no local IP",
  // "unsupported protocol: %s", "no route to host" (sending found no route),
  // "no response from hop" (nothing matching before the deadline), the
  // context's error when it ends (the wait ends with it), else the socket's
  // error unchanged.
  Expected<HopInfo> PingHop(const runtime::Context& ctx, const std::string& destination, int hop,
                            std::chrono::nanoseconds timeout);

 private:
  // Receive buffers (2048 bytes each), reused across pings.
  class BufferPool {
   public:
    std::vector<uint8_t> Get();
    void Put(std::vector<uint8_t> b);

   private:
    std::mutex mu_;
    std::vector<std::vector<uint8_t>> free_;
  };

  BufferPool buffers_;
  Protocol protocol_;
  std::string localIP_;
  bool pinned_ = false;
};

// A first-hop pinger of the given protocol.
inline std::shared_ptr<Pinger> NewPinger(Protocol protocol) {
  return std::make_shared<Pinger>(std::move(protocol));
}

}  // namespace qel::hopping
