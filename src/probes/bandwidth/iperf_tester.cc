/*
 * Answers every measurement with a fixed error at once, so neither the context nor the stored
 * config affects the outcome.
 */
#include "probes/bandwidth/iperf_tester.h"

namespace qel::bandwidth {

const Error kErrIPerfBasicDownload("basic download is not supported with iperf");
const Error kErrIPerfBasicUpload("basic upload is not supported with iperf");
// Shared by both peak tests, while each basic test has its own text.
const Error kErrIPerfNotSupported("iperf is not supported in this build");

Expected<Summary> IPerfBandwidthTester::MeasureBasicDownload(const runtime::Context&) {
  return Unexpected(kErrIPerfBasicDownload);
}
Expected<Summary> IPerfBandwidthTester::MeasureBasicUpload(const runtime::Context&) {
  return Unexpected(kErrIPerfBasicUpload);
}
Expected<Summary> IPerfBandwidthTester::MeasurePeakDownload(const runtime::Context&) {
  return Unexpected(kErrIPerfNotSupported);
}
Expected<Summary> IPerfBandwidthTester::MeasurePeakUpload(const runtime::Context&) {
  return Unexpected(kErrIPerfNotSupported);
}

// No client is set up here, so there is no error to pass on.
std::unique_ptr<BandwidthTester> NewIPerfBandwidthTester(Config config) {
  return std::make_unique<IPerfBandwidthTester>(std::move(config));
}

}  // namespace qel::bandwidth
