// DnsDialTracker: remembers which DNS servers a lookup dialled and which of
// them answered, for the web probe's record of the resolver that answered
// and the ones that did not.
//
// Every connection the web probe's own DNS client opens to a DNS server goes
// through Dial. A read that returns bytes marks its dial answered.
//
// Threads: Dial, Reset and Result may be called from any thread at once; a
// DnsConn is used by one thread at a time (its answered flag is atomic, as
// Result may read it meanwhile).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors/error.h"
#include "foundation/netbind/netbind.h"
#include "foundation/runtime/context.h"

namespace qel::collectors::bandwidth {

struct DnsDial {
  std::string host;  // the DNS server's address, without port
  std::atomic<bool> answered{false};
};

// A datagram socket connected to one DNS server. Closed by its destructor.
class DnsConn {
 public:
  DnsConn(int fd, std::shared_ptr<DnsDial> dial);
  ~DnsConn();
  DnsConn(const DnsConn&) = delete;
  DnsConn& operator=(const DnsConn&) = delete;

  // Sends one datagram; the system's error on failure.
  Status Write(std::span<const uint8_t> data);
  // Waits for one datagram until `deadline` (kPingerTimeout's text "i/o
  // timeout" style error) or the end of `ctx` (its error); returns its size.
  // More than zero bytes mark the dial answered.
  Expected<size_t> Read(const runtime::Context& ctx, std::span<uint8_t> out,
                        std::chrono::steady_clock::time_point deadline);

 private:
  int fd_;
  std::shared_ptr<DnsDial> dial_;
};

class DnsDialTracker {
 public:
  // Sockets are set up by `control` (binding to the pinned interface; may be
  // empty).
  explicit DnsDialTracker(netbind::ControlFunc control = nullptr);

  // Records a dial of `address` ("ip:port", "[ipv6]:port" or a bare IP) and
  // opens a connected "udp" socket to it. Fails with "unsupported network"
  // for other networks, "invalid DNS server address: <address>", or the
  // system's error; the dial stays recorded (unanswered) either way.
  Expected<std::unique_ptr<DnsConn>> Dial(const runtime::Context& ctx, std::string_view network,
                                          std::string_view address);
  // Forgets every recorded dial.
  void Reset();

  struct Outcome {
    std::string resolver;             // the last answered dial's host, or ""
    std::vector<std::string> failed;  // unanswered hosts, in dial order, at most 5
  };
  Outcome Result() const;

  static constexpr size_t kMaxFailedResolvers = 5;

 private:
  const netbind::ControlFunc control_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<DnsDial>> dials_;
};

// The host part of `address`: without its port and brackets, or the whole
// address when it has no port.
std::string DialHost(std::string_view address);

}  // namespace qel::collectors::bandwidth
