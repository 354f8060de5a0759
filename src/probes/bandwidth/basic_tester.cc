#include "probes/bandwidth/basic_tester.h"

#include <algorithm>
#include <cmath>

#include "foundation/qeltime/time.h"
#include "foundation/text/format.h"
#include "probes/bandwidth/random_reader.h"
#include "probes/bandwidth/test_urls.h"
#include "probes/bandwidth/tester_client.h"

namespace qel::bandwidth {

using std::chrono::nanoseconds;

const Error kErrUploadAttemptTimedOut("upload attempt timed out");
const Error kErrUploadConnectionReset(
    "connection reset by peer, possibly due to a too-slow upload");

namespace {

// The fixed pre-test sizes, in the order tried.
constexpr int64_t kPreTestSizes[] = {100'000, 10'000};
// A pre-test try that is not the last gets at most this long.
constexpr nanoseconds kPreTestTryLimit = std::chrono::seconds(2);
// The sized attempt keeps this much of the time left in hand.
constexpr double kAttemptMarginSeconds = 1.0;
constexpr int64_t kAttemptRounding = 100'000;

// Ends a download's body once the asked byte count is in (not a failure).
const Error kStopReading("enough bytes read");
// The reply's status was not 2xx; the code is kept beside it.
const Error kBadStatus("bad status");
// A body that ended cleanly before the asked byte count.
const Error kErrEOF("EOF");

double Seconds(nanoseconds d) { return std::chrono::duration<double>(d).count(); }

qeltime::Time WallNow(const runtime::Clock& clock) {
  return qeltime::Time::FromSys(clock.Now()).Local();
}

// The failure as the reader of a body sees it: a failure after the headers
// without the client's `Get "URL": ` prefix.
Error ReadFailure(const Error& err) {
  if (auto read = http::BodyReadError(err)) return *read;
  return err;
}

}  // namespace

bool IsTimeout(const Error& err) { return Is(err, runtime::kDeadlineExceeded); }

bool IsConnReset(const Error& err) { return Is(err, http::kErrConnectionReset); }

Error WrapUploadErr(std::string_view prefix, const Error& err) {
  if (IsConnReset(err)) return text::Errorf("%s: %w", prefix, kErrUploadConnectionReset);
  return text::Errorf("%s: %w", prefix, err);
}

std::vector<int64_t> UploadPreTestSizes(int64_t max_bytes) {
  std::vector<int64_t> sizes;
  if (max_bytes < 1) return {std::begin(kPreTestSizes), std::end(kPreTestSizes)};
  for (int64_t s : kPreTestSizes) {
    if (s <= max_bytes) sizes.push_back(s);
  }
  if (sizes.empty()) sizes.push_back(max_bytes);
  return sizes;
}

std::optional<int64_t> SizeUploadAttempt(const Config& config, int64_t a, nanoseconds duration,
                                         nanoseconds elapsed) {
  // No time measured, no rate: nothing to size an attempt by.
  if (duration.count() <= 0) return std::nullopt;
  double rate = static_cast<double>(a) / Seconds(duration);  // bytes per second
  double left = Seconds(config.MaxTestDuration) - Seconds(elapsed);
  double g_real = rate * std::max(left - kAttemptMarginSeconds, 0.0);
  double fit_real = rate * std::max(left, 0.0);
  if (!std::isfinite(g_real) || !std::isfinite(fit_real)) return std::nullopt;
  // Beyond any byte count the server takes: no attempt of that size is sent.
  constexpr double kMax = 9.0e18;
  int64_t g = static_cast<int64_t>(std::min(g_real, kMax));
  if (a >= g) return std::nullopt;
  int64_t by_limit = std::max<int64_t>(config.MaxBytesPerTest - a, 0);
  int64_t by_time = static_cast<int64_t>(std::min(fit_real, kMax));
  int64_t rounded = (g + kAttemptRounding - 1) / kAttemptRounding * kAttemptRounding;
  int64_t size = std::min({by_limit, by_time, rounded});
  if (size <= a) return std::nullopt;
  return size;
}

BasicTester::BasicTester(Config config, std::shared_ptr<http::Client> client,
                         const runtime::Clock& clock)
    : config_(std::move(config)), client_(std::move(client)), clock_(&clock) {}

void BasicTester::SetProgressCallback(ResultCallback callback) {
  std::lock_guard lock(mu_);
  on_test_progress_ = std::move(callback);
}

void BasicTester::NoteServerPoP(const http::Header& header) {
  std::string pop = ServerPoPFromHeader(header);
  if (pop.empty()) return;
  auto fresh = std::make_shared<const std::string>(std::move(pop));
  std::lock_guard lock(mu_);
  server_pop_ = std::move(fresh);
}

std::string BasicTester::CurrentServerPoP() const {
  std::shared_ptr<const std::string> pop;
  {
    std::lock_guard lock(mu_);
    pop = server_pop_;
  }
  return pop ? *pop : std::string();
}

void BasicTester::Report(const Result& result) {
  ResultCallback callback;
  {
    std::lock_guard lock(mu_);
    callback = on_test_progress_;
  }
  if (callback) callback(result);
}

Expected<Summary> BasicTester::MeasureBasicDownload(const runtime::Context& ctx) {
  if (config_.PrimeCache) {
    PrimeCache(ctx, client_.get(),
               BuildTestURL(config_.ServerURL, kDownload, config_.MaxBytesPerTest));
    // The wait lets caches settle; it does not end early with the context.
    (void)clock_->Sleep(runtime::Background(), std::chrono::seconds(1));
  }
  return Measure(ctx, "download result is invalid", &BasicTester::MeasureDownloadOnce);
}

Expected<Summary> BasicTester::MeasureBasicUpload(const runtime::Context& ctx) {
  return Measure(ctx, "upload result is invalid", &BasicTester::MeasureUploadOnce);
}

Expected<Summary> BasicTester::Measure(
    const runtime::Context& ctx, std::string_view invalid_text,
    Expected<Result> (BasicTester::*once)(const runtime::Context&)) {
  Summary summary;
  summary.StartTime.time = WallNow(*clock_);
  for (int64_t i = 0; i < config_.TestIterations; ++i) {
    Expected<Result> result = (this->*once)(ctx);
    if (!result) return Unexpected(result.error());
    // Also catches a result whose rate could not be measured (no time, or
    // no time limit to measure in): it is reported as invalid, never as NaN.
    if (!(result->Bandwidth >= kMinValidBandwidth)) return Unexpected(std::string(invalid_text));
    summary.Add(*result);
    Report(*result);
  }
  summary.EndTime.time = WallNow(*clock_);
  summary.ReportedBandwidth = summary.MaxBandwidth;
  summary.ServerPoP = CurrentServerPoP();
  return summary;
}

Expected<Result> BasicTester::MeasureDownloadOnce(const runtime::Context& ctx) {
  std::string url = BuildTestURL(config_.ServerURL, kDownload, config_.MaxBytesPerTest);
  Transfer t = TimeDownload(ctx, url, config_.MaxBytesPerTest, config_.MaxTestDuration);
  if (t.error && !IsTimeout(*t.error)) {
    return Unexpected(text::Errorf("error reading response body: %w", *t.error));
  }
  Result r;
  r.Direction = std::string(kDownload);
  r.Connections = 1;
  r.BytesAttempted = config_.MaxBytesPerTest;
  r.BytesTransferred = t.bytes;
  r.TestDuration = t.duration;
  r.Bandwidth = RateBitsPerSecond(t.bytes, t.duration);
  return r;
}

BasicTester::Transfer BasicTester::TimeDownload(const runtime::Context& parent,
                                                const std::string& url, int64_t want,
                                                nanoseconds limit) {
  auto [ctx, cancel] = runtime::WithTimeout(parent, limit, *clock_);
  struct State {
    int status = 0;
    bool started = false;
    bool reached = false;
    std::chrono::steady_clock::time_point start, end;
    int64_t bytes = 0;
  } st;
  http::Request request;
  request.on_response_head = [&](int status, const http::Header& header) -> Status {
    if (status < 200 || status > 299) {
      st.status = status;
      return Unexpected(kBadStatus);
    }
    NoteServerPoP(header);
    st.start = clock_->Steady();
    st.started = true;
    return Ok();
  };
  // Counts bytes without keeping them. The clock stops once the asked count
  // is in; a body that goes on past it is cut there, while one that ends
  // there completes, so its connection can serve the next request.
  request.body_sink = [&](std::string_view chunk) -> Status {
    if (st.reached) return Unexpected(kStopReading);
    int64_t take = static_cast<int64_t>(chunk.size());
    if (want > 0) take = std::min(take, want - st.bytes);
    st.bytes += take;
    if (want > 0 && st.bytes >= want) {
      st.end = clock_->Steady();
      st.reached = true;
      if (take < static_cast<int64_t>(chunk.size())) return Unexpected(kStopReading);
    }
    return Ok();
  };
  Expected<http::Response> response =
      MakeHttpRequest(ctx, client_.get(), url, "GET", std::move(request));
  auto end = st.reached ? st.end : clock_->Steady();
  cancel();
  Transfer t;
  t.bytes = st.bytes;
  if (st.started) t.duration = std::chrono::duration_cast<nanoseconds>(end - st.start);
  // Once the asked count is in, what happens to the rest of the exchange
  // does not matter.
  if (st.reached) return t;
  if (!response) {
    if (Is(response.error(), kBadStatus)) {
      t = Transfer{};
      t.error = Error(text::Sprintf("download failed with HTTP status %d", st.status));
      return t;
    }
    if (!st.started) t = Transfer{};
    t.error = ReadFailure(response.error());
    return t;
  }
  if (want > 0 && st.bytes < want) t.error = kErrEOF;
  return t;
}

Expected<Result> BasicTester::MeasureUploadOnce(const runtime::Context& ctx) {
  auto start = clock_->Steady();
  Transfer pre = RunAdaptivePreTest(ctx);
  nanoseconds elapsed = std::chrono::duration_cast<nanoseconds>(clock_->Steady() - start);
  if (pre.error) return Unexpected(WrapUploadErr("upload pretest failed", *pre.error));
  Result r;
  r.Direction = std::string(kUpload);
  r.Connections = 1;
  r.BytesAttempted = pre.bytes;
  r.BytesTransferred = pre.bytes;
  r.TestDuration = pre.duration;
  r.Bandwidth = RateBitsPerSecond(pre.bytes, pre.duration);
  std::optional<int64_t> size = SizeUploadAttempt(config_, pre.bytes, pre.duration, elapsed);
  if (!size) return r;
  Expected<Result> attempt =
      AttemptUpload(ctx, *size, pre.bytes, config_.MaxTestDuration - elapsed);
  if (!attempt && Is(attempt.error(), kErrUploadAttemptTimedOut)) return r;
  return attempt;
}

BasicTester::Transfer BasicTester::RunAdaptivePreTest(const runtime::Context& ctx) {
  std::vector<int64_t> sizes = UploadPreTestSizes(config_.MaxBytesPerTest);
  auto began = clock_->Steady();
  Transfer last;  // zero bytes over zero time; the last error
  for (size_t i = 0; i < sizes.size(); ++i) {
    nanoseconds left =
        config_.MaxTestDuration - std::chrono::duration_cast<nanoseconds>(clock_->Steady() - began);
    if (left.count() <= 0) break;
    nanoseconds limit = i + 1 < sizes.size() ? std::min(left, kPreTestTryLimit) : left;
    auto [try_ctx, cancel] = runtime::WithTimeout(ctx, limit, *clock_);
    Transfer t = TimeUpload(try_ctx, BuildTestURL(config_.ServerURL, kUpload, sizes[i]), sizes[i]);
    cancel();
    if (!t.error) return t;
    if (!IsTimeout(*t.error) && !IsConnReset(*t.error)) return t;
    last = Transfer{};
    last.error = t.error;
  }
  return last;
}

BasicTester::Transfer BasicTester::TimeUpload(const runtime::Context& ctx, const std::string& url,
                                              int64_t size) {
  RandomReader reader(size, nanoseconds(0), *clock_);
  http::Request request;
  request.body_source = [&reader](std::span<char> out) -> Expected<size_t> {
    return reader.Read(out);
  };
  request.body_sink = DiscardBody();
  Transfer t;
  Expected<http::Response> response =
      MakeHttpRequest(ctx, client_.get(), url, "POST", std::move(request), size);
  if (!response) {
    t.error = response.error();
    return t;
  }
  // From the request's header on the wire to the reply's first byte.
  const http::Timings& tm = response->timings;
  t.duration = std::max(
      nanoseconds(1), std::chrono::duration_cast<nanoseconds>(tm.first_byte - tm.headers_written));
  if (auto st = ConsumeUploadResponse(*response); !st) {
    t.error = st.error();
    return t;
  }
  NoteServerPoP(response->header);
  t.bytes = reader.BytesRead();
  return t;
}

Expected<Result> BasicTester::AttemptUpload(const runtime::Context& parent, int64_t size,
                                            int64_t pretest_bytes, nanoseconds time_left) {
  auto [ctx, cancel] = runtime::WithTimeout(parent, time_left, *clock_);
  Transfer t = TimeUpload(ctx, BuildTestURL(config_.ServerURL, kUpload, size), size);
  cancel();
  if (t.error) {
    if (IsTimeout(*t.error)) return Unexpected(kErrUploadAttemptTimedOut);
    return Unexpected(WrapUploadErr("upload attempt failed", *t.error));
  }
  Result r;
  r.Direction = std::string(kUpload);
  r.Connections = 1;
  r.BytesAttempted = size + pretest_bytes;
  r.BytesTransferred = t.bytes + pretest_bytes;
  r.TestDuration = t.duration;
  r.Bandwidth = RateBitsPerSecond(t.bytes, t.duration);
  return r;
}

}  // namespace qel::bandwidth
