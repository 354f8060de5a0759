// The measures the collectors and probes hand to the datasets: responsiveness
// reports, speed test results and progress, system and Wi-Fi samples. Plain
// values; only the speed progress report has a JSON form, because it travels
// inline in its record.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "foundation/json/fields.h"
#include "foundation/qeltime/time.h"

namespace qel::datasets {

// One pinger that contributed to a responsiveness report.
struct PingerInfo {
  std::string Protocol;
  std::string Address;
  int IPVersion = 0;  // as the pinger reports it (4 or 6)
};

// One report of a pinger pool or of the first-hop pinger. Times are in
// microseconds; RTT and InterpacketArrival are means over RTTCount answered
// probes, Lag a mean over LagCount samples.
struct ResponsivenessMeasures {
  uint32_t RTT = 0;
  uint32_t RTTCount = 0;
  uint32_t InterpacketArrival = 0;
  uint32_t PacketLossCount = 0;
  uint32_t Lag = 0;
  uint32_t LagCount = 0;
  std::string LagStatus;  // the classifier's lag status; read by the scores and digest datasets
  std::vector<PingerInfo> Pingers;
};

// The engine that ran a speed test, written as its number.
enum SpeedEngine : uint8_t {
  SpeedEngineQel = 0,
  SpeedEngineIperf = 1,
  SpeedEngineWave = 2,
  SpeedEngineOther = 255,
};

// "qel", "iperf", "wave"; any other name is SpeedEngineOther.
SpeedEngine SpeedEngineFromName(std::string_view name);

// The outcome of one direction of a speed test.
enum BandwidthStatus : uint32_t {
  BandwidthStatusUnset = 0,
  BandwidthStatusResult = 1,    // a result was produced
  BandwidthStatusNoResult = 2,  // the direction ran and gave none
};

// One finished speed test (a content test or a peak test).
struct BandwidthMeasures {
  std::string TestUUID;
  std::optional<uint32_t> DownloadKbps;  // absent when the direction gave none
  std::optional<uint32_t> UploadKbps;
  BandwidthStatus DownloadStatus = BandwidthStatusUnset;
  BandwidthStatus UploadStatus = BandwidthStatusUnset;
  std::string SpeedTestServer;
  std::optional<datasets::SpeedEngine> SpeedEngine;
  std::optional<qeltime::Time> DownloadStartTime;
  std::optional<qeltime::Time> DownloadEndTime;
  std::optional<qeltime::Time> UploadStartTime;
  std::optional<qeltime::Time> UploadEndTime;
  uint64_t DownloadBytes = 0;
  uint64_t UploadBytes = 0;
  uint64_t DownloadAttemptedBytes = 0;  // content tests only; 0 otherwise
  uint64_t UploadAttemptedBytes = 0;
  std::string ServerPoP;
};

// The phase texts of a progress report, as the bandwidth collector sends them.
using SpeedProgressPhase = std::string;
inline constexpr std::string_view SpeedProgressPhaseStarted = "started";
inline constexpr std::string_view SpeedProgressPhaseRunning = "running";
inline constexpr std::string_view SpeedProgressPhaseComplete = "complete";
inline constexpr std::string_view SpeedProgressPhaseFailed = "failed";

// One progress report of a running speed test; its keys are part of the
// speed progress record.
struct SpeedProgressMeasure {
  std::string TestUUID;
  std::string TestType;  // "content" or "top"
  SpeedProgressPhase TestPhase;
  std::string Direction;  // "download" or "upload"
  int Connections = 0;
  int64_t BytesAttempted = 0;
  int64_t BytesTransferred = 0;
  int64_t BytesIgnoredInSlowStart = 0;
  std::chrono::nanoseconds TestDuration{0};  // written as integer nanoseconds
  double Bandwidth = 0;
  std::string SpeedTestServer;
  std::optional<datasets::SpeedEngine> SpeedEngine;

  static constexpr auto kJsonFields = std::tuple{
      json::Field("test_uuid", &SpeedProgressMeasure::TestUUID),
      json::Field("test_type", &SpeedProgressMeasure::TestType),
      json::Field("test_phase", &SpeedProgressMeasure::TestPhase),
      json::Field("direction", &SpeedProgressMeasure::Direction),
      json::Field("connections", &SpeedProgressMeasure::Connections),
      json::Field("bytes_attempted", &SpeedProgressMeasure::BytesAttempted),
      json::Field("bytes_transferred", &SpeedProgressMeasure::BytesTransferred),
      json::Field("bytes_ignored_slow_start", &SpeedProgressMeasure::BytesIgnoredInSlowStart),
      json::Field("test_duration", &SpeedProgressMeasure::TestDuration),
      json::Field("bandwidth", &SpeedProgressMeasure::Bandwidth),
      json::Field("speed_test_server", &SpeedProgressMeasure::SpeedTestServer, json::kOmitEmpty),
      json::Field("speed_test_engine", &SpeedProgressMeasure::SpeedEngine, json::kOmitEmpty),
  };
};

// One sample of the system telemetry collector.
struct SystemMeasures {
  double CPUPercent = 0;
  uint64_t MemoryUsedBytes = 0;
  uint64_t SwapUsedBytes = 0;
  double SwapPercent = 0;
  uint64_t DiskUsedBytes = 0;
  double QelCPUPercent = 0;
  uint64_t QelMemoryBytes = 0;
  uint64_t QelDiskBytes = 0;
  std::optional<double> BatteryPercent;  // absent without a battery
};

// One sample of the Wi-Fi link. RSSI, TxMbps and RxMbps of 0 count as no
// reading; the link facts are taken as they are.
struct WiFiMeasures {
  int32_t RSSI = 0;                  // dBm
  std::optional<int32_t> SNR;        // dB
  std::optional<int32_t> Noise;      // dBm
  uint32_t TxMbps = 0;
  uint32_t RxMbps = 0;
  uint32_t FrequencyMHz = 0;
  std::string ChannelWidth;
  uint32_t ChannelNumber = 0;
  std::string ChannelBand;
  std::string SupportedWlanChannels;
  std::optional<uint32_t> MCS;
  uint32_t NSS = 0;
  std::string PhyMode;
  std::string Security;
};

}  // namespace qel::datasets
