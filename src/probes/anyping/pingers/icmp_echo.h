// ICMP echo: the system facility under the ICMP round tripper. One echo
// request per call over an unprivileged datagram ICMP socket (the kernel
// picks the echo identifier and filters replies by it); a raw socket when the
// datagram kind is refused and the process may open raw ones.
#pragma once

#include <chrono>
#include <memory>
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

// Resolves one host name to one IP literal (an IP literal is returned as it
// is), preferring IPv4, with at most one lookup running at a time: a caller
// that comes while a lookup runs waits for that lookup's answer instead of
// starting another, so a resolver that never answers costs one thread, not
// one per ping. The system resolver cannot be interrupted: the lookup runs
// as a task of the resolver's own group and may outlast the caller's
// timeout; the destructor stops the group and waits for it (with a warning
// when it takes long). Any thread.
class HostResolver {
 public:
  explicit HostResolver(std::string host);
  ~HostResolver();
  HostResolver(const HostResolver&) = delete;
  HostResolver& operator=(const HostResolver&) = delete;

  // Fails with the resolver's error ("lookup <host>: <reason>"), or with
  // "lookup <host>: i/o timeout" when no answer came within `timeout`.
  Expected<std::string> Resolve(std::chrono::nanoseconds timeout);

  struct State;

 private:
  std::string host_;
  std::unique_ptr<State> s_;
};

}  // namespace qel::anyping
