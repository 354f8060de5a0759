/*
 * Sends ICMP echo requests and turns host names into the IP literals they need. Echo parses the
 * target, opens and sets up its own socket, sends one packet, then reads until a reply matches or
 * the deadline passes; calls share nothing but the sequence counter. HostResolver runs the
 * blocking system lookup as a task of its group and publishes the answer through a shared future,
 * so a caller can give up while the lookup goes on. ParseTarget serves both: it fills socket
 * addresses for Echo and tells Resolve whether a lookup is needed.
 */
#include "probes/anyping/pingers/icmp_echo.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/icmp6.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>

#include "foundation/async/task_group.h"
#include "foundation/log/log.h"
#include "probes/anyping/pinger.h"
#include "probes/anyping/pingers/socket_wait.h"

namespace qel::anyping {
namespace {

using detail::ErrnoError;

// Closes the socket on every return path of Echo; a negative value means there is nothing to
// close.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// The Internet checksum: big-endian 16-bit words are added, carries are folded back in, and the
// result is inverted. An odd last byte counts as the high half of a word. Bytes 08 00 00 01 sum to
// 0x0801 and give 0xf7fe. The packet's own checksum field must still be zero when this runs.
uint16_t Checksum(const uint8_t* data, size_t len) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < len; i += 2) sum += (uint32_t{data[i]} << 8) | data[i + 1];
  if (len % 2 != 0) sum += uint32_t{data[len - 1]} << 8;
  while ((sum >> 16) != 0) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// Shared by all Echo calls in the process, so concurrent requests carry different numbers until it
// wraps from 65535 to 0.
std::atomic<uint16_t> next_sequence{0};

struct Target {
  int family = AF_INET;
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// Tries IPv4 first, then IPv6, on the text before any "%". It does no name lookup, so a host name
// fails here, which Resolve relies on.
Expected<Target> ParseTarget(const std::string& text, uint16_t port = 0) {
  Target t;
  std::string ip = text.substr(0, text.find('%'));
  auto* s4 = reinterpret_cast<sockaddr_in*>(&t.addr);
  if (inet_pton(AF_INET, ip.c_str(), &s4->sin_addr) == 1) {
    s4->sin_family = AF_INET;
    s4->sin_port = htons(port);
    t.len = sizeof(sockaddr_in);
    return t;
  }
  auto* s6 = reinterpret_cast<sockaddr_in6*>(&t.addr);
  if (inet_pton(AF_INET6, ip.c_str(), &s6->sin6_addr) == 1) {
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(port);
    auto pct = text.find('%');
    if (pct != std::string::npos) {
      std::string zone = text.substr(pct + 1);
      unsigned idx = if_nametoindex(zone.c_str());
      // A zone that names no interface is read as a number: "fe80::1%3" gives scope 3.
      if (idx == 0) idx = static_cast<unsigned>(std::atoi(zone.c_str()));
      s6->sin6_scope_id = idx;
    }
    t.family = AF_INET6;
    t.len = sizeof(sockaddr_in6);
    return t;
  }
  return Unexpected("invalid IP address: " + text);
}

// Opens the echo socket: datagram first, raw when that is refused. `raw`
// tells which one came out.
Expected<int> OpenEchoSocket(int family, bool& raw) {
  int proto = family == AF_INET ? int{IPPROTO_ICMP} : int{IPPROTO_ICMPV6};
  int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, proto);
  if (fd >= 0) {
    raw = false;
    return fd;
  }
  // Saved at once, because the raw attempt below may overwrite errno and the final error reports
  // this one.
  int dgram_err = errno;
  // A raw socket is tried only after a permission or protocol refusal; another failure, such as
  // running out of descriptors, is returned as it is.
  if (dgram_err != EACCES && dgram_err != EPERM && dgram_err != EPROTONOSUPPORT) {
    return Unexpected(ErrnoError("socket", dgram_err));
  }
  fd = socket(family, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, proto);
  if (fd >= 0) {
    raw = true;
    return fd;
  }
  // Neither kind: report the datagram socket's refusal, the kind we want.
  return Unexpected(ErrnoError("socket", dgram_err));
}

}  // namespace

Expected<EchoStats> Echo(const runtime::Context& ctx, const EchoRequest& request) {
  Expected<Target> target = ParseTarget(request.address);
  if (!target) return Unexpected(target.error());
  const bool v4 = target->family == AF_INET;
  bool raw = false;
  Expected<int> opened = OpenEchoSocket(target->family, raw);
  if (!opened) return Unexpected(opened.error());
  Fd sock{*opened};

  int on = 1;
  // Asks the kernel to attach its receive time to each packet; KernelReceiveStamp picks it out of
  // the control data after recvmsg.
  setsockopt(sock.fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  int ttl = request.ttl;
  if (v4) {
    setsockopt(sock.fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
    int tos = request.traffic_class;
    setsockopt(sock.fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
  } else {
    setsockopt(sock.fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof ttl);
    int tclass = request.traffic_class;
    setsockopt(sock.fd, IPPROTO_IPV6, IPV6_TCLASS, &tclass, sizeof tclass);
    // A raw ICMPv6 socket would otherwise also receive unrelated messages such as neighbour
    // discovery, each waking the loop below.
    if (raw) {
      icmp6_filter filter;
      ICMP6_FILTER_SETBLOCKALL(&filter);
      ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &filter);
      setsockopt(sock.fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter);
    }
  }
  if (!request.source.empty()) {
    Expected<Target> src = ParseTarget(request.source);
    if (!src) return Unexpected(src.error());
    if (src->family != target->family) {
      return Unexpected("source address " + request.source + " does not match the target's family");
    }
    if (bind(sock.fd, reinterpret_cast<sockaddr*>(&src->addr), src->len) != 0) {
      return Unexpected(ErrnoError("bind", errno));
    }
  }

  // Echo header (8 bytes) and payload. The payload starts with a random
  // cookie: a datagram socket's kernel replaces the identifier, so the
  // sequence number and the cookie are what match a reply to this request.
  const size_t payload = std::max<size_t>(request.payload_size, 8);
  // The default payload of 24 makes a 32-byte packet; a payload of 0 is raised to 8 so the cookie
  // fits. Zero filling also leaves the checksum field clear for Checksum.
  std::vector<uint8_t> packet(8 + payload, 0);
  uint16_t id = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id);
  uint16_t seq = next_sequence.fetch_add(1);
  packet[0] = v4 ? ICMP_ECHO : ICMP6_ECHO_REQUEST;
  packet[4] = static_cast<uint8_t>(id >> 8);
  packet[5] = static_cast<uint8_t>(id);
  packet[6] = static_cast<uint8_t>(seq >> 8);
  packet[7] = static_cast<uint8_t>(seq);
  RAND_bytes(packet.data() + 8, 8);
  for (size_t i = 16; i < packet.size(); ++i) packet[i] = static_cast<uint8_t>(i);
  // The ICMPv6 checksum also covers the IP addresses, and the kernel fills it in.
  if (v4) {
    // Raw sockets need the checksum; the datagram kind recomputes it.
    uint16_t sum = Checksum(packet.data(), packet.size());
    packet[2] = static_cast<uint8_t>(sum >> 8);
    packet[3] = static_cast<uint8_t>(sum);
  }

  detail::ContextWaker waker(ctx);
  // One fixed deadline for the whole wait: packets that do not match cannot extend it.
  const auto deadline = std::chrono::steady_clock::now() + request.timeout;
  // Taken before sendto, since on a fast path the reply may arrive before that call returns.
  const detail::SendStamp sent_at = detail::StampNow();
  if (sendto(sock.fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&target->addr),
             target->len) < 0) {
    return Unexpected(ErrnoError("sendto", errno));
  }

  uint8_t buf[1500];
  alignas(cmsghdr) char control[256];
  for (;;) {
    Status ready = detail::WaitFd(waker, sock.fd, POLLIN, deadline);
    if (!ready) {
      // Silence is a result, not a failure: received stays 0.
      if (Is(ready.error(), kPingerTimeout)) return EchoStats{};
      return Unexpected(ready.error());
    }
    // Drains what is queued on the non-blocking socket, and goes back to waiting once recvmsg
    // would block.
    for (;;) {
      iovec iov{buf, sizeof buf};
      // Built anew for each packet, because recvmsg overwrites the name and control lengths.
      msghdr msg{};
      sockaddr_storage from{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      ssize_t n = recvmsg(sock.fd, &msg, 0);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        if (errno == EINTR) continue;
        return Unexpected(ErrnoError("recvmsg", errno));
      }
      const auto seen = std::chrono::steady_clock::now();
      const int64_t kernel_rx = detail::KernelReceiveStamp(msg);
      const uint8_t* icmp = buf;
      size_t len = static_cast<size_t>(n);
      // Raw IPv4 sockets deliver the IP header too. Its low nibble counts 4-byte words: a first
      // byte of 0x45 means 5 * 4 = 20 bytes to skip.
      if (raw && v4) {
        if (len < 20) continue;
        size_t ihl = (buf[0] & 0x0f) * 4u;
        if (len < ihl) continue;
        icmp += ihl;
        len -= ihl;
      }
      // An echo reply returns the whole payload, so a shorter one is not ours. As a packet has at
      // least 16 bytes, this also keeps the reads below in bounds.
      if (len < packet.size()) continue;
      const uint8_t reply_type = v4 ? ICMP_ECHOREPLY : ICMP6_ECHO_REPLY;
      if (icmp[0] != reply_type) continue;
      // A raw socket also sees replies meant for other programs' pings.
      if (raw && (icmp[4] != packet[4] || icmp[5] != packet[5])) continue;
      if (icmp[6] != packet[6] || icmp[7] != packet[7]) continue;
      // Tells apart a reply to an older request whose sequence number has come round again.
      if (std::memcmp(icmp + 8, packet.data() + 8, 8) != 0) continue;
      return EchoStats{1, detail::RoundTrip(sent_at, kernel_rx, seen)};
    }
  }
}

namespace {

// Blocks until the system resolver answers. The first IPv4 address wins even when listed after an
// IPv6 one; without any, the first IPv6 address is returned.
Expected<std::string> LookUp(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_RAW;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return Unexpected("lookup " + host + ": " + gai_strerror(rc));
  std::string first, first_v4;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (a->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, buf,
                sizeof buf);
      if (first_v4.empty()) first_v4 = buf;
    } else if (a->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, buf,
                sizeof buf);
    } else {
      continue;
    }
    if (first.empty()) first = buf;
  }
  freeaddrinfo(res);
  if (!first_v4.empty()) return first_v4;
  return first;
}

}  // namespace

// What callers of Resolve and the lookup's owner share.
struct HostResolver::State {
  std::mutex mu;
  // The answer of the lookup running or last run; guarded by mu.
  std::shared_future<Expected<std::string>> lookup;
  async::TaskGroup group{"icmp-resolve"};
};

HostResolver::HostResolver(std::string host)
    : host_(std::move(host)), s_(std::make_unique<State>()) {}

HostResolver::~HostResolver() {
  async::StopReport report = s_->group.Stop();
  // Stop may return with the lookup still running; the loop then waits in one-second slices until
  // the group is done.
  if (!report.Ok()) {
    log::Warn("host lookup still running", {{"host", host_}});
    // The lookup holds only its own copies, but it is ours to join.
    while (!s_->group.Wait(std::chrono::seconds(1))) {
    }
  }
}

Expected<std::string> HostResolver::Resolve(std::chrono::nanoseconds timeout) {
  if (ParseTarget(host_)) return host_;
  std::shared_future<Expected<std::string>> answer;
  {
    // Held only to join or start a lookup; the wait comes after it is released, so each caller
    // keeps to its own timeout.
    std::lock_guard lock(s_->mu);
    const bool running = s_->lookup.valid() &&
                         s_->lookup.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    // A finished answer is not reused by later calls: they start a new lookup. One that outlived
    // its caller's timeout is still running, so the next caller joins it.
    if (!running) {
      // Shared by both callbacks, so it lives as long as either may still set the answer.
      auto promise = std::make_shared<std::promise<Expected<std::string>>>();
      s_->lookup = promise->get_future().share();
      s_->group.Run(
          "lookup",
          [promise, host = host_]() -> Status {
            promise->set_value(LookUp(host));
            return Ok();
          },
          // Reached only when no thread could run the lookup.
          [promise](const Error& err) {
            // set_value throws if an answer is already there; the first one then stands.
            try {
              promise->set_value(Unexpected(err));
            } catch (const std::future_error&) {
            }
          });
    }
    // Copied under the lock, as another caller may replace the member once this lookup ends.
    answer = s_->lookup;
  }
  if (answer.wait_for(timeout) != std::future_status::ready) {
    return Unexpected("lookup " + host_ + ": i/o timeout");
  }
  return answer.get();
}

}  // namespace qel::anyping
