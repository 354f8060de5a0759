// NearbyAP: the collector of the "nearby_ap" recipe. It scans for the Wi-Fi
// networks around the device, keeps one row per network name and BSSID,
// and hands the list to the store's "nearby_ap_results" dataset.
//
// It scans continuously only with a poll interval (the built-in recipe has
// none); otherwise on request for a given time: "start" or "scan" with a
// "duration" scans at once and then every interval (every 20 seconds
// without one) until the time is over; a "scan" without one makes a single
// scan. "stop" ends any monitoring; "options.changed" applies the options
// and starts again as a "start" without duration would. Scans work only
// while "network_interface" is Wi-Fi (wifi_interface.h).
//
// Threads: Collect runs on the monitor's task; the scanning monitor is one
// task of the collector's group at a time, one-shot scans are further
// tasks of it; Collect stops the group before it returns.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "collectors/collector_base.h"
#include "foundation/container/container.h"
#include "foundation/async/task_group.h"
#include "foundation/runtime/chan.h"
#include "foundation/runtime/clock.h"
#include "platform/hardware/hardware.h"
#include "records/types/measures.h"
#include "store/qelstore/measure_intake.h"

namespace qel::collectors {

// One row per (SSID, BSSID) as received: the most recently seen, and of
// equally recent ones the strongest. Rows without SSID and BSSID are
// dropped; the SSID loses its surrounding double quotes. No particular
// order.
std::vector<types::NearbyAPMeasure> DedupeAccessPoints(const std::vector<hardware::AccessPoint>& aps);

class NearbyAP final : public CollectorBase {
 public:
  static constexpr std::chrono::seconds kDefaultPollInterval{30};
  // The shortest interval between scans this platform allows, and the
  // interval of a timed scan without a poll interval.
  static constexpr std::chrono::seconds kMinPollInterval{20};

  enum class MonitorState : int { kIdle = 0, kContinuous = 1, kTimed = 2 };

  // `store` must not be null. Tickers and scan deadlines run on `clock`.
  NearbyAP(hardware::Hardware hal, std::shared_ptr<qelstore::MeasureIntake> store,
           runtime::Clock clock = runtime::RealClock());

  // Accepts a config::NearbyAPCollectorConfig: 0 turns continuous scanning
  // off; above 0 but below kMinPollInterval becomes kMinPollInterval (with a
  // warning); a negative interval is ignored. Other options fail with
  // "invalid config type: %T". Call before Collect or from its task.
  Status Configure(const Value& options) override;

  // Returns at once when the platform cannot scan ("nearby_ap measurements
  // not supported on this platform, skipping collection"); otherwise acts on
  // triggers until `ctx` ends. Returns no error.
  Status Collect(const runtime::Context& ctx, runtime::Chan<events::Event> triggers,
                 std::shared_ptr<Output> output) override;

  // One scan: the interface check, the platform's scan (its error returned
  // unchanged), the rows deduplicated and, when any remain, recorded. Any
  // thread.
  Status Poll(const runtime::Context& ctx);

  MonitorState state() const { return static_cast<MonitorState>(state_.load()); }
  std::chrono::nanoseconds poll_interval() const { return poll_interval_; }

 private:
  // The cancellable monitoring context the one-shot scans use.
  struct Cell {
    runtime::Context ctx;
    runtime::CancelFunc cancel;
  };
  Cell Current() const;
  // Cancels the current monitoring context and puts a fresh child of
  // `parent` in its place.
  void Renew(const runtime::Context& parent);
  void StartMonitor(async::TaskGroup& group, const runtime::Context& ctx,
                    std::chrono::nanoseconds duration);
  // Scans at once and then every `interval` until `ctx` ends.
  void MonitorNearbyAPs(const runtime::Context& ctx, std::chrono::nanoseconds interval);

  const hardware::Hardware hal_;
  const std::shared_ptr<qelstore::MeasureIntake> store_;
  const runtime::Clock clock_;
  std::chrono::nanoseconds poll_interval_ = kDefaultPollInterval;
  std::optional<runtime::Chan<bool>> monitor_done_;
  std::atomic<int> state_{0};
  mutable std::mutex cell_mu_;
  Cell cell_;
};

// The registry's factory of "nearby_ap": a new collector (poll interval 30
// seconds until its options say otherwise) on every call.
container::FactoryFunction NearbyAPFactory(hardware::Hardware hal,
                                           std::shared_ptr<qelstore::MeasureIntake> store);

}  // namespace qel::collectors
