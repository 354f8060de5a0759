/*
 * Builds the device, network and permissions facets over fakes and supplies the Wi-Fi fake they
 * use. Tests set answers through the ScriptedWifi setters, and the facets read them back through
 * its WifiSource methods, with one mutex guarding both sides. NewScriptedHardware returns the
 * fakes together with the facade, so a test can change answers after construction.
 */
#include "support/scripted_hardware.h"

#include <utility>

namespace qel::hardware::testing {

// These flags change just what the two support queries report; the measurement calls do not check
// them.
void ScriptedWifi::SetSupported(bool network, bool nearby) {
  std::lock_guard lock(mu_);
  network_ = network;
  nearby_ = nearby;
}
void ScriptedWifi::SetSignal(WifiSignalMeasurements m) {
  std::lock_guard lock(mu_);
  signal_ = std::move(m);
  // The error is shared by both operations, so setting a signal also makes scans succeed again,
  // with the access points set earlier.
  error_.reset();
}
void ScriptedWifi::SetAccessPoints(std::vector<AccessPoint> aps) {
  std::lock_guard lock(mu_);
  aps_ = std::move(aps);
  error_.reset();
}
void ScriptedWifi::Fail(std::string message) {
  std::lock_guard lock(mu_);
  error_ = std::move(message);
}
int ScriptedWifi::signal_calls() const {
  std::lock_guard lock(mu_);
  return signal_calls_;
}
int ScriptedWifi::scan_calls() const {
  std::lock_guard lock(mu_);
  return scan_calls_;
}

Expected<WifiSignalMeasurements> ScriptedWifi::GetWifiSignalMeasurements(const runtime::Context& ctx,
                                                                         const std::string&) {
  // A context that has already ended returns its error before the call is counted; a scripted
  // failure, checked further down, does count.
  if (auto err = ctx.Err()) return Unexpected(*err);
  std::lock_guard lock(mu_);
  ++signal_calls_;
  if (error_) return Unexpected(*error_);
  return signal_;
}

Expected<std::vector<AccessPoint>> ScriptedWifi::GetNearbyAccessPoints(const runtime::Context& ctx,
                                                                       const std::string&) {
  if (auto err = ctx.Err()) return Unexpected(*err);
  std::lock_guard lock(mu_);
  ++scan_calls_;
  if (error_) return Unexpected(*error_);
  return aps_;
}

bool ScriptedWifi::IsNetworkMeasurementSupported() {
  std::lock_guard lock(mu_);
  return network_;
}
bool ScriptedWifi::IsNearbyAPMeasurementSupported() {
  std::lock_guard lock(mu_);
  return nearby_;
}

ScriptedHardware NewScriptedHardware(runtime::Clock clock, std::string host_name) {
  ScriptedHardware s;
  s.probes = std::make_shared<FakeProbes>();
  s.interfaces = std::make_shared<FakeInterfaces>();
  s.wifi = std::make_shared<ScriptedWifi>();
  // The same probes object goes to the sleep/wake watch and all three facets, so one change to it
  // reaches them all.
  s.sleep_wake = std::make_shared<SleepWakeRegistration>(s.probes);

  DeviceOptions device;
  device.clock = clock;
  // Captures the name by value because the device may call this after the function has returned.
  device.host_name = [host_name]() -> Expected<std::string> { return host_name; };
  device.sleep_wake = s.sleep_wake;
  NetworkOptions network;
  network.clock = clock;
  network.wifi = s.wifi;

  s.hardware.Device = NewDevice(s.probes, device);
  s.hardware.Network = NewNetwork(s.interfaces, s.probes, network);
  s.hardware.Permissions = NewPermissions(s.probes);
  return s;
}

SystemInterface UpInterface(std::string name, const char* address, std::string mac) {
  SystemInterface i;
  i.name = std::move(name);
  i.up = true;
  i.multicast_capable = true;
  i.mtu = 1500;
  i.mac = std::move(mac);
  i.unicast = {Ip(address)};
  return i;
}

}  // namespace qel::hardware::testing
