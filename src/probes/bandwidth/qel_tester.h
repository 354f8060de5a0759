// Engine 0, "qel": the stepped peak test. Within each transfer size
// (kPeakTransferSizes) it runs steps of 2, 3, ... parallel connections while
// more connections bring more speed, and moves to the next size while a
// size still comes near the best rate (PeakStepPlan). Each step's bytes are
// counted as they flow; large steps leave TCP slow start out of the rate
// (PeakStepMeter). The reported figure is the best step's rate.
//
// One peak test at a time; the tester's other members as BandwidthTester.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "foundation/runtime/chan.h"
#include "probes/bandwidth/engine_tester.h"
#include "probes/bandwidth/peak_requests.h"
#include "probes/bandwidth/peak_steps.h"

namespace qel::bandwidth {

// The least byte count one request reports at a time once its step's slow
// start is over. Until then every read is reported at once, since the
// moment slow start ends is judged count by count; afterwards a count only
// adds to the step's bytes, and reporting every read (a TLS record, 16 KiB)
// would wake the monitor some 65,000 times per GiB for nothing: that cost
// more CPU than the transfer. Each request still reports the rest of its
// bytes as it ends, so every step counts the same bytes; 8 MiB rather than
// 1 MiB took another wake-up per MiB away (on loopback, uploads spent some
// 9 % less CPU, downloads the same).
inline constexpr int64_t kPeakReportBytesAfterSlowStart = 8 << 20;

class QelBandwidthTester final : public EngineTester {
 public:
  QelBandwidthTester(Config config, std::shared_ptr<http::Client> client);

  // Steps until stepping is over. The end of `ctx` is no failure: the step
  // it cut short stays in the summary, which is returned at once. Fails with
  // a step's request failure ("download failed with HTTP status N", "error
  // reading response body: ...", "upload request failed: ...", "upload
  // failed with HTTP status N", the client's error, or several requests'
  // errors together as async::Errors); no summary then.
  Expected<Summary> MeasurePeakDownload(const runtime::Context& ctx) override;
  // As MeasurePeakDownload; uploads of random bytes, sent chunked.
  Expected<Summary> MeasurePeakUpload(const runtime::Context& ctx) override;
  // A fraction below 0 or above 1 (or not a number) becomes 0.
  BandwidthTester& WithTCPSlowStartThreshold(double fraction) override;

 private:
  struct StepOutcome {
    Result result;
    std::optional<Error> err;
  };
  using RequestFunc = std::function<Status()>;

  Expected<Summary> DeterminePeakBandwidth(const runtime::Context& ctx, std::string_view direction);
  StepOutcome ExecuteDirectionalTest(const runtime::Context& ctx, std::chrono::nanoseconds limit,
                                     std::string_view direction, const std::string& url,
                                     int64_t size, int64_t connections);
  StepOutcome RunParallelBandwidthTest(const runtime::Context& ctx, const RequestFunc& request,
                                       int64_t connections, int64_t total_bytes,
                                       std::string_view direction);
  // Counts the step's bytes into `meter` (its clock started with the step)
  // until the requests are `done` or `ctx` ends.
  StepOutcome MonitorPeak(const runtime::Context& ctx, const runtime::Chan<int>& done,
                          PeakStepMeter& meter);
  void DrainQueue();

  runtime::Chan<int64_t> queue_;
  // The running step's least report (0 during slow start); the monitor
  // raises it.
  std::atomic<int64_t> report_bytes_{0};
  PeakRequester requester_;
};

}  // namespace qel::bandwidth
