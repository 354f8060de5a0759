// The event datasets: each measure becomes one record, published at once on
// the caller's thread with the current time. Interval 0, so their keys end
// in "_results"; Start does nothing. The record methods may be called from
// any thread, several at a time.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "records/datasets/sets/dataset.h"
#include "records/datasets/kinds/event_records.h"
#include "records/datasets/kinds/measures.h"
#include "records/types/measures.h"

namespace qel::datasets {

// Nothing waits for a tick.
class EventDataset : public BaseDataset {
 public:
  using BaseDataset::BaseDataset;
  void Start(const runtime::Context&) override {}
};

// One nearby device's responsiveness, measured on request; memory only.
class Qelring : public EventDataset {
 public:
  explicit Qelring(std::shared_ptr<DimensionBuilder> builder,
                   runtime::Clock clock = runtime::RealClock());
  // Publishes one record whose "measure_endpoint" is `name`, so each device
  // forms its own series. An empty name, or a measure with no answered or
  // lost probe and no lag sample, publishes nothing.
  void RecordQelringResponsiveness(std::string_view name, const ResponsivenessMeasures& m);
};

// One finished speed test; content and peak results form separate series
// (network states 6 and 7).
class Speed : public EventDataset {
 public:
  explicit Speed(std::shared_ptr<DimensionBuilder> builder,
                 runtime::Clock clock = runtime::RealClock());
  void RecordContentBandwidth(const BandwidthMeasures& m);
  void RecordPeakBandwidth(const BandwidthMeasures& m);

 private:
  void recordBandwidth(const BandwidthMeasures& m, NetworkState state);
};

// One progress report of a running speed test; memory only. A bandwidth
// that is not finite is written as 0 and a negative duration as 0, so the
// record can always be written.
class SpeedProgress : public EventDataset {
 public:
  explicit SpeedProgress(std::shared_ptr<DimensionBuilder> builder,
                         runtime::Clock clock = runtime::RealClock());
  void RecordBandwidthProgress(const SpeedProgressMeasure& m);
};

// One web fetch; the measure arrives already masked for the privacy level.
class Web : public EventDataset {
 public:
  explicit Web(std::shared_ptr<DimensionBuilder> builder,
               runtime::Clock clock = runtime::RealClock());
  void RecordWebContent(const types::WebContentMeasures& m);
};

// One scan of the access points nearby (an empty scan too); memory only.
// The elements arrive already masked for the privacy level.
class NearbyAP : public EventDataset {
 public:
  explicit NearbyAP(std::shared_ptr<DimensionBuilder> builder,
                    runtime::Clock clock = runtime::RealClock());
  void RecordNearbyAPs(std::vector<types::NearbyAPMeasure> aps);
};

std::shared_ptr<Qelring> NewQelring(std::shared_ptr<DimensionBuilder> builder);
std::shared_ptr<Speed> NewSpeed(std::shared_ptr<DimensionBuilder> builder);
std::shared_ptr<SpeedProgress> NewSpeedProgress(std::shared_ptr<DimensionBuilder> builder);
std::shared_ptr<Web> NewWeb(std::shared_ptr<DimensionBuilder> builder);
std::shared_ptr<NearbyAP> NewNearbyAP(std::shared_ptr<DimensionBuilder> builder);

}  // namespace qel::datasets
