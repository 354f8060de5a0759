// ConnectionStatus: the text status of the first hop and of the internet
// path, published as the data of the responsiveness collector's "firsthop"
// and "internet" events and written to the "first_hop_connection_status" and
// "internet_connection_status" discrete values.
#pragma once

#include <string>
#include <string_view>

namespace qel::collectors {

using ConnectionStatus = std::string;

// Not yet determined.
inline constexpr std::string_view kStatusUnknown = "";
inline constexpr std::string_view kStatusConnected = "connected";
inline constexpr std::string_view kStatusDisconnected = "disconnected";
inline constexpr std::string_view kStatusUnresponsive = "unresponsive";
// The first hop only: its measurement is turned off.
inline constexpr std::string_view kStatusDisabled = "disabled";

}  // namespace qel::collectors
