/*
 * Builds two kinds of scored one-second records from lag reports and content speed tests. The
 * shared base keeps the lag average, the status times, the second's dimensions and the speed
 * cache; the derived record methods fix the dimensions first, then add their measures. At the
 * tick, Flush calls takeBaseLocked to move that state into a local snapshot and, unless the second
 * measured its own speed, to look up a cached one. The record is then filled, scored and published
 * outside the lock, or dropped when it has neither responsiveness nor speed.
 */
#include "records/datasets/sets/scores_dataset.h"

#include <utility>

#include "records/datasets/kinds/kind_math.h"
#include "records/methodology/reliability.h"

namespace qel::datasets {

using internal::SaturateU32;
using namespace std::chrono_literals;

scoringDataset::scoringDataset(DatasetType type, std::shared_ptr<DimensionBuilder> builder,
                               std::vector<std::string> seed_sources, runtime::Clock clock)
    : BaseDataset(DatasetOptions{.Type = std::move(type),
                                 .Interval = 1s,
                                 .SeedSources = std::move(seed_sources),
                                 .Builder = std::move(builder),
                                 .Clock = std::move(clock)}) {}

void scoringDataset::Seed(std::span<const RecordPtr> records) {
  std::lock_guard lock(mu());
  speed_.Seed(records);
}

void scoringDataset::takeDimensionsLocked() {
  // Flush moves the dimensions out, so the pointer is null again at the start of each second and
  // the first measure sets it.
  if (!dims_) dims_ = CurrentDimensions();
}

void scoringDataset::addLagLocked(const ResponsivenessMeasures& m) {
  if (m.LagCount == 0) return;
  lag_.Add(static_cast<double>(m.Lag), m.LagCount);
  // Set, not added: a second counts once whatever the number of reports.
  const auto ms = SaturateU32(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Interval()).count()));
  // Sticky within the second: an unresponsive report followed by a responsive one still leaves
  // 1000 ms unresponsive and 1000 ms measured.
  if (m.LagStatus == methodology::kLagStatusUnresponsive) unresponsive_ms_ = ms;
  // A report without a status still feeds the lag average but claims no measured time.
  if (!m.LagStatus.empty()) measured_ms_ = ms;
}

void scoringDataset::updateSpeedLocked(const BandwidthMeasures& m) {
  // Call takeDimensionsLocked first. Without dimensions the identity is empty, and the cache
  // ignores such an update.
  speed_.Update(m.DownloadKbps, m.UploadKbps, dims_ ? dims_->Network.Hash() : std::string(), Now());
}

void scoringDataset::takeBaseLocked(snapshotBase& s, bool fresh_speed) {
  // Moving the pointer out lets the next second pick up its own dimensions, for instance after a
  // network change.
  s.dims = std::exchange(dims_, nullptr);
  s.lagCount = SaturateU32(lag_.TotalCount());
  s.unresponsiveMs = unresponsive_ms_;
  s.measuredMs = measured_ms_;
  if (s.lagCount > 0) s.lagAvgUs = lag_.Avg();
  // Only the age is set here; the cached rates stay absent, and the caller supplies the rates it
  // measured.
  if (fresh_speed) {
    s.speed.AgeMs = 0;
  } else {
    // A second that took no dimensions has an empty identity, so its lookup misses.
    const std::string identity = s.dims ? s.dims->Network.Hash() : std::string();
    const auto& builder = dimension_builder();
    // Without a builder the zero time stands for no failed test, so no entry is ruled out by a
    // failure.
    const qeltime::Time failure = builder ? builder->SpeedFailureTime() : qeltime::Time();
    s.speed = speed_.Resolve(failure, identity, Interval(), Now());
  }
  lag_.Reset();
  unresponsive_ms_ = 0;
  measured_ms_ = 0;
}

Scores::Scores(std::shared_ptr<DimensionBuilder> builder, std::vector<std::string> seed_sources,
               runtime::Clock clock)
    : scoringDataset(DatasetType(DatasetTypeScores), std::move(builder), std::move(seed_sources),
                     std::move(clock)) {}

Scores::~Scores() { Stop(); }

void Scores::RecordInternetResponsiveness(const ResponsivenessMeasures& m) {
  // Returning before the lock also means that such a report does not fix the second's dimensions.
  if (m.LagCount == 0) return;
  std::lock_guard lock(mu());
  takeDimensionsLocked();
  addLagLocked(m);
}

void Scores::RecordContentBandwidth(const BandwidthMeasures& m) {
  std::lock_guard lock(mu());
  takeDimensionsLocked();
  updateSpeedLocked(m);
}

void Scores::Flush(qeltime::Time t) {
  snapshotBase s;
  {
    std::lock_guard lock(mu());
    // This dataset keeps no speed average of its own. A test from this very second comes back
    // through the cache, where an age below the interval reads as 0.
    takeBaseLocked(s, false);
  }
  // Tests whether a rate is present, not its size; the cache stores no rate of 0.
  const bool has_speed = s.speed.DownloadKbps || s.speed.UploadKbps;
  if (!s.lagAvgUs && !has_speed) return;
  auto r = std::make_shared<ScoresRecord>();
  r->Dims = std::move(s.dims);
  r->ScoreVersion = std::string(kScoreVersion);
  r->LagCount = s.lagCount;
  r->UnresponsiveMs = s.unresponsiveMs;
  r->MeasuredMs = s.measuredMs;
  r->SpeedAgeMs = s.speed.AgeMs;
  if (s.lagAvgUs) r->LagAvgUs = *s.lagAvgUs;
  if (s.speed.DownloadKbps) {
    r->DownloadAvgKbps = *s.speed.DownloadKbps;
    // Both directions come from one cache entry, so the count stays 1 when both are present.
    r->SpeedCount = 1;
  }
  if (s.speed.UploadKbps) {
    r->UploadAvgKbps = *s.speed.UploadKbps;
    r->SpeedCount = 1;
  }
  // Runs after the measures are filled in, because the record is its sole input.
  populateScores(*r);
  Publish(t, std::move(r));
}

DigestDataset::DigestDataset(std::shared_ptr<DimensionBuilder> builder,
                             std::vector<std::string> seed_sources, runtime::Clock clock)
    : scoringDataset(DatasetType(DatasetTypeDigest), std::move(builder), std::move(seed_sources),
                     std::move(clock)) {}

DigestDataset::~DigestDataset() { Stop(); }

void DigestDataset::RecordInternetResponsiveness(const ResponsivenessMeasures& m) {
  // Round trips alone are enough here, unlike in Scores; addLagLocked then returns without adding
  // anything.
  if (m.LagCount == 0 && m.RTTCount == 0) return;
  std::lock_guard lock(mu());
  takeDimensionsLocked();
  addLagLocked(m);
  latency_.Add(static_cast<double>(m.RTT), m.RTTCount);
  packet_lost_count_ += m.PacketLossCount;
}

void DigestDataset::RecordContentBandwidth(const BandwidthMeasures& m) {
  std::lock_guard lock(mu());
  takeDimensionsLocked();
  // A measured 0 enters this average but not the cache. A test that gave 0 thus shows as 0 in its
  // own second, while later seconds still find the earlier positive rate.
  if (m.DownloadKbps) download_.Add(static_cast<double>(*m.DownloadKbps), 1);
  if (m.UploadKbps) upload_.Add(static_cast<double>(*m.UploadKbps), 1);
  updateSpeedLocked(m);
}

void DigestDataset::RecordWiFiMeasures(const WiFiMeasures& m) {
  // Wi-Fi samples do not take the dimensions, so those still come from the first responsiveness or
  // speed measure.
  if (m.RSSI == 0) return;
  std::lock_guard lock(mu());
  rssi_.Add(static_cast<double>(m.RSSI), 1);
}

void DigestDataset::Flush(qeltime::Time t) {
  snapshotBase s;
  WeightedAvg<double> latency, download, upload, rssi;
  uint64_t lost;
  {
    std::lock_guard lock(mu());
    // Has to be worked out before the exchanges below empty the averages. It looks at counts, so a
    // measured rate of 0 also makes the second fresh.
    const bool fresh_speed = download_.TotalCount() > 0 || upload_.TotalCount() > 0;
    takeBaseLocked(s, fresh_speed);
    latency = std::exchange(latency_, {});
    download = std::exchange(download_, {});
    upload = std::exchange(upload_, {});
    rssi = std::exchange(rssi_, {});
    lost = std::exchange(packet_lost_count_, 0);
  }
  const bool has_responsiveness = s.lagAvgUs || latency.TotalCount() > 0 || lost > 0;
  const bool has_speed = download.TotalCount() > 0 || upload.TotalCount() > 0 ||
                         s.speed.DownloadKbps || s.speed.UploadKbps;
  if (!has_responsiveness && !has_speed) return;
  auto r = std::make_shared<DigestRecord>();
  r->Dims = std::move(s.dims);
  r->UnresponsiveMs = s.unresponsiveMs;
  r->MeasuredMs = s.measuredMs;
  r->SpeedAgeMs = s.speed.AgeMs;
  if (s.lagAvgUs) {
    r->LagCount = s.lagCount;
    r->LagAvgUs = *s.lagAvgUs;
  }
  if (latency.TotalCount() > 0) {
    r->LatencyCount = latency.TotalCount();
    r->LatencyAvgUs = latency.Avg();
  }
  r->LatencyLostCount = SaturateU32(lost);
  // A rate measured this second, else the cached one as a single sample.
  auto rate = [](const WeightedAvg<double>& measured, std::optional<uint32_t> cached) {
    // Tests of 80000 and 100000 kbps in one second give count 2 and mean 90000. If just one
    // direction was measured, the other gets the empty stat, since the cache was not consulted.
    if (measured.TotalCount() > 0) return WelfordStat{measured.TotalCount(), measured.Avg(), 0, 0};
    if (cached) return WelfordStat{1, static_cast<double>(*cached), 0, 0};
    return WelfordStat{};
  };
  r->SetDownload(rate(download, s.speed.DownloadKbps));
  r->SetUpload(rate(upload, s.speed.UploadKbps));
  if (rssi.TotalCount() > 0) {
    r->RssiCount = rssi.TotalCount();
    r->RssiAvgDbm = rssi.Avg();
  }
  populateDigestScores(*r);
  Publish(t, std::move(r));
}

// Runs on the default real clock; a caller with its own clock has to construct the class directly.
std::shared_ptr<Scores> NewScores(std::shared_ptr<DimensionBuilder> builder,
                                  std::vector<std::string> seed_sources) {
  return std::make_shared<Scores>(std::move(builder), std::move(seed_sources));
}

std::shared_ptr<DigestDataset> NewDigestDataset(std::shared_ptr<DimensionBuilder> builder,
                                                std::vector<std::string> seed_sources) {
  return std::make_shared<DigestDataset>(std::move(builder), std::move(seed_sources));
}

}  // namespace qel::datasets
