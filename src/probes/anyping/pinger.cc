/*
 * Holds what the pingers have in common: the protocol list and its priorities, the options, the
 * round-trip Ping wrapper, and the parsing and resolving of targets. ParseURL checks a target's
 * scheme and host and reads its skip-verify flag from the fragment. resolveUDPAddr turns a host
 * and port into one address, using SystemLookup unless the caller passes its own lookup, and
 * relies on ipVersion to prefer IPv4. Failures come back as values in Expected, and a timeout is
 * recognised by comparing with kPingerTimeout.
 */
#include "probes/anyping/pinger.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <map>

#include "foundation/log/log.h"
#include "foundation/text/format.h"
#include "foundation/url/url_parse.h"
#include "probes/anyping/pingers/socket_wait.h"

namespace qel::anyping {

const Error kPingerTimeout("pinger timeout");

// Names are in lower case, and ParseURL lowers the scheme before searching here. The list also
// appears in its error message.
const std::vector<PingProtocol>& SupportedProtocols() {
  static const std::vector<PingProtocol> protocols = {"icmp", "dns", "https", "h3"};
  return protocols;
}

int ProtocolPriority(std::string_view protocol) {
  // The transparent comparator lets find take a string_view without building a string. A larger
  // number ranks higher, h3 and icmp tie at 4, and an unknown protocol gets 0.
  static const std::map<std::string, int, std::less<>> priorities = {
      {"h3", 4}, {"icmp", 4}, {"dns", 3}, {"https", 2}};
  auto it = priorities.find(protocol);
  return it == priorities.end() ? 0 : it->second;
}

Option WithPingInterval(std::chrono::nanoseconds d) {
  return [d](PingerOptions& o) { o.ping_interval = d; };
}
Option WithMaxTimeout(std::chrono::nanoseconds d) {
  return [d](PingerOptions& o) { o.max_timeout = d; };
}
Option WithAdditionalRootCAs(std::shared_ptr<const tls::CaPool> pool) {
  // The lambda copies the captured pointer into the options rather than moving it, so the same
  // Option can be applied more than once.
  return [pool = std::move(pool)](PingerOptions& o) { o.additional_root_cas = pool; };
}
Option WithInterfaceName(std::string name) {
  return [name = std::move(name)](PingerOptions& o) { o.interface_name = name; };
}
Option WithSkipTLSVerification() {
  return [](PingerOptions& o) { o.skip_tls_verification = true; };
}

PingerOptions ParseOptions(const std::vector<Option>& options) {
  PingerOptions o;
  for (const auto& opt : options) {
    // Options run in order, so the last one to set a field wins. An empty std::function would
    // throw when called, hence the test.
    if (opt) opt(o);
  }
  return o;
}

// Turns the outcome of the wrapped round trip into exactly one handler call for a reply or a
// timeout. Other errors go back to the caller without calling either handler, since they do not
// show a lost ping.
Expected<std::chrono::nanoseconds> RoundTripPinger::Ping(const runtime::Context& ctx,
                                                         std::chrono::nanoseconds timeout) {
  Expected<std::chrono::nanoseconds> rtt = rt_->Ping(ctx, timeout);
  if (!rtt) {
    if (isPingerError(ctx, rtt.error())) {
      if (options_.on_lost) options_.on_lost(timeout);
      return Unexpected(kPingerTimeout);
    }
    return Unexpected(rtt.error());
  }
  // A reply measured slightly over the limit is still a success, reported as the limit: 1.2 s with
  // a timeout of 1 s gives 1 s to both the handler and the caller.
  std::chrono::nanoseconds d = std::min(*rtt, timeout);
  if (options_.on_recv) options_.on_recv(d);
  return d;
}

Status RoundTripPinger::PingN(const runtime::Context&, const Stopper&, int, OnPingRecvType,
                              OnPingLostType) {
  return Unexpected("PingN: not implemented");
}

Status RoundTripPinger::PingOngoing(const runtime::Context&, const Stopper&, OnPingRecvType,
                                    OnPingLostType) {
  return Unexpected("PingOngoing: not implemented");
}

Expected<ParsedURL> ParseURL(std::string_view text) {
  Expected<url::URL> u = url::ParseURL(text);
  if (!u) return Unexpected(text::Errorf("invalid anyping protocol URL: %w", u.error()));
  if (u->Scheme.empty()) {
    return Unexpected(text::Errorf("anyping URL missing protocol (scheme): %s", text));
  }
  std::string scheme = u->Scheme;
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto& supported = SupportedProtocols();
  if (std::find(supported.begin(), supported.end(), scheme) == supported.end()) {
    return Unexpected(text::Errorf("anyping URL has unsupported protocol: %s (supported: %v)",
                                   scheme, supported));
  }
  if (u->Host.empty()) return Unexpected(text::Errorf("anyping URL missing host: %s", text));
  std::string fragment = u->Fragment;
  // The fragment is read like a query string, and lowering it makes the key match in any case:
  // skipVerify=1 becomes skipverify=1. The values are lowered as well.
  std::transform(fragment.begin(), fragment.end(), fragment.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  url::Query q = url::ParseQuery(fragment);
  if (q.error) {
    return Unexpected(text::Errorf("anyping URL fragment is not parseable: %s", u->Fragment));
  }
  ParsedURL out{scheme, u->Host, false};
  auto it = q.values.find("skipverify");
  // Only the first value counts, and only whether it is empty: skipverify=1 sets the flag, while
  // skipverify= leaves it off.
  if (it != q.values.end() && !it->second.empty() && !it->second.front().empty()) {
    out.skip_verify = true;
  }
  return out;
}

bool isPingerError(const runtime::Context& /*ctx*/, const Error& err) {
  return Is(err, kPingerTimeout);
}

bool isNoRouteError(const Error& err) { return detail::ErrnoOf(err) == EHOSTUNREACH; }

// Returns 4 or 6 for a literal address with a port, and 0 for a host name or text that cannot be
// split. An IPv4-mapped IPv6 address counts as 4.
int ipVersion(std::string_view host_port) {
  auto split = url::SplitHostPort(host_port);
  if (!split) return 0;
  const std::string& host = split->first;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return 4;
  // inet_pton accepts no zone, so a suffix such as %eth0 is cut off first.
  std::string bare = host.substr(0, host.find('%'));
  in6_addr v6{};
  if (inet_pton(AF_INET6, bare.c_str(), &v6) != 1) return 0;
  return IN6_IS_ADDR_V4MAPPED(&v6) ? 4 : 6;
}

namespace {

Expected<std::vector<std::string>> SystemLookup(const runtime::Context& ctx,
                                                const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Asking for one socket type keeps getaddrinfo from listing an address once per type. The
  // searches below drop duplicates that remain while keeping the resolver's order.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return Unexpected(Error(gai_strerror(rc)));
  std::vector<std::string> out;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = {};
    if (a->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, buf, sizeof buf);
    } else if (a->ai_family == AF_INET6) {
      auto* s6 = reinterpret_cast<sockaddr_in6*>(a->ai_addr);
      inet_ntop(AF_INET6, &s6->sin6_addr, buf, sizeof buf);
      // A scoped address is usable only with its interface, so the scope is appended as a numeric
      // zone, such as %2.
      if (s6->sin6_scope_id != 0) {
        std::string with_zone = std::string(buf) + "%" + std::to_string(s6->sin6_scope_id);
        if (std::find(out.begin(), out.end(), with_zone) == out.end()) out.push_back(with_zone);
        continue;
      }
    } else {
      continue;
    }
    if (std::find(out.begin(), out.end(), buf) == out.end()) out.push_back(buf);
  }
  freeaddrinfo(res);
  // Checked after the list is freed, so this return leaks nothing. If the context ended during the
  // lookup, its error replaces the addresses found.
  if (auto e = ctx.Err()) return Unexpected(*e);
  return out;
}

}  // namespace

Expected<UDPAddr> resolveUDPAddr(const runtime::Context& ctx, std::string_view host_port) {
  return resolveUDPAddr(ctx, host_port, SystemLookup);
}

Expected<UDPAddr> resolveUDPAddr(const runtime::Context& ctx, std::string_view host_port,
                                 const HostLookupFunc& lookup) {
  auto split = url::SplitHostPort(host_port);
  if (!split) return Unexpected(split.error());
  const auto& [host, port_text] = *split;
  Expected<std::vector<std::string>> ips = lookup(ctx, host);
  if (!ips) return Unexpected(text::Errorf("resolve %s: %w", host, ips.error()));
  if (ips->empty()) return Unexpected(text::Errorf("no addresses found for %s", host));
  uint16_t port = 0;
  // At most five digits keeps std::stoi from overflowing. A number above 65535, such as 70000, is
  // then tried as a service name like any other text.
  bool numeric = !port_text.empty() && port_text.size() <= 5 &&
                 std::all_of(port_text.begin(), port_text.end(),
                             [](unsigned char c) { return std::isdigit(c); });
  if (numeric && std::stoi(port_text) <= 65535) {
    port = static_cast<uint16_t>(std::stoi(port_text));
  } else {
    servent* s = getservbyname(port_text.c_str(), "udp");
    if (s == nullptr) return Unexpected(text::Errorf("lookup udp/%s: unknown port", port_text));
    // getservbyname gives the port in network byte order.
    port = ntohs(static_cast<uint16_t>(s->s_port));
  }
  std::string chosen = ips->front();
  for (const auto& ip : *ips) {
    // The first IPv4 address wins; without one, the resolver's first answer stands. The brackets
    // keep the colons of an IPv6 address apart from the port separator that ipVersion splits on.
    if (ipVersion("[" + ip + "]:0") == 4) {
      chosen = ip;
      break;
    }
  }
  log::Debug("resolveUDPAddr: resolved",
             {{"host", host}, {"selected", chosen}, {"all", text::FormatV(*ips)}});
  UDPAddr addr;
  auto pct = chosen.find('%');
  // Without a zone pct is npos, and substr then takes the whole string.
  addr.ip = chosen.substr(0, pct);
  if (pct != std::string::npos) addr.zone = chosen.substr(pct + 1);
  addr.port = port;
  return addr;
}

}  // namespace qel::anyping
