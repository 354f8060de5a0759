// The records of a speed test: the tester's settings, one measurement's
// result, a test's summary of results and the report the sensor sends, with
// their JSON forms; the engine numbers and the small text types.
//
// Values only: nothing here is shared between threads unless the caller
// shares it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "foundation/diagnostics/summary.h"
#include "foundation/json/fields.h"
#include "foundation/qeltime/time.h"
#include "net/tls/certificate.h"

namespace qel::bandwidth {

// A speed-test engine by number, written as a number wherever it is stored.
using SpeedEngine = int64_t;
inline constexpr SpeedEngine kEngineQel = 0;
inline constexpr SpeedEngine kEngineIPerf = 1;
inline constexpr SpeedEngine kEngineWave = 2;
inline constexpr SpeedEngine kEngineUnknown = -1;

// "qel" 0, "iperf" 1, "wave" 2; any other name kEngineUnknown.
SpeedEngine NewSpeedEngine(std::string_view name);
inline SpeedEngine StringToSpeedEngine(std::string_view name) { return NewSpeedEngine(name); }

// Direction of a measurement: "download" or "upload".
using Direction = std::string;
inline constexpr std::string_view kDownload = "download";
inline constexpr std::string_view kUpload = "upload";

// Kind of test: "content" (the basic test) or "top" (an engine's peak test).
using TestType = std::string;
inline constexpr std::string_view kTestTypeContent = "content";
inline constexpr std::string_view kTestTypeTop = "top";

// The tester's settings, copied into each tester when it is made.
struct Config {
  // Base URL of the speed-test server; one trailing "/" is ignored.
  std::string ServerURL;
  // Measurements per basic test; requests per connection slot of an engine.
  int64_t TestIterations = 0;
  // An engine's highest connection count.
  int64_t Connections = 0;
  // Byte count of a basic download (0 or less: the whole body); the upper
  // bound of the basic upload's sizes.
  int64_t MaxBytesPerTest = 0;
  // Time limit of one basic measurement.
  std::chrono::nanoseconds MaxTestDuration{0};
  // Fraction of the transferred bytes an engine treats as TCP slow start.
  double SlowStartPercent = 0;
  // Accept any server certificate.
  bool SkipVerification = false;
  // Extra roots besides the system's (the process CA pool, so that sensors
  // can measure against each other's measurement servers); may be absent.
  std::shared_ptr<const tls::CaPool> AdditionalRootCAs;
  // Send a priming HEAD request before download tests.
  bool PrimeCache = false;
  // Network interface every socket is bound to; empty for none.
  std::string InterfaceName;
};

// One measurement.
struct Result {
  std::string Direction;  // kDownload or kUpload
  int64_t Connections = 0;
  int64_t BytesAttempted = 0;
  int64_t BytesTransferred = 0;
  int64_t BytesIgnoredInSlowStart = 0;
  std::chrono::nanoseconds TestDuration{0};  // the time the rate was taken over
  double Bandwidth = 0;                      // bits per second

  static constexpr std::string_view kTypeName = "bandwidth.Result";
  static constexpr auto kJsonFields = std::tuple{
      json::Field("direction", &Result::Direction),
      json::Field("connections", &Result::Connections),
      json::Field("bytes_attempted", &Result::BytesAttempted),
      json::Field("bytes_transferred", &Result::BytesTransferred),
      json::Field("bytes_ignored_slow_start", &Result::BytesIgnoredInSlowStart),
      json::Field("test_duration", &Result::TestDuration),
      json::Field("bandwidth", &Result::Bandwidth),
  };
  friend bool operator==(const Result&, const Result&) = default;
};

// Called with each result as a test makes it, on the measuring task.
using ResultCallback = std::function<void(const Result&)>;

// The outcome of one test: its results in order, with totals and statistics.
struct Summary {
  std::vector<Result> Results;  // JSON null while empty
  int64_t TotalBytes = 0;
  std::chrono::nanoseconds TotalTime{0};
  double MaxBandwidth = 0;
  double MinBandwidth = 0;
  double AvgBandwidth = 0;
  // The figure the engine reports (the basic test: the maximum).
  double ReportedBandwidth = 0;
  int64_t TestCount = 0;
  // Wall-clock times; the zero time (year 1) when never set.
  diagnostics::Rfc3339Time StartTime;
  diagnostics::Rfc3339Time EndTime;
  std::string ServerPoP;  // left out of JSON when empty

  // Appends `result` and updates the totals, maximum, minimum and average
  // (the first result sets all three).
  void Add(const Result& result);
  // The middle bandwidth (the mean of the two middle ones for an even
  // count); 0 without results.
  double Median() const;
  // The bandwidth at index floor(p / 100 * (count - 1)) of the ascending
  // list; 0 without results. `p` is a percentage from 0 to 100.
  double Percentile(double p) const;

  static constexpr std::string_view kTypeName = "bandwidth.Summary";
  static constexpr auto kJsonFields = std::tuple{
      json::Field("results", &Summary::Results, json::kNullIfEmpty),
      json::Field("total_bytes", &Summary::TotalBytes),
      json::Field("total_time", &Summary::TotalTime),
      json::Field("max_bandwidth", &Summary::MaxBandwidth),
      json::Field("min_bandwidth", &Summary::MinBandwidth),
      json::Field("avg_bandwidth", &Summary::AvgBandwidth),
      json::Field("reported_bandwidth", &Summary::ReportedBandwidth),
      json::Field("test_count", &Summary::TestCount),
      json::Field("start_time", &Summary::StartTime),
      json::Field("end_time", &Summary::EndTime),
      json::Field("server_pop", &Summary::ServerPoP, json::kOmitEmpty),
  };
};

// One speed-test report of the sensor (filled by the bandwidth collector,
// posted by the cloud client).
struct Report {
  std::string SessionID;
  std::string DeviceID;
  qeltime::Time Timestamp;  // JSON: Unix milliseconds
  std::string TestType;     // kTestTypeContent or kTestTypeTop
  SpeedEngine Engine = kEngineQel;
  std::string ServerURL;
  std::string BandwidthTier;
  std::string BandwidthGroup;
  std::optional<Summary> Download;  // left out when absent
  std::optional<Summary> Upload;    // left out when absent
  std::string Error;                // left out when empty

  static constexpr std::string_view kTypeName = "bandwidth.Report";
  static constexpr auto kJsonFields = std::tuple{
      json::Field("session_id", &Report::SessionID),
      json::Field("device_id", &Report::DeviceID),
      json::Field("timestamp", &Report::Timestamp),
      json::Field("test_type", &Report::TestType),
      json::Field("engine", &Report::Engine),
      json::Field("server_url", &Report::ServerURL),
      json::Field("bandwidth_tier", &Report::BandwidthTier),
      json::Field("bandwidth_group", &Report::BandwidthGroup),
      json::Field("download_summary", &Report::Download, json::kOmitEmpty),
      json::Field("upload_summary", &Report::Upload, json::kOmitEmpty),
      json::Field("error", &Report::Error, json::kOmitEmpty),
  };
};

// Bits per second as text with two decimals: "999.00 bps", "1.50 Kbps",
// "12.34 Mbps", "1.00 Gbps".
std::string FormatBandwidth(double bits_per_second);

// bytes × 8 / seconds of `duration`: the rate of a transfer. 0 when the
// duration is not positive or the quotient is not finite, so that a result
// never carries NaN or infinity (JSON cannot hold them) and fails the
// testers' validity floor instead.
double RateBitsPerSecond(int64_t bytes, std::chrono::nanoseconds duration);

}  // namespace qel::bandwidth
