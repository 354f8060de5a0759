// The scores record: one second (or, merged, one bucket) of lag, reliability
// and the last known speed of the current network, with the display scores
// (0 to 100, unrounded) computed from them. Also the score computation that
// the scores and digest records share.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "foundation/qeltime/time.h"
#include "records/datasets/kinds/record.h"

namespace qel::datasets {

// The version of the score formulas that every scores record names.
inline constexpr std::string_view kScoreVersion = "1.2.0";

// A speed result older than this no longer counts toward a score.
inline constexpr uint64_t kSpeedMaxAgeMs = 86'400'000;

// The display scores of one record. A component is absent when its inputs
// are: no lag, no measured time, no speed rate. Qel is 0 without a
// responsiveness score.
struct ScoreSet {
  std::optional<double> Responsiveness;
  std::optional<double> Reliability;
  std::optional<double> Speed;
  double Qel = 0;
};

// Scores from a lag average (µs), the unresponsive and measured milliseconds
// and the optional download and upload rates (kbps). Never fails.
ScoreSet computeScores(std::optional<double> lag_us, uint64_t unresponsive_ms, uint64_t measured_ms,
                       std::optional<double> download_kbps, std::optional<double> upload_kbps);

class ScoresRecord : public RecordOf<ScoresRecord> {
 public:
  std::string ScoreVersion;
  double QelScore = 0;
  std::optional<double> ResponsivenessScore;
  std::optional<double> ReliabilityScore;
  std::optional<double> SpeedScore;
  double LagAvgUs = 0;
  uint32_t LagCount = 0;
  uint32_t DownloadAvgKbps = 0;
  uint32_t UploadAvgKbps = 0;
  // Age of the speed rates in ms: 0 when measured within the record's own
  // interval; absent without rates.
  std::optional<uint64_t> SpeedAgeMs;
  uint32_t SpeedCount = 0;  // speed results measured within the interval
  uint32_t UnresponsiveMs = 0;
  uint32_t MeasuredMs = 0;

  using R = ScoresRecord;
  static constexpr auto kJsonFields = std::tuple{
      json::Base<BaseRecord>(),
      json::Field("score_version", &R::ScoreVersion, json::kOmitEmpty),
      json::Field("qel_score", &R::QelScore),
      json::Field("responsiveness_score", &R::ResponsivenessScore, json::kOmitEmpty),
      json::Field("reliability_score", &R::ReliabilityScore, json::kOmitEmpty),
      json::Field("speed_score", &R::SpeedScore, json::kOmitEmpty),
      json::Field("lag_avg_us", &R::LagAvgUs, json::kOmitEmpty),
      json::Field("lag_count", &R::LagCount),
      json::Field("download_avg_kbps", &R::DownloadAvgKbps, json::kOmitEmpty),
      json::Field("upload_avg_kbps", &R::UploadAvgKbps, json::kOmitEmpty),
      json::Field("speed_age_ms", &R::SpeedAgeMs, json::kOmitEmpty),
      json::Field("speed_count", &R::SpeedCount),
      json::Field("unresponsive_ms", &R::UnresponsiveMs),
      json::Field("measured_ms", &R::MeasuredMs),
  };
};

// Fills the four score fields from the record's lag (when LagCount > 0),
// times and rates (each when above 0).
void populateScores(ScoresRecord& r);

// Merges records of one series, in order: lag weighted by its counts, times
// summed; rates measured within the records' intervals averaged by their
// speed counts (speed age 0); without any, the rates and current age of the
// last record whose cached speed is still under 24 hours old at `now`. Dims
// and ScoreVersion from the last record; scores recomputed. Null for an
// empty list.
std::shared_ptr<ScoresRecord> combineScoresRecordsAt(
    std::span<const std::shared_ptr<const ScoresRecord>> records, qeltime::Time now);
// The same at the present time (the kind table's merge operation).
std::shared_ptr<ScoresRecord> combineScoresRecords(
    std::span<const std::shared_ptr<const ScoresRecord>> records);

namespace internal {
// The age at `now` of the cached speed of a record stamped `meta` whose
// speed age is `age_ms`: the whole ms from the end of its interval until now
// (0 when in the future) plus `age_ms`. Absent when the record's speed does
// not qualify: no age, an age of 0 (fresh, merged separately), an age of 24
// hours or more, or a current age of 24 hours or more.
std::optional<uint64_t> QualifyingSpeedAgeMs(const RecordMetadata& meta,
                                             std::optional<uint64_t> age_ms, qeltime::Time now);
}  // namespace internal

// Each record type's table-driven operations are compiled once, in its own
// source file, rather than in every file that uses the type.
extern template class RecordOf<ScoresRecord>;

}  // namespace qel::datasets
