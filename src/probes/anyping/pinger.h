// The pinger model: every latency probe is a Pinger bound to one target that
// measures one round trip per Ping call. Most pingers are a RoundTripPinger
// over a RoundTripper (ICMP, DNS, HTTPS), the only code that touches the
// network; the measurement rules here (timeout identity, RTT cap, callbacks)
// are tested with scripted round trippers.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors/error.h"
#include "foundation/runtime/context.h"

namespace qel::tls {
class CaPool;
}  // namespace qel::tls

namespace qel::anyping {

// "icmp", "dns", "https" or "h3".
using PingProtocol = std::string;

// "icmp", "dns", "https", "h3", in that order. Never written after start-up.
const std::vector<PingProtocol>& SupportedProtocols();

// The selection priority of a protocol: "h3" 4, "icmp" 4, "dns" 3,
// "https" 2, anything else 0. Higher is preferred.
int ProtocolPriority(std::string_view protocol);

// "pinger timeout": the one error by which every pinger reports a ping that
// got no answer in time. Compare with Is(err, kPingerTimeout), also when it
// is wrapped.
extern const Error kPingerTimeout;

// Called with the RTT of an answered ping / the timeout of a lost ping.
using OnPingRecvType = std::function<void(std::chrono::nanoseconds)>;
using OnPingLostType = std::function<void(std::chrono::nanoseconds)>;
// A signal whose end stops PingN and PingOngoing.
using Stopper = runtime::Context;

struct PingerOptions {
  // Kept for periodic ping operations; nothing reads it yet.
  std::chrono::nanoseconds ping_interval = std::chrono::seconds(1);
  // The HTTP/3 pinger's packet-loss timeout.
  std::chrono::nanoseconds max_timeout = std::chrono::seconds(5);
  // Called by RoundTripPinger::Ping; no option sets them.
  OnPingRecvType on_recv;
  OnPingLostType on_lost;
  // TLS peers are not verified (HTTPS and HTTP/3).
  bool skip_tls_verification = false;
  // Roots accepted besides the system roots (HTTPS and HTTP/3), or null: a
  // chain to one of them (each an anchor) is accepted whatever names it
  // carries (tls::ServerChainCheck).
  std::shared_ptr<const tls::CaPool> additional_root_cas;
  // The interface whose sockets the pinger uses; empty: the system's routing.
  std::string interface_name;
};

// A function that edits PingerOptions.
using Option = std::function<void(PingerOptions&)>;
Option WithPingInterval(std::chrono::nanoseconds d);
Option WithMaxTimeout(std::chrono::nanoseconds d);
Option WithAdditionalRootCAs(std::shared_ptr<const tls::CaPool> pool);
Option WithInterfaceName(std::string name);
Option WithSkipTLSVerification();

// The defaults with every option applied in order (a later one wins).
PingerOptions ParseOptions(const std::vector<Option>& options);

// One network exchange per Ping. Implementations guard their own state: any
// number of threads may call Ping at once.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  // The target as configured.
  virtual std::string Address() const = 0;
  // 4 or 6 for the target's address family, 0 when it cannot be told.
  virtual int IPVersion() const = 0;
  // One round trip, bounded by `timeout` (and by `ctx`). A ping that gets no
  // answer in time fails with kPingerTimeout (possibly wrapped).
  virtual Expected<std::chrono::nanoseconds> Ping(const runtime::Context& ctx,
                                                  std::chrono::nanoseconds timeout) = 0;
  virtual PingProtocol Protocol() const = 0;
  // Resolves the target's host name ahead of pinging.
  virtual Status ResolveHostname(std::chrono::nanoseconds timeout) = 0;
};

// A latency probe bound to one target. Any thread; one pinger may be pinged
// from several threads at once.
class Pinger {
 public:
  virtual ~Pinger() = default;
  virtual std::string Address() const = 0;
  virtual int IPVersion() const = 0;
  virtual const PingerOptions& Options() const = 0;
  // One round trip: its RTT, or kPingerTimeout when no answer came in time,
  // or another error.
  virtual Expected<std::chrono::nanoseconds> Ping(const runtime::Context& ctx,
                                                  std::chrono::nanoseconds timeout) = 0;
  // Periodic pinging; declared for the interface, not implemented by the
  // pingers here (they fail with "not implemented").
  virtual Status PingN(const runtime::Context& ctx, const Stopper& stop, int count,
                       OnPingRecvType on_recv, OnPingLostType on_lost) = 0;
  virtual Status PingOngoing(const runtime::Context& ctx, const Stopper& stop,
                             OnPingRecvType on_recv, OnPingLostType on_lost) = 0;
  virtual PingProtocol Protocol() const = 0;
  virtual Status ResolveHostname(std::chrono::nanoseconds timeout) = 0;
};

// The Pinger over a RoundTripper: maps every timeout to kPingerTimeout (and
// on_lost), caps an answered RTT at the timeout (and calls on_recv).
class RoundTripPinger final : public Pinger {
 public:
  RoundTripPinger(std::shared_ptr<RoundTripper> rt, PingerOptions options)
      : rt_(std::move(rt)), options_(std::move(options)) {}

  std::string Address() const override { return rt_->Address(); }
  int IPVersion() const override { return rt_->IPVersion(); }
  const PingerOptions& Options() const override { return options_; }
  Expected<std::chrono::nanoseconds> Ping(const runtime::Context& ctx,
                                          std::chrono::nanoseconds timeout) override;
  Status PingN(const runtime::Context& ctx, const Stopper& stop, int count, OnPingRecvType on_recv,
               OnPingLostType on_lost) override;
  Status PingOngoing(const runtime::Context& ctx, const Stopper& stop, OnPingRecvType on_recv,
                     OnPingLostType on_lost) override;
  PingProtocol Protocol() const override { return rt_->Protocol(); }
  Status ResolveHostname(std::chrono::nanoseconds timeout) override {
    return rt_->ResolveHostname(timeout);
  }

  RoundTripper& round_tripper() const { return *rt_; }

 private:
  std::shared_ptr<RoundTripper> rt_;
  PingerOptions options_;
};

// A pinger URL protocol://host[:port][#fragment], taken apart.
struct ParsedURL {
  std::string protocol;  // lower case
  std::string host;      // host with its port, brackets kept
  bool skip_verify = false;
};

// Parses a pinger URL. Path, query and user information are ignored. Errors:
// "invalid anyping protocol URL: %w", "anyping URL missing protocol (scheme):
// %s", "anyping URL has unsupported protocol: %s (supported: %v)", "anyping
// URL missing host: %s", "anyping URL fragment is not parseable: %s". The
// skip flag is set when the (lower-cased) fragment's first "skipverify" value
// is non-empty.
Expected<ParsedURL> ParseURL(std::string_view text);

// True when `err` means the ping timed out: it is or wraps kPingerTimeout.
// Round trippers turn the expiry of their own per-ping deadline into
// kPingerTimeout where it happens (our contexts carry no cancellation cause),
// so a deadline of the caller's context is not a pinger timeout.
bool isPingerError(const runtime::Context& ctx, const Error& err);

// True when `err` carries, at any depth of wrapping, the system error
// EHOSTUNREACH ("No route to host"): the kernel refused the send or the
// connection because the route to the target is unreachable. Decided on the
// error number, never on the message's wording.
bool isNoRouteError(const Error& err);

// 4 for an IPv4 literal (also written as ::ffff:a.b.c.d), 6 for another IP
// literal, 0 when the text is not host:port or the host is not a literal.
int ipVersion(std::string_view host_port);

struct UDPAddr {
  std::string ip;
  uint16_t port = 0;
  std::string zone;
};

// Resolved addresses of a host in the order the resolver gave them.
using HostLookupFunc =
    std::function<Expected<std::vector<std::string>>(const runtime::Context&, const std::string&)>;

// Resolves host:port to one UDP address: the first IPv4 address, else the
// first address. Errors: SplitHostPort's, "resolve %s: %w", "no addresses
// found for %s", and an unknown service's. The lookup runs getaddrinfo (the
// context is checked after it; the system resolver cannot be interrupted).
Expected<UDPAddr> resolveUDPAddr(const runtime::Context& ctx, std::string_view host_port);
Expected<UDPAddr> resolveUDPAddr(const runtime::Context& ctx, std::string_view host_port,
                                 const HostLookupFunc& lookup);

}  // namespace qel::anyping
