/*
 * Averages system and Wi-Fi samples into one record per second for each of two datasets. Both
 * follow the same path: a record method takes the lock, adds the sample to the running averages
 * and writes the new means straight into the open record. Flush then swaps that record for an
 * empty one and resets the averages under the same lock, so no sample is split between two
 * seconds. Completeness is checked and the record published after the lock is released.
 */
#include "records/datasets/sets/telemetry_dataset.h"

#include <chrono>

#include "records/datasets/kinds/kind_math.h"

namespace qel::datasets {

using internal::BytesOf;
using internal::FiniteOr0;
using internal::SaturateU32;
using namespace std::chrono_literals;

namespace {

// Adds `v` when it is finite and gives the mean; a non-finite figure leaves
// the mean as it was.
double AddFinite(WeightedAvg<double>& avg, double v) {
  // A single NaN or infinity would otherwise stay in the running average and spoil the mean for
  // the rest of the second.
  if (std::isfinite(v)) avg.Add(v, 1);
  return FiniteOr0(avg.Avg());
}

uint64_t AddBytes(WeightedAvg<double>& avg, uint64_t v) {
  // Averaged as a double, which holds whole byte counts exactly up to 2^53.
  avg.Add(static_cast<double>(v), 1);
  return BytesOf(avg.Avg());
}

}  // namespace

SystemTelemetry::SystemTelemetry(std::shared_ptr<DimensionBuilder> builder, runtime::Clock clock)
    : BaseDataset(DatasetOptions{.Type = DatasetType(DatasetTypeSystemTelemetry),
                                 .Interval = 1s,
                                 .SkipPersist = true,
                                 .Builder = std::move(builder),
                                 .Clock = std::move(clock)}),
      record_(std::make_shared<SystemTelemetryRecord>()) {}

SystemTelemetry::~SystemTelemetry() { Stop(); }

void SystemTelemetry::RecordSystemMeasures(const SystemMeasures& m) {
  std::lock_guard lock(mu());
  SystemTelemetryRecord& r = *record_;
  // The first sample that finds dimensions fixes them for the second; a null result is tried again
  // on the next sample.
  if (!r.Dims) r.Dims = CurrentDimensions();
  // On every sample, so the record carries the facts of its last one.
  if (const auto& builder = dimension_builder()) r.Hardware = builder->Hardware();
  r.CPUAvgPct = AddFinite(cpu_, m.CPUPercent);
  r.MemoryUsedAvgBytes = AddBytes(mem_bytes_, m.MemoryUsedBytes);
  r.SwapUsedAvgBytes = AddBytes(swap_used_bytes_, m.SwapUsedBytes);
  r.SwapAvgPct = AddFinite(swap_, m.SwapPercent);
  r.DiskUsedAvgBytes = AddBytes(disk_used_bytes_, m.DiskUsedBytes);
  r.QelCPUAvgPct = AddFinite(qel_cpu_, m.QelCPUPercent);
  r.QelMemoryAvgBytes = AddBytes(qel_mem_bytes_, m.QelMemoryBytes);
  r.QelDiskAvgBytes = AddBytes(qel_disk_bytes_, m.QelDiskBytes);
  // The battery figure is optional. Without a finite one the field is not touched, so it differs
  // from the other percentages, which are written on every call.
  if (m.BatteryPercent && std::isfinite(*m.BatteryPercent)) {
    battery_.Add(*m.BatteryPercent, 1);
    r.BatteryAvgPct = FiniteOr0(battery_.Avg());
  }
  // Counts calls, not accepted figures: after three samples with one non-finite CPU value,
  // SampleCount is 3 while the CPU mean rests on 2.
  ++samples_;
  r.SampleCount = SaturateU32(samples_);
}

// The caller must hold the lock. An average added to the class has to join this list too, or it
// would carry its samples into the next second.
void SystemTelemetry::ResetLocked() {
  for (auto* avg : {&cpu_, &mem_bytes_, &swap_used_bytes_, &swap_, &disk_used_bytes_, &qel_cpu_,
                    &qel_mem_bytes_, &qel_disk_bytes_, &battery_}) {
    avg->Reset();
  }
  samples_ = 0;
}

void SystemTelemetry::Flush(qeltime::Time t) {
  std::shared_ptr<SystemTelemetryRecord> r;
  {
    std::lock_guard lock(mu());
    r = std::exchange(record_, std::make_shared<SystemTelemetryRecord>());
    ResetLocked();
  }
  // The averages have been reset by now, so an incomplete second is dropped whole.
  if (!r->IsComplete()) return;
  Publish(t, std::move(r));
}

WiFiLink::WiFiLink(std::shared_ptr<DimensionBuilder> builder, runtime::Clock clock)
    : BaseDataset(DatasetOptions{.Type = DatasetType(DatasetTypeWiFiLink),
                                 .Interval = 1s,
                                 .Builder = std::move(builder),
                                 .Clock = std::move(clock)}),
      record_(std::make_shared<WiFiLinkRecord>()) {}

WiFiLink::~WiFiLink() { Stop(); }

void WiFiLink::RecordWiFiMeasures(const WiFiMeasures& m) {
  std::lock_guard lock(mu());
  WiFiLinkRecord& r = *record_;
  if (!r.Dims) r.Dims = CurrentDimensions();
  // A strength of 0 counts as no reading. Each figure has its own count because a sample may lack
  // some: -60 and then -64 give a mean of -62 with count 2.
  if (m.RSSI != 0) {
    rssi_.Add(m.RSSI, 1);
    r.RssiAvg = rssi_.Avg();
    r.RssiCount = SaturateU32(rssi_.TotalCount());
  }
  // SNR and noise are optional values, so presence decides here and a reading of 0 is averaged
  // like any other.
  if (m.SNR) {
    snr_.Add(*m.SNR, 1);
    r.SnrAvg = snr_.Avg();
    r.SnrCount = SaturateU32(snr_.TotalCount());
  }
  if (m.Noise) {
    noise_.Add(*m.Noise, 1);
    r.NoiseAvg = noise_.Avg();
    r.NoiseCount = SaturateU32(noise_.TotalCount());
  }
  // A rate of 0 is left out, so it neither lowers the mean nor raises the count.
  if (m.TxMbps != 0) {
    tx_.Add(m.TxMbps, 1);
    r.TxRateMbps = tx_.Avg();
    r.TxRateCount = SaturateU32(tx_.TotalCount());
  }
  if (m.RxMbps != 0) {
    rx_.Add(m.RxMbps, 1);
    r.RxRateMbps = rx_.Avg();
    r.RxRateCount = SaturateU32(rx_.TotalCount());
  }
  // The link facts follow every sample, whatever their values.
  r.FrequencyMhz = m.FrequencyMHz;
  // These are overwritten rather than averaged, so after a channel change within the second the
  // record shows the last link, while its means cover both.
  r.ChannelWidth = m.ChannelWidth;
  r.ChannelNumber = m.ChannelNumber;
  r.ChannelBand = m.ChannelBand;
  r.SupportedWLANChannels = m.SupportedWlanChannels;
  r.MCS = m.MCS;
  r.NSS = m.NSS;
  r.PhyMode = m.PhyMode;
  r.Security = m.Security;
}

void WiFiLink::Flush(qeltime::Time t) {
  std::shared_ptr<WiFiLinkRecord> r;
  {
    std::lock_guard lock(mu());
    r = std::exchange(record_, std::make_shared<WiFiLinkRecord>());
    // The resets share the lock with the swap; a sample arriving between the two would otherwise
    // reach the new record and then vanish from its averages.
    for (auto* avg : {&rssi_, &snr_, &noise_}) avg->Reset();
    tx_.Reset();
    rx_.Reset();
  }
  if (!r->IsComplete()) return;
  Publish(t, std::move(r));
}

std::shared_ptr<SystemTelemetry> NewSystemTelemetry(std::shared_ptr<DimensionBuilder> builder) {
  return std::make_shared<SystemTelemetry>(std::move(builder));
}

// Uses the constructor's default clock, as does the factory above.
std::shared_ptr<WiFiLink> NewWiFiLink(std::shared_ptr<DimensionBuilder> builder) {
  return std::make_shared<WiFiLink>(std::move(builder));
}

}  // namespace qel::datasets
