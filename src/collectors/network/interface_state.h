// The network collector's picture of the active interface: the map kept as
// the discrete value "network_interface" and published as
// "network.changed", every value a text.
#pragma once

#include "foundation/value/value.h"
#include "platform/hardware/network.h"

namespace qel::collectors::network {

// {"type", "iface_name", "name", "mac_address", "local_ip", "driver",
// "model_name", "model_id"} of `iface`. Never fails.
Value::Object InterfaceState(const hardware::NetworkInterface& iface);

}  // namespace qel::collectors::network
