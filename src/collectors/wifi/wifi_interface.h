// The Wi-Fi interface check both Wi-Fi collectors make before each poll:
// they work only while the active interface recorded by the network
// collector (discrete value "network_interface") is Wi-Fi.
#pragma once

#include <optional>
#include <string>

#include "store/qelstore/measure_intake.h"

namespace qel::collectors {

// The interface name to ask the platform about, or nothing when the poll
// must end without a sample:
//   - "network_interface" holds a map: its "iface_name" when that is a
//     non-empty text and its "type" is the text "WiFi"; otherwise nothing
//     (logged "no valid wifi interface found in latest discrete
//     network_interface" at debug level);
//   - it is unreadable, empty or not a map: "" (the platform picks).
// Any thread.
std::optional<std::string> WifiInterfaceToPoll(const qelstore::MeasureIntake& store);

}  // namespace qel::collectors
