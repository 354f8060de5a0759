/*
 * Merges system telemetry records and Wi-Fi link records, each list into a single record. Sampled
 * figures pass through WeightedAvg accumulators, so a record counts in proportion to its samples,
 * while facts that can't be averaged are copied from the last record. The order of the list
 * therefore matters.
 */
#include "records/datasets/kinds/telemetry_record.h"

#include "records/datasets/kinds/kind_math.h"
#include "records/datasets/kinds/weighted_avg.h"

namespace qel::datasets {

using internal::BytesOf;
using internal::FiniteOr0;
using internal::SaturateU32;

std::shared_ptr<SystemTelemetryRecord> combineSystemTelemetryRecords(
    std::span<const std::shared_ptr<const SystemTelemetryRecord>> records) {
  if (records.empty()) return nullptr;
  WeightedAvg<double> cpu, mem, swap_used, swap, disk, qel_cpu, qel_mem, qel_disk, battery;
  for (const auto& r : records) {
    const uint64_t w = r->SampleCount;
    cpu.Add(r->CPUAvgPct, w);
    // WeightedAvg has no 64-bit integer form, so byte counts are averaged as doubles, which are
    // exact up to 2^53.
    mem.Add(static_cast<double>(r->MemoryUsedAvgBytes), w);
    swap_used.Add(static_cast<double>(r->SwapUsedAvgBytes), w);
    swap.Add(r->SwapAvgPct, w);
    disk.Add(static_cast<double>(r->DiskUsedAvgBytes), w);
    qel_cpu.Add(r->QelCPUAvgPct, w);
    qel_mem.Add(static_cast<double>(r->QelMemoryAvgBytes), w);
    qel_disk.Add(static_cast<double>(r->QelDiskAvgBytes), w);
    // Records without a battery value add no weight: 80 percent over 10 samples merged with 10
    // samples lacking a value stays 80, not 40.
    if (r->BatteryAvgPct) battery.Add(*r->BatteryAvgPct, w);
  }
  auto out = std::make_shared<SystemTelemetryRecord>();
  const SystemTelemetryRecord& last = *records.back();
  out->Dims = last.Dims;
  out->Hardware = last.Hardware;
  out->CPUAvgPct = FiniteOr0(cpu.Avg());
  out->MemoryUsedAvgBytes = BytesOf(mem.Avg());
  out->SwapUsedAvgBytes = BytesOf(swap_used.Avg());
  out->SwapAvgPct = FiniteOr0(swap.Avg());
  out->DiskUsedAvgBytes = BytesOf(disk.Avg());
  out->QelCPUAvgPct = FiniteOr0(qel_cpu.Avg());
  out->QelMemoryAvgBytes = BytesOf(qel_mem.Avg());
  out->QelDiskAvgBytes = BytesOf(qel_disk.Avg());
  // Records that carry a battery value but no samples add no weight; with
  // no weight at all there is no battery figure.
  if (battery.TotalCount() > 0) out->BatteryAvgPct = FiniteOr0(battery.Avg());
  // The cpu average took the weight of every record, so its total is the sum of all sample counts.
  // The battery total could be lower.
  out->SampleCount = SaturateU32(cpu.TotalCount());
  return out;
}

std::shared_ptr<WiFiLinkRecord> combineWifiRecords(
    std::span<const std::shared_ptr<const WiFiLinkRecord>> records) {
  if (records.empty()) return nullptr;
  WeightedAvg<int32_t> rssi, snr, noise;
  WeightedAvg<uint32_t> tx, rx;
  for (const auto& r : records) {
    // Each figure has its own count, so a record that lacks one figure still contributes the
    // others.
    rssi.Add(r->RssiAvg, r->RssiCount);
    snr.Add(r->SnrAvg, r->SnrCount);
    noise.Add(r->NoiseAvg, r->NoiseCount);
    tx.Add(r->TxRateMbps, r->TxRateCount);
    rx.Add(r->RxRateMbps, r->RxRateCount);
  }
  const WiFiLinkRecord& last = *records.back();
  auto out = std::make_shared<WiFiLinkRecord>();
  out->Dims = last.Dims;
  // Integer averages are cut toward zero: -60 and -61 with one sample each give -60.
  out->RssiAvg = rssi.Avg();
  out->RssiCount = SaturateU32(rssi.TotalCount());
  out->SnrAvg = snr.Avg();
  out->SnrCount = SaturateU32(snr.TotalCount());
  out->NoiseAvg = noise.Avg();
  out->NoiseCount = SaturateU32(noise.TotalCount());
  out->TxRateMbps = tx.Avg();
  out->TxRateCount = SaturateU32(tx.TotalCount());
  out->RxRateMbps = rx.Avg();
  out->RxRateCount = SaturateU32(rx.TotalCount());
  // Link facts are taken even when empty or 0; an earlier record's value is not used in their
  // place.
  out->FrequencyMhz = last.FrequencyMhz;
  out->ChannelWidth = last.ChannelWidth;
  out->ChannelNumber = last.ChannelNumber;
  out->ChannelBand = last.ChannelBand;
  out->SupportedWLANChannels = last.SupportedWLANChannels;
  out->MCS = last.MCS;
  out->NSS = last.NSS;
  out->PhyMode = last.PhyMode;
  out->Security = last.Security;
  return out;
}

template class RecordOf<SystemTelemetryRecord>;
template class RecordOf<WiFiLinkRecord>;

}  // namespace qel::datasets
