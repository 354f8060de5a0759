// Counts the bytes that flow through one request and reports them on the
// tester's byte-count queue, without ever waiting: a full queue loses the
// count, so a slow consumer never slows a transfer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "foundation/errors/error.h"
#include "foundation/runtime/chan.h"
#include "foundation/runtime/clock.h"

namespace qel::bandwidth {

// The queue's room, as testers make it.
inline constexpr size_t kByteCountQueueSize = 1000;

// A reader of body bytes: fills `out`, returns the count (0 at the end) or
// an error. http::BodySource has this shape.
using ByteReader = std::function<Expected<size_t>(std::span<char> out)>;

// Belongs to one request: not for concurrent use. Flush or Close it on every
// way out of the request, or the last counts are never reported.
class ProgressReader {
 public:
  // `min_interval` is the least time between two reports (0: every read
  // reports). `min_bytes`, when given, is the least count a report carries,
  // read at every count: whoever reads the queue may raise it while the
  // request runs, once it no longer needs each read apart, so that a fast
  // transfer read in small pieces stops waking it for every piece. Both
  // rules hold together; Flush reports whatever is left. `reader` may be
  // empty when bytes are counted with Count alone (a download's sink).
  ProgressReader(ByteReader reader, runtime::Chan<int64_t> queue,
                 std::chrono::nanoseconds min_interval,
                 const runtime::Clock& clock = runtime::RealClock(),
                 const std::atomic<int64_t>* min_bytes = nullptr);

  // Reads from the wrapped reader and counts what it returned; its count and
  // error pass through unchanged.
  Expected<size_t> Read(std::span<char> out);
  // Counts `n` bytes that arrived by other means; reports them when the
  // interval has passed and at least `min_bytes` are waiting.
  void Count(int64_t n);
  // Reports the bytes counted and not yet reported.
  void Flush();
  // Flush; does not close the wrapped reader.
  Status Close();

 private:
  void Send();

  ByteReader reader_;
  runtime::Chan<int64_t> queue_;
  std::chrono::nanoseconds min_interval_;
  const runtime::Clock* clock_;
  const std::atomic<int64_t>* min_bytes_;
  runtime::WallTime next_report_at_{};
  int64_t accum_bytes_ = 0;
};

}  // namespace qel::bandwidth
