/*
 * Measures a round trip with an ICMP echo, optionally sent from the address of one network
 * interface. resolve() looks the host up and stores its address together with the interface's
 * source address; Ping copies that pair, sends through Echo and sorts the outcome into a time, a
 * timeout, a permission error or the error as it came. The shared mutex guards just this pair and
 * is held neither during a lookup nor during an echo, so slow network work does not block
 * IPVersion.
 */
#include "probes/anyping/pingers/icmp_round_tripper.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "foundation/log/log.h"
#include "foundation/text/format.h"
#include "probes/anyping/pingers/socket_wait.h"

namespace qel::anyping {
namespace {

// Two errors in one, as a join of both: the message is both messages, one
// per line; the cause chain is the system's, and the first is found by type.
class JoinedPermissionError final : public ErrorImpl {
 public:
  explicit JoinedPermissionError(Error cause) : cause_(std::move(cause)) {}
  std::string Message() const override {
    return kSocketNotPermitted.Message() + "\n" + cause_.Message();
  }
  // Only the system's error is on the cause chain, so isPermissionError can still find an errno it
  // carries. The pointer is valid as long as this object.
  const Error* Cause() const override { return &cause_; }
  std::string TypeName() const override { return "*errors.joinError"; }

 private:
  Error cause_;
};

std::string Lower(std::string s) {
  // The cast to unsigned char matters: std::tolower is undefined for most negative values, which a
  // plain char can hold.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

const Error kSocketNotPermitted("socket operation not permitted");

bool IsSocketNotPermitted(const Error& err) {
  return Is(err, kSocketNotPermitted) || As<JoinedPermissionError>(err) != nullptr;
}

bool isPermissionError(const Error& err) {
  // Each link is asked for its own number, so a wrapped EPERM counts; the text search below serves
  // errors that carry no number.
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    int n = detail::ErrnoOf(*e);
    if (n == EPERM || n == EACCES) return true;
  }
  std::string m = Lower(err.Message());
  return m.find("operation not permitted") != std::string::npos ||
         m.find("permission denied") != std::string::npos;
}

std::string interfaceSourceIP(std::string_view name, bool want_ipv4) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* a = list; a != nullptr && found.empty(); a = a->ifa_next) {
    // An interface is listed once per address, and an entry may have no address at all.
    if (a->ifa_addr == nullptr || name != a->ifa_name) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      in_addr ip = reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr;
      uint32_t h = ntohl(ip.s_addr);
      bool loopback = (h >> 24) == 127;
      bool link_local = (h >> 16) == 0xa9fe;
      if (loopback || link_local || !want_ipv4) continue;
      inet_ntop(AF_INET, &ip, buf, sizeof buf);
      found = buf;
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      in6_addr ip = reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr;
      if (IN6_IS_ADDR_LOOPBACK(&ip) || IN6_IS_ADDR_LINKLOCAL(&ip) || want_ipv4) continue;
      if (IN6_IS_ADDR_V4MAPPED(&ip)) continue;
      inet_ntop(AF_INET6, &ip, buf, sizeof buf);
      found = buf;
    }
  }
  freeifaddrs(list);
  return found;
}

ICMPRoundTripper::ICMPRoundTripper(std::string address, const PingerOptions& options)
    : address_(std::move(address)), interface_name_(options.interface_name) {
  if (Status s = resolve(std::chrono::seconds(5)); !s) {
    log::Debug("initial DNS resolution failed, will resolve lazily",
               {{"address", address_}, {"error", s.error()}});
  }
}

Status ICMPRoundTripper::resolve(std::chrono::nanoseconds timeout) {
  Expected<std::string> ip = resolver_.Resolve(timeout);
  if (!ip) return Unexpected(ip.error());
  if (ip->empty()) return Unexpected(text::Errorf("could not resolve address: %s", address_));
  std::string source;
  if (!interface_name_.empty()) {
    source = interfaceSourceIP(interface_name_, ipVersion("[" + *ip + "]:0") == 4);
  }
  // Both fields change under one lock, so Ping cannot pair a new address with an old source. A
  // failed lookup has returned above and leaves the earlier pair in use.
  std::unique_lock lock(mu_);
  resolved_address_ = *ip;
  source_ip_ = source;
  return Ok();
}

int ICMPRoundTripper::IPVersion() const {
  std::shared_lock lock(mu_);
  if (resolved_address_.empty()) return 0;
  return ipVersion("[" + resolved_address_ + "]:0");
}

Expected<std::chrono::nanoseconds> ICMPRoundTripper::Ping(const runtime::Context& ctx,
                                                          std::chrono::nanoseconds timeout) {
  std::string resolved, source;
  {
    std::shared_lock lock(mu_);
    resolved = resolved_address_;
    source = source_ip_;
  }
  // The clock starts before a possible lookup, whose time comes out of the echo's share: with a
  // timeout of 1 s and a lookup of 300 ms, the echo gets just under 700 ms.
  const auto started = std::chrono::steady_clock::now();
  EchoRequest request;
  if (resolved.empty()) {
    // Not resolved yet: resolve for this ping only, within its time.
    Expected<std::string> ip = resolver_.Resolve(timeout);
    if (!ip) return Unexpected(ip.error());
    if (ip->empty()) return Unexpected(text::Errorf("could not resolve address: %s", address_));
    request.address = *ip;
  } else {
    request.address = resolved;
  }
  if (!interface_name_.empty()) {
    if (source.empty()) {
      return Unexpected(text::Errorf(
          "cannot bind ping to interface %q: source address not yet resolved", interface_name_));
    }
    request.source = source;
  }
  request.timeout = timeout - (std::chrono::steady_clock::now() - started);
  if (request.timeout <= std::chrono::nanoseconds(0)) return Unexpected(kPingerTimeout);
  Expected<EchoStats> stats = Echo(ctx, request);
  if (!stats) {
    // Tested before permissions, so an error that both tests accept counts as a timeout.
    if (isPingerError(ctx, stats.error())) return Unexpected(kPingerTimeout);
    if (isPermissionError(stats.error())) {
      return Unexpected(Error(std::make_shared<JoinedPermissionError>(stats.error())));
    }
    return Unexpected(stats.error());
  }
  if (stats->received == 0) return Unexpected(kPingerTimeout);
  return stats->max_rtt;
}

Expected<std::shared_ptr<RoundTripper>> NewICMPRoundTripper(std::string_view address,
                                                            const PingerOptions& options) {
  return std::shared_ptr<RoundTripper>(
      std::make_shared<ICMPRoundTripper>(std::string(address), options));
}

}  // namespace qel::anyping
