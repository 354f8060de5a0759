/*
 * Learns the machine's public address by asking outside services which address a request came
 * from. ResolvePublicIP picks providers at random and puts one question to each through
 * AskPublicAddress, a single UDP exchange for which BuildQuestion writes the packet and
 * AddressOfAnswer reads the reply. ResolvePublicIPFromTrace is a separate way over the web, for
 * callers to try when DNS gives nothing. Both ways end in canonical text, so results can be
 * compared as strings. The functions keep no state between calls.
 */
#include "collectors/response/public_address.h"

#include <arpa/inet.h>
#include <ldns/ldns.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "foundation/log/log.h"
#include "foundation/netbind/netbind.h"
#include "net/http/client.h"
#include "net/tls/certificate.h"
#include "probes/anyping/pinger.h"
#include "probes/anyping/pingers/socket_wait.h"
#include "shared/config/settings.h"

namespace qel::collectors::response {
namespace {

using namespace std::chrono_literals;

// Closes the socket on every way out of AskPublicAddress. -1 stands for none, as 0 is a valid
// descriptor. A copy would close it a second time, so build it in place.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

struct LdnsPkt {
  ldns_pkt* p = nullptr;
  ~LdnsPkt() {
    if (p != nullptr) ldns_pkt_free(p);
  }
};

Expected<std::vector<uint8_t>> BuildQuestion(const PublicAddressProvider& provider, uint16_t id) {
  std::string fqdn = provider.Question;
  // The final dot makes the name absolute. An empty question becomes the root name.
  if (fqdn.empty() || fqdn.back() != '.') fqdn += '.';
  ldns_rdf* owner = ldns_dname_new_frm_str(fqdn.c_str());
  if (owner == nullptr) return Unexpected("dns: invalid question " + fqdn);
  const ldns_rr_type type = provider.RecordType == "TXT" ? LDNS_RR_TYPE_TXT : LDNS_RR_TYPE_A;
  const ldns_rr_class klass = provider.RecordClass == "CH" ? LDNS_RR_CLASS_CH : LDNS_RR_CLASS_IN;
  LdnsPkt pkt{ldns_pkt_query_new(owner, type, klass, 0)};
  if (pkt.p == nullptr) return Unexpected("dns: cannot build query");
  ldns_pkt_set_id(pkt.p, id);
  ldns_pkt_set_rd(pkt.p, false);
  uint8_t* wire = nullptr;
  size_t size = 0;
  if (ldns_status st = ldns_pkt2wire(&wire, pkt.p, &size); st != LDNS_STATUS_OK) {
    return Unexpected(std::string("dns: ") + ldns_get_errorstr_by_id(st));
  }
  std::vector<uint8_t> out(wire, wire + size);
  free(wire);
  return out;
}

// The text of a TXT record's first string.
std::string FirstTxtString(const ldns_rr* rr) {
  if (ldns_rr_rd_count(rr) == 0) return "";
  const ldns_rdf* rdf = ldns_rr_rdf(rr, 0);
  const uint8_t* data = ldns_rdf_data(rdf);
  const size_t size = ldns_rdf_size(rdf);
  if (size == 0) return "";
  // The first byte gives the length of the string. It is capped at the bytes present: with 8 bytes
  // of data, a length byte of 7 gives 7 characters and one of 20 also gives 7.
  const size_t len = std::min<size_t>(data[0], size - 1);
  return std::string(reinterpret_cast<const char*>(data + 1), len);
}

// Both record types are accepted whatever was asked. A TXT that is no IP address is passed over
// without clearing an earlier result.
std::optional<std::string> AddressOfAnswer(const ldns_pkt* pkt) {
  std::optional<std::string> result;
  const ldns_rr_list* answers = ldns_pkt_answer(pkt);
  for (size_t i = 0; answers != nullptr && i < ldns_rr_list_rr_count(answers); ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(answers, i);
    if (ldns_rr_get_type(rr) == LDNS_RR_TYPE_A && ldns_rr_rd_count(rr) > 0) {
      const ldns_rdf* rdf = ldns_rr_rdf(rr, 0);
      if (ldns_rdf_size(rdf) == 4) {
        char text[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, ldns_rdf_data(rdf), text, sizeof text) != nullptr) result = text;
      }
    } else if (ldns_rr_get_type(rr) == LDNS_RR_TYPE_TXT) {
      if (auto ip = CanonicalIP(FirstTxtString(rr))) result = ip;
    }
  }
  return result;
}

}  // namespace

// Parses and prints again, IPv4 before IPv6, so 0:0:0:0:0:0:0:1 comes back as ::1. Two spellings
// of one address thus compare equal, and RefreshPublicIP sees no change. The copy gives inet_pton
// the terminating null that a string_view may lack.
std::optional<std::string> CanonicalIP(std::string_view text) {
  std::string s(text);
  unsigned char buf[16];
  char out[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) {
    return inet_ntop(AF_INET, buf, out, sizeof out) ? std::optional<std::string>(out) : std::nullopt;
  }
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    return inet_ntop(AF_INET6, buf, out, sizeof out) ? std::optional<std::string>(out)
                                                     : std::nullopt;
  }
  return std::nullopt;
}

PublicAddressSettings DefaultPublicAddressSettings() {
  PublicAddressSettings s;
  s.Providers = {
      {"cloudflare", "whoami.cloudflare.", "TXT", "CH", {"1.1.1.1:53", "1.0.0.1:53"}},
      {"google", "o-o.myaddr.l.google.com.", "TXT", "IN", {"ns1.google.com:53", "ns2.google.com:53"}},
      {"akamai", "whoami.akamai.net.", "A", "IN", {"ns1-1.akamaitech.net:53"}},
      {"opendns", "myip.opendns.com.", "A", "IN", {"208.67.222.222:53", "208.67.220.220:53"}},
  };
  s.TraceURL = "https://" + std::string(config::kWebPanelHost) + "/cdn-cgi/trace";
  return s;
}

Expected<std::optional<std::string>> AskPublicAddress(const runtime::Context& ctx,
                                                      const PublicAddressProvider& provider,
                                                      const std::string& server,
                                                      std::chrono::nanoseconds timeout,
                                                      const std::string& interface_name) {
  // Taken before the server name is resolved, so the time that takes is deducted from the wait for
  // the reply.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Expected<anyping::UDPAddr> addr = anyping::resolveUDPAddr(ctx, server);
  if (!addr) return Unexpected(addr.error());
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, addr->ip.c_str(), &s4->sin_addr) == 1) {
    s4->sin_family = AF_INET;
    s4->sin_port = htons(addr->port);
    len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, addr->ip.c_str(), &s6->sin6_addr) == 1) {
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(addr->port);
    len = sizeof(sockaddr_in6);
  } else {
    return Unexpected("dns: invalid server address " + server);
  }

  uint16_t id = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id);
  Expected<std::vector<uint8_t>> query = BuildQuestion(provider, id);
  if (!query) return Unexpected(query.error());

  // Non-blocking, so recv cannot hang and the waiting for a reply happens in WaitFd, which is
  // given the deadline and the context's waker.
  Fd sock{socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (sock.fd < 0) return Unexpected(anyping::detail::ErrnoError("socket", errno));
  // The interface has to be bound before connect, which picks the route and the local address.
  if (auto control = netbind::BindControl(interface_name)) {
    if (Status st = control(ss.ss_family == AF_INET ? "udp4" : "udp6", server, sock.fd); !st) {
      return Unexpected(st.error());
    }
  }
  // On a UDP socket connect sends nothing; it makes the kernel deliver only datagrams from this
  // server.
  if (connect(sock.fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    return Unexpected(anyping::detail::ErrnoError("dial udp " + server, errno));
  }
  anyping::detail::ContextWaker waker(ctx);
  if (send(sock.fd, query->data(), query->size(), 0) < 0) {
    return Unexpected(anyping::detail::ErrnoError("write udp " + server, errno));
  }
  uint8_t buf[4096];
  // The deadline is fixed outside the loop, so dropped datagrams do not lengthen the wait.
  for (;;) {
    if (Status st = anyping::detail::WaitFd(waker, sock.fd, POLLIN, deadline); !st) {
      if (Is(st.error(), anyping::kPingerTimeout)) {
        return Unexpected("read udp " + server + ": i/o timeout");
      }
      return Unexpected(st.error());
    }
    const ssize_t n = recv(sock.fd, buf, sizeof buf, 0);
    if (n < 0) {
      // A socket can be reported readable for a datagram that is then discarded, for instance for
      // a bad checksum, so an empty read goes back to waiting.
      if (errno == EAGAIN || errno == EINTR) continue;
      return Unexpected(anyping::detail::ErrnoError("read udp " + server, errno));
    }
    LdnsPkt pkt;
    // A datagram that does not parse is dropped like one with another id or without the response
    // bit, and the wait goes on.
    if (ldns_wire2pkt(&pkt.p, buf, static_cast<size_t>(n)) != LDNS_STATUS_OK) continue;
    if (ldns_pkt_id(pkt.p) != id || !ldns_pkt_qr(pkt.p)) continue;  // not our answer
    // The response code is not looked at. A reply without a usable record gives an empty optional,
    // not an error, and ResolvePublicIP moves on to the next provider.
    return AddressOfAnswer(pkt.p);
  }
}

Expected<std::string> ResolvePublicIP(const runtime::Context& ctx,
                                      const PublicAddressSettings& settings,
                                      const std::string& interface_name) {
  std::vector<const PublicAddressProvider*> order;
  for (const auto& p : settings.Providers) order.push_back(&p);
  // Fisher-Yates: a uniformly random permutation.
  for (size_t i = order.size(); i > 1; --i) {
    const auto j = static_cast<size_t>(random::Below(static_cast<int64_t>(i), settings.Random));
    std::swap(order[i - 1], order[j]);
  }
  // The check keeps resize from adding null pointers when there are fewer providers than wanted.
  // With the four built-in ones and 2 per lookup, two remain.
  if (order.size() > settings.ProvidersPerLookup) order.resize(settings.ProvidersPerLookup);

  for (const PublicAddressProvider* provider : order) {
    // An empty list has no valid index to draw. The provider has still used up one of the lookup's
    // places.
    if (provider->Servers.empty()) continue;
    const std::string& server = provider->Servers[static_cast<size_t>(
        random::Below(static_cast<int64_t>(provider->Servers.size()), settings.Random))];
    log::Debug("resolving public ip", {{"provider", provider->Name}});
    auto answer = AskPublicAddress(ctx, *provider, server, settings.Timeout, interface_name);
    if (!answer) {
      log::Error("error resolving public ip",
                 {{"provider", provider->Name}, {"error", answer.error()}});
      continue;
    }
    if (*answer) {
      log::Debug("resolved public ip", {{"ip", **answer}});
      return **answer;
    }
  }
  return Unexpected("no answer found");
}

// The first line that starts with ip= and has a value decides, even when the value is no address;
// later lines are not tried. For the lines a=1, ip= and ip=::1 the first two are passed over and
// ::1 is returned.
std::optional<std::string> ParseTraceIP(std::string_view body) {
  while (!body.empty()) {
    const size_t eol = body.find('\n');
    std::string_view line = body.substr(0, eol);
    if (line.starts_with("ip=") && line.size() > 3) {
      std::string_view value = line.substr(3);
      // With CRLF line ends the carriage return is still on the line after the cut at the newline,
      // and CanonicalIP would refuse it.
      if (!value.empty() && value.back() == '\r') value.remove_suffix(1);
      return CanonicalIP(value);
    }
    if (eol == std::string_view::npos) break;
    body.remove_prefix(eol + 1);
  }
  return std::nullopt;
}

Expected<std::string> ResolvePublicIPFromTrace(const runtime::Context& ctx,
                                               const PublicAddressSettings& settings) {
  http::ClientOptions options;
  if (settings.TraceRoots) options.additional_roots = *settings.TraceRoots;
  auto client = http::Client::New(std::move(options));
  if (!client) return Unexpected(client.error());
  http::Request request;
  request.url = settings.TraceURL;
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(settings.Timeout);
  request.max_body_bytes = 64 * 1024;
  auto response = (*client)->Do(ctx, std::move(request));
  if (!response) return Unexpected(response.error());
  if (auto ip = ParseTraceIP(response->body)) {
    log::Info("resolved public ip", {{"ip", *ip}});
    return *ip;
  }
  return Unexpected("could not resolve public ip");
}

}  // namespace qel::collectors::response
