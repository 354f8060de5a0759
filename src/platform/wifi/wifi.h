// The Wi-Fi operations of the network facet on Linux: the current link's
// measurements and the access points nearby, read from nl80211.
//
// The link comes from four nl80211 answers: the interface (channel, width,
// radio), the station entry of the access point (signal, rates, MCS and
// streams), the channel survey (noise) and the scan entry of the network
// joined (security; the standard when the rates do not name it); the radio's
// channel list gives the supported channels. A scan asks the radio for a
// fresh scan and then reads the kernel's results; when no fresh scan can be
// made the earlier results are used, stamped with the time of the last fresh
// scan.
//
// Netlink failures of any kind come back as errors, never as crashes. On a
// device without Wi-Fi (no nl80211 family) both operations fail with their
// fixed messages and an error that wraps kNoWifi, and IsWifiSupported is
// false.
//
// Every function may be called from any thread; each call opens its own
// netlink sockets.
#pragma once

#include <chrono>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "foundation/errors/error.h"
#include "foundation/qeltime/time.h"
#include "foundation/runtime/clock.h"
#include "foundation/runtime/context.h"
#include "platform/wifi/nl80211_parse.h"
#include "platform/wifi/nl80211_transport.h"
#include "platform/wifi/types.h"

namespace qel::wifi {

// The time of the last fresh scan, shared by the scans of one network facet
// (a periodic scan and one asked for by an event may overlap).
class ScanState {
 public:
  // The stamp for the results of a scan made at `now`: a fresh scan (and the
  // first scan of all, fresh or not) is stamped `now` and becomes the last
  // fresh scan; results from the cache keep the last fresh scan's time.
  qeltime::Time Stamp(bool fresh, qeltime::Time now);

 private:
  std::mutex mu_;
  qeltime::Time last_non_cached_;  // zero until the first scan
};

// The measurements of the link on `interface_name` (a client interface of a
// radio; when nl80211 does not know that name, the first client interface
// is used instead, so that a caller holding a non-Wi-Fi name still learns
// the Wi-Fi link). An interface that is not associated gives zero figures.
// Fails with "failed to get wifi measurements for <name>" when there is no
// Wi-Fi interface, no nl80211 (wrapping kNoWifi), or nl80211 cannot be read
// (the cause is wrapped). The context is not consulted.
Expected<WifiSignalMeasurements> GetWifiSignalMeasurements(const runtime::Context& ctx,
                                                           std::string_view interface_name);
Expected<WifiSignalMeasurements> GetWifiSignalMeasurements(Nl80211Transport& transport,
                                                           std::string_view interface_name);

// The access points the radio behind `interface_name` sees, one per scan
// entry (duplicates kept). A fresh scan waits at most 10 seconds and ends
// early when `ctx` does; its results hold only the networks that scan saw.
// Fails with "failed to scan nearby access points for <name>" when there is
// no Wi-Fi interface or nl80211 (wrapping kNoWifi), when the scan cannot be
// read, or when no network was found.
Expected<std::vector<AccessPoint>> GetNearbyAccessPoints(const runtime::Context& ctx,
                                                         std::string_view interface_name,
                                                         ScanState& state);
Expected<std::vector<AccessPoint>> GetNearbyAccessPoints(Nl80211Transport& transport,
                                                         const runtime::Context& ctx,
                                                         std::string_view interface_name,
                                                         ScanState& state,
                                                         const runtime::Clock& clock);

// True when nl80211 is present and knows at least one client interface.
bool IsWifiSupported();
bool IsWifiSupported(Nl80211Transport& transport);

// ---- the pure steps, exposed for tests ----------------------------------

// What the link measurement is built from.
struct LinkFacts {
  InterfaceInfo interface;
  std::optional<StationInfo> station;  // absent when not associated
  std::vector<SurveyEntry> survey;
  std::optional<BssEntry> bss;  // the network joined, when found
  std::vector<uint32_t> supported_frequencies_mhz;
};

WifiSignalMeasurements BuildSignalMeasurements(const LinkFacts& facts);

// One scan entry as an access point (LastSeen left zero).
AccessPoint AccessPointFromBss(const BssEntry& bss);

}  // namespace qel::wifi
