// A record type for tests, benchmarks and fuzzing of the record engine: the
// shape of a per-second responsiveness record (a text and fifteen figures with
// their omit rules), under the dataset type "sample", with a merge operation
// that sums the counts.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <tuple>

#include "records/datasets/kinds/record.h"
#include "records/datasets/kinds/record_kinds.h"

namespace qel::datasets::testing {

// SampleKinds registers the record under this name, next to its factory and merge functions.
inline constexpr std::string_view kSampleType = "sample";

// The class passes itself to RecordOf, so the base can work with the concrete type at compile
// time.
class SampleRecord : public RecordOf<SampleRecord> {
 public:
  std::string Pingers;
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

  // Ties each JSON key to a member, after the fields of BaseRecord. The text, the lag figures and
  // the latency averages carry kOmitEmpty; latency counts, lost counts, jitter and loss
  // percentages do not. A new figure needs an entry here as well as a member.
  static constexpr auto kJsonFields = std::tuple{
      json::Base<BaseRecord>(),
      json::Field("pingers", &SampleRecord::Pingers, json::kOmitEmpty),
      json::Field("lag_avg_us", &SampleRecord::LagAvgUs, json::kOmitEmpty),
      json::Field("lag_count", &SampleRecord::LagCount, json::kOmitEmpty),
      json::Field("latency_avg_us", &SampleRecord::LatencyAvgUs, json::kOmitEmpty),
      json::Field("latency_count", &SampleRecord::LatencyCount),
      json::Field("latency_lost_count", &SampleRecord::LatencyLostCount),
      json::Field("jitter_avg_us", &SampleRecord::JitterAvgUs),
      json::Field("packet_loss_pct", &SampleRecord::PacketLossPct),
      json::Field("router_lag_avg_us", &SampleRecord::RouterLagAvgUs, json::kOmitEmpty),
      json::Field("router_lag_count", &SampleRecord::RouterLagCount, json::kOmitEmpty),
      json::Field("router_latency_avg_us", &SampleRecord::RouterLatencyAvgUs, json::kOmitEmpty),
      json::Field("router_latency_count", &SampleRecord::RouterLatencyCount),
      json::Field("router_latency_lost_count", &SampleRecord::RouterLatencyLostCount),
      json::Field("router_jitter_avg_us", &SampleRecord::RouterJitterAvgUs),
      json::Field("router_packet_loss_pct", &SampleRecord::RouterPacketLossPct),
  };
};

// Sums the latency counts; the last record's dimensions.
inline std::shared_ptr<SampleRecord> CombineSampleRecords(
    std::span<const std::shared_ptr<const SampleRecord>> records) {
  // Starts from an empty record and fills only LatencyCount and Dims: counts of 3 and 4 merge to
  // 7, while the averages, the other counts and Pingers keep their defaults.
  auto merged = std::make_shared<SampleRecord>();
  for (const auto& r : records) merged->LatencyCount += r->LatencyCount;
  // The order of the span matters here, and it must hold at least one record, because back() has
  // no meaning on an empty span.
  merged->Dims = records.back()->Dims;
  return merged;
}

// The built-in kinds plus "sample".
inline const RecordKinds& SampleKinds() {
  // Built on the first call and kept until the program ends; C++ guarantees that concurrent first
  // callers see one finished object. CombineSampleRecords is a template argument, so the merge
  // entry is a plain function address with no state.
  static const RecordKinds kinds(std::vector<RecordKind>{
      {kSampleType, &MakeEmptyRecord<SampleRecord>,
       &combineRecords<SampleRecord, &CombineSampleRecords>},
  });
  return kinds;
}

// A snapshot with every dimension set.
inline std::shared_ptr<Dimensions> FullDimensions() {
  // Each call builds a new object, so a test can alter its snapshot without changing another's.
  auto d = std::make_shared<Dimensions>();
  d->Device = {"sensor-7f3a", "Kitchen sensor", "kitchen-mac", "1.4.2", 60};
  d->Network.NetworkType = NetworkInterfaceTypeWiFi;
  // The angle brackets, like the ampersand in ISPName, are characters that some JSON encoders
  // escape, so output made from this snapshot shows how they are treated.
  d->Network.NetworkName = "HomeNet <5G>";
  d->Network.PrivateIP = "192.168.1.23";
  d->Network.MeasureEndpoint = "edge.example.net";
  d->Location.CountryCode = "NL";
  d->Location.State = "North Holland";
  d->Location.City = "Amsterdam";
  d->Location.ISPName = "Example & Co";
  // Taken from a block reserved for documentation, so it belongs to no real host.
  d->Location.PublicIP = "203.0.113.45";
  d->Location.Latitude = 52.370216;
  d->Location.Longitude = 4.895168;
  d->Location.LocationSource = LocationSourceGeoIP;
  d->Utilization.NetworkState = NetworkStateIdle;
  d->Extra.BSSID = "a4:2b:b0:12:34:56";
  d->Extra.MACAddress = "3c:22:fb:aa:bb:cc";
  d->Extra.MeasureEndpointName = "Amsterdam edge";
  return d;
}

}  // namespace qel::datasets::testing
