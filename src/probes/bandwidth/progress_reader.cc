/*
 * Gathers byte counts until the minimum size and the interval both allow a report, then offers the
 * sum to the queue without blocking.
 */
#include "probes/bandwidth/progress_reader.h"

namespace qel::bandwidth {

ProgressReader::ProgressReader(ByteReader reader, runtime::Chan<int64_t> queue,
                               std::chrono::nanoseconds min_interval, const runtime::Clock& clock,
                               const std::atomic<int64_t>* min_bytes)
    : reader_(std::move(reader)),
      queue_(std::move(queue)),
      min_interval_(min_interval),
      clock_(&clock),
      min_bytes_(min_bytes) {}

Expected<size_t> ProgressReader::Read(std::span<char> out) {
  Expected<size_t> n = reader_(out);
  if (n && *n > 0) Count(static_cast<int64_t>(*n));
  return n;
}

void ProgressReader::Count(int64_t n) {
  if (n <= 0) return;
  accum_bytes_ += n;
  // Relaxed order is enough: the value is only a threshold and guards no other data.
  if (min_bytes_ != nullptr && accum_bytes_ < min_bytes_->load(std::memory_order_relaxed)) return;
  if (min_interval_.count() == 0) {
    Send();
    return;
  }
  runtime::WallTime now = clock_->Now();
  // The first count passes at once, as the next report time starts at the clock's epoch.
  if (now > next_report_at_) {
    Send();
    next_report_at_ = now + std::chrono::duration_cast<runtime::WallTime::duration>(min_interval_);
  }
}

void ProgressReader::Send() {
  // A full queue drops the count: reporting never holds up the transfer.
  if (accum_bytes_ > 0) queue_.TrySend(accum_bytes_);
  // Cleared even if the queue was full, so a lost count never inflates a later report.
  accum_bytes_ = 0;
}

void ProgressReader::Flush() { Send(); }

Status ProgressReader::Close() {
  Flush();
  return Ok();
}

}  // namespace qel::bandwidth
