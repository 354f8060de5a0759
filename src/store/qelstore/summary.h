// The summary: the sensor's short statement of how well its network serves it
// now. An overall score with responsiveness, reliability and bandwidth
// components over four windows (1 minute, 5 minutes, 1 hour, 24 hours), the
// distribution statistics behind each window, and tags naming the sensor,
// device, address and network it describes.
//
// It is built from the digest record buffers of the network in use (never
// from disk): on demand for the sensor API, and every 30 s for the cloud
// (cloud_saver.h).
//
// How the store facade uses it: construct one Summary next to the discrete
// registry, with a lookup from dataset key to the manager's record buffer, and
// forward GetQelSummary to it. The Summary owns the per-network score cache,
// which lives as long as it does.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "foundation/errors/error.h"
#include "foundation/json/fields.h"
#include "foundation/qeltime/time.h"
#include "foundation/runtime/clock.h"
#include "foundation/value/value.h"
#include "records/datasets/sets/record_buffer.h"
#include "store/qelstore/discrete_registry.h"
#include "store/qelstore/score_cache.h"

namespace qel::json {
class Writer;
}

namespace qel::qelstore {

// A JSON value kept as its text and written as is (a tag's value).
struct RawJson {
  std::string Text;

  void WriteJson(json::Writer& w) const;
  // Keeps the value's compact JSON (object keys sorted).
  Status ReadJson(const qel::Value& value);
  friend bool operator==(const RawJson&, const RawJson&) = default;
};

// One metric behind a component score.
struct Metric {
  double Value = 0;

  static constexpr auto kJsonFields = std::tuple{json::Field("value", &Metric::Value)};
};

// One component score of a window.
struct Score {
  // The display score 0 to 100, rounded half away from zero.
  std::optional<int64_t> Display;
  // The raw score 0 to 1 of the unrounded display score.
  std::optional<double> ScoreValue;
  // Whether the component counts for this window.
  bool Included = false;
  // Metric name ("internet_lag_us", "download_bandwidth_kbps",
  // "upload_bandwidth_kbps") to its value.
  std::map<std::string, Metric> Components;

  static constexpr auto kJsonFields = std::tuple{
      json::Field("display", &Score::Display, json::kOmitEmpty),
      json::Field("score", &Score::ScoreValue, json::kOmitEmpty),
      json::Field("included", &Score::Included),
      json::Field("components", &Score::Components, json::kOmitEmpty),
  };
};

// The statistics of one window: the merged digest record's counts, means,
// population standard deviations and skews. Counts and the two millisecond
// totals are always written; the rest only when present.
struct Digest {
  uint32_t MeasuredMs = 0;
  uint32_t UnresponsiveMs = 0;
  std::optional<uint64_t> SpeedAgeMs;
  uint64_t LagCount = 0;
  std::optional<double> LagMeanUs;
  std::optional<double> LagStdUs;
  std::optional<double> LagSkew;
  uint64_t LatencyCount = 0;
  uint32_t LatencyLostCount = 0;
  std::optional<double> LatencyMeanUs;
  std::optional<double> LatencyStdUs;
  std::optional<double> LatencySkew;
  uint64_t DownloadCount = 0;
  std::optional<double> DownloadMeanKbps;
  std::optional<double> DownloadStdKbps;
  std::optional<double> DownloadSkew;
  uint64_t UploadCount = 0;
  std::optional<double> UploadMeanKbps;
  std::optional<double> UploadStdKbps;
  std::optional<double> UploadSkew;
  uint64_t RssiCount = 0;
  std::optional<double> RssiMeanDbm;
  std::optional<double> RssiStdDbm;
  std::optional<double> RssiSkew;

  static constexpr auto kJsonFields = std::tuple{
      json::Field("measured_ms", &Digest::MeasuredMs),
      json::Field("unresponsive_ms", &Digest::UnresponsiveMs),
      json::Field("speed_age_ms", &Digest::SpeedAgeMs, json::kOmitEmpty),
      json::Field("lag_count", &Digest::LagCount),
      json::Field("lag_mean_us", &Digest::LagMeanUs, json::kOmitEmpty),
      json::Field("lag_std_us", &Digest::LagStdUs, json::kOmitEmpty),
      json::Field("lag_skew", &Digest::LagSkew, json::kOmitEmpty),
      json::Field("latency_count", &Digest::LatencyCount),
      json::Field("latency_lost_count", &Digest::LatencyLostCount),
      json::Field("latency_mean_us", &Digest::LatencyMeanUs, json::kOmitEmpty),
      json::Field("latency_std_us", &Digest::LatencyStdUs, json::kOmitEmpty),
      json::Field("latency_skew", &Digest::LatencySkew, json::kOmitEmpty),
      json::Field("download_count", &Digest::DownloadCount),
      json::Field("download_mean_kbps", &Digest::DownloadMeanKbps, json::kOmitEmpty),
      json::Field("download_std_kbps", &Digest::DownloadStdKbps, json::kOmitEmpty),
      json::Field("download_skew", &Digest::DownloadSkew, json::kOmitEmpty),
      json::Field("upload_count", &Digest::UploadCount),
      json::Field("upload_mean_kbps", &Digest::UploadMeanKbps, json::kOmitEmpty),
      json::Field("upload_std_kbps", &Digest::UploadStdKbps, json::kOmitEmpty),
      json::Field("upload_skew", &Digest::UploadSkew, json::kOmitEmpty),
      json::Field("rssi_count", &Digest::RssiCount),
      json::Field("rssi_mean_dbm", &Digest::RssiMeanDbm, json::kOmitEmpty),
      json::Field("rssi_std_dbm", &Digest::RssiStdDbm, json::kOmitEmpty),
      json::Field("rssi_skew", &Digest::RssiSkew, json::kOmitEmpty),
  };
};

// The scores of one window.
struct QelScore {
  int64_t DurationMs = 0;
  std::string ScoreVersion;
  // Unix milliseconds of the newest digest record used.
  int64_t UpdatedTs = 0;
  std::optional<int64_t> Display;
  std::optional<double> ScoreValue;
  bool Included = false;
  // "responsiveness_score", "reliability_score", "bandwidth_score": only
  // those present.
  std::map<std::string, Score> Components;
  // Shared, read-only: copies of a window's score share it.
  std::shared_ptr<const qelstore::Digest> Digest;

  static constexpr auto kJsonFields = std::tuple{
      json::Field("duration_ms", &QelScore::DurationMs, json::kOmitEmpty),
      json::Field("score_version", &QelScore::ScoreVersion, json::kOmitEmpty),
      json::Field("updated_ts", &QelScore::UpdatedTs, json::kOmitEmpty),
      json::Field("display", &QelScore::Display, json::kOmitEmpty),
      json::Field("score", &QelScore::ScoreValue, json::kOmitEmpty),
      json::Field("included", &QelScore::Included),
      json::Field("components", &QelScore::Components, json::kOmitEmpty),
      json::Field("digest", &QelScore::Digest, json::kOmitEmpty),
  };
};

inline constexpr std::string_view kSummaryVersion = "2.0.0";
inline constexpr std::string_view kSummaryScoreVersion = "1.2.0";

struct QelSummary {
  std::string Version;
  // Unix milliseconds of the building.
  int64_t CreatedTs = 0;
  // "config_summary", "device_info", "geoip", "network_interface",
  // "public_ip": each the JSON of its value.
  std::map<std::string, RawJson> Tags;
  // The first of QelScores.
  std::shared_ptr<const qelstore::QelScore> QelScore;
  // One per window that has a score, in window order.
  std::vector<qelstore::QelScore> QelScores;

  static constexpr auto kJsonFields = std::tuple{
      json::Field("version", &QelSummary::Version),
      json::Field("created_ts", &QelSummary::CreatedTs),
      json::Field("tags", &QelSummary::Tags, json::kOmitEmpty),
      json::Field("qel_score", &QelSummary::QelScore, json::kOmitEmpty),
      json::Field("qel_scores", &QelSummary::QelScores, json::kOmitEmpty),
  };
};

// The compact JSON of a summary (fails on a non-finite number).
Expected<std::string> MarshalSummary(const QelSummary& summary);

// One window of the summary: its length, the digest dataset that covers it
// and the finer datasets that fill in what that one has not published yet.
struct SummaryWindow {
  int64_t DurationMs;
  std::string_view Dataset;
  std::vector<std::string_view> Fallbacks;
};

// The four windows, in order.
extern const std::array<SummaryWindow, 4> summaryWindows;

// The record buffer of a dataset key, or null when the store has no such
// dataset (or has stopped). The facade passes the manager's RecordBuffer.
using RecordBufferLookup = std::function<datasets::RecordBufferPtr(const std::string& key)>;

class Summary {
 public:
  // `registry` must outlive the summary.
  Summary(const DiscreteRegistry& registry, RecordBufferLookup buffers, runtime::Clock clock);
  Summary(const Summary&) = delete;
  Summary& operator=(const Summary&) = delete;

  // Builds the summary now. Fails with the registry's read error ("key not
  // found: geoip" before the registry is registered), a tag that cannot be
  // encoded, or "dataset not found: %s" for a digest dataset the lookup does
  // not find. Any thread; concurrent builds share the score cache.
  Expected<QelSummary> GetQelSummary();

 private:
  Expected<std::shared_ptr<const QelScore>> WindowScore(const SummaryWindow& window,
                                                        qeltime::Time cache_time,
                                                        qeltime::Time window_start,
                                                        const std::string& network_hash, qeltime::Time now);
  Expected<std::vector<datasets::RecordPtr>> Since(std::string_view key, qeltime::Time t) const;

  const DiscreteRegistry& registry_;
  const RecordBufferLookup buffers_;
  const runtime::Clock clock_;
  scoreCache cache_;
};

}  // namespace qel::qelstore
