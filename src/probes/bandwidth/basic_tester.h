// The basic speed test: throughput over a single connection, one request at
// a time. The download measures a fixed byte count; the upload first probes
// the link with small uploads (100,000 then 10,000 bytes) and then sizes one
// larger upload to fit the time left.
//
// A BasicTester lives for one test run of a tester. Its measurements run on
// the caller's thread, one at a time; the progress callback is called on
// that thread. SetProgressCallback, NoteServerPoP and CurrentServerPoP may be
// called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/errors/error.h"
#include "foundation/runtime/clock.h"
#include "foundation/runtime/context.h"
#include "net/http/client.h"
#include "probes/bandwidth/types.h"

namespace qel::bandwidth {

// The sized upload ran out of time (the pre-test's result stands).
extern const Error kErrUploadAttemptTimedOut;
// Put in place of a connection reset in upload failures.
extern const Error kErrUploadConnectionReset;
// A result below this rate (bits per second) fails the test as invalid.
inline constexpr double kMinValidBandwidth = 10'000;

// True when `err`'s chain holds a time-out (a deadline that passed).
bool IsTimeout(const Error& err);
// True when `err`'s chain holds a connection reset by the peer.
bool IsConnReset(const Error& err);
// "<prefix>: connection reset by peer, possibly due to a too-slow upload"
// for a reset (the cause itself is dropped), else "<prefix>: <err>".
Error WrapUploadErr(std::string_view prefix, const Error& err);

// The upload pre-test's sizes for a byte limit: both fixed sizes for a limit
// below 1; otherwise those not above the limit, in order, or the limit alone
// when neither fits.
std::vector<int64_t> UploadPreTestSizes(int64_t max_bytes_per_test);

// The size of the sized upload after a pre-test of `pretest_bytes` over
// `pretest_duration` that took `pretest_elapsed` of wall time, with the
// limits of `config`; nullopt when no attempt is worth making (also when the
// pre-test measured no time: no rate follows from it).
std::optional<int64_t> SizeUploadAttempt(const Config& config, int64_t pretest_bytes,
                                         std::chrono::nanoseconds pretest_duration,
                                         std::chrono::nanoseconds pretest_elapsed);

class BasicTester {
 public:
  // `client` comes from SetupHttpClient. `clock` times the measurements and
  // stamps the summaries.
  BasicTester(Config config, std::shared_ptr<http::Client> client,
              const runtime::Clock& clock = runtime::RealClock());

  // TestIterations downloads of MaxBytesPerTest bytes (0 or less: the whole
  // body), each cut off after MaxTestDuration (the bytes read by then count).
  // With PrimeCache, a priming HEAD request and a 1-second wait come first.
  // Fails with "download result is invalid" (a result below 10,000 bit/s,
  // also one whose time or rate cannot be measured), "error reading response
  // body: <cause>" (request failures, "download failed with HTTP status N",
  // a body shorter than asked, cancellation) or the request helpers'
  // errors; a failure returns no summary.
  Expected<Summary> MeasureBasicDownload(const runtime::Context& ctx);

  // TestIterations uploads: the pre-test, then a sized upload when time
  // allows. Fails with "upload result is invalid", "upload pretest failed:
  // <cause>", "upload attempt failed: <cause>" (cause kErrUploadConnectionReset
  // for a reset), "upload failed with HTTP status N" or the request helpers'
  // errors; a failure returns no summary.
  Expected<Summary> MeasureBasicUpload(const runtime::Context& ctx);

  void SetProgressCallback(ResultCallback callback);
  // Keeps the point of presence `header` names, when it names one.
  void NoteServerPoP(const http::Header& header);
  // The last point of presence noted; empty when none.
  std::string CurrentServerPoP() const;

  const Config& config() const { return config_; }
  http::Client* client() const { return client_.get(); }
  const runtime::Clock& clock() const { return *clock_; }

 private:
  struct Transfer {
    int64_t bytes = 0;
    std::chrono::nanoseconds duration{0};
    std::optional<Error> error;
  };

  Expected<Summary> Measure(const runtime::Context& ctx, std::string_view invalid_text,
                            Expected<Result> (BasicTester::*once)(const runtime::Context&));
  Expected<Result> MeasureDownloadOnce(const runtime::Context& ctx);
  Expected<Result> MeasureUploadOnce(const runtime::Context& ctx);
  Transfer TimeDownload(const runtime::Context& ctx, const std::string& url, int64_t bytes,
                        std::chrono::nanoseconds limit);
  Transfer TimeUpload(const runtime::Context& ctx, const std::string& url, int64_t size);
  Transfer RunAdaptivePreTest(const runtime::Context& ctx);
  Expected<Result> AttemptUpload(const runtime::Context& ctx, int64_t size, int64_t pretest_bytes,
                                 std::chrono::nanoseconds time_left);
  void Report(const Result& result);

  const Config config_;
  const std::shared_ptr<http::Client> client_;
  const runtime::Clock* clock_;
  mutable std::mutex mu_;
  ResultCallback on_test_progress_;                // guarded by mu_
  std::shared_ptr<const std::string> server_pop_;  // guarded by mu_
};

}  // namespace qel::bandwidth
