// The ICMP round tripper: one echo request per ping (protocol "icmp").
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "probes/anyping/pingers/icmp_echo.h"
#include "probes/anyping/pinger.h"

namespace qel::anyping {

// "socket operation not permitted": the first line of the error of a ping
// whose echo socket may not be opened. Find it with IsSocketNotPermitted; the
// system's cause stays matchable with Is.
extern const Error kSocketNotPermitted;

// True when `err` is the joined permission error of an ICMP ping.
bool IsSocketNotPermitted(const Error& err);

// True when `err` is or wraps EPERM or EACCES, or its lower-cased message
// holds "operation not permitted" or "permission denied".
bool isPermissionError(const Error& err);

// The first address of interface `name` (loopback and link-local skipped)
// of the wanted family, or "" (also when the interface does not exist).
std::string interfaceSourceIP(std::string_view name, bool want_ipv4);

class ICMPRoundTripper final : public RoundTripper {
 public:
  // Stores the address and interface, and tries to resolve once (5 s); a
  // failure is only logged ("initial DNS resolution failed, will resolve
  // lazily"): the pinger pings by host name until ResolveHostname succeeds.
  ICMPRoundTripper(std::string address, const PingerOptions& options);

  std::string Address() const override { return address_; }
  // 4 or 6 once resolved, 0 before.
  int IPVersion() const override;
  // One echo under a deadline of `timeout`. No reply: kPingerTimeout. An
  // interface without a source address: "cannot bind ping to interface %q:
  // source address not yet resolved". A socket that may not be opened: the
  // two-line "socket operation not permitted\n<cause>".
  Expected<std::chrono::nanoseconds> Ping(const runtime::Context& ctx,
                                          std::chrono::nanoseconds timeout) override;
  PingProtocol Protocol() const override { return "icmp"; }
  Status ResolveHostname(std::chrono::nanoseconds timeout) override { return resolve(timeout); }

 private:
  Status resolve(std::chrono::nanoseconds timeout);

  const std::string address_;
  const std::string interface_name_;
  HostResolver resolver_{address_};  // one lookup of address_ at a time
  mutable std::shared_mutex mu_;
  std::string resolved_address_;  // guarded by mu_
  std::string source_ip_;         // guarded by mu_
};

// Never fails.
Expected<std::shared_ptr<RoundTripper>> NewICMPRoundTripper(std::string_view address,
                                                            const PingerOptions& options);

}  // namespace qel::anyping
