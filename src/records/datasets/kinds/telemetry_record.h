// The per-second system telemetry and Wi-Fi link records and their merge
// operations.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>

#include "records/datasets/kinds/dimensions.h"
#include "records/datasets/kinds/record.h"

namespace qel::datasets {

// The device's load and the sensor process's own use, averaged over the
// samples of one second (or, merged, of a bucket), with the hardware facts
// current at the last sample. Kept in memory only.
class SystemTelemetryRecord : public RecordOf<SystemTelemetryRecord> {
 public:
  HardwareInfo Hardware;  // written inline
  double CPUAvgPct = 0;
  uint64_t MemoryUsedAvgBytes = 0;
  uint64_t SwapUsedAvgBytes = 0;
  double SwapAvgPct = 0;
  uint64_t DiskUsedAvgBytes = 0;
  double QelCPUAvgPct = 0;
  uint64_t QelMemoryAvgBytes = 0;
  uint64_t QelDiskAvgBytes = 0;
  std::optional<double> BatteryAvgPct;  // absent without battery samples
  uint32_t SampleCount = 0;

  bool IsComplete() const { return SampleCount != 0; }

  using R = SystemTelemetryRecord;
  static constexpr auto kJsonFields = std::tuple{
      json::Base<BaseRecord>(),
      json::Embed(&R::Hardware),
      json::Field("cpu_avg_pct", &R::CPUAvgPct),
      json::Field("mem_used_avg_bytes", &R::MemoryUsedAvgBytes, json::kOmitEmpty),
      json::Field("swap_used_avg_bytes", &R::SwapUsedAvgBytes, json::kOmitEmpty),
      json::Field("swap_avg_pct", &R::SwapAvgPct, json::kOmitEmpty),
      json::Field("disk_used_avg_bytes", &R::DiskUsedAvgBytes, json::kOmitEmpty),
      json::Field("qel_cpu_avg_pct", &R::QelCPUAvgPct, json::kOmitEmpty),
      json::Field("qel_mem_avg_bytes", &R::QelMemoryAvgBytes, json::kOmitEmpty),
      json::Field("qel_disk_avg_bytes", &R::QelDiskAvgBytes, json::kOmitEmpty),
      json::Field("battery_avg_pct", &R::BatteryAvgPct, json::kOmitEmpty),
      json::Field("sample_count", &R::SampleCount, json::kOmitEmpty),
  };
};

// The Wi-Fi link's figures averaged over one second (or a bucket), each with
// its own sample count, and the link's latest facts. Every key is left out
// when 0 or empty ("mcs" when absent; an MCS of 0 is written).
class WiFiLinkRecord : public RecordOf<WiFiLinkRecord> {
 public:
  int32_t RssiAvg = 0;
  uint32_t RssiCount = 0;
  int32_t SnrAvg = 0;
  uint32_t SnrCount = 0;
  int32_t NoiseAvg = 0;
  uint32_t NoiseCount = 0;
  uint32_t TxRateMbps = 0;
  uint32_t TxRateCount = 0;
  uint32_t RxRateMbps = 0;
  uint32_t RxRateCount = 0;
  uint32_t FrequencyMhz = 0;
  std::string ChannelWidth;
  uint32_t ChannelNumber = 0;
  std::string ChannelBand;
  std::string SupportedWLANChannels;
  std::optional<uint32_t> MCS;
  uint32_t NSS = 0;
  std::string PhyMode;
  std::string Security;

  // Some figure was sampled; link facts alone do not count.
  bool IsComplete() const {
    return RssiCount != 0 || SnrCount != 0 || NoiseCount != 0 || TxRateCount != 0 ||
           RxRateCount != 0;
  }

  using R = WiFiLinkRecord;
  static constexpr auto kJsonFields = std::tuple{
      json::Base<BaseRecord>(),
      json::Field("rssi_avg", &R::RssiAvg, json::kOmitEmpty),
      json::Field("rssi_count", &R::RssiCount, json::kOmitEmpty),
      json::Field("snr_avg", &R::SnrAvg, json::kOmitEmpty),
      json::Field("snr_count", &R::SnrCount, json::kOmitEmpty),
      json::Field("noise_avg", &R::NoiseAvg, json::kOmitEmpty),
      json::Field("noise_count", &R::NoiseCount, json::kOmitEmpty),
      json::Field("tx_rate_mbps", &R::TxRateMbps, json::kOmitEmpty),
      json::Field("tx_rate_count", &R::TxRateCount, json::kOmitEmpty),
      json::Field("rx_rate_mbps", &R::RxRateMbps, json::kOmitEmpty),
      json::Field("rx_rate_count", &R::RxRateCount, json::kOmitEmpty),
      json::Field("frequency_mhz", &R::FrequencyMhz, json::kOmitEmpty),
      json::Field("channel_width", &R::ChannelWidth, json::kOmitEmpty),
      json::Field("channel_number", &R::ChannelNumber, json::kOmitEmpty),
      json::Field("channel_band", &R::ChannelBand, json::kOmitEmpty),
      json::Field("supported_wlan_channels", &R::SupportedWLANChannels, json::kOmitEmpty),
      json::Field("mcs", &R::MCS, json::kOmitEmpty),
      json::Field("nss", &R::NSS, json::kOmitEmpty),
      json::Field("phy_mode", &R::PhyMode, json::kOmitEmpty),
      json::Field("security", &R::Security, json::kOmitEmpty),
  };
};

// Means weighted by SampleCount (the battery mean by the counts of the
// records that have one; absent when none has), counts summed, the last
// record's dimensions and hardware facts. Null for an empty list.
std::shared_ptr<SystemTelemetryRecord> combineSystemTelemetryRecords(
    std::span<const std::shared_ptr<const SystemTelemetryRecord>> records);

// Each figure's mean weighted by its own count (cut toward zero), counts
// summed, the last record's dimensions and link facts. Null for an empty
// list.
std::shared_ptr<WiFiLinkRecord> combineWifiRecords(
    std::span<const std::shared_ptr<const WiFiLinkRecord>> records);

// Each record type's table-driven operations are compiled once, in its own
// source file, rather than in every file that uses the type.
extern template class RecordOf<SystemTelemetryRecord>;
extern template class RecordOf<WiFiLinkRecord>;

}  // namespace qel::datasets
