/*
 * Decides how the stepped peak test proceeds and turns byte counts into a rate. The plan hands out
 * a step through Current and moves on only through Record, whose rates decide between more
 * connections, the next size and the end. A meter serves one step: Add collects counts and Finish
 * computes the result without changing them.
 */
#include "probes/bandwidth/peak_steps.h"

#include <algorithm>
#include <cmath>

namespace qel::bandwidth {

using std::chrono::nanoseconds;

namespace {

// A step beats another when its rate is above this share of the other's.
constexpr double kImprovementShare = 0.95;
// Fewer bytes than this after slow start are too few to leave slow start out.
constexpr int64_t kMinCountedBytes = 100'000'000;

}  // namespace

nanoseconds CalculateDynamicTimeout(int64_t size, double best, nanoseconds max_test_duration) {
  // The negated test sends NaN to the cap as well as 0.
  if (!(best > 0)) return max_test_duration;
  // For example, 25,000,000 bytes at 100 Mbit/s give 2 seconds.
  double estimate_ns = static_cast<double>(size) * 8 / best * 1e9;
  // Beyond any limit a duration can hold: the cap (or the largest duration).
  constexpr double kMaxNs = 9.0e18;
  // The cap also leaves room for the 999 ms added below.
  nanoseconds estimate(static_cast<int64_t>(std::min(estimate_ns, kMaxNs)));
  if (estimate < std::chrono::seconds(1)) return std::chrono::seconds(1);
  if (max_test_duration.count() > 0 && max_test_duration < estimate) return max_test_duration;
  return std::chrono::duration_cast<std::chrono::seconds>(estimate + std::chrono::milliseconds(999));
}

PeakStepPlan::PeakStepPlan(int64_t max_connections)
    : max_connections_(std::max<int64_t>(max_connections, 2)) {}

std::optional<PeakStepPlan::Step> PeakStepPlan::Current() const {
  if (over_) return std::nullopt;
  return Step{kPeakTransferSizes[size_index_], connections_};
}

void PeakStepPlan::Record(double bandwidth, double best_so_far, bool cut_short) {
  if (over_) return;
  if (cut_short) return NextSize();
  // The best includes this step, so a new best above 0 always counts; a rate of 0 never does.
  if (bandwidth > kImprovementShare * best_so_far) improved_ = true;
  // At 2 connections there is no earlier step to compare with. After 200 Mbit/s at 3 connections,
  // 190 or less at 4 ends the size and caps later ones at 3.
  if (connections_ > 2 && bandwidth <= kImprovementShare * previous_bandwidth_) {
    max_connections_ = std::max<int64_t>(connections_ - 1, 2);
    return NextSize();
  }
  previous_bandwidth_ = bandwidth;
  if (++connections_ > max_connections_) NextSize();
}

void PeakStepPlan::NextSize() {
  // The index advances only after an improvement, and `over_` keeps Current from reading past the
  // table.
  if (!improved_ || ++size_index_ >= std::size(kPeakTransferSizes)) {
    over_ = true;
    return;
  }
  connections_ = 2;
  improved_ = false;
  previous_bandwidth_ = 0;
}

PeakStepMeter::PeakStepMeter(std::string_view direction, int64_t total_bytes,
                             double slow_start_fraction, const runtime::Clock& clock)
    : clock_(&clock),
      direction_(direction),
      threshold_(direction == kDownload
                     ? static_cast<int64_t>(static_cast<double>(total_bytes) * slow_start_fraction)
                     : 0),
      start_(clock.Steady()) {}

void PeakStepMeter::Add(int64_t bytes) {
  // Tested before adding, so the count that crosses the threshold is still ignored: with threshold
  // 100, counts 60, 50 and 40 give 110 ignored and 40 counted.
  if (!slow_start_over_ && total_ > threshold_) {
    slow_start_over_ = true;
    ignored_ = total_;
    slow_start_end_ = clock_->Steady();
  }
  total_ += bytes;
  if (slow_start_over_) counted_ += bytes;
}

Result PeakStepMeter::Finish() const {
  auto now = clock_->Steady();
  Result r;
  r.Direction = direction_;
  r.BytesTransferred = total_;
  // Passing this check implies slow start has ended, so `slow_start_end_` is set below.
  if (counted_ < std::max(threshold_, kMinCountedBytes)) {
    r.TestDuration = std::chrono::duration_cast<nanoseconds>(now - start_);
    r.Bandwidth = RateBitsPerSecond(total_, r.TestDuration);
    return r;
  }
  r.BytesIgnoredInSlowStart = ignored_;
  r.TestDuration = std::chrono::duration_cast<nanoseconds>(now - slow_start_end_);
  r.Bandwidth = RateBitsPerSecond(counted_, r.TestDuration);
  return r;
}

}  // namespace qel::bandwidth
