// The network facet: interfaces, the active one with pinning, debounced
// change notices with muting, and the Wi-Fi entry points.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors/error.h"
#include "foundation/runtime/chan.h"
#include "foundation/runtime/clock.h"
#include "foundation/runtime/context.h"
#include "platform/hardware/interface_source.h"
#include "platform/hardware/wifi_types.h"

namespace qel::hardware {

class NativeProbes;
class InterfaceSource;

enum InterfaceType : int {
  InterfaceTypeUnknown = 0,
  InterfaceTypeNone = 1,  // only when there is no active interface
  InterfaceTypeBluetooth = 2,
  InterfaceTypeCellular = 3,
  InterfaceTypeEthernet = 4,
  InterfaceTypeVPN = 5,
  InterfaceTypeWiFi = 6,
};
// "Unknown", "None", "Bluetooth", "Cellular", "Ethernet", "VPN", "WiFi".
std::string_view String(InterfaceType v);

// The adapter type texts of the native interface document: "VPN", "WWAN",
// "Ethernet", "Bluetooth", "IEEE80211"; anything else is Unknown.
InterfaceType ConvertInterfaceType(std::string_view native_type);

struct NetworkInterface {
  std::string Name;         // the system's interface name (eth0, wlan0)
  std::string DisplayName;  // the Wi-Fi network name of a Wi-Fi interface, else ""
  hardware::InterfaceType Type = InterfaceTypeUnknown;
  int64_t MTU = 0;
  std::string LocalIP;     // the chosen address, "" when none
  std::string SSID;        // "" when none or not Wi-Fi
  std::string MACAddress;  // lower-case "aa:bb:..", "" without a hardware address
  std::string Driver;      // the adapter's driver, "" when unknown
  std::string ModelName;   // the adapter's model name, "" when unknown
  std::string ModelID;     // "vvvv:pppp", "" when unknown

  friend bool operator==(const NetworkInterface&, const NetworkInterface&) = default;
};

// Completes one interface in place.
using AddExtraInfoMethod = std::function<Status(NetworkInterface&)>;

// "already listening for network changes".
extern const Error kAlreadyListeningNetwork;

// The Wi-Fi operations of the facet, kept apart so that a Wi-Fi backend can
// be plugged in. Any thread.
class WifiSource {
 public:
  virtual ~WifiSource() = default;
  virtual Expected<WifiSignalMeasurements> GetWifiSignalMeasurements(const runtime::Context& ctx,
                                                                     const std::string& iface) = 0;
  virtual Expected<std::vector<AccessPoint>> GetNearbyAccessPoints(const runtime::Context& ctx,
                                                                   const std::string& iface) = 0;
  virtual bool IsNetworkMeasurementSupported() = 0;
  virtual bool IsNearbyAPMeasurementSupported() = 0;
};

// No Wi-Fi on this device: both flags false, empty answers and no error.
std::shared_ptr<WifiSource> NoWifi();

// Every operation may be called from any thread.
class Network {
 public:
  virtual ~Network() = default;

  // The interface that carries the traffic (pinned, or else the default
  // route's, or else the first with an address), or one of type None. The
  // system's error when the interfaces cannot be listed.
  virtual Expected<NetworkInterface> ActiveNetworkInterface() = 0;
  virtual Expected<std::vector<AccessPoint>> GetNearbyAccessPoints(const runtime::Context& ctx,
                                                                   const std::string& iface) = 0;
  virtual Expected<WifiSignalMeasurements> GetWifiSignalMeasurements(const runtime::Context& ctx,
                                                                     const std::string& iface) = 0;
  virtual bool IsNearbyAPMeasurementSupported() = 0;
  virtual bool IsNetworkMeasurementSupported() = 0;
  // Starts delivering debounced changes of the active interface on the
  // returned unbuffered channel (a change nobody is waiting for is dropped)
  // until `ctx` ends or StopListeningNetworkChanges; the channel is then
  // closed. Fails with kAlreadyListeningNetwork while a listening is active.
  virtual Expected<runtime::Chan<NetworkInterface>> ListenNetworkChanges(
      const runtime::Context& ctx) = 0;
  // While muted, changes are followed but not delivered, not even later.
  virtual void MuteNetworkChanges() = 0;
  // Every usable interface: up, not a tunnel, completed with adapter facts.
  virtual Expected<std::vector<NetworkInterface>> NetworkInterfaces() = 0;
  // Every interface as the system lists it (loopback and down ones too),
  // with all its addresses; the system's error when they cannot be listed.
  virtual Expected<std::vector<SystemInterface>> SystemInterfaces() = 0;
  // Pins the active interface by name ("" unpins); unchecked.
  virtual void PinInterface(const std::string& name) = 0;
  virtual std::string PinnedInterface() = 0;
  // Closes the change channel and ends its poller. Idempotent.
  virtual void StopListeningNetworkChanges() = 0;
  virtual void UnmuteNetworkChanges() = 0;
};

// A Wi-Fi name probe of last resort, for an active interface of unknown or
// Wi-Fi type whose name the adapter facts did not give: fills SSID and Type
// or fails.
using BackupWifiProbe = std::function<Status(NetworkInterface&)>;

struct NetworkOptions {
  runtime::Clock clock = runtime::RealClock();
  std::shared_ptr<WifiSource> wifi;  // NoWifi() when null
  // Fails with "no shell Wi-Fi name probe on this platform" when empty.
  BackupWifiProbe backup_wifi_probe;
  // Completes each interface; the adapter facts of the native probes when
  // empty.
  AddExtraInfoMethod add_extra_info;
};

// A network facet over `interfaces` (the system's interface list and change
// events) and `probes` (adapter facts).
std::shared_ptr<Network> NewNetwork(std::shared_ptr<InterfaceSource> interfaces,
                                    std::shared_ptr<NativeProbes> probes,
                                    NetworkOptions options = {});

}  // namespace qel::hardware
