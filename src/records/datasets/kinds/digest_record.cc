/*
 * Merges digest records into one and derives the scores from the merged figures. Lag, latency and
 * signal strength go through WelfordStat values, built by the record's getters and written back by
 * its setters, while lost counts and times are plain sums. Speed is chosen rather than summed,
 * because a record may carry a cached result instead of a fresh one. Scores come last, since they
 * read the fields set before them.
 */
#include "records/datasets/kinds/digest_record.h"

#include "records/datasets/kinds/kind_math.h"
#include "records/datasets/kinds/scores_record.h"

namespace qel::datasets {

using internal::SaturateU32;

// Like the other setters, replaces all four fields together: the mean and the moment sums make
// sense only with the count they were built from.
void DigestRecord::SetLag(const WelfordStat& s) {
  LagCount = s.Count;
  LagAvgUs = s.Mean;
  LagUsM2 = s.M2;
  LagUsM3 = s.M3;
}

void DigestRecord::SetLatency(const WelfordStat& s) {
  LatencyCount = s.Count;
  LatencyAvgUs = s.Mean;
  LatencyUsM2 = s.M2;
  LatencyUsM3 = s.M3;
}

void DigestRecord::SetDownload(const WelfordStat& s) {
  DownloadCount = s.Count;
  DownloadAvgKbps = s.Mean;
  DownloadKbpsM2 = s.M2;
  DownloadKbpsM3 = s.M3;
}

void DigestRecord::SetUpload(const WelfordStat& s) {
  UploadCount = s.Count;
  UploadAvgKbps = s.Mean;
  UploadKbpsM2 = s.M2;
  UploadKbpsM3 = s.M3;
}

void DigestRecord::SetRssi(const WelfordStat& s) {
  RssiCount = s.Count;
  RssiAvgDbm = s.Mean;
  RssiDbmM2 = s.M2;
  RssiDbmM3 = s.M3;
}

void populateDigestScores(DigestRecord& r) {
  // A count of 0 leaves its mean at 0, which would read as a measured value; nullopt marks it as
  // not measured.
  const ScoreSet s = computeScores(
      r.LagCount > 0 ? std::optional<double>(r.LagAvgUs) : std::nullopt, r.UnresponsiveMs,
      r.MeasuredMs, r.DownloadCount > 0 ? std::optional<double>(r.DownloadAvgKbps) : std::nullopt,
      r.UploadCount > 0 ? std::optional<double>(r.UploadAvgKbps) : std::nullopt);
  r.ResponsivenessScore = s.Responsiveness;
  r.ReliabilityScore = s.Reliability;
  r.SpeedScore = s.Speed;
  r.QelScore = s.Qel;
}

std::shared_ptr<DigestRecord> combineDigestRecordsAt(
    std::span<const std::shared_ptr<const DigestRecord>> records, qeltime::Time now) {
  if (records.empty()) return nullptr;
  auto out = std::make_shared<DigestRecord>();
  out->Dims = records.back()->Dims;
  WelfordStat lag, latency, rssi, download, upload;
  // Summed in 64 bits and narrowed at the end: two times of 3,000,000,000 ms make 6,000,000,000,
  // beyond the 32-bit field.
  uint64_t lost = 0, unresponsive = 0, measured = 0;
  const DigestRecord* remembered = nullptr;
  uint64_t remembered_age = 0;
  for (const auto& r : records) {
    lag.Combine(r->Lag());
    latency.Combine(r->Latency());
    rssi.Combine(r->Rssi());
    lost += r->LatencyLostCount;
    unresponsive += r->UnresponsiveMs;
    measured += r->MeasuredMs;
    // An absent age does not equal 0, so such a record is not taken as freshly measured.
    if (r->SpeedAgeMs == uint64_t{0}) {
      download.Combine(r->Download());
      upload.Combine(r->Upload());
    } else if (auto age = internal::QualifyingSpeedAgeMs(r->Meta, r->SpeedAgeMs, now)) {
      // Overwritten by each later match, so the last qualifying record wins.
      remembered = r.get();
      remembered_age = *age;
    }
  }
  // Fresh samples beat a remembered speed wherever it stands in the list: ages 0, 5000, 0 merge
  // the first and third records. With neither kind, the age stays absent and the speed fields stay
  // 0.
  if (download.Count > 0 || upload.Count > 0) {
    out->SpeedAgeMs = 0;
    out->SetDownload(download);
    out->SetUpload(upload);
  } else if (remembered != nullptr) {
    out->SpeedAgeMs = remembered_age;
    out->SetDownload(remembered->Download());
    out->SetUpload(remembered->Upload());
  }
  out->SetLag(lag);
  out->SetLatency(latency);
  out->SetRssi(rssi);
  out->LatencyLostCount = SaturateU32(lost);
  out->UnresponsiveMs = SaturateU32(unresponsive);
  out->MeasuredMs = SaturateU32(measured);
  populateDigestScores(*out);
  return out;
}

std::shared_ptr<DigestRecord> combineDigestRecords(
    std::span<const std::shared_ptr<const DigestRecord>> records) {
  return combineDigestRecordsAt(records, qeltime::Now());
}

template class RecordOf<DigestRecord>;

}  // namespace qel::datasets
