#include "probes/hopping/first_hop.h"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/text/format.h"
#include "probes/anyping/pinger.h"
#include "probes/anyping/pingers/socket_wait.h"
#include "probes/hopping/icmp_filter.h"

namespace qel::hopping {

const Error kNoResponseFromHop("no response from hop");
const Error kNoRouteToHost("no route to host");
const Error kSocketOperationNotPermitted("socket operation not permitted");

namespace {

using anyping::detail::ErrnoError;
using std::chrono::nanoseconds;

constexpr size_t kBufferSize = 2048;
constexpr uint8_t kTypeEchoReply = 0;
constexpr uint8_t kTypeEchoRequest = 8;
constexpr uint8_t kTypeTimeExceeded = 11;
// Attempts at a datagram identifier whose port is free.
constexpr int kBindAttempts = 8;

uint16_t Checksum(std::span<const uint8_t> data) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < data.size(); i += 2) sum += (uint32_t{data[i]} << 8) | data[i + 1];
  if (data.size() % 2 != 0) sum += uint32_t{data.back()} << 8;
  while ((sum >> 16) != 0) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// A random identifier from the system's CSPRNG, never 0: 0 is what a
// truncated quote reads as, and for a datagram socket port 0 would let the
// kernel choose.
Expected<uint16_t> RandomIdentifier() {
  for (;;) {
    uint8_t b[2];
    if (RAND_bytes(b, sizeof b) != 1) return Unexpected("crypto/rand: no random bytes");
    uint16_t id = static_cast<uint16_t>((b[0] << 8) | b[1]);
    if (id != 0) return id;
  }
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

std::string IPText(const sockaddr_in& a) {
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return buf;
}

// The sender's IP; only IPv4 addresses are expected on these sockets.
Expected<std::string> PeerIP(const sockaddr_storage& from) {
  if (from.ss_family != AF_INET) {
    return Unexpected(text::Sprintf("could not get IP from peer: %v",
                                    "sockaddr family " + std::to_string(from.ss_family)));
  }
  return IPText(reinterpret_cast<const sockaddr_in&>(from));
}

}  // namespace

ICMPEchoHeader ICMPEchoHeader::Read(std::span<const uint8_t> b) {
  if (b.size() < 8) return {};
  return ICMPEchoHeader{b[0], b[1], static_cast<uint16_t>((b[2] << 8) | b[3]),
                        static_cast<uint16_t>((b[4] << 8) | b[5]),
                        static_cast<uint16_t>((b[6] << 8) | b[7])};
}

std::vector<uint8_t> EncodeEchoRequest(uint16_t identifier, uint16_t seq,
                                       std::span<const uint8_t> payload) {
  std::vector<uint8_t> m(8 + payload.size(), 0);
  m[0] = kTypeEchoRequest;
  m[4] = static_cast<uint8_t>(identifier >> 8);
  m[5] = static_cast<uint8_t>(identifier);
  m[6] = static_cast<uint8_t>(seq >> 8);
  m[7] = static_cast<uint8_t>(seq);
  std::memcpy(m.data() + 8, payload.data(), payload.size());
  uint16_t sum = Checksum(m);
  m[2] = static_cast<uint8_t>(sum >> 8);
  m[3] = static_cast<uint8_t>(sum);
  return m;
}

namespace {

// The length of the IPv4 header at the start of `p`; none when `p` does not
// start with a whole one.
std::optional<size_t> IPv4HeaderLength(std::span<const uint8_t> p) {
  if (p.size() < 20 || (p[0] >> 4) != 4) return std::nullopt;
  size_t ihl = (p[0] & 0x0f) * 4u;
  if (ihl < 20 || ihl > p.size()) return std::nullopt;
  return ihl;
}

}  // namespace

std::span<const uint8_t> StripIPv4Header(std::span<const uint8_t> packet) {
  std::optional<size_t> n = IPv4HeaderLength(packet);
  if (!n) return {};
  return packet.subspan(*n);
}

std::optional<ICMPResponse> MatchAnswer(std::span<const uint8_t> icmp, const std::string& peer,
                                        uint16_t identifier) {
  if (icmp.size() < 8) return std::nullopt;  // no ICMP message with a body
  const uint8_t type = icmp[0];
  if (type == kTypeTimeExceeded) {
    // 4 unused bytes, then the quoted datagram: its IPv4 header, then the
    // start of our echo request.
    std::span<const uint8_t> quoted = icmp.subspan(8);
    std::optional<size_t> header = IPv4HeaderLength(quoted);
    if (!header) return std::nullopt;
    ICMPEchoHeader h = ICMPEchoHeader::Read(quoted.subspan(*header));
    if (h.Identifier != identifier) return std::nullopt;
    return ICMPResponse{kTypeTimeExceeded, peer, h.SequenceNum};
  }
  if (type == kTypeEchoReply || type == kTypeEchoRequest) {
    ICMPEchoHeader h = ICMPEchoHeader::Read(icmp);
    if (h.Identifier != identifier) return std::nullopt;
    return ICMPResponse{0, peer, h.SequenceNum};
  }
  return std::nullopt;
}

std::vector<uint8_t> Pinger::BufferPool::Get() {
  std::lock_guard lock(mu_);
  if (free_.empty()) return std::vector<uint8_t>(kBufferSize);
  std::vector<uint8_t> b = std::move(free_.back());
  free_.pop_back();
  return b;
}

void Pinger::BufferPool::Put(std::vector<uint8_t> b) {
  std::lock_guard lock(mu_);
  free_.push_back(std::move(b));
}

namespace {

// The datagram socket's error queue: a Time Exceeded for our identifier
// (the kernel quotes our ICMP header, identifier = our port), or none when
// the queued error is something else.
Expected<std::optional<ICMPResponse>> ReadErrorQueue(int fd, uint16_t identifier, bool& empty) {
  uint8_t data[512];
  alignas(cmsghdr) char control[512];
  iovec iov{data, sizeof data};
  sockaddr_storage from{};
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = recvmsg(fd, &msg, MSG_ERRQUEUE);
  if (n < 0) {
    empty = true;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::nullopt;
    return Unexpected(ErrnoError("recvmsg", errno));
  }
  empty = false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_IP || c->cmsg_type != IP_RECVERR) continue;
    sock_extended_err ee;
    std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
    if (ee.ee_origin != SO_EE_ORIGIN_ICMP || ee.ee_type != kTypeTimeExceeded) continue;
    sockaddr_storage offender{};
    std::memcpy(&offender, SO_EE_OFFENDER(reinterpret_cast<sock_extended_err*>(CMSG_DATA(c))),
                sizeof(sockaddr_in));
    ICMPEchoHeader h = ICMPEchoHeader::Read({data, static_cast<size_t>(n)});
    if (h.Identifier != identifier) continue;
    Expected<std::string> peer = PeerIP(offender);
    if (!peer) return Unexpected(peer.error());
    return ICMPResponse{kTypeTimeExceeded, *peer, h.SequenceNum};
  }
  return std::nullopt;
}

}  // namespace

Expected<HopInfo> Pinger::PingHop(const runtime::Context& ctx, const std::string& destination,
                                  int hop, nanoseconds timeout) {
  // listenIPv4: the socket kind and the local address.
  bool datagram = protocol_ == "udp";
  if (!datagram && protocol_ != "icmp") {
    return Unexpected(text::Sprintf("unsupported protocol: %s", protocol_));
  }
  if (pinned_ && localIP_.empty()) {
    return Unexpected("cannot bind first-hop pinger: pinned interface has no local IP");
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  const std::string local_text = pinned_ ? localIP_ : "0.0.0.0";
  if (inet_pton(AF_INET, local_text.c_str(), &local.sin_addr) != 1) {
    return Unexpected(text::Sprintf("invalid local IP %q", local_text));
  }
  sockaddr_in dest{};
  dest.sin_family = AF_INET;
  if (inet_pton(AF_INET, destination.c_str(), &dest.sin_addr) != 1) {
    return Unexpected(text::Sprintf("invalid destination IP %q", destination));
  }

  Fd sock{socket(AF_INET, (datagram ? SOCK_DGRAM : SOCK_RAW) | SOCK_CLOEXEC | SOCK_NONBLOCK,
                 IPPROTO_ICMP)};
  if (sock.fd < 0 && datagram && (errno == EPERM || errno == EACCES)) {
    // A closed ping_group_range (the kernel's default) refuses the datagram
    // kind even to root, who may still open the raw kind: the sensor
    // service runs as root.
    datagram = false;
    sock.fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP);
  }
  if (sock.fd < 0) {
    // A closed ping_group_range refuses the datagram kind with EACCES, an
    // unprivileged raw socket fails with EPERM: both mean no permission.
    if (errno == EPERM || errno == EACCES) return Unexpected(kSocketOperationNotPermitted);
    return Unexpected(ErrnoError("socket", errno));
  }

  // The identifier: for the datagram kind it is the socket's port, so the
  // kernel keeps it (another socket holding that port: draw again).
  uint16_t identifier = 0;
  for (int attempt = 0;; ++attempt) {
    Expected<uint16_t> id = RandomIdentifier();
    if (!id) return Unexpected(id.error());
    identifier = *id;
    local.sin_port = datagram ? htons(identifier) : 0;
    if (bind(sock.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0) break;
    if (!datagram || errno != EADDRINUSE || attempt + 1 >= kBindAttempts) {
      return Unexpected(ErrnoError("bind", errno));
    }
  }
  if (datagram) {
    int on = 1;
    if (setsockopt(sock.fd, SOL_IP, IP_RECVERR, &on, sizeof on) != 0) {
      return Unexpected(ErrnoError("setsockopt", errno));
    }
  } else if (Status filtered = FilterRawSocket(sock.fd, identifier); !filtered) {
    // The kernel already gives a datagram socket only its own identifier.
    return Unexpected(filtered.error());
  }

  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + timeout;

  uint8_t payload[4];
  if (RAND_bytes(payload, sizeof payload) != 1) return Unexpected("crypto/rand: no random bytes");
  std::vector<uint8_t> message =
      EncodeEchoRequest(identifier, static_cast<uint16_t>(hop), payload);

  // send: TTL = hop.
  int ttl = hop;
  if (setsockopt(sock.fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0) {
    return Unexpected(ErrnoError("setsockopt", errno));
  }
  if (sendto(sock.fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&dest),
             sizeof dest) < 0) {
    int err = errno;
    if (auto e = ctx.Err()) return Unexpected(*e);
    if (err == EHOSTUNREACH) return Unexpected(kNoRouteToHost);
    return Unexpected(ErrnoError("sendto", err));
  }

  // read: the first packet that answers for our identifier.
  anyping::detail::ContextWaker waker(ctx);
  std::vector<uint8_t> buf = buffers_.Get();
  struct Return {
    BufferPool& pool;
    std::vector<uint8_t>& b;
    ~Return() { pool.Put(std::move(b)); }
  } give_back{buffers_, buf};
  for (;;) {
    Status ready = anyping::detail::WaitFd(waker, sock.fd, POLLIN, deadline);
    if (!ready) {
      if (auto e = ctx.Err()) return Unexpected(*e);
      if (Is(ready.error(), anyping::kPingerTimeout)) return Unexpected(kNoResponseFromHop);
      return Unexpected(ready.error());
    }
    std::optional<ICMPResponse> answer;
    if (datagram) {
      for (bool empty = false; !answer && !empty;) {
        Expected<std::optional<ICMPResponse>> queued = ReadErrorQueue(sock.fd, identifier, empty);
        if (!queued) return Unexpected(queued.error());
        answer = *queued;
      }
    }
    while (!answer) {
      sockaddr_storage from{};
      socklen_t from_len = sizeof from;
      ssize_t n = recvfrom(sock.fd, buf.data(), buf.size(), 0,
                           reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        // A datagram socket reports a queued ICMP error here too; it was
        // read from the error queue above. Errors other than Time Exceeded
        // (a Parameter Problem reads EPROTO) are no answer from the hop.
        if (datagram && (errno == EHOSTUNREACH || errno == ENETUNREACH || errno == EPROTO)) continue;
        return Unexpected(ErrnoError("recvfrom", errno));
      }
      std::span<const uint8_t> packet(buf.data(), static_cast<size_t>(n));
      if (!datagram) packet = StripIPv4Header(packet);
      if (packet.empty()) continue;
      Expected<std::string> peer = PeerIP(from);
      if (!peer) return Unexpected(peer.error());
      answer = MatchAnswer(packet, *peer, identifier);
    }
    if (answer && !answer->Peer.empty()) {
      return HopInfo{answer->Peer,
                     std::chrono::duration_cast<nanoseconds>(std::chrono::steady_clock::now() -
                                                             start),
                     hop};
    }
    if (answer) return Unexpected(kNoResponseFromHop);
  }
}

}  // namespace qel::hopping
