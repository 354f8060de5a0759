// The DNS round tripper: one type-A query over UDP to a server on port 53 per
// ping (protocol "dns"), on our own socket with our own timing; ldns is only
// the message codec.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "foundation/netbind/netbind.h"
#include "probes/anyping/pinger.h"

namespace qel::anyping {

// The name every DNS ping asks for (type A, class IN, no recursion): stable
// and widely resolvable.
inline constexpr std::string_view kDNSPingQueryName = "www.google.com.";

class DNSRoundTripper final : public RoundTripper {
 public:
  DNSRoundTripper(std::string address, const PingerOptions& options);

  std::string Address() const override { return address_; }
  int IPVersion() const override { return ipVersion(address_); }
  // One query with a fresh random id to `address`, over a socket of its own
  // bound to the pinger's interface. The RTT runs from just before the send
  // to the kernel's receive timestamp of the first datagram that answers
  // this query (same id, a response); its content (answers, response code)
  // is not examined. No answer within `timeout`: kPingerTimeout (a lost
  // ping). Any thread.
  Expected<std::chrono::nanoseconds> Ping(const runtime::Context& ctx,
                                          std::chrono::nanoseconds timeout) override;
  PingProtocol Protocol() const override { return "dns"; }
  Status ResolveHostname(std::chrono::nanoseconds) override { return Ok(); }

  // The name asked for; kDNSPingQueryName unless a test sets another.
  void SetQueryName(std::string name) { query_name_ = std::move(name); }

 private:
  const std::string address_;
  netbind::ControlFunc control_;
  std::string query_name_{kDNSPingQueryName};
};

// Fails with "the only supported UDP ping is DNS over UDP on :53" unless the
// address is longer than two characters and ends with ":53".
Expected<std::shared_ptr<RoundTripper>> NewDNSRoundTripper(std::string_view address,
                                                           const PingerOptions& options);

}  // namespace qel::anyping
