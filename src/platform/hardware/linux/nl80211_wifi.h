// The network facet's Wi-Fi operations over the kernel's nl80211 interface
// (platform/wifi): the link's figures, the nearby access points and the two
// "supported" answers.
//
// Each operation opens its own transport (netlink sockets) and closes it
// when done, so the source holds no socket between calls. The scans of one
// source share the time of the last fresh scan.
//
// On a device without Wi-Fi (no nl80211 family, or no client interface)
// both "supported" answers are false, and the two operations answer empty
// without an error, as the facet promises where Wi-Fi is unsupported; any
// other failure is the backend's error unchanged.
//
// Threads: every operation may be called from any thread, concurrently;
// each waits for the kernel (a scan for up to 10 seconds, bounded by its
// context).
#pragma once

#include <functional>
#include <memory>

#include "foundation/errors/error.h"
#include "foundation/runtime/clock.h"
#include "platform/hardware/network.h"
#include "platform/wifi/nl80211_transport.h"

namespace qel::hardware::linux_backend {

// Opens one transport; wifi::OpenNl80211 on the live system.
using Nl80211Opener = std::function<Expected<std::unique_ptr<wifi::Nl80211Transport>>()>;

// A Wi-Fi source whose transports come from `open` (wifi::OpenNl80211 when
// empty); scan times are read from `clock`.
std::shared_ptr<WifiSource> NewNl80211Wifi(Nl80211Opener open = {},
                                           runtime::Clock clock = runtime::RealClock());

}  // namespace qel::hardware::linux_backend
