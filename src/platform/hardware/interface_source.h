// InterfaceSource: the system's list of network interfaces, its default
// route and its change events, for the network facet.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/errors/error.h"
#include "foundation/runtime/context.h"

namespace qel::hardware {

// One address of an interface. `family` is AF_INET (the first 4 bytes hold
// the address) or AF_INET6.
struct IpAddress {
  int family = 0;
  std::array<uint8_t, 16> bytes{};

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// One interface as the system lists it.
struct SystemInterface {
  std::string name;
  unsigned index = 0;  // the system's interface index, 0 when unknown
  bool up = false;     // administratively up
  bool loopback = false;
  bool multicast_capable = false;  // the interface takes multicast traffic
  int64_t mtu = 0;
  std::string mac;          // lower-case "aa:bb:cc:dd:ee:ff", "" without one
  bool is_virtual = false;  // not backed by a bus device (bridge, veth, dummy, ...)
  std::vector<IpAddress> unicast;
  std::vector<IpAddress> multicast;
};

class InterfaceSource {
 public:
  virtual ~InterfaceSource() = default;

  // Every interface in the system's order with its addresses. Fails with the
  // system's error. Any thread.
  virtual Expected<std::vector<SystemInterface>> List() = 0;

  // The name of the interface that carries the IPv4 default route (else the
  // IPv6 one); "" when there is none or it cannot be read. Any thread.
  virtual std::string DefaultRouteInterface() = 0;

  // Calls `on_change` after each batch of link, address or route events
  // until `ctx` is done, then returns Ok. Fails at once when the system
  // offers no such events (callers then poll). Blocks: run it on a task of
  // its own. `on_change` must not block.
  virtual Status WatchChanges(const runtime::Context& ctx, const std::function<void()>& on_change) = 0;
};

}  // namespace qel::hardware
