// Engine 1, "iperf": accepted by name but not built into this program, so
// every measurement fails with a fixed error and returns no summary.
#pragma once

#include "probes/bandwidth/tester.h"

namespace qel::bandwidth {

extern const Error kErrIPerfBasicDownload;  // "basic download is not supported with iperf"
extern const Error kErrIPerfBasicUpload;    // "basic upload is not supported with iperf"
extern const Error kErrIPerfNotSupported;   // "iperf is not supported in this build"

class IPerfBandwidthTester final : public BandwidthTester {
 public:
  explicit IPerfBandwidthTester(Config config) : config_(std::move(config)) {}

  Expected<Summary> MeasureBasicDownload(const runtime::Context&) override;
  Expected<Summary> MeasureBasicUpload(const runtime::Context&) override;
  Expected<Summary> MeasurePeakDownload(const runtime::Context&) override;
  Expected<Summary> MeasurePeakUpload(const runtime::Context&) override;
  // Ignored: the stub reports nothing.
  BandwidthTester& WithProgressCallback(ResultCallback) override { return *this; }
  BandwidthTester& WithTCPSlowStartThreshold(double) override { return *this; }

  const Config& config() const { return config_; }

 private:
  Config config_;
};

// Never fails.
std::unique_ptr<BandwidthTester> NewIPerfBandwidthTester(Config config);

}  // namespace qel::bandwidth
