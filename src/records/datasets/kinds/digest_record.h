// The digest record: one second (or, merged, any span) of lag, latency,
// download, upload and Wi-Fi signal strength as count, mean and central
// moment sums, with the lost probes, the reliability times and the scores.
// Digest records merge exactly over any span: the store's summary builds its
// longer windows by merging them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <tuple>

#include "foundation/qeltime/time.h"
#include "records/datasets/kinds/record.h"
#include "records/datasets/kinds/welford_stat.h"

namespace qel::datasets {

// Every key is left out when zero or absent (a present speed age of 0 is
// written). A one-second record stands for its samples as one group at
// their mean, so its M2 and M3 are 0; merging builds the spread between
// seconds.
class DigestRecord : public RecordOf<DigestRecord> {
 public:
  double QelScore = 0;
  std::optional<double> ResponsivenessScore;
  std::optional<double> ReliabilityScore;
  std::optional<double> SpeedScore;
  std::optional<uint64_t> SpeedAgeMs;
  uint32_t UnresponsiveMs = 0;
  uint32_t MeasuredMs = 0;
  uint64_t LagCount = 0;
  double LagAvgUs = 0;
  double LagUsM2 = 0;
  double LagUsM3 = 0;
  uint64_t LatencyCount = 0;
  double LatencyAvgUs = 0;
  double LatencyUsM2 = 0;
  double LatencyUsM3 = 0;
  uint32_t LatencyLostCount = 0;
  uint64_t DownloadCount = 0;
  double DownloadAvgKbps = 0;
  double DownloadKbpsM2 = 0;
  double DownloadKbpsM3 = 0;
  uint64_t UploadCount = 0;
  double UploadAvgKbps = 0;
  double UploadKbpsM2 = 0;
  double UploadKbpsM3 = 0;
  uint64_t RssiCount = 0;
  double RssiAvgDbm = 0;
  double RssiDbmM2 = 0;
  double RssiDbmM3 = 0;

  // The quartets as statistics, and back.
  WelfordStat Lag() const { return {LagCount, LagAvgUs, LagUsM2, LagUsM3}; }
  WelfordStat Latency() const { return {LatencyCount, LatencyAvgUs, LatencyUsM2, LatencyUsM3}; }
  WelfordStat Download() const {
    return {DownloadCount, DownloadAvgKbps, DownloadKbpsM2, DownloadKbpsM3};
  }
  WelfordStat Upload() const { return {UploadCount, UploadAvgKbps, UploadKbpsM2, UploadKbpsM3}; }
  WelfordStat Rssi() const { return {RssiCount, RssiAvgDbm, RssiDbmM2, RssiDbmM3}; }
  void SetLag(const WelfordStat& s);
  void SetLatency(const WelfordStat& s);
  void SetDownload(const WelfordStat& s);
  void SetUpload(const WelfordStat& s);
  void SetRssi(const WelfordStat& s);

  using R = DigestRecord;
  static constexpr auto kJsonFields = std::tuple{
      json::Base<BaseRecord>(),
      json::Field("qel_score", &R::QelScore, json::kOmitEmpty),
      json::Field("responsiveness_score", &R::ResponsivenessScore, json::kOmitEmpty),
      json::Field("reliability_score", &R::ReliabilityScore, json::kOmitEmpty),
      json::Field("speed_score", &R::SpeedScore, json::kOmitEmpty),
      json::Field("speed_age_ms", &R::SpeedAgeMs, json::kOmitEmpty),
      json::Field("unresponsive_ms", &R::UnresponsiveMs, json::kOmitEmpty),
      json::Field("measured_ms", &R::MeasuredMs, json::kOmitEmpty),
      json::Field("lag_count", &R::LagCount, json::kOmitEmpty),
      json::Field("lag_avg_us", &R::LagAvgUs, json::kOmitEmpty),
      json::Field("lag_us_variance_sum", &R::LagUsM2, json::kOmitEmpty),
      json::Field("lag_us_skew_sum", &R::LagUsM3, json::kOmitEmpty),
      json::Field("latency_count", &R::LatencyCount, json::kOmitEmpty),
      json::Field("latency_avg_us", &R::LatencyAvgUs, json::kOmitEmpty),
      json::Field("latency_us_variance_sum", &R::LatencyUsM2, json::kOmitEmpty),
      json::Field("latency_us_skew_sum", &R::LatencyUsM3, json::kOmitEmpty),
      json::Field("latency_lost_count", &R::LatencyLostCount, json::kOmitEmpty),
      json::Field("download_count", &R::DownloadCount, json::kOmitEmpty),
      json::Field("download_avg_kbps", &R::DownloadAvgKbps, json::kOmitEmpty),
      json::Field("download_kbps_variance_sum", &R::DownloadKbpsM2, json::kOmitEmpty),
      json::Field("download_kbps_skew_sum", &R::DownloadKbpsM3, json::kOmitEmpty),
      json::Field("upload_count", &R::UploadCount, json::kOmitEmpty),
      json::Field("upload_avg_kbps", &R::UploadAvgKbps, json::kOmitEmpty),
      json::Field("upload_kbps_variance_sum", &R::UploadKbpsM2, json::kOmitEmpty),
      json::Field("upload_kbps_skew_sum", &R::UploadKbpsM3, json::kOmitEmpty),
      json::Field("rssi_count", &R::RssiCount, json::kOmitEmpty),
      json::Field("rssi_avg_dbm", &R::RssiAvgDbm, json::kOmitEmpty),
      json::Field("rssi_dbm_variance_sum", &R::RssiDbmM2, json::kOmitEmpty),
      json::Field("rssi_dbm_skew_sum", &R::RssiDbmM3, json::kOmitEmpty),
  };
};

// Fills the four score fields from the lag (when LagCount > 0), the times
// and the download and upload means (each when its count is above 0).
void populateDigestScores(DigestRecord& r);

// Merges records of one series, in order: lag, latency and RSSI statistics
// merged exactly; lost count and times summed; download and upload from the
// records whose speed was measured within their interval (speed age 0), or
// else those of the last record whose cached speed is still under 24 hours
// old at `now` (with its current age). Dims from the last record; scores
// recomputed. Null for an empty list.
std::shared_ptr<DigestRecord> combineDigestRecordsAt(
    std::span<const std::shared_ptr<const DigestRecord>> records, qeltime::Time now);
// The same at the present time (the kind table's merge operation).
std::shared_ptr<DigestRecord> combineDigestRecords(
    std::span<const std::shared_ptr<const DigestRecord>> records);

// Each record type's table-driven operations are compiled once, in its own
// source file, rather than in every file that uses the type.
extern template class RecordOf<DigestRecord>;

}  // namespace qel::datasets
