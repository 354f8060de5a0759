/*
 * Holds the defaults the engines share and the factories for engines 0 and 2. A factory sets up
 * the HTTP client first, passes on its error if that fails, and only then moves config and client
 * into a new tester. The basic tests run through the embedded basic tester, while both peak
 * measurements here return one fixed error without sending a request.
 */
#include "probes/bandwidth/engine_tester.h"

#include "probes/bandwidth/tester_client.h"

namespace qel::bandwidth {

const Error kErrPeakTestUnavailable("peak tests are not available in this build");

Expected<Summary> EngineTester::MeasurePeakDownload(const runtime::Context&) {
  return Unexpected(kErrPeakTestUnavailable);
}
Expected<Summary> EngineTester::MeasurePeakUpload(const runtime::Context&) {
  return Unexpected(kErrPeakTestUnavailable);
}

BandwidthTester& EngineTester::WithProgressCallback(ResultCallback callback) {
  basic_.SetProgressCallback(std::move(callback));
  return *this;
}

BandwidthTester& EngineTester::WithTCPSlowStartThreshold(double fraction) {
  slow_start_.store(fraction);
  return *this;
}

namespace {

class QelBandwidthTester final : public EngineTester {
 public:
  QelBandwidthTester(Config config, std::shared_ptr<http::Client> client)
      : EngineTester(std::move(config), std::move(client)) {}
  BandwidthTester& WithTCPSlowStartThreshold(double fraction) override {
    // Written as a negated range check so that NaN, which fails both comparisons, is also stored
    // as 0.
    if (!(fraction >= 0 && fraction <= 1)) fraction = 0;
    slow_start_.store(fraction);
    return *this;
  }
};

class WaveBandwidthTester final : public EngineTester {
 public:
  WaveBandwidthTester(Config config, std::shared_ptr<http::Client> client)
      : EngineTester(std::move(config), std::move(client)) {}
  BandwidthTester& WithTCPSlowStartThreshold(double) override { return *this; }
};

}  // namespace

Expected<std::unique_ptr<BandwidthTester>> NewQelBandwidthTester(Config config) {
  // Done before the config is used, so the client setup and the tester see the same URL.
  if (!config.ServerURL.ends_with('/')) config.ServerURL += '/';
  auto client = SetupHttpClient(0, config);
  if (!client) return Unexpected(client.error());
  return std::make_unique<QelBandwidthTester>(std::move(config), std::move(*client));
}

Expected<std::unique_ptr<BandwidthTester>> NewWaveBandwidthTester(Config config) {
  auto client = SetupHttpClient(0, config);
  // Nothing has been moved yet here, and no tester exists without a client.
  if (!client) return Unexpected(client.error());
  return std::make_unique<WaveBandwidthTester>(std::move(config), std::move(*client));
}

}  // namespace qel::bandwidth
