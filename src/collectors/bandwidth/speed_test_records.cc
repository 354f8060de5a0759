/*
 * Holds the speed test's decisions and record building as functions of their arguments, without
 * shared state, locks or waiting. Before a test, the server filter, the probe URL and the rotation
 * step serve the choice; during a leg, the three progress builders share one base record;
 * afterwards the last attempt's summaries become measures and a report. Missing or odd input
 * mostly turns into defaults, zeros or absent fields, so records can still be built after a failed
 * leg.
 */
#include "collectors/bandwidth/speed_test_records.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "foundation/errors/join.h"
#include "foundation/text/format.h"
#include "foundation/url/url_parse.h"

namespace qel::collectors::bandwidth {

const Error kErrNotConfigured("bandwidth collector not configured");
const Error kErrContentBandwidthDisabled("content bandwidth measurement is disabled");
const Error kErrInvalidTestType("invalid bandwidth test type");
const Error kErrNoCandidateServers("no candidate servers match the specified engines");
const Error kErrFatalSpeedTest("fatal speed test error");
const Error kErrNoBytesTransferred("no bytes transferred");
const Error kErrNoProbeableServer("no candidate server can be probed");

namespace bw = qel::bandwidth;

bool IsFatalSpeedTestError(const Error& err) { return Is(err, kErrFatalSpeedTest); }

// Puts the mark around the cause instead of replacing it, so the caller of a test can still tell
// which choice error ended it.
Error FatalSpeedTestError(const Error& cause) { return WrapBoth(kErrFatalSpeedTest, cause); }

// Order matters to the callers: "first" takes the front entry and the rotation counts positions. A
// server is added once even if its engine is listed twice, but servers that are themselves
// duplicates all stay.
std::vector<config::SpeedServer> FilterServersByEngine(const std::vector<config::SpeedServer>& servers,
                                                       const std::vector<std::string>& engines) {
  std::vector<config::SpeedServer> out;
  for (const auto& server : servers) {
    if (std::find(engines.begin(), engines.end(), server.Engine) != engines.end()) out.push_back(server);
  }
  return out;
}

// An empty optional means "can't be probed" and lets the race skip the server, while an error ends
// the choice. An engine without a branch here can still be chosen by "first", "random" or
// "round_robin", but not by the race.
Expected<std::optional<std::string>> ProbeURLFor(const config::SpeedServer& server, int64_t max_bytes) {
  if (server.Engine == "qel" || server.Engine == "wave") {
    std::string base = server.URL;
    // Without the slash, "__down" would run into the last part of the server's path. A limit of
    // 25000000 gives "__down?bytes=25000000" after it.
    if (!base.ends_with('/')) base += '/';
    std::string probe = text::Sprintf("%s__down?bytes=%d", base, max_bytes);
    // A URL fragment isn't part of an HTTP request, so the server doesn't get to see this setting.
    if (server.SkipVerify) probe += "#skipverify=1";
    return probe;
  }
  if (server.Engine == "iperf") {
    // An iperf server is given as host and port without a scheme. The leading "//" makes the
    // parser read that as an authority; otherwise the host could be taken for a scheme or a path.
    // The port is then left out, as ICMP has none.
    auto parsed = url::ParseURL("//" + server.URL);
    if (!parsed) return Unexpected(text::Errorf("failed to parse iperf URL %q: %w", server.URL, parsed.error()));
    return text::Sprintf("icmp://%s", parsed->Hostname());
  }
  return std::optional<std::string>();
}

// Works in 64 bits so that adding 1 to the largest index can't overflow. With three entries, -1
// gives 0 and 2 gives 0 again. C++ remainders keep the sign of the dividend, so -5 gives -4 % 3 =
// -1, which the correction lifts to 2. A count of zero would divide by zero; SelectSpeedServer
// rules it out by returning early for an empty list.
int32_t NextRotationIndex(int32_t index, size_t count) {
  const auto n = static_cast<int64_t>(count);
  int64_t next = (static_cast<int64_t>(index) + 1) % n;
  if (next < 0) next += n;
  return static_cast<int32_t>(next);
}

// The two entries are judged separately: a valid tier is kept even when the group is missing,
// empty or not a text. A value that isn't an object gives both defaults.
TierAndGroup TierAndGroupOf(const std::optional<Value>& qel_info) {
  TierAndGroup out;
  if (!qel_info || !qel_info->IsObject()) return out;
  const auto& map = qel_info->AsObject();
  auto text = [&](const char* key) -> std::string {
    auto it = map.find(key);
    if (it == map.end() || !it->second.IsString()) return "";
    return it->second.AsString();
  };
  if (auto tier = text("bandwidth_tier"); !tier.empty()) out.tier = tier;
  if (auto group = text("bandwidth_group"); !group.empty()) out.group = group;
  return out;
}

datasets::SpeedEngine MeasureEngine(bw::SpeedEngine engine) {
  switch (engine) {
    case bw::kEngineQel:
      return datasets::SpeedEngineQel;
    case bw::kEngineIPerf:
      return datasets::SpeedEngineIperf;
    case bw::kEngineWave:
      return datasets::SpeedEngineWave;
    default:
      return datasets::SpeedEngineOther;
  }
}

namespace {

// Fills in the fields that all phases share. Counts that a caller doesn't set keep the record's
// defaults.
datasets::SpeedProgressMeasure Base(const ProgressSubject& subject, std::string_view phase,
                                    std::string_view direction) {
  datasets::SpeedProgressMeasure m;
  m.TestUUID = subject.test_uuid;
  m.TestType = subject.test_type;
  m.TestPhase = std::string(phase);
  m.Direction = std::string(direction);
  m.SpeedTestServer = subject.server_url;
  m.SpeedEngine = MeasureEngine(subject.engine);
  return m;
}

// A zero time means that the summary has no such moment; it becomes an absent field, not a date.
std::optional<qeltime::Time> Stamp(const diagnostics::Rfc3339Time& t) {
  if (t.time.IsZero()) return std::nullopt;
  return t.time;
}

}  // namespace

datasets::SpeedProgressMeasure PhaseMeasure(const ProgressSubject& subject, std::string_view phase,
                                            std::string_view direction) {
  return Base(subject, phase, direction);
}

// The direction comes from the tester's result here, while the other two builders are told it by
// the caller.
datasets::SpeedProgressMeasure RunningMeasure(const ProgressSubject& subject, const bw::Result& result) {
  auto m = Base(subject, datasets::SpeedProgressPhaseRunning, result.Direction);
  m.Connections = static_cast<int>(result.Connections);
  m.BytesAttempted = result.BytesAttempted;
  m.BytesTransferred = result.BytesTransferred;
  m.BytesIgnoredInSlowStart = result.BytesIgnoredInSlowStart;
  m.TestDuration = result.TestDuration;
  m.Bandwidth = result.Bandwidth;
  return m;
}

// Connections, attempted bytes and slow start bytes aren't filled in, so a "complete" measure
// doesn't repeat the last "running" one.
datasets::SpeedProgressMeasure CompleteMeasure(const ProgressSubject& subject, std::string_view direction,
                                               const bw::Summary& summary) {
  auto m = Base(subject, datasets::SpeedProgressPhaseComplete, direction);
  m.BytesTransferred = summary.TotalBytes;
  m.Bandwidth = summary.ReportedBandwidth;
  m.TestDuration = summary.TotalTime;
  return m;
}

// Converting a double outside the target's range to an integer is undefined behaviour in C++, so
// both ends and NaN are dealt with before the cast. 1234567 bits per second gives 1234, and 999
// gives 0.
uint32_t KbpsOf(double bits_per_second) {
  if (!std::isfinite(bits_per_second) || bits_per_second <= 0) return 0;
  const double kbps = std::trunc(bits_per_second / 1000);
  if (kbps >= static_cast<double>(std::numeric_limits<uint32_t>::max())) {
    return std::numeric_limits<uint32_t>::max();
  }
  return static_cast<uint32_t>(kbps);
}

datasets::BandwidthMeasures BuildBandwidthMeasures(const std::string& test_uuid,
                                                   const config::SpeedServer& server, bool content,
                                                   const config::BandwidthConfig& down_profile,
                                                   const config::BandwidthConfig& up_profile,
                                                   const std::optional<bw::Summary>& down,
                                                   const std::optional<bw::Summary>& up) {
  datasets::BandwidthMeasures m;
  m.TestUUID = test_uuid;
  m.SpeedTestServer = server.URL;
  m.SpeedEngine = MeasureEngine(bw::NewSpeedEngine(server.Engine));
  if (content) {
    // Negative limits are raised to 0 first; cast directly, -1 would become 18446744073709551615.
    m.DownloadAttemptedBytes = static_cast<uint64_t>(std::max<int64_t>(down_profile.TransferBytes, 0));
    m.UploadAttemptedBytes = static_cast<uint64_t>(std::max<int64_t>(up_profile.TransferBytes, 0));
  }
  if (down) {
    m.DownloadKbps = KbpsOf(down->ReportedBandwidth);
    m.DownloadStatus = datasets::BandwidthStatusResult;
    m.DownloadStartTime = Stamp(down->StartTime);
    m.DownloadEndTime = Stamp(down->EndTime);
    m.DownloadBytes = static_cast<uint64_t>(std::max<int64_t>(down->TotalBytes, 0));
  } else {
    // "No result" covers a failed leg as well as one that was skipped or not reached. The measures
    // don't tell these apart; the report's error text does when a leg failed.
    m.DownloadStatus = datasets::BandwidthStatusNoResult;
  }
  if (up) {
    m.UploadKbps = KbpsOf(up->ReportedBandwidth);
    m.UploadStatus = datasets::BandwidthStatusResult;
    m.UploadStartTime = Stamp(up->StartTime);
    m.UploadEndTime = Stamp(up->EndTime);
    m.UploadBytes = static_cast<uint64_t>(std::max<int64_t>(up->TotalBytes, 0));
  } else {
    m.UploadStatus = datasets::BandwidthStatusNoResult;
  }
  // The download's location wins, and the upload's is used when the download is absent or names
  // none. A single field is enough because both summaries come from the same server.
  if (down && !down->ServerPoP.empty()) {
    m.ServerPoP = down->ServerPoP;
  } else if (up) {
    m.ServerPoP = up->ServerPoP;
  }
  return m;
}

// Unlike the measures, the report takes the summaries whole, with rates unconverted, and an absent
// leg stays absent. The error is reduced to its message, so its identity ends here.
bw::Report BuildReport(const std::string& test_uuid, const std::string& device_id, qeltime::Time now,
                       const std::string& test_type, const config::SpeedServer& server,
                       const TierAndGroup& tier, const std::optional<bw::Summary>& down,
                       const std::optional<bw::Summary>& up, const std::optional<Error>& error) {
  bw::Report r;
  r.SessionID = test_uuid;
  r.DeviceID = device_id;
  r.Timestamp = now;
  r.TestType = test_type;
  r.Engine = bw::NewSpeedEngine(server.Engine);
  r.ServerURL = server.URL;
  r.BandwidthTier = tier.tier;
  r.BandwidthGroup = tier.group;
  r.Download = down;
  r.Upload = up;
  if (error) r.Error = error->Message();
  return r;
}

}  // namespace qel::collectors::bandwidth
