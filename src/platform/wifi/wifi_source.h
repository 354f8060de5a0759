// The network facet's Wi-Fi operations over nl80211: the link measurements
// and the nearby access points of this machine's radios, for
// hardware::NetworkOptions::wifi.
//
// Whether Wi-Fi is supported is asked once, when the source is made (a
// machine without a radio, or without nl80211, gives a source that reports
// both measurements unsupported and answers their calls with the Wi-Fi
// errors of wifi.h). Scans of one source share one ScanState.
//
// Threads: every operation may be called from any thread, concurrently.
#pragma once

#include <memory>

#include "platform/hardware/network.h"

namespace qel::wifi {

// A source over the kernel's nl80211 interface. Never fails.
std::shared_ptr<hardware::WifiSource> NewWifiSource();

}  // namespace qel::wifi
