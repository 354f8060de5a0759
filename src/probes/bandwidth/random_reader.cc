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

bool RandomReader::TimeIsUp() {
  if (max_duration_.count() <= 0) return false;
  runtime::WallTime now = clock_->Now();
  if (!end_) end_ = now + std::chrono::duration_cast<runtime::WallTime::duration>(max_duration_);
  return now > *end_;
}

std::string_view RandomReader::Take(size_t max) {
  size_t n = std::min(max, buffer_.size() - buffer_index_);
  if (max_bytes_ > 0) {
    if (bytes_ >= max_bytes_) return {};
    n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), max_bytes_ - bytes_));
  }
  std::string_view piece = buffer_.substr(buffer_index_, n);
  bytes_ += static_cast<int64_t>(n);
  buffer_index_ = (buffer_index_ + n) % buffer_.size();
  return piece;
}

std::string_view RandomReader::Next(size_t max) {
  if (TimeIsUp()) return {};
  return Take(max);
}

size_t RandomReader::Read(std::span<char> out) {
  // One look at the time per read: a read that begins before the end fills
  // its room.
  if (TimeIsUp()) return 0;
  size_t copied = 0;
  while (copied < out.size()) {
    std::string_view piece = Take(out.size() - copied);
    if (piece.empty()) break;
    std::memcpy(out.data() + copied, piece.data(), piece.size());
    copied += piece.size();
  }
  return copied;
}

}  // namespace qel::bandwidth
