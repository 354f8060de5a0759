// NativeProbes: the one door from the hardware facets to the operating
// system's facts about the device (values, load, battery, sleep and wake,
// adapter facts, Wi-Fi link and scans, location authorisation).
//
// Each probe is one call with plain arguments. Probes that gather structured
// facts return a compact JSON document, or nullopt when there is nothing to
// say (the reason, if any, goes to the log at debug level); the others return
// a status code, 0 on success, and leave their out values unchanged on
// failure. The facets above hold all the logic (cleaning, deltas, codes,
// caching); an implementation only reports what the system says.
//
// Unless a method says otherwise, implementations keep no state and every
// method may be called from any thread, concurrently.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/runtime/context.h"
#include "platform/hardware/sleep_notices.h"

namespace qel::hardware {

// Codes of GetBatteryPercent.
inline constexpr int kBatteryOk = 0;
inline constexpr int kBatteryNone = 1;             // no internal battery
inline constexpr int kBatteryInfoFailed = -1;      // the power-source list is unreadable
inline constexpr int kBatteryListFailed = -2;      // the power sources cannot be listed
inline constexpr int kBatteryCapacityUnreadable = -3;

// Location authorisation statuses of GetCurrentLocationAuthorizationStatus.
inline constexpr int kLocationNotDetermined = 0;
inline constexpr int kLocationRestricted = 1;
inline constexpr int kLocationDenied = 2;
inline constexpr int kLocationAuthorizedAlways = 3;
inline constexpr int kLocationAuthorizedWhenInUse = 4;
// The platform has no location authorisation at all: nothing is withheld.
inline constexpr int kLocationNotApplicable = -1;

class NativeProbes {
 public:
  virtual ~NativeProbes() = default;

  // ---- values and load ----

  // The named system value as text: "hw.model" (machine model),
  // "machdep.cpu.brand_string" (processor brand). Writes at most `capacity`
  // bytes into `buffer` after zeroing it; -1 when the value is unknown or does
  // not fit, 0 otherwise.
  virtual int GetSysctlString(const char* name, char* buffer, size_t capacity) = 0;
  // The named system value as a number: "hw.memsize" (physical memory in
  // bytes). -1 when unknown.
  virtual int GetSysctlUint64(const char* name, uint64_t* out) = 0;
  // Busy and idle tick totals over all processors since boot. -1 when
  // unreadable.
  virtual int GetCPUTicks(uint64_t* busy, uint64_t* idle) = 0;
  // Memory in use by the system and applications, in bytes. -1 when unreadable.
  virtual int GetMemoryUsedBytes(uint64_t* out) = 0;
  // Swap size and swap in use, in bytes. -1 when unreadable.
  virtual int GetSwapUsage(uint64_t* total, uint64_t* used) = 0;
  // The internal battery's charge in percent (not clamped). Returns one of the
  // kBattery* codes; `percent` is set only with kBatteryOk.
  virtual int GetBatteryPercent(double* percent) = 0;

  // ---- sleep and wake ----

  // Watches the system's sleep and wake notices, counting and setting
  // `notices->asleep` as SleepNotices describes (and holding the delay lock
  // it describes where the system has one), until `ctx` is done; then
  // returns 0. Returns -1 at once when the system offers no such notices
  // here. Blocks the calling thread for as long as it watches, so it runs
  // on a task of its own; one registration per process is enough.
  virtual int RegisterSleepWakeCallback(SleepNotices* notices, const runtime::Context& ctx) = 0;
  // Undoes nothing that RegisterSleepWakeCallback made on another thread: a
  // registration ends only with its context. Kept for callers that stop
  // listening.
  virtual void UnregisterSleepWakeCallback() = 0;

  // ---- network adapters ----

  // {"interfaceType": text, "interfaceName": text, "ssid": text or null} for
  // the named interface, or nullopt when there is no such interface.
  // "interfaceType" is one of "IEEE80211", "Ethernet", "Bluetooth", "WWAN",
  // "VPN" or "Unknown"; "ssid" is null for an interface that is not Wi-Fi and
  // "" for Wi-Fi without a known network name.
  virtual std::optional<std::string> GetInterfaceInfo(const char* interface_name) = 0;
  // {"modelId": "vvvv:pppp", "modelName": text, "driver": text}, only the
  // keys found and never an empty object, or nullopt when the adapter is not
  // backed by a bus device (virtual interfaces, unknown names).
  virtual std::optional<std::string> GetNICHardwareInfo(const char* interface_name) = 0;

  // ---- Wi-Fi ----

  // The current link's figures of the named (or else the default) Wi-Fi
  // interface, or nullopt when there is no Wi-Fi interface or link.
  virtual std::optional<std::string> GetWifiMeasurements(const char* interface_name) = 0;
  // A JSON array of the networks nearby, never empty, or nullopt (no Wi-Fi,
  // no authorisation, the scan failed without cached results, or nothing
  // found).
  virtual std::optional<std::string> ScanNearbyAccessPoints(const char* interface_name) = 0;

  // ---- location authorisation ----

  // Asks for the location permission that Wi-Fi names may require, without
  // waiting for the answer.
  virtual void RequestLocationPermission() = 0;
  // One of the kLocation* statuses.
  virtual int GetCurrentLocationAuthorizationStatus() = 0;
};

}  // namespace qel::hardware
