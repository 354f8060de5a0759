/*
 * Runs a ticking loop that reports the start, pauses, resumes and new sessions as events and
 * periodically stores device and disk facts. Each tick reads the power state first; a sleeping
 * tick goes no further, so the heartbeat ages during sleep and the first waking tick sees the
 * whole gap. Disk capacity is read on a separate task, joined before Collect returns.
 */
#include "collectors/runtime/runtime_collector.h"

#include <optional>
#include <utility>

#include "foundation/async/task_group.h"
#include "foundation/log/log.h"
#include "foundation/runtime/select.h"
#include "foundation/version/version.h"
#include "shared/config/directories.h"

namespace qel::collectors::runtime_info {

RuntimeCollector::RuntimeCollector(hardware::Hardware hal, qelstore::MeasureIntake* store,
                                   RuntimeCollectorOptions options)
    : hal_(std::move(hal)), store_(store), options_(std::move(options)) {}

Status RuntimeCollector::Collect(const runtime::Context& ctx, runtime::Chan<events::Event>,
                                 std::shared_ptr<Output> output) {
  const runtime::Clock& clock = options_.clock;
  async::TaskGroup tasks("runtime", ctx);
  auto ticker = clock.NewTicker(kTick);
  // Wall time: a suspended device's monotonic clock may stand still, and the
  // heartbeat exists to see such gaps.
  auto last_heartbeat = clock.Now();
  std::optional<runtime::WallTime> last_device_info_at;
  std::optional<runtime::WallTime> paused_at;
  bool first = true;

  for (;;) {
    bool done = false;
    // Wakes on a tick or on the end of ctx, so shutdown need not wait for the next tick.
    runtime::Select().Receive(ticker.C()).Done(ctx, [&] { done = true; }).Wait();
    if (done) break;

    if (first) {
      output->Event("started", Value());
      first = false;
    }
    const auto power = hal_.PowerState();
    const auto now = clock.Now();
    if (power == hardware::PowerStateSleep) {
      // Only the first sleeping tick emits the event and sets the time, so the later duration
      // covers the whole sleep.
      if (!paused_at) {
        output->Event("paused", Value());
        paused_at = now;
      }
      // Leaves last_heartbeat untouched, which lets a long sleep also count as a stale session
      // below.
      continue;
    }
    if (paused_at) {
      auto slept = std::chrono::duration_cast<std::chrono::milliseconds>(now - *paused_at);
      output->Event("resumed", Value(static_cast<int64_t>(slept.count())));
      paused_at.reset();
    }

    // Example: last heartbeat at 100 s, sleep seen from 101 s, awake at 400 s. The resumed event
    // carries 299000 ms, while the gap is 300 s.
    const auto gap = now - last_heartbeat;
    last_heartbeat = now;
    if (gap > kStaleHeartbeat) {
      // Old discrete values are cleared before newSession is announced, so a listener does not
      // read the previous session's values as current.
      store_->ClearDiscrete();
      output->Event("newSession", Value());
      // With an unknown power state no pause could be recorded, so the gap stands in for the sleep
      // time. This payload is an object with sleep_ms, not the bare number sent above.
      if (power == hardware::PowerStateUnknown) {
        auto gap_ms = std::chrono::duration_cast<std::chrono::milliseconds>(gap).count();
        log::Debug("session is stale, resuming runtime");
        output->Event("resumed", Value(Value::Object{{"sleep_ms", Value(static_cast<int64_t>(gap_ms))}}));
      }
    }

    if (!last_device_info_at || now - *last_device_info_at >= kDeviceInfoEvery) {
      // Set before the save, so a failed save is retried after the full period and not on the next
      // tick.
      last_device_info_at = now;
      if (auto st = SaveDeviceInfo(); !st) log::Error("Error saving device info", {{"error", st.error()}});
      bool idle = false;
      // Succeeds only when the flag was false: while one disk read is running, a further due round
      // skips it instead of starting a second.
      if (disk_total_bytes_in_flight_.compare_exchange_strong(idle, true)) {
        tasks.Run("runtime-disk", [this]() -> Status {
          RefreshDiskTotalBytes();
          disk_total_bytes_in_flight_.store(false);
          return Ok();
        });
      }
    }
  }
  ticker.Stop();
  // The disk task uses this object, so it has to end before Collect returns.
  tasks.StopAndWait();
  return Ok();
}

Status RuntimeCollector::SaveDeviceInfo() {
  auto info = hal_.DeviceInfo();
  if (!info) return Unexpected(info.error());
  return store_->SetDiscreteMap("device_info", Value::Object{
                                                   {"name", Value(info->Name)},
                                                   {"full_name", Value(info->FullName)},
                                                   {"operating_system", Value(info->OperatingSystem)},
                                                   {"cpu_count", Value(info->CPUCount)},
                                                   {"cpu_model", Value(info->CPUModel)},
                                                   {"device_model", Value(info->DeviceModel)},
                                                   {"total_mem_bytes", Value(info->TotalMemoryBytes)},
                                                   {"version", Value(version::GetVersion())},
                                               });
}

// On failure it logs and writes nothing, leaving any earlier disk_info value as it was.
void RuntimeCollector::RefreshDiskTotalBytes() {
  auto dir = options_.data_dir ? options_.data_dir() : config::GetDataDir();
  if (!dir) {
    log::Error("error reading disk capacity", {{"error", dir.error()}});
    return;
  }
  auto usage = hal_.DiskUsage(*dir);
  if (!usage) {
    log::Error("error reading disk capacity", {{"error", usage.error()}});
    return;
  }
  auto st = store_->SetDiscreteMap("disk_info", Value::Object{{"disk_total_bytes", Value(usage->TotalBytes)}});
  if (!st) log::Error("error saving disk capacity", {{"error", st.error()}});
}

}  // namespace qel::collectors::runtime_info
