// The bandwidth tester: one interface over the speed-test engines, and the
// table that makes a tester from an engine number.
//
// A tester serves one test run of the bandwidth collector, which calls it in
// this order: WithTCPSlowStartThreshold, WithProgressCallback, then one
// Measure operation. Measurements run on the caller's thread; progress
// callbacks may come from any of the tester's threads, so they must be safe
// to call concurrently.
#pragma once

#include <memory>

#include "foundation/errors/error.h"
#include "foundation/runtime/context.h"
#include "probes/bandwidth/types.h"

namespace qel::bandwidth {

class BandwidthTester {
 public:
  virtual ~BandwidthTester() = default;

  // The basic single-connection tests (a fixed download; a pre-tested and
  // sized upload). A failure returns no summary.
  virtual Expected<Summary> MeasureBasicDownload(const runtime::Context& ctx) = 0;
  virtual Expected<Summary> MeasureBasicUpload(const runtime::Context& ctx) = 0;
  // The engine's peak tests over several connections.
  virtual Expected<Summary> MeasurePeakDownload(const runtime::Context& ctx) = 0;
  virtual Expected<Summary> MeasurePeakUpload(const runtime::Context& ctx) = 0;

  // Stores the callback that receives each result; returns this tester.
  virtual BandwidthTester& WithProgressCallback(ResultCallback callback) = 0;
  // The fraction of a step's bytes treated as TCP slow start (engines that
  // use it); returns this tester.
  virtual BandwidthTester& WithTCPSlowStartThreshold(double fraction) = 0;
};

// A tester of engine `engine` with `config`: kEngineQel, kEngineIPerf (a stub
// whose every measurement fails) or kEngineWave. Fails with "unsupported
// speed test engine: N" for any other number, or with the error of making
// the tester's HTTP client, unchanged.
Expected<std::unique_ptr<BandwidthTester>> NewBandwidthTester(SpeedEngine engine, Config config);

}  // namespace qel::bandwidth
