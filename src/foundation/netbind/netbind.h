// Binding the sockets a dialer makes to one network interface, so that a
// probe measures over the interface it was asked to use.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <string_view>

#include "foundation/errors/error.h"

namespace qel::netbind {

// A socket-control callback: called for each new socket before it connects,
// with the socket's network kind ("tcp4", "tcp6", "udp4", "udp6", ...), the
// address it is about to connect to and the socket. An error fails that dial.
// May run on many sockets at once.
using ControlFunc =
    std::function<Status(std::string_view network, std::string_view address, int fd)>;

// A callback that binds each socket to the interface named `interface_name`,
// or an empty function for an empty name (the dialer binds nothing).
//
// The interface is looked up once, here; when the lookup fails, the callback
// fails every socket with the lookup's error. Otherwise it binds the socket
// with SO_BINDTODEVICE; where the system does not permit that (EPERM), it
// falls back to IPV6_UNICAST_IF for the kinds "tcp6" and "udp6" and
// IP_UNICAST_IF for every other kind, set to the interface's index. The
// callback returns the failing option call's error. Any thread.
ControlFunc BindControl(std::string_view interface_name);

namespace detail {

// setsockopt(2) or a stand-in for tests.
using SetSockOptFunc =
    std::function<int(int fd, int level, int name, const void* value, socklen_t length)>;

// BindControl with the option calls going through `set_sock_opt`, which
// returns 0 or -1 with errno set.
ControlFunc BindControlWith(std::string_view interface_name, SetSockOptFunc set_sock_opt);

}  // namespace detail

}  // namespace qel::netbind
