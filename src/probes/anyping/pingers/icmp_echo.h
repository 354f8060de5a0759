// ICMP echo: the system facility under the ICMP round tripper. One echo
// request per call over an unprivileged datagram ICMP socket (the kernel
// picks the echo identifier and filters replies by it); a raw socket when the
// datagram kind is refused and the process may open raw ones.
#pragma once

#include <chrono>
#include <string>

#include "foundation/errors/error.h"
#include "foundation/runtime/context.h"

namespace qel::anyping {

struct EchoRequest {
  std::string address;          // an IPv4 or IPv6 literal (zone after "%")
  std::string source;           // source IP literal, or empty
  std::chrono::nanoseconds timeout{std::chrono::seconds(1)};
  int ttl = 64;
  size_t payload_size = 24;
  int traffic_class = 0;
};

struct EchoStats {
  int received = 0;
  std::chrono::nanoseconds max_rtt{0};
};

// Sends one echo request and waits for its reply. The RTT runs from just
// before the send to the kernel's receive timestamp of the reply. No reply
// within the timeout gives received == 0 (no error); the context ending
// gives its error. Socket failures come back as errno errors ("socket:
// Permission denied"). Any thread; each call uses its own socket.
Expected<EchoStats> Echo(const runtime::Context& ctx, const EchoRequest& request);

// Resolves `host` to one IP literal (an IP literal is returned as it is),
// preferring IPv4. Fails with the resolver's error; the timeout bounds the
// wait for the resolver (the lookup itself cannot be interrupted and may
// finish later on its own thread).
Expected<std::string> ResolveIP(const std::string& host, std::chrono::nanoseconds timeout);

}  // namespace qel::anyping
