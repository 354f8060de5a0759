/*
 * Flattens an interface into a text map, its type given as a name. The network collector compares
 * successive maps, so a key added here becomes one more reason to publish.
 */
#include "collectors/network/interface_state.h"

#include <string>

namespace qel::collectors::network {

Value::Object InterfaceState(const hardware::NetworkInterface& iface) {
  return Value::Object{
      {"type", Value(std::string(hardware::String(iface.Type)))},
      {"iface_name", Value(iface.Name)},
      {"name", Value(iface.DisplayName)},
      {"mac_address", Value(iface.MACAddress)},
      {"local_ip", Value(iface.LocalIP)},
      {"driver", Value(iface.Driver)},
      {"model_name", Value(iface.ModelName)},
      {"model_id", Value(iface.ModelID)},
  };
}

}  // namespace qel::collectors::network
