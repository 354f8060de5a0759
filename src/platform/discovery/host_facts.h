// The facts about this host that discovery announces: its name and its
// network interfaces with their addresses.
//
// The device platform's hardware facade knows these too; discovery reads
// them through this small interface, and the service assembly passes the
// facade in (HardwareHostFacts, hardware_host_facts.h). SystemHostFacts()
// reads the system directly, for callers without a facade.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "foundation/errors/error.h"
#include "platform/discovery/service.h"

namespace qel::discovery {

struct HostInterface {
  std::string name;  // such as "eth0"
  unsigned index = 0;
  bool up = false;
  bool multicast = false;
  bool loopback = false;
  std::vector<IpAddress> addrs;
};

class HostFacts {
 public:
  virtual ~HostFacts() = default;
  // The system host name, such as "box.localdomain"; an error when it cannot
  // be read. Any thread.
  virtual Expected<std::string> HostName() const = 0;
  // The network interfaces with their addresses; empty when they cannot be
  // read. Any thread.
  virtual std::vector<HostInterface> Interfaces() const = 0;
};

// gethostname(2) and getifaddrs(3).
std::shared_ptr<const HostFacts> SystemHostFacts();

}  // namespace qel::discovery
