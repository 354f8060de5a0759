// NetworkLink: the collector of the "network_link" recipe. While started it
// samples the current Wi-Fi link once per poll interval (1 second with the
// built-in recipe) and hands each sample to the store's "wifi_link"
// datasets; the link's BSSID goes into the discrete value "wifi_bssid". A
// sample comes from the platform (the hardware facade's Wi-Fi), or, while a
// client has written readings into "supplemental_wifi", from those.
//
// Triggers: "startSignal" (re)starts the monitor, "stop" leaves it idle,
// "options.changed" applies the new poll interval and restarts it; no
// sample is taken before the first of the two that start it. The first
// sample of a monitor is taken one interval after its start. Polls work
// only while "network_interface" is Wi-Fi (wifi_interface.h).
//
// Threads: Collect runs on the monitor's task; the sampling monitor is one
// task of the collector's own group at a time (a restart waits for the old
// one to end); Collect stops the group before it returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "collectors/collector_base.h"
#include "foundation/container/container.h"
#include "foundation/async/task_group.h"
#include "foundation/permissions/permissions.h"
#include "foundation/runtime/chan.h"
#include "foundation/runtime/clock.h"
#include "platform/hardware/hardware.h"
#include "records/datasets/kinds/measures.h"
#include "store/qelstore/measure_intake.h"

namespace qel::collectors {

// The store's form of a link sample: RSSI outside -127..0 becomes 0; a
// transmit or receive rate above 100,000 Mbit/s or negative becomes 0; the
// enumerations by name.
datasets::WiFiMeasures ToWiFiMeasures(const hardware::WifiSignalMeasurements& m);

// Reads supplemental Wi-Fi readings (text values only; numbers in decimal,
// a value that does not parse is skipped), then derives band, frequency and
// SNR. Keeps the duplicate count of the reading's "timestamp": the same
// timestamp feeds at most two polls. One instance per collector; not
// thread-safe (only the monitor task uses it).
class SupplementalWifiReader {
 public:
  // The sample of `readings`, or nothing when this timestamp has been used
  // twice already.
  std::optional<hardware::WifiSignalMeasurements> Parse(const Value::Object& readings);

 private:
  std::string last_id_;
  int duplicates_ = 0;
};

class NetworkLink final : public CollectorBase {
 public:
  static constexpr std::chrono::seconds kDefaultPollInterval{1};

  // `store` must not be null; `permissions` may be. Tickers run on `clock`.
  NetworkLink(hardware::Hardware hal, std::shared_ptr<qelstore::MeasureIntake> store,
              std::shared_ptr<permissions::Policy> permissions,
              runtime::Clock clock = runtime::RealClock());

  // Accepts a config::NetworkLinkCollectorConfig: a poll interval of 0 or
  // more is stored (logged "network_link: setting poll interval"), a
  // negative one ignored. Other options fail with "invalid config type: %T".
  // Call before Collect or from its task.
  Status Configure(const Value& options) override;

  // Asks for the location permission (unless the policy forbids asking);
  // returns at once when the platform cannot measure Wi-Fi ("network_link:
  // wifi measurements not supported on this platform, skipping
  // collection"). Otherwise acts on triggers until `ctx` ends; returns no
  // error.
  Status Collect(const runtime::Context& ctx, runtime::Chan<events::Event> triggers,
                 std::shared_ptr<Output> output) override;

  // One poll: the interface check, then the sample (supplemental or
  // platform), stored. Fails with "failed to parse supplemental wifi
  // measurements: value is not a map[string]any" or "failed to get wifi
  // measurements: <cause>". From the monitor task (tests may call it while
  // no monitor runs).
  Status Poll(const runtime::Context& ctx);

  std::chrono::nanoseconds poll_interval() const { return poll_interval_; }

 private:
  void RequestPermissionIfNeeded();
  // Waits for the previous monitor to end, then starts one on `ctx`.
  void StartMonitor(async::TaskGroup& group, const runtime::Context& ctx);
  void MonitorWifiSignals(const runtime::Context& ctx, std::chrono::nanoseconds interval);

  const hardware::Hardware hal_;
  const std::shared_ptr<qelstore::MeasureIntake> store_;
  const std::shared_ptr<permissions::Policy> permissions_;
  const runtime::Clock clock_;
  std::chrono::nanoseconds poll_interval_ = kDefaultPollInterval;
  // Closed when the current monitor task ends; absent before the first.
  std::optional<runtime::Chan<bool>> monitor_done_;
  SupplementalWifiReader supplemental_;
};

// The registry's factory of "network_link": a new collector (poll interval
// 1 second until its options say otherwise) on every call.
container::FactoryFunction NetworkLinkFactory(hardware::Hardware hal,
                                              std::shared_ptr<qelstore::MeasureIntake> store,
                                              std::shared_ptr<permissions::Policy> permissions);

}  // namespace qel::collectors
