/*
 * Opens UDP sockets to DNS servers and keeps a record of which servers replied. Dial adds a
 * DnsDial to the tracker's list and shares it with the DnsConn it returns; DnsConn::Read sets its
 * answered flag, and Result sorts the list into the answering resolver and the failed ones. The
 * list is guarded by mu_, while the flag is atomic because Read sets it without that lock. Reset
 * starts a new round.
 */
#include "collectors/bandwidth/dns_dial_tracker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "foundation/url/url_parse.h"
#include "probes/anyping/pingers/socket_wait.h"

namespace qel::collectors::bandwidth {
namespace {

Error SystemError(std::string_view op, int err) {
  return Error(std::string(op) + ": " + std::strerror(err));
}

}  // namespace

std::string DialHost(std::string_view address) {
  if (auto split = url::SplitHostPort(address)) return split->first;
  return std::string(address);
}

DnsConn::DnsConn(int fd, std::shared_ptr<DnsDial> dial) : fd_(fd), dial_(std::move(dial)) {}

DnsConn::~DnsConn() {
  if (fd_ >= 0) ::close(fd_);
}

Status DnsConn::Write(std::span<const uint8_t> data) {
  // MSG_NOSIGNAL makes a broken socket come back as an error instead of raising SIGPIPE.
  if (::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) < 0) return Unexpected(SystemError("write", errno));
  return Ok();
}

Expected<size_t> DnsConn::Read(const runtime::Context& ctx, std::span<uint8_t> out,
                               std::chrono::steady_clock::time_point deadline) {
  anyping::detail::ContextWaker waker(ctx);
  for (;;) {
    if (auto st = anyping::detail::WaitFd(waker, fd_, POLLIN, deadline); !st) return Unexpected(st.error());
    ssize_t n = ::recv(fd_, out.data(), out.size(), MSG_DONTWAIT);
    if (n < 0) {
      // A socket reported readable can still have nothing to deliver, so the wait starts again.
      // The deadline is a fixed point in time, so retries do not extend it.
      if (errno == EAGAIN || errno == EINTR) continue;
      return Unexpected(SystemError("read", errno));
    }
    if (n > 0) dial_->answered.store(true);
    return static_cast<size_t>(n);
  }
}

DnsDialTracker::DnsDialTracker(netbind::ControlFunc control) : control_(std::move(control)) {}

Expected<std::unique_ptr<DnsConn>> DnsDialTracker::Dial(const runtime::Context& ctx,
                                                        std::string_view network,
                                                        std::string_view address) {
  auto dial = std::make_shared<DnsDial>();
  dial->host = DialHost(address);
  {
    // Recorded before any check, so a server whose dial fails below still counts among the failed
    // ones.
    std::lock_guard lock(mu_);
    dials_.push_back(dial);
  }
  if (network != "udp") return Unexpected(Error("unsupported network " + std::string(network)));
  if (auto err = ctx.Err()) return Unexpected(*err);

  std::string port = "53";
  if (auto split = url::SplitHostPort(address)) port = split->second;
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
  // atoi gives 0 for text that is not a number, so the range check refuses that as well as a port
  // such as 70000.
  const int port_number = std::atoi(port.c_str());
  if (port_number <= 0 || port_number > 65535) {
    return Unexpected(Error("invalid DNS server address: " + std::string(address)));
  }
  // inet_pton accepts numeric addresses only, so a host name is refused and never looked up.
  if (::inet_pton(AF_INET, dial->host.c_str(), &s4->sin_addr) == 1) {
    s4->sin_family = AF_INET;
    s4->sin_port = htons(static_cast<uint16_t>(port_number));
    len = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, dial->host.c_str(), &s6->sin6_addr) == 1) {
    family = AF_INET6;
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(static_cast<uint16_t>(port_number));
    len = sizeof(sockaddr_in6);
  } else {
    return Unexpected(Error("invalid DNS server address: " + std::string(address)));
  }
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Unexpected(SystemError("socket", errno));
  // The connection owns the descriptor from here on, so the error returns below close it.
  auto conn = std::make_unique<DnsConn>(fd, dial);
  // Runs before connect, which fixes the route and source address; an interface binding made later
  // would miss that choice.
  if (control_) {
    if (auto st = control_("udp", address, fd); !st) return Unexpected(st.error());
  }
  // Connecting a datagram socket sends nothing, so success does not show that the server is there;
  // only a reply does.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    return Unexpected(SystemError("dial udp " + std::string(address), errno));
  }
  return conn;
}

void DnsDialTracker::Reset() {
  std::lock_guard lock(mu_);
  // An open DnsConn keeps its own reference to its record, so a late reply is still stored without
  // harm but no longer shows in Result.
  dials_.clear();
}

DnsDialTracker::Outcome DnsDialTracker::Result() const {
  std::lock_guard lock(mu_);
  Outcome out;
  // Works per dial, not per host: with A unanswered, B answered and A unanswered again, resolver
  // is B and failed is A, A. A dial still waiting for its reply counts as failed.
  for (const auto& dial : dials_) {
    if (dial->answered.load()) {
      out.resolver = dial->host;
    } else if (out.failed.size() < kMaxFailedResolvers) {
      out.failed.push_back(dial->host);
    }
  }
  return out;
}

}  // namespace qel::collectors::bandwidth
