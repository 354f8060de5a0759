// Hardware: the one place where the sensor asks the device about itself.
//
// A small value of three shared facets (device, network, permissions);
// copies share the same facets. It forwards every facet operation, except
// that the permissions' Network() is reached through the Permissions facet
// (the name belongs to the network facet here).
//
// Threads: every operation may be called from any thread, concurrently;
// none calls back into the caller.
//
// Blocking: the "ask" operations below run on the caller's thread and wait
// for the kernel (files under /proc and /sys, statvfs, netlink, nl80211);
// each is bounded by the kernel's answer, typically well under a
// millisecond, and those that can take long (a Wi-Fi scan) take a context.
// Listen* and Stop* never wait for a task.
//
// Lifetime: the facets live while any copy of the Hardware (or of a facet
// pointer) does. A listening's poller is a task of its facet; it ends with
// the listening's context, with StopListening*, or when the facet is freed
// (the facet's destructor joins it). Stop ends both listenings; the facets
// stay usable afterwards and may listen again.
//
// Errors: std::expected with the system's error text where the system
// refused ("op path: errno" style texts of the Linux backend), or the named
// errors of device.h and network.h (kCPUTicksUnreadable,
// kAlreadyListeningPower, kAlreadyListeningNetwork). Nothing throws.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/hardware/device.h"
#include "platform/hardware/network.h"
#include "platform/hardware/permissions.h"

namespace qel::hardware {

struct Hardware {
  std::shared_ptr<hardware::Device> Device;
  std::shared_ptr<hardware::Network> Network;
  std::shared_ptr<hardware::Permissions> Permissions;

  // Stops listening for network changes, then for power-state changes:
  // both channels are closed when it returns, their pollers end by
  // themselves shortly after. Never fails, never blocks on a task;
  // idempotent. The sensor core calls it on its own stop.
  void Stop() const;

  // ---- device ----
  // (percent 0..100, true), or (0, false) without a readable internal
  // battery (the reason at debug level). Reads /sys; never fails.
  std::pair<double, bool> BatteryPercent() const { return Device->BatteryPercent(); }
  // Host name (cleaned and full), OS, CPUs, model, memory. Reads the host
  // name and /proc; never fails on Linux (unknown facts are "" or 0).
  Expected<hardware::DeviceInfo> DeviceInfo() const { return Device->DeviceInfo(); }
  // Used and total bytes of the file system holding `path` (statvfs, which
  // may wait for a slow or remote file system); the system's error text
  // unchanged when it cannot be queried.
  Expected<hardware::DiskUsage> DiskUsage(const std::string& path) const { return Device->DiskUsage(path); }
  // True. Never blocks.
  bool IsSystemTelemetrySupported() const { return Device->IsSystemTelemetrySupported(); }
  // Starts a poller (a task of the device facet) that offers each sleep or
  // wake change, without blocking, on the returned unbuffered channel; a
  // change nobody takes is offered again on later polls while it lasts.
  // While listening, the process holds a logind delay lock on sleep, given
  // back once the sleep has been offered, so the reader sees it before the
  // machine suspends. The channel is closed when `ctx` ends or on
  // StopListeningPowerState. Fails with kAlreadyListeningPower while a
  // listening is active. Never blocks.
  Expected<runtime::Chan<PowerStateType>> ListenPowerState(const runtime::Context& ctx) const {
    return Device->ListenPowerState(ctx);
  }
  // Accepted and ignored here; never fails.
  Status NotifyPowerEvent(PowerStateType state) const { return Device->NotifyPowerEvent(state); }
  // The last state a poller saw; "unknown" until the first change. Never
  // blocks.
  PowerStateType PowerState() const { return Device->PowerState(); }
  // CPU share since the previous call, memory and swap (reads /proc).
  // Fails with kCPUTicksUnreadable only; unreadable memory or swap is 0.
  Expected<hardware::ResourceUsage> ResourceUsage() const { return Device->ResourceUsage(); }
  // Closes the power-state channel and cancels its poller without waiting
  // for it. Idempotent; a later ListenPowerState may listen again.
  void StopListeningPowerState() const { Device->StopListeningPowerState(); }

  // ---- network ----
  // The interface that carries the traffic (the pinned one, or else the
  // default route's), or one of type None. Asks the kernel (netlink, and
  // nl80211 for a Wi-Fi name); the system's error when the interfaces
  // cannot be listed.
  Expected<NetworkInterface> ActiveNetworkInterface() const { return Network->ActiveNetworkInterface(); }
  // Nearby access points of Wi-Fi interface `iface`: may trigger a scan and
  // wait for it (seconds), bounded by `ctx`; the context's error when it
  // ends first, the system's error otherwise; empty where unsupported.
  Expected<std::vector<AccessPoint>> GetNearbyAccessPoints(const runtime::Context& ctx,
                                                           const std::string& iface) const {
    return Network->GetNearbyAccessPoints(ctx, iface);
  }
  // The Wi-Fi link's signal measurements of `iface` (nl80211), bounded by
  // `ctx`; empty where unsupported.
  Expected<WifiSignalMeasurements> GetWifiSignalMeasurements(const runtime::Context& ctx,
                                                             const std::string& iface) const {
    return Network->GetWifiSignalMeasurements(ctx, iface);
  }
  // Whether the Wi-Fi operations above can answer here. Never block.
  bool IsNearbyAPMeasurementSupported() const { return Network->IsNearbyAPMeasurementSupported(); }
  bool IsNetworkMeasurementSupported() const { return Network->IsNetworkMeasurementSupported(); }
  // Starts a poller (a task of the network facet, every 2 s) that offers
  // each debounced change of the active interface, without blocking, on the
  // returned unbuffered channel (a change nobody waits for is dropped). The
  // channel is closed when `ctx` ends or on StopListeningNetworkChanges.
  // Fails with kAlreadyListeningNetwork while a listening is active. Never
  // blocks.
  Expected<runtime::Chan<NetworkInterface>> ListenNetworkChanges(const runtime::Context& ctx) const {
    return Network->ListenNetworkChanges(ctx);
  }
  // While muted, changes are followed but never delivered, not even after
  // unmuting. Never block.
  void MuteNetworkChanges() const { Network->MuteNetworkChanges(); }
  // Every usable interface (up, not a tunnel), completed with adapter facts.
  // Asks the kernel; the system's error when the interfaces cannot be listed.
  Expected<std::vector<NetworkInterface>> NetworkInterfaces() const { return Network->NetworkInterfaces(); }
  // Every interface as the system lists it, loopback and down ones
  // included, with all addresses, index and flags (what discovery announces
  // on). The system's error when the interfaces cannot be listed.
  Expected<std::vector<SystemInterface>> SystemInterfaces() const { return Network->SystemInterfaces(); }
  // Pins the active interface by name ("" unpins), unchecked; the pinned
  // name. Never block.
  void PinInterface(const std::string& name) const { Network->PinInterface(name); }
  std::string PinnedInterface() const { return Network->PinnedInterface(); }
  // Closes the change channel and cancels its poller without waiting for it.
  // Idempotent.
  void StopListeningNetworkChanges() const { Network->StopListeningNetworkChanges(); }
  void UnmuteNetworkChanges() const { Network->UnmuteNetworkChanges(); }

  // ---- permissions ----
  // The location authorisation: Granted where the platform withholds
  // nothing. Asking never prompts and never waits for an answer; none of
  // these fails here.
  Expected<PermissionType> Location() const { return Permissions->Location(); }
  Status RequestLocation() const { return Permissions->RequestLocation(); }
  Status RequestNetwork() const { return Permissions->RequestNetwork(); }
};

struct HardwareOptions {
  DeviceOptions device;
  NetworkOptions network;
};

// The facets of this machine over the Linux backend. Never fails here; the
// error is for platforms whose facets can fail to start. Each call builds
// facets of its own; they share the process's one sleep/wake registration.
// The network facet's Wi-Fi is nl80211's (linux/nl80211_wifi.h) unless
// `options.network.wifi` is set.
Expected<Hardware> New(HardwareOptions options = {});

}  // namespace qel::hardware
