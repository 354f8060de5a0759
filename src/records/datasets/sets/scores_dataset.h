// The two one-second scoring datasets over the internet responsiveness
// reports, the content speed tests and the Wi-Fi link:
//  - Scores ("scores_1s"): lag, unresponsive and measured time and the last
//    known speed of the current network, with the display scores;
//  - DigestDataset ("digest_1s"): the same as running statistics (count,
//    mean, moment sums) of lag, latency, rates and signal strength, which
//    merge exactly over any span.
// Both keep a speed cache per network, seeded at start from the buffered
// speed results, so every second can carry a speed score although speed
// tests are rare. Peak tests and first-hop reports are ignored.
//
// The record methods may be called from any thread; the flush runs on the
// dataset's own task and Seed on the manager's start. All of them take the
// dataset's lock, which also guards the speed cache.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "records/datasets/sets/dataset.h"
#include "records/datasets/kinds/digest_record.h"
#include "records/datasets/kinds/measures.h"
#include "records/datasets/sets/recorders.h"
#include "records/datasets/kinds/scores_record.h"
#include "records/datasets/sets/speed_cache.h"
#include "records/datasets/kinds/weighted_avg.h"

namespace qel::datasets {

// The aggregates the store builds over "scores_1s" and "digest_1s".
inline constexpr std::array<std::chrono::nanoseconds, 2> kScoreAggregateIntervals = {
    std::chrono::minutes(1), std::chrono::minutes(30)};

// What both datasets accumulate from the lag reports and how they look up
// the speed cache. Not a dataset of its own.
class scoringDataset : public BaseDataset,
                       public ResponsivenessRecorder,
                       public BandwidthRecorder {
 public:
  void Start(const runtime::Context& ctx) override { StartIntervalWorker(ctx); }
  // Fills the speed cache from the seed sources' buffered speed records.
  void Seed(std::span<const RecordPtr> records) override;
  void RecordFirstHopResponsiveness(const ResponsivenessMeasures&) override {}
  void RecordPeakBandwidth(const BandwidthMeasures&) override {}

 protected:
  scoringDataset(DatasetType type, std::shared_ptr<DimensionBuilder> builder,
                 std::vector<std::string> seed_sources, runtime::Clock clock);

  // The part of a snapshot both kinds share.
  struct snapshotBase {
    DimensionsPtr dims;
    std::optional<double> lagAvgUs;
    uint32_t lagCount = 0;
    uint32_t unresponsiveMs = 0;
    uint32_t measuredMs = 0;
    SpeedLookup speed;  // the cached rates, when the cache was consulted
  };

  // Under mu(): the dimensions current at the second's first lag or speed
  // measure.
  void takeDimensionsLocked();
  // Under mu(): the lag samples and the status of one report; a report
  // without lag samples adds nothing.
  void addLagLocked(const ResponsivenessMeasures& m);
  // Under mu(): the content test's rates into the speed cache of the
  // second's network.
  void updateSpeedLocked(const BandwidthMeasures& m);
  // Under mu(): moves the shared state into `s` and resets it; consults the
  // speed cache unless `fresh_speed` (the second measured its own speed).
  void takeBaseLocked(snapshotBase& s, bool fresh_speed);

  speedCache speed_;  // under mu()

 private:
  WeightedAvg<double> lag_;
  uint32_t unresponsive_ms_ = 0;
  uint32_t measured_ms_ = 0;
  DimensionsPtr dims_;
};

class Scores : public scoringDataset {
 public:
  Scores(std::shared_ptr<DimensionBuilder> builder, std::vector<std::string> seed_sources,
         runtime::Clock clock = runtime::RealClock());
  ~Scores() override;

  // A report with no lag samples is ignored.
  void RecordInternetResponsiveness(const ResponsivenessMeasures& m) override;
  // Updates the speed cache of the current network.
  void RecordContentBandwidth(const BandwidthMeasures& m) override;

 protected:
  // Closes the second that ends at `t`: one record when it had a lag or the
  // network has a usable cached speed.
  void Flush(qeltime::Time t) override;
};

class DigestDataset : public scoringDataset, public WiFiRecorder {
 public:
  DigestDataset(std::shared_ptr<DimensionBuilder> builder, std::vector<std::string> seed_sources,
                runtime::Clock clock = runtime::RealClock());
  ~DigestDataset() override;

  // A report with neither lag samples nor round trips is ignored, its lost
  // probes included.
  void RecordInternetResponsiveness(const ResponsivenessMeasures& m) override;
  // Adds the rates given (0 included) and updates the speed cache.
  void RecordContentBandwidth(const BandwidthMeasures& m) override;
  // Adds a signal strength other than 0.
  void RecordWiFiMeasures(const WiFiMeasures& m) override;

 protected:
  // Closes the second that ends at `t`: one record when it had a
  // responsiveness report or a speed (measured or cached); a second with
  // only Wi-Fi samples gives none.
  void Flush(qeltime::Time t) override;

 private:
  WeightedAvg<double> latency_, download_, upload_, rssi_;
  uint64_t packet_lost_count_ = 0;
};

std::shared_ptr<Scores> NewScores(std::shared_ptr<DimensionBuilder> builder,
                                  std::vector<std::string> seed_sources);
std::shared_ptr<DigestDataset> NewDigestDataset(std::shared_ptr<DimensionBuilder> builder,
                                                std::vector<std::string> seed_sources);

}  // namespace qel::datasets
