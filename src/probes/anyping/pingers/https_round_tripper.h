// The HTTPS round tripper: one HEAD request over HTTP/1.1 and TLS per ping
// (protocol "https"), on one kept-alive connection of our own, timed where
// the bytes are: from the moment the request has been written completely to
// the moment the first byte of the response can be read.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "foundation/runtime/clock.h"
#include "probes/anyping/pinger.h"

namespace qel::anyping {

class HTTPSRoundTripper final : public RoundTripper {
 public:
  // TLS: the server name is the address's host (brackets removed), or the
  // whole address when it has no port. Skipped verification, the connection
  // check with `additional_root_cas` (tls::ServerChainCheck), or the standard check
  // (system roots and the server name). Only HTTP/1.1 is offered. Sockets are
  // bound with netbind::BindControl(interface_name). Never fails.
  // `clock` times the idle connection's closing.
  HTTPSRoundTripper(std::string address, const PingerOptions& options,
                    const runtime::Clock& clock = runtime::RealClock());
  ~HTTPSRoundTripper() override;

  std::string Address() const override;
  // ipVersion(address): 0 for a host name or an address without a port.
  int IPVersion() const override;
  // HEAD https://<address> with "Host" = address and the sensor's
  // "User-Agent", under a deadline of `timeout` (its expiry: an error that
  // wraps kPingerTimeout). A connection idle for less than 30 s is reused,
  // so handshakes never enter the RTT; one idle for 30 s is closed then,
  // without waiting for the next ping. A status of 500 or more fails with
  // "http ping failure: %d"; every other status is an answer. Concurrent
  // pings queue for the one connection. Redirects are not followed (a 3xx
  // answer is timed like any other).
  Expected<std::chrono::nanoseconds> Ping(const runtime::Context& ctx,
                                          std::chrono::nanoseconds timeout) override;
  PingProtocol Protocol() const override { return "https"; }
  Status ResolveHostname(std::chrono::nanoseconds) override { return Ok(); }

  // The number of TCP+TLS connections opened so far (diagnostics, tests).
  int ConnectionsOpened() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;  // shared with the idle timer's callback
};

// Never fails.
Expected<std::shared_ptr<RoundTripper>> NewHTTPSRoundTripper(std::string_view address,
                                                             const PingerOptions& options);

}  // namespace qel::anyping
