// Upload bodies cut from one shared block of random bytes, so that no request
// generates random data of its own and compressing links gain nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "foundation/runtime/clock.h"

namespace qel::bandwidth {

// The shared block's size.
inline constexpr size_t kSharedBufferSize = 1'000'000;

// Fills the shared block on the first call (from the system's CSPRNG; the
// measurement server's download payload is the same memory) and returns it.
// Read-only afterwards; any thread.
std::string_view InitSharedBuffer();

// A body of at most `max_bytes` bytes (0 or less: no limit) that ends
// `max_duration` after its first read (0: no limit), copied from the shared
// block from its start, wrapping at its end. Belongs to one request: not for
// concurrent use.
class RandomReader {
 public:
  RandomReader(int64_t max_bytes, std::chrono::nanoseconds max_duration,
               const runtime::Clock& clock = runtime::RealClock());

  // Fills up to out.size() bytes; 0 at the end of the body (byte or time
  // limit reached). Never fails. Fits http::BodySource.
  size_t Read(std::span<char> out);
  // The next at most `max` bytes of the body as they lie in the shared
  // block (fewer where the block wraps), counted as read; empty at the end
  // of the body. The view stays valid for the life of the process.
  std::string_view Next(size_t max);

  int64_t BytesRead() const { return bytes_; }

 private:
  // Whether the time limit has passed (its clock starts at the first call).
  bool TimeIsUp();
  // Up to `max` bytes from where the body stands, within the byte limit and
  // the block's end.
  std::string_view Take(size_t max);

  const runtime::Clock* clock_;
  std::string_view buffer_;
  int64_t max_bytes_;
  std::chrono::nanoseconds max_duration_;
  std::optional<runtime::WallTime> end_;
  int64_t bytes_ = 0;
  size_t buffer_index_ = 0;
};

}  // namespace qel::bandwidth
