// The stepped peak test's decisions (engine 0), apart from any network: the
// transfer sizes, each step's time limit, which step comes next, and how a
// step's byte counts become its result with TCP slow start left out.
//
// Values owned by one peak test; not for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "foundation/runtime/clock.h"
#include "probes/bandwidth/types.h"

namespace qel::bandwidth {

// Bytes per connection of each transfer size, in the order stepped through.
inline constexpr int64_t kPeakTransferSizes[] = {100'000,    1'000'000,   10'000'000,
                                                 25'000'000, 100'000'000, 250'000'000};

// A step's time limit: `max_test_duration` until a rate is known; otherwise
// the time `size` bytes take at `best_bits_per_second`, at least 1 second,
// at most `max_test_duration` when that is above 0, and else rounded up to
// whole seconds (an estimate within a millisecond above a whole second is
// taken as that second).
std::chrono::nanoseconds CalculateDynamicTimeout(int64_t size, double best_bits_per_second,
                                                 std::chrono::nanoseconds max_test_duration);

// Which step comes next: sizes in order, each from 2 connections upwards
// while a step still beats the one before it by more than 5 %; a step that
// does not (with 3 or more connections) ends its size and caps every later
// size at one connection fewer. Stepping stops after a size none of whose
// steps came within 5 % of the best rate so far.
class PeakStepPlan {
 public:
  struct Step {
    int64_t size = 0;
    int64_t connections = 0;
  };

  // `max_connections` below 2 is taken as 2.
  explicit PeakStepPlan(int64_t max_connections);

  // The step to run now; nullopt once stepping is over.
  std::optional<Step> Current() const;

  // Records the outcome of the current step: `bandwidth` in bits per second
  // and `best_so_far` (the summary's maximum, this step included);
  // `cut_short` when the caller's context ended the step, which leaves its
  // size at once. Then moves on.
  void Record(double bandwidth, double best_so_far, bool cut_short);

  // Whether the current size has met the 5 % mark yet (for tests).
  bool improved() const { return improved_; }
  int64_t max_connections() const { return max_connections_; }

 private:
  void NextSize();

  int64_t max_connections_;
  size_t size_index_ = 0;
  int64_t connections_ = 2;
  bool improved_ = false;
  double previous_bandwidth_ = 0;
  bool over_ = false;
};

// Counts one step's bytes as they arrive and forms its result. For a
// download the first `slow_start_fraction` of the step's bytes are TCP slow
// start; an upload's slow start is its first count alone. The slow start is
// left out of the rate only once 100,000,000 bytes (or the threshold, when
// larger) have been counted after it; otherwise the whole transfer is used.
class PeakStepMeter {
 public:
  // Starts the step's clock now on `clock`.
  PeakStepMeter(std::string_view direction, int64_t total_bytes, double slow_start_fraction,
                const runtime::Clock& clock);

  // Adds one byte count, as it arrives.
  void Add(int64_t bytes);
  // The step's result so far (Direction and the byte and time fields;
  // Connections and BytesAttempted 0). The rate is 0 when no time passed.
  Result Finish() const;

  int64_t threshold() const { return threshold_; }
  // Slow start has ended: later counts only add to the counted bytes.
  bool slow_start_over() const { return slow_start_over_; }

 private:
  const runtime::Clock* clock_;
  std::string direction_;
  int64_t threshold_;
  std::chrono::steady_clock::time_point start_;
  int64_t total_ = 0;
  int64_t counted_ = 0;
  int64_t ignored_ = 0;
  bool slow_start_over_ = false;
  std::chrono::steady_clock::time_point slow_start_end_;
};

}  // namespace qel::bandwidth
