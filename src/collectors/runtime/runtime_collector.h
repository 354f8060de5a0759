// RuntimeCollector: the sensor's heartbeat, once a second.
//
// It publishes (under its recipe key, so "runtime.<name>" with the built-in
// recipe):
//   "started"     on its first tick;
//   "paused"      at the first tick that reads the power state "sleep";
//   "resumed"     at the first tick that reads another state after that,
//                 with the whole milliseconds since "paused" (int64); or,
//                 after a heartbeat gap of more than 15 s while the power
//                 state is "unknown", with {"sleep_ms": gap in whole ms};
//   "newSession"  after a heartbeat gap of more than 15 s (the process or
//                 device was stopped), when it also clears the store's
//                 discrete values that do not persist.
// Ticks that read "sleep" are skipped entirely: they do not count as
// heartbeats, so a long sleep shows as a gap at the first awake tick.
// It saves "device_info" on its first tick and then on the first awake
// tick at least 600 s after the previous save, each time followed by a
// refresh of "disk_info" (the total bytes of the data directory's file
// system) on a task of its own, at most one at a time. Failures are logged;
// nothing ends Collect but its context. The trigger channel is not read.
//
// Threads: Collect runs on the monitor's collector task; the disk refresh on
// a task of the collector's group, joined before Collect returns.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "collectors/collector_base.h"
#include "foundation/runtime/clock.h"
#include "platform/hardware/hardware.h"
#include "store/qelstore/measure_intake.h"

namespace qel::collectors::runtime_info {

struct RuntimeCollectorOptions {
  // Ticks, heartbeat gaps and the device-facts interval.
  runtime::Clock clock = runtime::RealClock();
  // The data directory (config::GetDataDir when empty).
  std::function<Expected<std::string>()> data_dir;
};

class RuntimeCollector final : public CollectorBase {
 public:
  static constexpr std::chrono::seconds kTick{1};
  static constexpr std::chrono::seconds kStaleHeartbeat{15};
  static constexpr std::chrono::seconds kDeviceInfoEvery{600};

  // `store` must outlive the collector.
  RuntimeCollector(hardware::Hardware hal, qelstore::MeasureIntake* store,
                   RuntimeCollectorOptions options = {});

  // Ticks until `ctx` ends; then no error.
  Status Collect(const runtime::Context& ctx, runtime::Chan<events::Event> triggers,
                 std::shared_ptr<Output> output) override;

  // Stores "device_info" from the hardware's device facts; fails with the
  // hardware's or the store's error. Any thread.
  Status SaveDeviceInfo();
  // Stores "disk_info"; failures are logged. Any thread.
  void RefreshDiskTotalBytes();

 private:
  const hardware::Hardware hal_;
  qelstore::MeasureIntake* const store_;
  const RuntimeCollectorOptions options_;
  std::atomic<bool> disk_total_bytes_in_flight_{false};
};

}  // namespace qel::collectors::runtime_info
