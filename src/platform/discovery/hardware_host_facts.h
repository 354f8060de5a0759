// The host facts discovery announces, read from the hardware facade: the
// host name of the device facet and every interface of the network facet
// with its index, flags and addresses. The service assembly hands this to
// discovery so that both see the device the same way (a pinned or scripted
// facade included).
#pragma once

#include <memory>

#include "platform/discovery/host_facts.h"
#include "platform/hardware/hardware.h"

namespace qel::discovery {

// Host facts over `hardware`: HostName is the device's full host name (an
// error when it is empty); Interfaces lists every interface of the system
// (empty when they cannot be listed). Any thread.
std::shared_ptr<const HostFacts> HardwareHostFacts(hardware::Hardware hardware);

}  // namespace qel::discovery
