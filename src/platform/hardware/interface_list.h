// The platform-neutral part of enumerating interfaces: which interfaces are
// usable, which address stands for each, and their order. Pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/hardware/interface_source.h"
#include "platform/hardware/network.h"

namespace qel::hardware {

// False for interfaces that are down and for tunnels: names beginning with
// "tun", "tap", "utun", "ppp" or "wg", or containing "vpn".
bool IsUsableInterface(const SystemInterface& iface);

// True for an address that may stand for an interface: not unspecified,
// loopback, link-local, multicast or the IPv4 limited broadcast.
bool IsUsableAddress(const IpAddress& addr);

// The textual form: dotted for IPv4 and IPv4-mapped IPv6, RFC 5952 for IPv6.
std::string FormatAddress(const IpAddress& addr);

// The address that stands for the interface: the first usable IPv4 (or
// IPv4-mapped) address among the unicast then multicast ones, else the first
// usable IPv6 one, else "".
std::string ChooseLocalIP(const SystemInterface& iface);

// The usable interfaces as records (Name, MTU, LocalIP, MACAddress), ordered:
// those with an IPv4 address first; within each group interfaces backed by a
// device before virtual ones; then names in byte order.
std::vector<NetworkInterface> EnumerateInterfaces(const std::vector<SystemInterface>& system);

// The interface that carries traffic: the one named `default_route` when it
// is listed with an address, else the first listed with an address; nullptr
// when none has one.
const NetworkInterface* FirstActiveInterface(const std::vector<NetworkInterface>& list,
                                             std::string_view default_route);

}  // namespace qel::hardware
