// The speed test's rules that need no network: its fixed errors, which
// servers a test may use, how a server is probed in the selection race, the
// rotation step, and the records a test hands on (progress measures, the
// test's BandwidthMeasures, the report to the cloud, the account's tier and
// group).
//
// Values only; every function may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors/error.h"
#include "foundation/qeltime/time.h"
#include "foundation/value/value.h"
#include "probes/bandwidth/types.h"
#include "records/datasets/kinds/measures.h"
#include "shared/config/collector_options.h"

namespace qel::collectors::bandwidth {

// "bandwidth collector not configured": a test before any options.
extern const Error kErrNotConfigured;
// "content bandwidth measurement is disabled": both content profiles are
// disabled; neither logged nor reported by the collector.
extern const Error kErrContentBandwidthDisabled;
// "invalid bandwidth test type": a type other than "content" and "top".
extern const Error kErrInvalidTestType;
// "no candidate servers match the specified engines".
extern const Error kErrNoCandidateServers;
// "fatal speed test error": joined with the cause of a server choice that
// failed inside the server pool; such a test ends without a report.
extern const Error kErrFatalSpeedTest;
// "no bytes transferred": a leg whose summary counts no bytes.
extern const Error kErrNoBytesTransferred;
// "no candidate server can be probed": the race had nothing to run (every
// candidate's engine unknown).
extern const Error kErrNoProbeableServer;

// True when `err` is or wraps kErrFatalSpeedTest.
bool IsFatalSpeedTestError(const Error& err);

// "<fatal speed test error>: <cause>", both identifiable with Is.
Error FatalSpeedTestError(const Error& cause);

// The servers, in order, whose engine equals an entry of `engines` (exact,
// case-sensitive); an empty engine list admits none.
std::vector<config::SpeedServer> FilterServersByEngine(const std::vector<config::SpeedServer>& servers,
                                                       const std::vector<std::string>& engines);

// The URL the selection race pings for `server`: for "qel" and "wave" the
// server's URL with one "/" ensured at its end, then "__down?bytes=<max_bytes>"
// (and "#skipverify=1" when the server skips verification); for "iperf"
// "icmp://<host without port>" (fails with "failed to parse iperf URL %q: ..."
// when the URL does not parse); none for any other engine.
Expected<std::optional<std::string>> ProbeURLFor(const config::SpeedServer& server, int64_t max_bytes);

// The rotation's next index after `index` over `count` entries, in signed
// 32-bit arithmetic (-1 gives 0). `count` must be positive.
int32_t NextRotationIndex(int32_t index, size_t count);

// The account's bandwidth tier and group from the value of "qel_info"
// (absent: none): its entries "bandwidth_tier" and "bandwidth_group" when
// they are non-empty texts; "community" and "default" otherwise.
struct TierAndGroup {
  std::string tier = "community";
  std::string group = "default";
};
TierAndGroup TierAndGroupOf(const std::optional<Value>& qel_info);

// What one progress measure is about: the test and its server.
struct ProgressSubject {
  std::string test_uuid;
  std::string test_type;  // "content" or "top"
  std::string server_url;
  qel::bandwidth::SpeedEngine engine = qel::bandwidth::kEngineUnknown;
};

// The engine number as the measures carry it (unknown: "other").
datasets::SpeedEngine MeasureEngine(qel::bandwidth::SpeedEngine engine);

// "started" or "failed" (counts zero), for the leg's direction.
datasets::SpeedProgressMeasure PhaseMeasure(const ProgressSubject& subject, std::string_view phase,
                                            std::string_view direction);
// "running": the tester's result.
datasets::SpeedProgressMeasure RunningMeasure(const ProgressSubject& subject,
                                              const qel::bandwidth::Result& result);
// "complete": the summary's bytes, reported rate and time.
datasets::SpeedProgressMeasure CompleteMeasure(const ProgressSubject& subject, std::string_view direction,
                                               const qel::bandwidth::Summary& summary);

// Bits per second as the measures carry it: kilobits per second, cut toward
// zero, held in 32 bits (negative or non-finite rates give 0, rates beyond
// the range the largest value).
uint32_t KbpsOf(double bits_per_second);

// The BandwidthMeasures of a test that got through the server pool: against
// `server` (the last one tried), with the download and upload summaries of
// the last attempt where there are any. A content test also carries the
// profiles' byte limits as attempted bytes.
datasets::BandwidthMeasures BuildBandwidthMeasures(const std::string& test_uuid,
                                                   const config::SpeedServer& server, bool content,
                                                   const config::BandwidthConfig& down_profile,
                                                   const config::BandwidthConfig& up_profile,
                                                   const std::optional<qel::bandwidth::Summary>& down,
                                                   const std::optional<qel::bandwidth::Summary>& up);

// The report of such a test, stamped `now`; `error` is the pool's last
// error, if any.
qel::bandwidth::Report BuildReport(const std::string& test_uuid, const std::string& device_id,
                                   qeltime::Time now, const std::string& test_type,
                                   const config::SpeedServer& server, const TierAndGroup& tier,
                                   const std::optional<qel::bandwidth::Summary>& down,
                                   const std::optional<qel::bandwidth::Summary>& up,
                                   const std::optional<Error>& error);

}  // namespace qel::collectors::bandwidth
