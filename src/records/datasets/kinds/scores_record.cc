/*
 * Turns lag, reliability and speed figures into display scores, and merges scores records into
 * one. A merge sums the measurements, picks either fresh or remembered speed rates, and then runs
 * populateScores, so scores are derived anew from the merged inputs and never averaged.
 * populateScores maps zero values to absent ones and leaves the arithmetic to computeScores.
 */
#include "records/datasets/kinds/scores_record.h"

#include <chrono>
#include <vector>

#include "records/datasets/kinds/kind_math.h"
#include "records/methodology/score.h"

namespace qel::datasets {

using internal::SaturateU32;

ScoreSet computeScores(std::optional<double> lag_us, uint64_t unresponsive_ms, uint64_t measured_ms,
                       std::optional<double> download_kbps, std::optional<double> upload_kbps) {
  ScoreSet out;
  // The raw scores are kept beside the display values because the combined score is computed from
  // the raw ones.
  std::optional<double> responsiveness_raw, reliability_raw, speed_raw;
  if (lag_us) {
    // Microseconds become milliseconds: a lag of 25,000 goes in as 25.
    responsiveness_raw = methodology::LatencyScore(*lag_us / 1000);
    out.Responsiveness = methodology::DisplayScoreFloat(*responsiveness_raw);
  }
  if (measured_ms > 0) {
    // With 300 of 1,000 ms unresponsive the ratio passed on is 0.3. At 1,000 or more the score is
    // 0 directly, so a ratio of 1 or above never reaches ReliabilityScore.
    reliability_raw = unresponsive_ms >= measured_ms
                          ? 0.0
                          : methodology::ReliabilityScore(static_cast<double>(unresponsive_ms) /
                                                          static_cast<double>(measured_ms));
    out.Reliability = methodology::DisplayScoreFloat(*reliability_raw);
  }
  double parts[2];
  size_t n = 0;
  if (download_kbps) parts[n++] = methodology::DownloadScore(*download_kbps);
  if (upload_kbps) parts[n++] = methodology::UploadScore(*upload_kbps);
  if (n > 0) {
    // The span covers only the rates present, so a missing direction is left out of the mean and
    // doesn't count as zero.
    speed_raw = methodology::GeometricMean(std::span<const double>(parts, n));
    out.Speed = methodology::DisplayScoreFloat(*speed_raw);
  }
  if (responsiveness_raw) {
    out.Qel = methodology::DisplayScoreFloat(
        methodology::QelScore(*responsiveness_raw, reliability_raw, speed_raw));
  }
  return out;
}

void populateScores(ScoresRecord& r) {
  // All four scores are overwritten, so a component whose input is missing is cleared even if the
  // record held a score before.
  const ScoreSet s = computeScores(
      r.LagCount > 0 ? std::optional<double>(r.LagAvgUs) : std::nullopt, r.UnresponsiveMs,
      r.MeasuredMs, r.DownloadAvgKbps > 0 ? std::optional<double>(r.DownloadAvgKbps) : std::nullopt,
      r.UploadAvgKbps > 0 ? std::optional<double>(r.UploadAvgKbps) : std::nullopt);
  r.ResponsivenessScore = s.Responsiveness;
  r.ReliabilityScore = s.Reliability;
  r.SpeedScore = s.Speed;
  r.QelScore = s.Qel;
}

namespace internal {

std::optional<uint64_t> QualifyingSpeedAgeMs(const RecordMetadata& meta,
                                             std::optional<uint64_t> age_ms, qeltime::Time now) {
  // Rejecting large ages first also keeps the addition below from overflowing.
  if (!age_ms || *age_ms == 0 || *age_ms >= kSpeedMaxAgeMs) return std::nullopt;
  const qeltime::Time end = meta.Timestamp.Add(std::chrono::milliseconds(meta.IntervalMs));
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now.Sub(end)).count();
  // An interval that ended 5,000 ms ago with an age of 60,000 gives 65,000. A negative elapsed
  // time is replaced by 0 before the cast, since as an unsigned number it would be huge.
  const uint64_t current = (elapsed > 0 ? static_cast<uint64_t>(elapsed) : 0) + *age_ms;
  if (current >= kSpeedMaxAgeMs) return std::nullopt;
  return current;
}

}  // namespace internal

std::shared_ptr<ScoresRecord> combineScoresRecordsAt(
    std::span<const std::shared_ptr<const ScoresRecord>> records, qeltime::Time now) {
  if (records.empty()) return nullptr;
  auto out = std::make_shared<ScoresRecord>();
  out->Dims = records.back()->Dims;
  out->ScoreVersion = records.back()->ScoreVersion;
  uint64_t lag_count = 0, unresponsive = 0, measured = 0, speed_count = 0;
  double lag_sum = 0, download_sum = 0, upload_sum = 0;
  uint64_t lag_weight = 0, download_weight = 0, upload_weight = 0;
  const ScoresRecord* remembered = nullptr;
  uint64_t remembered_age = 0;
  for (const auto& r : records) {
    lag_count += r->LagCount;
    if (r->LagCount > 0) {
      lag_sum += static_cast<double>(r->LagCount) * r->LagAvgUs;
      lag_weight += r->LagCount;
    }
    unresponsive += r->UnresponsiveMs;
    measured += r->MeasuredMs;
    // An absent age isn't equal to 0, so such a record goes to the other branch, where
    // QualifyingSpeedAgeMs turns it down.
    if (r->SpeedAgeMs == uint64_t{0}) {
      // A rate of 0 means no rate and adds no weight: 100 and 0 with one result each average to
      // 100, not 50. Each direction therefore needs its own weight.
      if (r->DownloadAvgKbps > 0) {
        download_sum += static_cast<double>(r->SpeedCount) * r->DownloadAvgKbps;
        download_weight += r->SpeedCount;
      }
      if (r->UploadAvgKbps > 0) {
        upload_sum += static_cast<double>(r->SpeedCount) * r->UploadAvgKbps;
        upload_weight += r->SpeedCount;
      }
      speed_count += r->SpeedCount;
    } else if (auto age = internal::QualifyingSpeedAgeMs(r->Meta, r->SpeedAgeMs, now)) {
      // Later records replace earlier ones, so the last that qualifies wins. The plain pointer
      // stays valid because the caller's span holds the record.
      remembered = r.get();
      remembered_age = *age;
    }
  }
  out->LagCount = SaturateU32(lag_count);
  out->UnresponsiveMs = SaturateU32(unresponsive);
  out->MeasuredMs = SaturateU32(measured);
  out->SpeedCount = SaturateU32(speed_count);
  if (lag_weight > 0) out->LagAvgUs = lag_sum / static_cast<double>(lag_weight);
  // One fresh direction is enough to ignore the remembered record. The other direction then stays
  // 0 and isn't filled from the older rates, as both share one age.
  if (download_weight > 0 || upload_weight > 0) {
    // Averages of 32-bit rates stay within 32 bits.
    if (download_weight > 0) {
      out->DownloadAvgKbps =
          static_cast<uint32_t>(download_sum / static_cast<double>(download_weight));
    }
    if (upload_weight > 0) {
      out->UploadAvgKbps = static_cast<uint32_t>(upload_sum / static_cast<double>(upload_weight));
    }
    out->SpeedAgeMs = 0;
  } else if (remembered != nullptr) {
    out->DownloadAvgKbps = remembered->DownloadAvgKbps;
    out->UploadAvgKbps = remembered->UploadAvgKbps;
    out->SpeedAgeMs = remembered_age;
  }
  // Must come last, as it reads the lag, times and rates set above.
  populateScores(*out);
  return out;
}

std::shared_ptr<ScoresRecord> combineScoresRecords(
    std::span<const std::shared_ptr<const ScoresRecord>> records) {
  // The clock is read once, so every record's age is judged against the same moment.
  return combineScoresRecordsAt(records, qeltime::Now());
}

template class RecordOf<ScoresRecord>;

}  // namespace qel::datasets
