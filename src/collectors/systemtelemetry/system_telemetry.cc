/*
 * Turns each sample trigger into one row of load figures for the store. Host figures, own CPU time
 * and resident memory are read on the calling task, while disk and battery figures come from
 * cached values. Each cached reading follows one pattern: under its mutex the sample claims an
 * in-flight flag and copies the last result, then starts a background task after unlocking. That
 * task reads without the lock, then takes it to publish the result and clear the flag.
 */
#include "collectors/systemtelemetry/system_telemetry.h"

#include <utility>

#include "collectors/systemtelemetry/process_usage.h"
#include "foundation/diagnostics/rss.h"
#include "foundation/log/log.h"
#include "shared/config/directories.h"

namespace qel::collectors {
namespace {

constexpr std::string_view kSampleKey = "sample";

}  // namespace

SystemTelemetry::SystemTelemetry(hardware::Hardware hal,
                                 std::shared_ptr<qelstore::MeasureIntake> store,
                                 SystemTelemetryOptions options)
    : hal_(std::move(hal)),
      store_(std::move(store)),
      clock_(std::move(options.clock)),
      cpu_micros_(std::move(options.cpu_micros)),
      resident_bytes_(std::move(options.resident_bytes)) {
  // Empty hooks are filled here so that sampling can call them without a check.
  if (!cpu_micros_) cpu_micros_ = CPUMicros;
  if (!resident_bytes_) resident_bytes_ = diagnostics::RSS;
  logical_cpus_ = options.logical_cpus > 0 ? options.logical_cpus : LogicalCPUs();

  if (options.data_dir) {
    data_dir_ = *options.data_dir;
  } else if (auto dir = config::GetDataDir()) {
    data_dir_ = *dir;
  } else {
    log::Error("error resolving data dir for disk usage", {log::Attr("error", dir.error())});
  }
  if (options.config_dir) {
    config_dir_ = *options.config_dir;
  } else if (auto dir = config::GetConfigDir()) {
    config_dir_ = *dir;
  } else {
    log::Error("error resolving config dir for disk usage", {log::Attr("error", dir.error())});
  }
  if (options.binary_bytes) {
    binary_bytes_ = *options.binary_bytes;
  } else if (auto size = BinarySize()) {
    binary_bytes_ = *size;
  } else if (size.error().Message() == "cannot find executable path") {
    // This branch is chosen by message text, so the literal must stay equal to the one BinarySize
    // returns.
    log::Error("error resolving executable path for qel disk usage",
               {log::Attr("error", size.error())});
  } else {
    log::Error("error stating executable for qel disk usage", {log::Attr("error", size.error())});
  }
}

// Background tasks capture this and write to its members, so they must have ended before the
// members are destroyed.
SystemTelemetry::~SystemTelemetry() { background_.StopAndWait(); }

Status SystemTelemetry::Collect(const runtime::Context& ctx, runtime::Chan<events::Event> triggers,
                                std::shared_ptr<Output> /*output*/) {
  if (!hal_.IsSystemTelemetrySupported()) {
    log::Info("system telemetry not supported on this platform, skipping collection");
    return Ok();
  }
  for (;;) {
    auto event = triggers.Receive(ctx);
    // A failed receive and an empty one both end collection without an error.
    if (!event || !event->has_value()) return Ok();
    if ((*event)->Key == kSampleKey) Sample();
  }
}

// The host reading comes first: when it fails, the own-CPU baseline stays untouched and no
// background reading is started.
std::optional<datasets::SystemMeasures> SystemTelemetry::Sample() {
  auto usage = hal_.ResourceUsage();
  if (!usage) {
    log::Error("error reading resource usage", {log::Attr("error", usage.error())});
    return std::nullopt;
  }
  datasets::SystemMeasures m;
  m.CPUPercent = usage->CPUPercent;
  m.MemoryUsedBytes = usage->MemoryUsedBytes;
  m.SwapUsedBytes = usage->SwapUsedBytes;
  m.SwapPercent = usage->SwapPercent;
  m.QelCPUPercent = QelCPUPercent();
  if (auto rss = resident_bytes_()) {
    // Clears the low ten bits, rounding down to a whole KiB: 5000 bytes become 4096.
    m.QelMemoryBytes = *rss & ~uint64_t{0x3ff};
  } else {
    log::Error("error reading process memory usage", {log::Attr("error", rss.error())});
  }
  m.QelDiskBytes = QelDiskBytes();
  m.DiskUsedBytes = DiskUsageBytes();
  m.BatteryPercent = BatteryPercent();
  store_->RecordSystemMeasures(m);
  return m;
}

bool SystemTelemetry::WaitForBackground(std::chrono::nanoseconds timeout) const {
  return background_.Wait(timeout);
}

// Own CPU share since the previous successful reading, spread over the logical CPUs: 500000 us of
// CPU time in 1000000 us on 4 CPUs gives 12.5. The first call has no baseline and returns 0. A
// failed read keeps the old baseline, so the next good one averages over the longer span.
double SystemTelemetry::QelCPUPercent() {
  auto micros = cpu_micros_();
  if (!micros) {
    log::Error("error reading process CPU time", {log::Attr("error", micros.error())});
    std::lock_guard lock(cpu_mu_);
    last_cpu_percent_ = 0;
    return 0;
  }
  // Monotonic time: a wall-clock step must not fake a burst or a lull.
  auto now = clock_.Steady();
  std::lock_guard lock(cpu_mu_);
  double percent = 0;
  // The subtraction is unsigned, so a counter below the baseline must not reach it. Concurrent
  // samples can take the lock in another order than they read the clock, which the elapsed check
  // below turns into 0 instead of a negative share.
  if (last_cpu_set_ && *micros >= last_cpu_micros_) {
    auto elapsed =
        std::chrono::duration_cast<std::chrono::microseconds>(now - last_cpu_sample_at_).count();
    if (elapsed > 0) {
      percent = static_cast<double>(*micros - last_cpu_micros_) / static_cast<double>(elapsed) *
                100.0 / static_cast<double>(logical_cpus_);
    }
  }
  last_cpu_micros_ = *micros;
  last_cpu_sample_at_ = now;
  last_cpu_set_ = true;
  last_cpu_percent_ = percent;
  return percent;
}

// The extra nanosecond makes the limit exclusive: exactly 60 s after the last reading is not yet
// due, 60 s and 1 ns is.
bool SystemTelemetry::Due(const std::optional<std::chrono::steady_clock::time_point>& last) const {
  return !last || clock_.Steady() - *last >= kSlowReadingPeriod + std::chrono::nanoseconds(1);
}

// Both references are used after this call returns, so they must name members that outlive the
// group's tasks. On the normal path the work clears the flag itself; only the error handler does
// it here. That handler locks the mutex, hence the rule that the caller must not hold it.
void SystemTelemetry::StartBackground(std::string name, std::mutex& mu, bool& in_flight,
                                      std::function<void()> work) {
  background_.Run(std::move(name), [work = std::move(work)] {
    work();
    return Ok();
  }, [&mu, &in_flight](const Error& err) {
    // The reading was refused (the group is stopping) or threw: it is no
    // longer in flight, so a later sample may try again.
    async::DefaultErrorHandler(err);
    std::lock_guard lock(mu);
    in_flight = false;
  });
}

uint64_t SystemTelemetry::QelDiskBytes() {
  if (data_dir_.empty()) return 0;
  uint64_t bytes = 0;
  bool start = false;
  {
    std::lock_guard lock(disk_walk_mu_);
    // Test and claim happen under one lock, so two samples at once cannot both start a walk. The
    // bytes returned are those of an earlier walk, even when this call starts a new one.
    start = !disk_walk_in_flight_ && Due(last_disk_walk_at_);
    if (start) disk_walk_in_flight_ = true;
    bytes = last_qel_disk_bytes_;
  }
  if (start) StartBackground("disk walk", disk_walk_mu_, disk_walk_in_flight_, [this] { WalkQelDiskBytes(); });
  return bytes;
}

void SystemTelemetry::WalkQelDiskBytes() {
  const runtime::Context& ctx = background_.Context();
  auto total = DirSize(data_dir_, ctx);
  if (!total) {
    log::Error("error walking data dir for qel disk usage", {log::Attr("error", total.error())});
  } else if (!config_dir_.empty() && config_dir_ != data_dir_) {
    auto config = DirSize(config_dir_, ctx);
    if (!config) {
      log::Error("error walking config dir for qel disk usage",
                 {log::Attr("error", config.error())});
      // Half a footprint is not published: a failed config walk also discards the data folder's
      // total.
      total = Unexpected(config.error());
    } else {
      *total += *config;
    }
  }
  std::lock_guard lock(disk_walk_mu_);
  disk_walk_in_flight_ = false;
  // Stamped after failures too, and at the end of the walk, so a retry waits the full period from
  // here. With 3000 bytes of data, 1000 of config and a 500 byte executable the cached result is
  // 4500.
  last_disk_walk_at_ = clock_.Steady();
  last_qel_disk_bytes_ = total ? *total + binary_bytes_ : 0;
}

uint64_t SystemTelemetry::DiskUsageBytes() {
  if (data_dir_.empty()) return 0;
  uint64_t bytes = 0;
  bool start = false;
  {
    std::lock_guard lock(disk_usage_mu_);
    // No period applies here, unlike the walk and the battery: each sample starts a query unless
    // one is still running.
    start = !disk_usage_in_flight_;
    if (start) disk_usage_in_flight_ = true;
    bytes = last_disk_used_bytes_;
  }
  if (start) StartBackground("disk usage", disk_usage_mu_, disk_usage_in_flight_, [this] { QueryDiskUsage(); });
  return bytes;
}

void SystemTelemetry::QueryDiskUsage() {
  // Queried before locking, so a slow file system does not hold up a sample that wants the cached
  // value.
  auto usage = hal_.DiskUsage(data_dir_);
  std::lock_guard lock(disk_usage_mu_);
  disk_usage_in_flight_ = false;
  if (!usage) {
    log::Error("error reading disk usage", {log::Attr("error", usage.error())});
    last_disk_used_bytes_ = 0;
  } else {
    last_disk_used_bytes_ = usage->UsedBytes;
  }
}

std::optional<double> SystemTelemetry::BatteryPercent() {
  std::optional<double> percent;
  bool start = false;
  {
    std::lock_guard lock(battery_mu_);
    start = !battery_in_flight_ && Due(last_battery_read_at_);
    if (start) battery_in_flight_ = true;
    percent = last_battery_percent_;
  }
  if (start) StartBackground("battery", battery_mu_, battery_in_flight_, [this] { ReadBatteryPercent(); });
  return percent;
}

void SystemTelemetry::ReadBatteryPercent() {
  auto [percent, ok] = hal_.BatteryPercent();
  std::lock_guard lock(battery_mu_);
  battery_in_flight_ = false;
  last_battery_read_at_ = clock_.Steady();
  // A reading that is not ok clears the level, so samples carry no battery value instead of a
  // stale one or 0.
  last_battery_percent_ = ok ? std::optional<double>(percent) : std::nullopt;
}

container::FactoryFunction SystemTelemetryFactory(hardware::Hardware hal,
                                                  std::shared_ptr<qelstore::MeasureIntake> store,
                                                  SystemTelemetryOptions options) {
  // The captures are copied on each call, so the factory can be called repeatedly; the collectors
  // it makes share one store.
  return [hal = std::move(hal), store = std::move(store),
          options = std::move(options)](const container::Container&) {
    return std::any(CollectorPtr(std::make_shared<SystemTelemetry>(hal, store, options)));
  };
}

}  // namespace qel::collectors
