// StubResolver: the web probe's own DNS client.
//
// It asks the configured DNS servers in order, one type-A query over UDP
// each (recursion desired), every connection opened through a
// DnsDialTracker so that the probe can tell which server answered. A server
// that stays silent for `per_server_timeout`, refuses, fails or answers
// without addresses is passed over for the next; a "no such name" answer
// ends the lookup. The servers are the "nameserver" lines of the system's
// resolver configuration unless given.
//
// Threads: Lookup may be called from any thread; one lookup at a time per
// tracker keeps the tracker's record to one lookup.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "collectors/bandwidth/dns_dial_tracker.h"
#include "foundation/errors/error.h"
#include "foundation/runtime/context.h"

namespace qel::collectors::bandwidth {

// The name does not exist: "no such host".
extern const Error kErrNoSuchHost;
// No server gave an address: "no DNS server answered with an address".
extern const Error kErrNoAddress;

// True when `err` is, or wraps, a failed name lookup of StubResolver.
bool IsNameResolutionError(const Error& err);

struct StubResolverOptions {
  // "ip", "ip:port" or "[ipv6]:port"; when empty, read from `resolv_conf`
  // (and 127.0.0.1:53 when that names none).
  std::vector<std::string> servers;
  std::string resolv_conf = "/etc/resolv.conf";
  std::chrono::milliseconds per_server_timeout{2000};
};

class StubResolver {
 public:
  StubResolver(StubResolverOptions options, DnsDialTracker& tracker);

  // The IPv4 addresses of `host`. A literal IPv4 address is returned as is,
  // without a lookup. Fails with "lookup <host>: " and kErrNoSuchHost or
  // kErrNoAddress (the last server's reason logged at debug level), or with
  // the context's error when it ends first.
  Expected<std::vector<std::string>> LookupIPv4(const runtime::Context& ctx, std::string_view host);

  // The servers that will be asked, in order.
  const std::vector<std::string>& servers() const { return servers_; }

 private:
  StubResolverOptions options_;
  std::vector<std::string> servers_;
  DnsDialTracker& tracker_;
};

// The "nameserver" addresses of a resolver configuration's text, in order.
std::vector<std::string> NameserversOf(std::string_view resolv_conf_text);

}  // namespace qel::collectors::bandwidth
