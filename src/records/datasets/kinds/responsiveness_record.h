// The per-second responsiveness and reliability records, their merge
// operations and the pinger texts the responsiveness record carries.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "records/datasets/kinds/measures.h"
#include "records/datasets/kinds/record.h"

namespace qel::datasets {

// One second (or, merged, one bucket) of lag, latency, jitter and loss
// against the internet targets and the first hop. Averages are microseconds,
// weighted by their counts; jitter shares the latency count.
class ResponsivenessRecord : public RecordOf<ResponsivenessRecord> {
 public:
  std::string Pingers;  // formatPingers form
  uint32_t LagAvgUs = 0;
  uint32_t LagCount = 0;
  uint32_t LatencyAvgUs = 0;
  uint32_t LatencyCount = 0;
  uint32_t LatencyLostCount = 0;
  uint32_t JitterAvgUs = 0;
  double PacketLossPct = 0;
  uint32_t RouterLagAvgUs = 0;
  uint32_t RouterLagCount = 0;
  uint32_t RouterLatencyAvgUs = 0;
  uint32_t RouterLatencyCount = 0;
  uint32_t RouterLatencyLostCount = 0;
  uint32_t RouterJitterAvgUs = 0;
  double RouterPacketLossPct = 0;

  // Something was measured against the internet targets.
  bool IsComplete() const { return LatencyCount != 0 || LatencyLostCount != 0 || LagCount != 0; }

  using R = ResponsivenessRecord;
  static constexpr auto kJsonFields = std::tuple{
      json::Base<BaseRecord>(),
      json::Field("pingers", &R::Pingers, json::kOmitEmpty),
      json::Field("lag_avg_us", &R::LagAvgUs, json::kOmitEmpty),
      json::Field("lag_count", &R::LagCount, json::kOmitEmpty),
      json::Field("latency_avg_us", &R::LatencyAvgUs, json::kOmitEmpty),
      json::Field("latency_count", &R::LatencyCount),
      json::Field("latency_lost_count", &R::LatencyLostCount),
      json::Field("jitter_avg_us", &R::JitterAvgUs),
      json::Field("packet_loss_pct", &R::PacketLossPct),
      json::Field("router_lag_avg_us", &R::RouterLagAvgUs, json::kOmitEmpty),
      json::Field("router_lag_count", &R::RouterLagCount, json::kOmitEmpty),
      json::Field("router_latency_avg_us", &R::RouterLatencyAvgUs, json::kOmitEmpty),
      json::Field("router_latency_count", &R::RouterLatencyCount),
      json::Field("router_latency_lost_count", &R::RouterLatencyLostCount),
      json::Field("router_jitter_avg_us", &R::RouterJitterAvgUs),
      json::Field("router_packet_loss_pct", &R::RouterPacketLossPct),
  };
};

// Milliseconds of one second (or, merged, of a bucket) by the internet lag
// and loss statuses of the reliability classifier.
class ReliabilityRecord : public RecordOf<ReliabilityRecord> {
 public:
  uint32_t UnresponsiveMs = 0;
  uint32_t LaggyMs = 0;
  uint32_t MeasuredMs = 0;
  uint32_t LossMeasuredMs = 0;
  uint32_t LossMinimalMs = 0;
  uint32_t LossHighMs = 0;

  using R = ReliabilityRecord;
  static constexpr auto kJsonFields = std::tuple{
      json::Base<BaseRecord>(),
      json::Field("unresponsive_ms", &R::UnresponsiveMs),
      json::Field("laggy_ms", &R::LaggyMs),
      json::Field("measured_ms", &R::MeasuredMs),
      json::Field("loss_measured_ms", &R::LossMeasuredMs),
      json::Field("loss_minimal_ms", &R::LossMinimalMs),
      json::Field("loss_high_ms", &R::LossHighMs),
  };
};

// "protocol|address|v<version>" per pinger, sorted by bytes, joined with ",";
// "" for no pingers.
std::string formatPingers(std::span<const PingerInfo> pingers);

// The union of two pinger texts: both split at ",", pieces trimmed of white
// space, sorted, duplicates dropped, joined with ",".
std::string mergePingers(std::string_view a, std::string_view b);

// Merges records of one series (in arrival order): counts summed (held at
// the 32-bit limit), averages weighted by their counts and cut toward zero,
// loss percentages recomputed from the sums, the last record's dimensions.
// Null for an empty list.
std::shared_ptr<ResponsivenessRecord> combineResponsivenessRecords(
    std::span<const std::shared_ptr<const ResponsivenessRecord>> records);

// Sums the six millisecond counts (held at the 32-bit limit); the last
// record's dimensions. Null for an empty list.
std::shared_ptr<ReliabilityRecord> combineReliabilityRecords(
    std::span<const std::shared_ptr<const ReliabilityRecord>> records);

// Each record type's table-driven operations are compiled once, in its own
// source file, rather than in every file that uses the type.
extern template class RecordOf<ResponsivenessRecord>;
extern template class RecordOf<ReliabilityRecord>;

}  // namespace qel::datasets
