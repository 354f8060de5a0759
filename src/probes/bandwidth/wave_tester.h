// Engine 2, "wave": keeps 2 connections busy with back-to-back requests for
// MaxTestDuration, counts the bytes in short buckets (WaveMonitor) and adds
// connections in pairs (4, then 6) while they raise the median bucket rate
// (WaveStageController). The reported figure is the 75th percentile of all
// bucket rates.
//
// One peak test at a time; the tester's other members as BandwidthTester.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "foundation/runtime/chan.h"
#include "probes/bandwidth/engine_tester.h"
#include "probes/bandwidth/peak_requests.h"

namespace qel::bandwidth {

// Read and write buffers of the libcurl client that primes caches before a
// download (the transfers themselves go through the transfer client).
inline constexpr size_t kWaveBufferSize = 131'072;
// Least time between two byte counts of one request.
inline constexpr std::chrono::milliseconds kWaveBatchingInterval{50};

class WaveBandwidthTester final : public EngineTester {
 public:
  // `peak_client` serves the peak tests, `client` the basic ones.
  WaveBandwidthTester(Config config, std::shared_ptr<http::Client> client,
                      std::shared_ptr<http::Client> peak_client);

  // Runs for MaxTestDuration, or until the first connection fails, or
  // until `ctx` ends (no failure: the buckets so far are returned at once).
  // Fails with the first connection's failure ("download failed with HTTP
  // status N", "error reading response body: ...", the client's error);
  // no summary then.
  Expected<Summary> MeasurePeakDownload(const runtime::Context& ctx) override;
  // As MeasurePeakDownload, with uploads ("upload request failed: ...",
  // "upload failed with HTTP status N") that grow with the measured rate.
  Expected<Summary> MeasurePeakUpload(const runtime::Context& ctx) override;
  // No effect.
  BandwidthTester& WithTCPSlowStartThreshold(double) override { return *this; }

 private:
  class Load;

  Expected<Summary> RunTest(const runtime::Context& ctx, std::string_view direction);
  Status ExecuteDirectionalTest(const runtime::Context& ctx, std::chrono::nanoseconds test_time,
                                std::string_view direction, Summary& summary);
  Status Connection(const runtime::Context& ctx, const std::string& direction);

  std::shared_ptr<http::Client> peak_client_;
  runtime::Chan<int64_t> queue_;
  PeakRequester requester_;
  // Bytes per request: fixed for a download, grown during an upload.
  std::atomic<int64_t> request_size_{0};
};

}  // namespace qel::bandwidth
