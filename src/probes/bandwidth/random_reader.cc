#include "probes/bandwidth/random_reader.h"

#include <algorithm>
#include <cstring>

#include "probes/measureserver/random_payload.h"

namespace qel::bandwidth {

static_assert(measureserver::kRandomPayloadSize >= kSharedBufferSize);

std::string_view InitSharedBuffer() {
  // The measurement server's payload is filled once, under a run-once guard,
  // and never written again: its head is the block uploads are cut from.
  return measureserver::RandomPayload().substr(0, kSharedBufferSize);
}

RandomReader::RandomReader(int64_t max_bytes, std::chrono::nanoseconds max_duration,
                           const runtime::Clock& clock)
    : clock_(&clock),
      buffer_(InitSharedBuffer()),
      max_bytes_(max_bytes),
      max_duration_(max_duration) {}

size_t RandomReader::Read(std::span<char> out) {
  if (max_duration_.count() > 0) {
    runtime::WallTime now = clock_->Now();
    if (!end_) end_ = now + std::chrono::duration_cast<runtime::WallTime::duration>(max_duration_);
    if (now > *end_) return 0;
  }
  size_t n = out.size();
  if (max_bytes_ > 0) {
    if (bytes_ >= max_bytes_) return 0;
    n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), max_bytes_ - bytes_));
  }
  bytes_ += static_cast<int64_t>(n);
  size_t copied = 0;
  while (copied < n) {
    size_t k = std::min(n - copied, buffer_.size() - buffer_index_);
    std::memcpy(out.data() + copied, buffer_.data() + buffer_index_, k);
    copied += k;
    buffer_index_ = (buffer_index_ + k) % buffer_.size();
  }
  return n;
}

}  // namespace qel::bandwidth
