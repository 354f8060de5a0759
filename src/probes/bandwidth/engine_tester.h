// What the measuring engines (0 "qel" and 2 "wave") share: the basic test of
// an embedded BasicTester behind the tester interface, the progress callback
// and the slow-start fraction. Each engine adds its own peak tests; until an
// engine's peak tests are built, they fail with kErrPeakTestUnavailable.
#pragma once

#include <atomic>
#include <memory>

#include "probes/bandwidth/basic_tester.h"
#include "probes/bandwidth/tester.h"

namespace qel::bandwidth {

// "peak tests are not available in this build"
extern const Error kErrPeakTestUnavailable;

class EngineTester : public BandwidthTester {
 public:
  Expected<Summary> MeasureBasicDownload(const runtime::Context& ctx) override {
    return basic_.MeasureBasicDownload(ctx);
  }
  Expected<Summary> MeasureBasicUpload(const runtime::Context& ctx) override {
    return basic_.MeasureBasicUpload(ctx);
  }
  Expected<Summary> MeasurePeakDownload(const runtime::Context& ctx) override;
  Expected<Summary> MeasurePeakUpload(const runtime::Context& ctx) override;
  BandwidthTester& WithProgressCallback(ResultCallback callback) override;
  // Stored as given; engines that use it override this to check it.
  BandwidthTester& WithTCPSlowStartThreshold(double fraction) override;

  BasicTester& basic() { return basic_; }
  double SlowStartPercent() const { return slow_start_.load(); }

 protected:
  EngineTester(Config config, std::shared_ptr<http::Client> client)
      : basic_(std::move(config), std::move(client)),
        slow_start_(basic_.config().SlowStartPercent) {}

  BasicTester basic_;
  std::atomic<double> slow_start_;
};

// Engine 0: a "/" is added to ServerURL when it lacks one; the client has
// the default buffer sizes. A slow-start fraction below 0 or above 1 becomes
// 0. Fails with the client's error.
Expected<std::unique_ptr<BandwidthTester>> NewQelBandwidthTester(Config config);
// Engine 2: the client has the default buffer sizes; the slow-start fraction
// has no effect. Fails with the client's error.
Expected<std::unique_ptr<BandwidthTester>> NewWaveBandwidthTester(Config config);

}  // namespace qel::bandwidth
