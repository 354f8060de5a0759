/*
 * Times one DNS exchange per Ping: the server text becomes a socket address, a query with a random
 * id goes out on a new socket, and datagrams are read until one answers that id or the deadline
 * passes. Socket, id and buffers live only for the call, so concurrent pings share just the
 * address, the control function and the query name, which Ping only reads. The query name
 * therefore has to be set before pinging starts.
 */
#include "probes/anyping/pingers/dns_round_tripper.h"

#include <arpa/inet.h>
#include <ldns/ldns.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/url/url_parse.h"
#include "probes/anyping/pingers/socket_wait.h"

namespace qel::anyping {
namespace {

// Closes the descriptor on every return path of Ping; -1 means there is none. It must not be
// copied, or the same descriptor would be closed twice.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// The wire form of a type-A query for `name` with message id `id`, RD off.
Expected<std::vector<uint8_t>> BuildQuery(const std::string& name, uint16_t id) {
  std::string fqdn = name;
  // The name is made absolute: "example.com" becomes "example.com.", while a name that already
  // ends in a dot stays as it is.
  if (fqdn.empty() || fqdn.back() != '.') fqdn += '.';
  ldns_rdf* owner = ldns_dname_new_frm_str(fqdn.c_str());
  if (owner == nullptr) return Unexpected("dns: invalid query name " + fqdn);
  // The packet takes over owner, so ldns_pkt_free below releases both.
  ldns_pkt* pkt = ldns_pkt_query_new(owner, LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN, 0);
  if (pkt == nullptr) return Unexpected("dns: cannot build query");
  ldns_pkt_set_id(pkt, id);
  ldns_pkt_set_rd(pkt, false);
  uint8_t* wire = nullptr;
  size_t size = 0;
  ldns_status st = ldns_pkt2wire(&wire, pkt, &size);
  ldns_pkt_free(pkt);
  if (st != LDNS_STATUS_OK) return Unexpected(std::string("dns: ") + ldns_get_errorstr_by_id(st));
  std::vector<uint8_t> out(wire, wire + size);
  free(wire);
  return out;
}

// True when the datagram decodes as a response to query `id`.
bool AnswersQuery(const uint8_t* data, size_t size, uint16_t id) {
  ldns_pkt* pkt = nullptr;
  if (ldns_wire2pkt(&pkt, data, size) != LDNS_STATUS_OK) return false;
  // The response bit matters as well as the id: a peer that merely echoes our query returns the
  // right id with the bit clear, and that must not count as an answer.
  bool ok = ldns_pkt_id(pkt) == id && ldns_pkt_qr(pkt);
  ldns_pkt_free(pkt);
  return ok;
}

// Sets len and family only on success; the caller needs both for socket and connect.
Expected<sockaddr_storage> ParseServer(const std::string& host_port, socklen_t& len, int& family) {
  // A literal address needs no lookup (and no lookup's debug line per ping).
  Expected<UDPAddr> a = Unexpected("not a literal");
  if (auto split = url::SplitHostPort(host_port); split && ipVersion(host_port) != 0) {
    UDPAddr literal;
    const std::string& host = split->first;
    const auto pct = host.find('%');
    literal.ip = host.substr(0, pct);
    if (pct != std::string::npos) literal.zone = host.substr(pct + 1);
    literal.port = static_cast<uint16_t>(std::atoi(split->second.c_str()));
    a = literal;
  } else {
    a = resolveUDPAddr(runtime::Background(), host_port);
  }
  if (!a) return Unexpected(a.error());
  sockaddr_storage ss{};
  auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
  // The family follows from which parse succeeds. An address written ::ffff:a.b.c.d is not
  // accepted here and goes on as IPv6, although ipVersion reports 4 for it.
  if (inet_pton(AF_INET, a->ip.c_str(), &s4->sin_addr) == 1) {
    s4->sin_family = AF_INET;
    s4->sin_port = htons(a->port);
    len = sizeof(sockaddr_in);
    family = AF_INET;
    return ss;
  }
  auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET6, a->ip.c_str(), &s6->sin6_addr) != 1) {
    return Unexpected("dns: invalid server address " + host_port);
  }
  s6->sin6_family = AF_INET6;
  s6->sin6_port = htons(a->port);
  if (!a->zone.empty()) s6->sin6_scope_id = static_cast<uint32_t>(std::atoi(a->zone.c_str()));
  len = sizeof(sockaddr_in6);
  family = AF_INET6;
  return ss;
}

}  // namespace

DNSRoundTripper::DNSRoundTripper(std::string address, const PingerOptions& options)
    : address_(std::move(address)), control_(netbind::BindControl(options.interface_name)) {}

Expected<std::chrono::nanoseconds> DNSRoundTripper::Ping(const runtime::Context& ctx,
                                                         std::chrono::nanoseconds timeout) {
  // Taken before the server is parsed, so a name lookup uses up part of the timeout.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  socklen_t len = 0;
  int family = AF_INET;
  Expected<sockaddr_storage> server = ParseServer(address_, len, family);
  if (!server) return Unexpected(server.error());

  uint16_t id = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id);
  Expected<std::vector<uint8_t>> query = BuildQuery(query_name_, id);
  if (!query) return Unexpected(query.error());

  Fd sock{socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (sock.fd < 0) return Unexpected(detail::ErrnoError("socket", errno));
  // The interface has to be bound before connect, since connect picks the route and the source
  // address.
  if (control_) {
    if (Status s = control_(family == AF_INET ? "udp4" : "udp6", address_, sock.fd); !s) {
      return Unexpected(s.error());
    }
  }
  // Connected, so the kernel drops datagrams from any other peer.
  if (connect(sock.fd, reinterpret_cast<sockaddr*>(&*server), len) != 0) {
    return Unexpected(detail::ErrnoError("dial udp " + address_, errno));
  }
  int on = 1;
  // Must be on before the send, or a quick reply could arrive without a kernel stamp. A failure is
  // not fatal here: RoundTrip is also given the time at which the read returned.
  setsockopt(sock.fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);

  detail::ContextWaker waker(ctx);
  // Stamped after all the set-up, so lookup and socket creation do not count towards the RTT.
  const detail::SendStamp sent_at = detail::StampNow();
  if (send(sock.fd, query->data(), query->size(), 0) < 0) {
    return Unexpected(detail::ErrnoError("write udp " + address_, errno));
  }
  uint8_t buf[4096];
  alignas(cmsghdr) char control[128];
  for (;;) {
    // The deadline is absolute, so stray datagrams cannot prolong the ping however many arrive.
    if (Status s = detail::WaitFd(waker, sock.fd, POLLIN, deadline); !s) {
      return Unexpected(s.error());
    }
    // Drains whatever is queued before waiting again. The message header is rebuilt each time
    // because recvmsg overwrites its lengths.
    for (;;) {
      iovec iov{buf, sizeof buf};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      ssize_t n = recvmsg(sock.fd, &msg, 0);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        if (errno == EINTR) continue;
        // On a connected UDP socket a refused port shows up here as ECONNREFUSED, so such a ping
        // fails with a read error and not as a timeout.
        return Unexpected(detail::ErrnoError("read udp " + address_, errno));
      }
      const auto seen = std::chrono::steady_clock::now();
      const int64_t kernel_rx = detail::KernelReceiveStamp(msg);
      if (!AnswersQuery(buf, static_cast<size_t>(n), id)) continue;  // stray or spoofed
      return detail::RoundTrip(sent_at, kernel_rx, seen);
    }
  }
}

Expected<std::shared_ptr<RoundTripper>> NewDNSRoundTripper(std::string_view address,
                                                           const PingerOptions& options) {
  // The colon is part of the suffix, so a port such as 5353 does not match.
  if (address.size() <= 2 || !address.ends_with(":53")) {
    return Unexpected("the only supported UDP ping is DNS over UDP on :53");
  }
  return std::shared_ptr<RoundTripper>(
      std::make_shared<DNSRoundTripper>(std::string(address), options));
}

}  // namespace qel::anyping
