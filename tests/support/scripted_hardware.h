// ScriptedHardware: the real hardware facade (device, network and
// permissions facets) over a scripted operating system, for collector tests.
//
// The facets are the production ones; only what they ask the system is
// scripted: the native probes (host facts, CPU ticks, memory, battery, sleep
// notices), the interface list with its default route and change events, and
// the Wi-Fi link and scans. A test sets the answers on the fakes, then hands
// `hardware` to the collector under test.
//
//   auto hw = testing::NewScriptedHardware(clock);
//   hw.interfaces->Set({WifiInterface("wlan0", "192.168.1.20")}, "wlan0");
//   hw.wifi->SetSignal(measurements);
//   MyCollector collector(hw.hardware, ...);
//
// Threads: the fakes lock their own state, so a test may change answers
// while collector tasks read them.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/runtime/clock.h"
#include "platform/hardware/hardware.h"
#include "platform/hardware/sleep_wake.h"
#include "support/hardware_fakes.h"

namespace qel::hardware::testing {

// Scripted Wi-Fi answers. Unsupported until told otherwise; with support
// on, answers what was set last (or the error set last).
class ScriptedWifi final : public WifiSource {
 public:
  void SetSupported(bool network, bool nearby);
  void SetSignal(WifiSignalMeasurements m);
  void SetAccessPoints(std::vector<AccessPoint> aps);
  // Makes both operations fail with `message` until an answer is set again.
  void Fail(std::string message);
  // How often each operation was asked.
  int signal_calls() const;
  int scan_calls() const;

  Expected<WifiSignalMeasurements> GetWifiSignalMeasurements(const runtime::Context& ctx,
                                                             const std::string& iface) override;
  Expected<std::vector<AccessPoint>> GetNearbyAccessPoints(const runtime::Context& ctx,
                                                           const std::string& iface) override;
  bool IsNetworkMeasurementSupported() override;
  bool IsNearbyAPMeasurementSupported() override;

 private:
  mutable std::mutex mu_;
  bool network_ = false, nearby_ = false;
  WifiSignalMeasurements signal_;
  std::vector<AccessPoint> aps_;
  std::optional<std::string> error_;
  int signal_calls_ = 0, scan_calls_ = 0;
};

struct ScriptedHardware {
  std::shared_ptr<FakeProbes> probes;
  std::shared_ptr<FakeInterfaces> interfaces;
  std::shared_ptr<ScriptedWifi> wifi;
  // A sleep/wake watch of its own over `probes`, not the process's.
  std::shared_ptr<SleepWakeRegistration> sleep_wake;
  // The facade under test.
  Hardware hardware;
};

// The facade over fresh fakes: host name `host_name`, no interfaces (the
// active interface reads as type None), no Wi-Fi support; the power poller
// and the network poller run on `clock`.
ScriptedHardware NewScriptedHardware(runtime::Clock clock = runtime::RealClock(),
                                     std::string host_name = "test-host");

// An up Ethernet-like interface with one address (for FakeInterfaces::Set).
SystemInterface UpInterface(std::string name, const char* address, std::string mac = "02:00:00:00:00:01");

}  // namespace qel::hardware::testing
