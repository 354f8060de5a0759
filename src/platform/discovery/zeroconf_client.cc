#include "platform/discovery/zeroconf_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/log/log.h"

namespace qel::discovery {

namespace {

constexpr uint16_t kMdnsPort = 5353;

// Binds an IPv6 UDP socket to [ff02::fb]:5353 on interface `scope` (0: none)
// and closes it. The address reuse the responder itself uses lets the probe
// succeed while a responder holds the port.
bool BindMdnsGroup(unsigned scope) {
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(kMdnsPort);
  sa.sin6_scope_id = scope;
  inet_pton(AF_INET6, "ff02::fb", &sa.sin6_addr);
  bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

bool Ipv6Available(const HostFacts& host) {
  if (BindMdnsGroup(0)) return true;
  // Linux binds a link-local group only on a given interface: try each
  // multicast interface that has an IPv6 address.
  for (const HostInterface& iface : host.Interfaces()) {
    if (!iface.up || !iface.multicast || iface.loopback || iface.index == 0) continue;
    bool has_v6 = false;
    for (const IpAddress& ip : iface.addrs) has_v6 = has_v6 || !ip.Is4();
    if (has_v6 && BindMdnsGroup(iface.index)) return true;
  }
  return false;
}

std::unique_ptr<ZeroconfClient> NewZeroconfClient(const HostFacts& host) {
  ZeroconfOptions options;
  options.interfaces = host.Interfaces();
  if (!Ipv6Available(host)) {
    log::Info("zeroconf: ipv6 not available, using ipv4 only");
    options.network = "udp4";
  }
  return NewAvahiClient(std::move(options));
}

}  // namespace qel::discovery
