/*
 * Builds the device, network and permissions facets over one shared set of Linux probes, filling
 * in a computer name and a Wi-Fi source only where the caller gave none, and ends both listenings
 * on request.
 */
#include "platform/hardware/hardware.h"

#include "platform/hardware/linux/linux_probes.h"
#include "platform/hardware/linux/nl80211_wifi.h"

namespace qel::hardware {

void Hardware::Stop() const {
  // A default-constructed Hardware holds null facets, hence the tests.
  if (Network) Network->StopListeningNetworkChanges();
  if (Device) Device->StopListeningPowerState();
}

Expected<Hardware> New(HardwareOptions options) {
  auto probes = linux_backend::NewLinuxProbes();
  if (!options.device.computer_name) {
    options.device.computer_name = [] { return linux_backend::PrettyHostName(); };
  }
  // Wi-Fi comes from nl80211 unless the caller brings its own source.
  if (!options.network.wifi) options.network.wifi = linux_backend::NewNl80211Wifi();
  Hardware hw;
  hw.Device = NewDevice(probes, std::move(options.device));
  hw.Network = NewNetwork(linux_backend::NewLinuxInterfaces(), probes, std::move(options.network));
  hw.Permissions = NewPermissions(probes);
  return hw;
}

}  // namespace qel::hardware
