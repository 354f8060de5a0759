/*
 * Measures a test's throughput from one loop that waits for byte counts, ticks and the two end
 * signals. Counts add to a running total, and a bucket is the difference between that total now
 * and at the bucket's start. Closed buckets feed the callback, the summary and the current stage's
 * partial summary, and for uploads also the request size. Both end signals drain the queue before
 * the last bucket is published.
 */
#include "probes/bandwidth/wave_monitor.h"

#include "foundation/runtime/select.h"

namespace qel::bandwidth {

using std::chrono::nanoseconds;

namespace {

constexpr nanoseconds kDownloadBucket = std::chrono::milliseconds(500);
constexpr nanoseconds kUploadBucket = std::chrono::seconds(1);

double Seconds(nanoseconds d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

WaveMonitor::WaveMonitor(std::string_view direction, WaveLoad& load, runtime::Context test_ctx,
                         Summary& summary, std::atomic<int64_t>& upload_size,
                         ResultCallback on_result, const runtime::Clock& clock)
    : clock_(&clock),
      test_ctx_(test_ctx),
      direction_(direction),
      load_(&load),
      summary_(&summary),
      upload_size_(&upload_size),
      on_result_(std::move(on_result)),
      stages_(load, std::move(test_ctx), clock),
      bucket_length_(direction == kUpload ? kUploadBucket : kDownloadBucket),
      start_(clock.Steady()) {
  if (direction_ == kUpload) bucket_start_ = start_;
}

void WaveMonitor::Publish(const Result& result, bool full) {
  if (on_result_) on_result_(result);
  summary_->Add(result);
  // Only full buckets reach the stage's own summary, and only while the controller has one open.
  if (full) {
    if (Summary* partial = stages_.Partial()) partial->Add(result);
  }
}

void WaveMonitor::OnCount(int64_t bytes) {
  auto now = clock_->Steady();
  total_ += bytes;
  // A download's first bucket begins with its first count: the bytes of
  // that count arrived before the bucket's time.
  if (!bucket_start_) {
    bucket_start_ = now;
    bucket_start_total_ = total_;
    return;
  }
  nanoseconds length = std::chrono::duration_cast<nanoseconds>(now - *bucket_start_);
  // Nothing closes a bucket but a count, so it may run long, and the rate uses its real length.
  // Download counts at 0, 300 and 620 ms give one bucket of 620 ms, holding the bytes of the last
  // two.
  if (length < bucket_length_) return;
  Result r;
  r.Direction = direction_;
  r.Connections = load_->ActiveCount();
  r.BytesTransferred = total_ - bucket_start_total_;
  r.TestDuration = length;
  r.Bandwidth = RateBitsPerSecond(r.BytesTransferred, length);
  Publish(r, true);
  // The factor turns bits into bytes: 80,000,000 bits per second is passed as 10,000,000 bytes per
  // second.
  if (direction_ == kUpload) MaybeAdjustUploadSize(*upload_size_, r.Bandwidth * 0.125);
  bucket_start_ = now;
  bucket_start_total_ = total_;
}

Status WaveMonitor::OnTick() {
  // The first tick adjusts the size from the average since the start, ahead of the first
  // one-second bucket: 500,000 bytes after 250 ms is 2,000,000 bytes per second.
  if (direction_ == kUpload && !ticked_) {
    double seconds = Seconds(clock_->Steady() - start_);
    if (seconds > 0) MaybeAdjustUploadSize(*upload_size_, static_cast<double>(total_) / seconds);
  }
  ticked_ = true;
  return stages_.Tick();
}

void WaveMonitor::Finish() {
  auto now = clock_->Steady();
  Result r;
  r.Direction = direction_;
  r.Connections = load_->ActiveCount();
  // A download that received no count has no bucket start; it is timed from the monitor's start
  // and reports 0 bytes.
  r.TestDuration = std::chrono::duration_cast<nanoseconds>(now - bucket_start_.value_or(start_));
  r.BytesTransferred = bucket_start_ ? total_ - bucket_start_total_ : total_;
  // A bucket of no measurable length gets rate 0, never infinity or NaN.
  r.Bandwidth = RateBitsPerSecond(r.BytesTransferred, r.TestDuration);
  Publish(r, false);
}

void WaveMonitor::DrainAndFinish(const runtime::Chan<int64_t>& queue) {
  // Counts already sent belong to the test, whichever signal the wait
  // happened to see first.
  while (auto n = queue.TryReceive()) OnCount(*n);
  Finish();
}

Status WaveMonitor::Run(const runtime::Chan<int64_t>& queue, const runtime::Chan<int>& done) {
  runtime::Ticker ticker = clock_->NewTicker(kWaveTickInterval);
  for (;;) {
    // The handlers only note which event came; the work is done after the wait returns.
    enum { kCount, kTick, kDone, kEnded } what = kCount;
    int64_t bytes = 0;
    runtime::Select()
        .Receive(queue,
                 [&](std::optional<int64_t> n) {
                   what = kCount;
                   // A receive without a value counts as 0 bytes, which can still open or close a
                   // bucket.
                   bytes = n.value_or(0);
                 })
        .Receive(ticker.C(), [&](std::optional<runtime::WallTime>) { what = kTick; })
        .Receive(done, [&](std::optional<int>) { what = kDone; })
        .Done(test_ctx_, [&] { what = kEnded; })
        .Wait();
    switch (what) {
      case kCount:
        OnCount(bytes);
        break;
      case kTick:
        // A stage error leaves at once, without draining the queue or publishing the open bucket.
        if (Status st = OnTick(); !st) return st;
        break;
      case kDone:
        DrainAndFinish(queue);
        return Ok();
      case kEnded:
        DrainAndFinish(queue);
        return Unexpected(kErrTestTimedOutOrCanceled);
    }
  }
}

}  // namespace qel::bandwidth
