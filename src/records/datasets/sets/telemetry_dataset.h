// The two one-second datasets over device samples: SystemTelemetry (device
// load and the sensor's own use, memory only) and WiFiLink (the Wi-Fi
// link's figures and facts).
#pragma once

#include <cstdint>
#include <memory>

#include "records/datasets/sets/dataset.h"
#include "records/datasets/kinds/measures.h"
#include "records/datasets/kinds/telemetry_record.h"
#include "records/datasets/kinds/weighted_avg.h"

namespace qel::datasets {

// Averages the system samples of each wall-clock second and publishes one
// record per second that had any. A figure that is not finite (NaN or an
// infinity) is left out of its own average; the sample still counts. The
// record method may be called from any thread.
class SystemTelemetry : public BaseDataset {
 public:
  explicit SystemTelemetry(std::shared_ptr<DimensionBuilder> builder,
                           runtime::Clock clock = runtime::RealClock());
  ~SystemTelemetry() override;

  void RecordSystemMeasures(const SystemMeasures& m);
  void Start(const runtime::Context& ctx) override { StartIntervalWorker(ctx); }

 protected:
  void Flush(qeltime::Time t) override;

 private:
  void ResetLocked();

  std::shared_ptr<SystemTelemetryRecord> record_;  // under mu()
  WeightedAvg<double> cpu_, mem_bytes_, swap_used_bytes_, swap_, disk_used_bytes_, qel_cpu_,
      qel_mem_bytes_, qel_disk_bytes_, battery_;
  uint64_t samples_ = 0;
};

// Averages the Wi-Fi samples of each wall-clock second and publishes one
// record per second in which a figure was read (RSSI, SNR, noise or a
// rate); a second with link facts only publishes nothing. The record method
// may be called from any thread.
class WiFiLink : public BaseDataset {
 public:
  explicit WiFiLink(std::shared_ptr<DimensionBuilder> builder,
                    runtime::Clock clock = runtime::RealClock());
  ~WiFiLink() override;

  void RecordWiFiMeasures(const WiFiMeasures& m);
  void Start(const runtime::Context& ctx) override { StartIntervalWorker(ctx); }

 protected:
  void Flush(qeltime::Time t) override;

 private:
  std::shared_ptr<WiFiLinkRecord> record_;  // under mu()
  WeightedAvg<int32_t> rssi_, snr_, noise_;
  WeightedAvg<uint32_t> tx_, rx_;
};

std::shared_ptr<SystemTelemetry> NewSystemTelemetry(std::shared_ptr<DimensionBuilder> builder);
std::shared_ptr<WiFiLink> NewWiFiLink(std::shared_ptr<DimensionBuilder> builder);

}  // namespace qel::datasets
