/*
 * Builds the connection summary: tags from the registry's discrete values, and a score for each
 * window from the digest records of the current network. GetQelSummary reads the clock once,
 * collects the tags, takes the network from the newest one-second record and asks WindowScore for
 * each window in turn. WindowScore tries the cache, then gathers records through Since, keeps
 * those of the network, merges them and has ScoreOf turn the result into scores. The windows must
 * run from short to long, because one without a score borrows the one before it.
 */
#include "store/qelstore/summary.h"

#include <cmath>

#include "foundation/json/encode.h"
#include "foundation/json/writer.h"
#include "foundation/text/format.h"
#include "records/datasets/kinds/digest_record.h"
#include "records/methodology/score.h"

namespace qel::qelstore {
namespace {

using datasets::DigestRecord;

constexpr std::string_view kDigest1s = "digest_1s";

// The keys read for tags, in the order they are read.
constexpr std::string_view kTagKeys[] = {kDiscreteGeoIP, kDiscreteDeviceInfo, kDiscretePublicIP,
                                         kDiscreteConfigSummary, kDiscreteNetworkInterface};

// The adapter's facts that the network_interface discrete adds to the tag.
struct AdapterFacts {
  std::string driver;
  std::string model_name;
  std::string model_id;
};

// A missing key and a value that is not a string both give an empty string, which
// NetworkInterfaceTag then leaves out.
std::string TextEntry(const qel::Value& map, std::string_view key) {
  const qel::Value* v = map.Find(key);
  const std::string* s = v != nullptr ? v->GetIf<std::string>() : nullptr;
  return s != nullptr ? *s : std::string();
}

// The network_interface tag: the record's network with the adapter's facts,
// members in name order; type, name and local_ip always, the rest when set.
std::string NetworkInterfaceTag(const datasets::Dimensions& dims, const AdapterFacts& adapter) {
  const std::pair<std::string_view, std::string_view> members[] = {
      {"bssid", dims.Extra.BSSID},
      {"driver", adapter.driver},
      {"local_ip", dims.Network.PrivateIP},
      {"mac_address", dims.Extra.MACAddress},
      {"measure_endpoint", dims.Network.MeasureEndpoint},
      {"measure_endpoint_name", dims.Extra.MeasureEndpointName},
      {"model", adapter.model_name},
      {"model_id", adapter.model_id},
      {"name", dims.Network.NetworkName},
      {"type", datasets::String(dims.Network.NetworkType)},
  };
  json::Writer w;
  w.BeginObject();
  for (const auto& [key, value] : members) {
    // These three are written even when empty, so a reader can count on finding them.
    const bool always = key == "type" || key == "name" || key == "local_ip";
    if (!always && value.empty()) continue;
    w.PlainKey(key);
    w.String(value);
  }
  w.EndObject();
  return w.text();
}

// Halves go away from zero: 79.5 gives 80 and 79.4 gives 79.
int64_t RoundDisplay(double display) { return static_cast<int64_t>(std::round(display)); }

Score ComponentScore(double display, bool included) {
  Score s;
  s.Display = RoundDisplay(display);
  // Taken from the unrounded value, so the rounding of Display does not carry over into
  // ScoreValue.
  s.ScoreValue = methodology::RawScore(display);
  s.Included = included;
  return s;
}

// Mean, standard deviation (when above 0) and skew (when not 0) of a
// quantity with samples.
void Moments(const datasets::WelfordStat& stat, std::optional<double>& mean,
             std::optional<double>& stddev, std::optional<double>& skew) {
  // With no samples all three stay unset, which keeps "nothing measured" apart from a measured
  // mean of 0.
  if (stat.Count == 0) return;
  mean = stat.Mean;
  if (double sd = stat.Stddev(); sd > 0) stddev = sd;
  if (double k = stat.Skewness(); k != 0) skew = k;
}

std::shared_ptr<const Digest> WindowDigest(const DigestRecord& r, int64_t window_ms) {
  auto d = std::make_shared<Digest>();
  // The merged records can cover more than the window, so 61,000 ms measured in a 60,000 ms window
  // is reported as 60,000. The longest window, 86,400,000 ms, fits in 32 bits, so the cast loses
  // nothing.
  d->MeasuredMs = std::min(r.MeasuredMs, static_cast<uint32_t>(window_ms));
  d->UnresponsiveMs = r.UnresponsiveMs;
  d->SpeedAgeMs = r.SpeedAgeMs;
  d->LagCount = r.LagCount;
  d->LatencyCount = r.LatencyCount;
  d->LatencyLostCount = r.LatencyLostCount;
  d->DownloadCount = r.DownloadCount;
  d->UploadCount = r.UploadCount;
  d->RssiCount = r.RssiCount;
  Moments(r.Lag(), d->LagMeanUs, d->LagStdUs, d->LagSkew);
  Moments(r.Latency(), d->LatencyMeanUs, d->LatencyStdUs, d->LatencySkew);
  Moments(r.Download(), d->DownloadMeanKbps, d->DownloadStdKbps, d->DownloadSkew);
  Moments(r.Upload(), d->UploadMeanKbps, d->UploadStdKbps, d->UploadSkew);
  Moments(r.Rssi(), d->RssiMeanDbm, d->RssiStdDbm, d->RssiSkew);
  return d;
}

// The scores of a merged window, or null when it has no responsiveness score.
std::shared_ptr<const QelScore> ScoreOf(const DigestRecord& merged, int64_t window_ms,
                                        int64_t updated_ms) {
  // Null is not an error: WindowScore passes it on and GetQelSummary falls back to a shorter
  // window.
  if (!merged.ResponsivenessScore) return nullptr;
  auto score = std::make_shared<QelScore>();
  Score responsiveness = ComponentScore(*merged.ResponsivenessScore, true);
  // Averages are added only when there are samples, here and for bandwidth, so an average without
  // data is never shown.
  if (merged.LagCount > 0) responsiveness.Components["internet_lag_us"] = {merged.LagAvgUs};
  score->Components["responsiveness_score"] = std::move(responsiveness);
  if (merged.ReliabilityScore) {
    const double measured_fraction =
        static_cast<double>(merged.MeasuredMs) / static_cast<double>(window_ms);
    // The score is reported either way, but counts as included only when at least 80% of the
    // window was measured: 48,000 ms of a 60,000 ms window.
    score->Components["reliability_score"] =
        ComponentScore(*merged.ReliabilityScore, measured_fraction >= 0.8);
  }
  if (merged.SpeedScore) {
    // A speed result must be no older than the window to be included: one that is 200,000 ms old
    // counts for the 300,000 ms window but not for the 60,000 ms one. An unknown age does not
    // count.
    const bool fresh_enough =
        merged.SpeedAgeMs.has_value() && *merged.SpeedAgeMs <= static_cast<uint64_t>(window_ms);
    Score bandwidth = ComponentScore(*merged.SpeedScore, fresh_enough);
    if (merged.DownloadCount > 0) {
      bandwidth.Components["download_bandwidth_kbps"] = {merged.DownloadAvgKbps};
    }
    if (merged.UploadCount > 0) {
      bandwidth.Components["upload_bandwidth_kbps"] = {merged.UploadAvgKbps};
    }
    score->Components["bandwidth_score"] = std::move(bandwidth);
  }
  score->DurationMs = window_ms;
  score->ScoreVersion = std::string(kSummaryScoreVersion);
  score->UpdatedTs = updated_ms;
  // The overall score comes from the merged record; the Included flags set above do not alter it
  // here.
  score->Display = RoundDisplay(merged.QelScore);
  score->ScoreValue = methodology::RawScore(merged.QelScore);
  score->Included = true;
  score->Digest = WindowDigest(merged, window_ms);
  return score;
}

// Tells whether digest records belong to one network, computing the hash of
// each Dimensions snapshot once (records of one stretch share a snapshot).
class NetworkFilter {
 public:
  // Keeps a reference, so the hash string must outlive the filter.
  explicit NetworkFilter(const std::string& hash) : hash_(hash) {}

  // The record as a digest record of the network, or null.
  std::shared_ptr<const DigestRecord> Match(const datasets::RecordPtr& record) {
    auto digest = std::dynamic_pointer_cast<const DigestRecord>(record);
    if (digest == nullptr || digest->Dims == nullptr) return nullptr;
    // Snapshots are compared by address, so a run of records sharing one costs a single hash. Null
    // snapshots are rejected above, so the first record always differs from the initial null and
    // gets its hash computed.
    if (digest->Dims.get() != last_dims_) {
      last_dims_ = digest->Dims.get();
      last_match_ = digest->Dims->Network.Hash() == hash_;
    }
    return last_match_ ? digest : nullptr;
  }

 private:
  const std::string& hash_;
  const datasets::Dimensions* last_dims_ = nullptr;
  bool last_match_ = false;
};

}  // namespace

// Text goes out as it stands, so it must already be valid JSON; the tags fill it from encoder
// output.
void RawJson::WriteJson(json::Writer& w) const { w.RawValue(Text); }

// Text is encoded again from the parsed value, so it need not match the input byte for byte. On
// failure it keeps its old content.
Status RawJson::ReadJson(const qel::Value& value) {
  auto text = json::Marshal(value);
  if (!text) return std::unexpected(text.error());
  Text = std::move(*text);
  return Ok();
}

Expected<std::string> MarshalSummary(const QelSummary& summary) { return json::Marshal(summary); }

// Each row has the length in milliseconds, the main dataset and its fallbacks. Keep the rows from
// short to long: the first score found becomes the summary's main one, and a missing score is
// copied from the row before. Keep the fallbacks from coarse to fine, since each one only adds
// records later than those already kept.
const std::array<SummaryWindow, 4> summaryWindows = {{
    {60000, "digest_1s", {}},
    {300000, "digest_1s", {}},
    {3600000, "digest_1m", {"digest_1s"}},
    {86400000, "digest_30m", {"digest_1m", "digest_1s"}},
}};

Summary::Summary(const DiscreteRegistry& registry, RecordBufferLookup buffers,
                 runtime::Clock clock)
    : registry_(registry), buffers_(std::move(buffers)), clock_(std::move(clock)) {}

Expected<std::vector<datasets::RecordPtr>> Summary::Since(std::string_view key,
                                                          qeltime::Time t) const {
  // An unset lookup and an unknown dataset end in the same error.
  auto buffer = buffers_ ? buffers_(std::string(key)) : nullptr;
  if (buffer == nullptr) return Unexpected(text::Sprintf("dataset not found: %s", key));
  return buffer->Since(t);
}

Expected<QelSummary> Summary::GetQelSummary() {
  const qeltime::Time now = qeltime::Time::FromSys(clock_.Now());
  QelSummary summary;
  summary.Version = std::string(kSummaryVersion);
  summary.CreatedTs = now.UnixMilli();

  auto values = registry_.Discrete({kTagKeys[0], kTagKeys[1], kTagKeys[2], kTagKeys[3],
                                    kTagKeys[4]});
  if (!values) return std::unexpected(values.error());
  AdapterFacts adapter;
  for (const types::DiscreteValue& v : *values) {
    // Only the adapter's facts are taken here; the tag itself is built below from the newest
    // record, so without such a record the summary has no network_interface tag.
    if (v.Key == kDiscreteNetworkInterface) {
      const qel::Value map = v.Value != nullptr ? v.Value->Value() : qel::Value();
      if (map.IsObject()) {
        adapter = {TextEntry(map, "driver"), TextEntry(map, "model_name"),
                   TextEntry(map, "model_id")};
      }
      continue;
    }
    // A discrete without a value still gets its tag, as a JSON null.
    auto encoded = v.Value != nullptr ? v.Value->Encode() : Expected<std::string>("null");
    if (!encoded) return std::unexpected(encoded.error());
    summary.Tags[v.Key] = RawJson{std::move(*encoded)};
  }

  auto digest_1s = buffers_ ? buffers_(std::string(kDigest1s)) : nullptr;
  // A missing dataset is an error, whereas an existing but empty one gives a summary with tags and
  // no scores.
  if (digest_1s == nullptr) return Unexpected(text::Sprintf("dataset not found: %s", kDigest1s));
  const auto newest = digest_1s->LastBuckets(1);
  auto first = newest.empty() ? nullptr
                              : std::dynamic_pointer_cast<const datasets::BaseRecord>(newest.front());
  if (first != nullptr && first->Dims != nullptr) {
    const datasets::Dimensions& dims = *first->Dims;
    const std::string network_hash = dims.Network.Hash();
    summary.Tags[std::string(kDiscreteNetworkInterface)] =
        RawJson{NetworkInterfaceTag(dims, adapter)};
    for (const SummaryWindow& window : summaryWindows) {
      const qeltime::Time start = now.Add(-std::chrono::milliseconds(window.DurationMs));
      // Dropping the fraction lets requests within one second share a score: at 1000.7 s and
      // 1000.9 s the 60 s window starts at 940.7 and 940.9, and both use 940. At 1001.1 s the key
      // is 941 and the score is computed anew. Records are still read from the exact start.
      const qeltime::Time cache_time = qeltime::Time::FromUnix(start.Unix(), 0);
      auto score = WindowScore(window, cache_time, start, network_hash, now);
      if (!score) return std::unexpected(score.error());
      if (*score != nullptr) {
        summary.QelScores.push_back(**score);
      } else if (!summary.QelScores.empty()) {
        // Not enough of this window yet: the longest shorter window stands in.
        QelScore copy = summary.QelScores.back();
        // Only the duration is changed; the digest, update time and Included flags stay those of
        // the shorter window. When no shorter window has a score either, the window is left out,
        // so the list can have fewer entries than summaryWindows.
        copy.DurationMs = window.DurationMs;
        summary.QelScores.push_back(std::move(copy));
      }
    }
  }
  if (!summary.QelScores.empty()) {
    summary.QelScore = std::make_shared<const QelScore>(summary.QelScores.front());
  }
  return summary;
}

// Gives null without an error when the window has no score. Such results are not cached, so the
// next request tries again.
Expected<std::shared_ptr<const QelScore>> Summary::WindowScore(const SummaryWindow& window,
                                                               qeltime::Time cache_time,
                                                               qeltime::Time window_start,
                                                               const std::string& network_hash,
                                                               qeltime::Time now) {
  if (auto cached = cache_.Get(network_hash, window.DurationMs, cache_time)) return cached;

  NetworkFilter filter(network_hash);
  auto records = Since(window.Dataset, window_start);
  if (!records) return std::unexpected(records.error());
  std::vector<std::shared_ptr<const DigestRecord>> kept;
  for (const auto& r : *records) {
    if (auto d = filter.Match(r)) kept.push_back(std::move(d));
  }
  // The fallbacks only extend the main dataset. With no record of this network there, the window
  // has no score even if a finer dataset has some. The check also keeps back() below valid.
  if (kept.empty()) return nullptr;

  // The coarser dataset publishes late: finer ones fill the stretch after
  // its last record.
  qeltime::Time last = kept.back()->Meta.Timestamp;
  // For the day window, if digest_30m ends at 12:00 and digest_1m at 12:20, digest_1m adds what is
  // later than 12:00 and digest_1s what is later than 12:20.
  for (std::string_view fallback : window.Fallbacks) {
    auto more = Since(fallback, last);
    if (!more) return std::unexpected(more.error());
    for (const auto& r : *more) {
      auto d = filter.Match(r);
      // Strictly later, so a record stamped exactly at the last kept time is not added a second
      // time. As last moves with every kept record, the timestamps added here always rise.
      if (d == nullptr || !d->Meta.Timestamp.After(last)) continue;
      last = d->Meta.Timestamp;
      kept.push_back(std::move(d));
    }
  }

  const int64_t updated_ms = kept.back()->Meta.Timestamp.UnixMilli();
  auto merged = datasets::combineDigestRecordsAt(kept, now);
  if (merged == nullptr) return nullptr;
  auto score = ScoreOf(*merged, window.DurationMs, updated_ms);
  if (score == nullptr) return nullptr;
  cache_.Set(network_hash, window.DurationMs, cache_time, score);
  return score;
}

}  // namespace qel::qelstore
