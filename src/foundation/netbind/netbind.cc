/*
 * Builds the callback a dialer runs on a new socket to tie it to one network interface. The
 * interface name is resolved once, when the callback is made, and the name and index found then
 * are shared, read-only, by every later call. A failed lookup still yields a callback, one that
 * reports the saved error per socket.
 */
#include "foundation/netbind/netbind.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

namespace qel::netbind {

namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

struct Target {
  std::string name;
  unsigned index;
};

Status BindSocket(const Target& target, const detail::SetSockOptFunc& set_sock_opt,
                  std::string_view network, int fd) {
  // The length leaves out the terminating null; Linux takes the name by length and terminates its
  // own copy.
  if (set_sock_opt(fd, SOL_SOCKET, SO_BINDTODEVICE, target.name.c_str(),
                   static_cast<socklen_t>(target.name.size())) == 0) {
    return Ok();
  }
  // errno is read first, since building the message below may make calls that overwrite it.
  const int err = errno;
  if (err != EPERM) {
    return Unexpected("bind socket to interface " + target.name + ": " + ErrnoText(err));
  }
  // Not permitted here: restrict the outgoing interface instead. Both
  // options take the index in network byte order.
  const bool ipv6 = network == "tcp6" || network == "udp6";
  // Index 3 must go out as bytes 00 00 00 03; host order on a little-endian machine would name
  // another interface.
  const uint32_t index = htonl(target.index);
  const int level = ipv6 ? IPPROTO_IPV6 : IPPROTO_IP;
  const int option = ipv6 ? IPV6_UNICAST_IF : IP_UNICAST_IF;
  if (set_sock_opt(fd, level, option, &index, sizeof index) != 0) {
    const int unicast_err = errno;
    return Unexpected(std::string("set ") + (ipv6 ? "IPV6_UNICAST_IF" : "IP_UNICAST_IF") + " to " +
                      target.name + ": " + ErrnoText(unicast_err));
  }
  return Ok();
}

}  // namespace

namespace detail {

ControlFunc BindControlWith(std::string_view interface_name, SetSockOptFunc set_sock_opt) {
  if (interface_name.empty()) return nullptr;
  const std::string name(interface_name);
  const unsigned index = if_nametoindex(name.c_str());
  // Zero is not a valid interface index, so it marks a failed lookup.
  if (index == 0) {
    const int err = errno;
    const Error lookup_error(err == ENODEV || err == ENXIO
                                 ? "no such network interface: " + name
                                 : "look up network interface " + name + ": " + ErrnoText(err));
    return [lookup_error](std::string_view, std::string_view, int) -> Status {
      return Unexpected(lookup_error);
    };
  }
  // Copies of the returned function share this one constant Target, so concurrent calls need no
  // lock.
  auto target = std::make_shared<const Target>(Target{name, index});
  return [target, set_sock_opt = std::move(set_sock_opt)](std::string_view network,
                                                          std::string_view, int fd) {
    return BindSocket(*target, set_sock_opt, network, fd);
  };
}

}  // namespace detail

ControlFunc BindControl(std::string_view interface_name) {
  return detail::BindControlWith(
      interface_name, [](int fd, int level, int name, const void* value, socklen_t length) {
        return ::setsockopt(fd, level, name, value, length);
      });
}

}  // namespace qel::netbind
