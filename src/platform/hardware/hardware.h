// Hardware: the one place where the sensor asks the device about itself.
//
// A small value of three shared facets (device, network, permissions);
// copies share the same facets. It forwards every facet operation, except
// that the permissions' Network() is reached through the Permissions facet
// (the name belongs to the network facet here).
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

  // Stops listening for network changes, then for power-state changes.
  void Stop() const;

  // ---- device ----
  std::pair<double, bool> BatteryPercent() const { return Device->BatteryPercent(); }
  Expected<hardware::DeviceInfo> DeviceInfo() const { return Device->DeviceInfo(); }
  Expected<hardware::DiskUsage> DiskUsage(const std::string& path) const { return Device->DiskUsage(path); }
  bool IsSystemTelemetrySupported() const { return Device->IsSystemTelemetrySupported(); }
  Expected<runtime::Chan<PowerStateType>> ListenPowerState(const runtime::Context& ctx) const {
    return Device->ListenPowerState(ctx);
  }
  Status NotifyPowerEvent(PowerStateType state) const { return Device->NotifyPowerEvent(state); }
  PowerStateType PowerState() const { return Device->PowerState(); }
  Expected<hardware::ResourceUsage> ResourceUsage() const { return Device->ResourceUsage(); }
  void StopListeningPowerState() const { Device->StopListeningPowerState(); }

  // ---- network ----
  Expected<NetworkInterface> ActiveNetworkInterface() const { return Network->ActiveNetworkInterface(); }
  Expected<std::vector<AccessPoint>> GetNearbyAccessPoints(const runtime::Context& ctx,
                                                           const std::string& iface) const {
    return Network->GetNearbyAccessPoints(ctx, iface);
  }
  Expected<WifiSignalMeasurements> GetWifiSignalMeasurements(const runtime::Context& ctx,
                                                             const std::string& iface) const {
    return Network->GetWifiSignalMeasurements(ctx, iface);
  }
  bool IsNearbyAPMeasurementSupported() const { return Network->IsNearbyAPMeasurementSupported(); }
  bool IsNetworkMeasurementSupported() const { return Network->IsNetworkMeasurementSupported(); }
  Expected<runtime::Chan<NetworkInterface>> ListenNetworkChanges(const runtime::Context& ctx) const {
    return Network->ListenNetworkChanges(ctx);
  }
  void MuteNetworkChanges() const { Network->MuteNetworkChanges(); }
  Expected<std::vector<NetworkInterface>> NetworkInterfaces() const { return Network->NetworkInterfaces(); }
  void PinInterface(const std::string& name) const { Network->PinInterface(name); }
  std::string PinnedInterface() const { return Network->PinnedInterface(); }
  void StopListeningNetworkChanges() const { Network->StopListeningNetworkChanges(); }
  void UnmuteNetworkChanges() const { Network->UnmuteNetworkChanges(); }

  // ---- permissions ----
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
Expected<Hardware> New(HardwareOptions options = {});

}  // namespace qel::hardware
