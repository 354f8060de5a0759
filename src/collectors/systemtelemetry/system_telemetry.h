// SystemTelemetry: the collector of the "system_telemetry" recipe. One
// sample of the machine's load per "sample" trigger (every second with the
// built-in recipe): host CPU, memory and swap from the hardware layer, the
// used bytes of the data directory's file system, the battery level, and the
// sensor's own CPU share, resident memory and disk footprint. Each sample
// goes to the store's system telemetry recorders.
//
// Taking a sample never waits for slow readings: the walk of the sensor's
// own folders (at most once a minute), the disk-usage query (whenever the
// previous one has ended) and the battery read (at most once a minute) each
// run on a task of the collector's own group, at most one of each kind at a
// time, and the sample uses their last results. A new collector therefore
// reports 0 own CPU, 0 own disk bytes, 0 used disk bytes and no battery level
// until its first background readings have ended.
//
// Failures: host resource figures that cannot be read drop the sample (logged
// "error reading resource usage"); every other reading falls back to 0 (or no
// battery level), is logged, and the sample is recorded. A failed walk or
// disk-usage query resets its cached value to 0 until the next success.
//
// Threads: Collect runs on the monitor's task; Sample may be called from any
// thread (each reading has its own lock). The destructor stops the
// background group (a walk notices at its next entry) and waits for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "collectors/collector_base.h"
#include "foundation/container/container.h"
#include "foundation/async/task_group.h"
#include "foundation/errors/error.h"
#include "foundation/runtime/clock.h"
#include "platform/hardware/hardware.h"
#include "records/datasets/kinds/measures.h"
#include "store/qelstore/measure_intake.h"

namespace qel::collectors {

struct SystemTelemetryOptions {
  // The folders whose files count as the sensor's own disk use: resolved
  // with config::GetDataDir / GetConfigDir when absent. An empty data
  // directory (resolving it failed) turns the walk and the disk-usage query
  // off.
  std::optional<std::string> data_dir;
  std::optional<std::string> config_dir;
  // The executable's size; BinarySize() when absent.
  std::optional<uint64_t> binary_bytes;
  // The process's CPU time in microseconds; CPUMicros when empty.
  std::function<Expected<uint64_t>()> cpu_micros;
  // Logical CPUs the own CPU share is divided by; LogicalCPUs() when 0.
  unsigned logical_cpus = 0;
  // The resident memory in bytes; diagnostics' RSS reading when empty.
  std::function<Expected<uint64_t>()> resident_bytes;
  // Times the CPU share and the once-a-minute readings.
  runtime::Clock clock = runtime::RealClock();
};

class SystemTelemetry final : public CollectorBase {
 public:
  // How often the own-disk walk and the battery read may run.
  static constexpr std::chrono::seconds kSlowReadingPeriod{60};

  // `store` must not be null. Resolves the folders and reads the
  // executable's size once, logging what cannot be resolved.
  SystemTelemetry(hardware::Hardware hal, std::shared_ptr<qelstore::MeasureIntake> store,
                  SystemTelemetryOptions options = {});
  ~SystemTelemetry() override;

  // Without system telemetry on this platform logs "system telemetry not
  // supported on this platform, skipping collection" and returns. Otherwise
  // takes one Sample per "sample" trigger until `ctx` ends (other keys are
  // ignored); returns no error.
  Status Collect(const runtime::Context& ctx, runtime::Chan<events::Event> triggers,
                 std::shared_ptr<Output> output) override;

  // Takes one sample and hands it to the store; nothing is recorded when the
  // host figures cannot be read. Starts the background readings that are
  // due. Returns the sample recorded, if any.
  std::optional<datasets::SystemMeasures> Sample();

  // Blocks until no background reading runs or `timeout` passes (true when
  // none runs). For tests and benchmarks.
  bool WaitForBackground(std::chrono::nanoseconds timeout) const;

 private:
  double QelCPUPercent();
  uint64_t QelDiskBytes();
  uint64_t DiskUsageBytes();
  std::optional<double> BatteryPercent();
  void WalkQelDiskBytes();
  void QueryDiskUsage();
  void ReadBatteryPercent();
  // Runs `work` on the background group; `in_flight` (guarded by `mu`,
  // set by the caller) is cleared when the task cannot run. Call without
  // holding `mu`.
  void StartBackground(std::string name, std::mutex& mu, bool& in_flight,
                       std::function<void()> work);
  // True when a slow reading last made at `last` (none yet when empty) is
  // due again.
  bool Due(const std::optional<std::chrono::steady_clock::time_point>& last) const;

  const hardware::Hardware hal_;
  const std::shared_ptr<qelstore::MeasureIntake> store_;
  const runtime::Clock clock_;
  std::function<Expected<uint64_t>()> cpu_micros_;
  std::function<Expected<uint64_t>()> resident_bytes_;
  unsigned logical_cpus_ = 1;
  std::string data_dir_;
  std::string config_dir_;
  uint64_t binary_bytes_ = 0;

  std::mutex cpu_mu_;
  uint64_t last_cpu_micros_ = 0;
  std::chrono::steady_clock::time_point last_cpu_sample_at_;
  bool last_cpu_set_ = false;
  double last_cpu_percent_ = 0;

  std::mutex disk_walk_mu_;
  uint64_t last_qel_disk_bytes_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_disk_walk_at_;
  bool disk_walk_in_flight_ = false;

  std::mutex disk_usage_mu_;
  uint64_t last_disk_used_bytes_ = 0;
  bool disk_usage_in_flight_ = false;

  std::mutex battery_mu_;
  std::optional<double> last_battery_percent_;
  std::optional<std::chrono::steady_clock::time_point> last_battery_read_at_;
  bool battery_in_flight_ = false;

  // Last member: stopped first, while the state above is still alive.
  async::TaskGroup background_{"system_telemetry"};
};

// The registry's factory of "system_telemetry": a new collector over
// `hal`, `store` and `options` on every call (as a CollectorPtr).
container::FactoryFunction SystemTelemetryFactory(hardware::Hardware hal,
                                                  std::shared_ptr<qelstore::MeasureIntake> store,
                                                  SystemTelemetryOptions options = {});

}  // namespace qel::collectors
