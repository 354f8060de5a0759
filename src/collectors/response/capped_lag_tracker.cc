/*
 * Matches two streams of buckets by exact time. Each Add call looks for the partner in the other
 * stream's map and otherwise parks its own bucket; CappedSave then decides between a capped bucket
 * and SavePrimary. The save callback runs with the non-recursive mu_ held, so it must not call
 * back into the tracker.
 */
#include "collectors/response/capped_lag_tracker.h"

#include <utility>

namespace qel::collectors::response {

using anyping::PingMetrics;

CappedLagTracker::CappedLagTracker(SaveBucketFunc save, std::chrono::nanoseconds max_cap_retention)
    : save_(std::move(save)), max_cap_retention_(max_cap_retention) {}

void CappedLagTracker::AddCap(runtime::WallTime t, const PingMetrics& cap) {
  std::lock_guard lock(mu_);
  if (auto it = primaries_.find(t); it != primaries_.end()) {
    PingMetrics p = it->second;
    primaries_.erase(it);
    CappedSave(t, p, &cap);
  } else {
    caps_[t] = cap;
  }
  DropOldCaps(t);
}

void CappedLagTracker::AddPrimary(runtime::WallTime t, const PingMetrics& primary) {
  std::lock_guard lock(mu_);
  // A first-hop bucket still waiting lost its chance of a partner.
  auto waiting = std::move(primaries_);
  // A moved-from map has an unspecified state, so it is cleared explicitly.
  primaries_.clear();
  // Saved before the new bucket, so SavePrimary compares average RTTs in order of arrival.
  for (auto& [wt, p] : waiting) CappedSave(wt, p, nullptr);
  if (auto it = caps_.find(t); it != caps_.end()) {
    PingMetrics c = it->second;
    caps_.erase(it);
    CappedSave(t, primary, &c);
  } else {
    primaries_[t] = primary;
  }
  DropOldCaps(t);
}

size_t CappedLagTracker::WaitingCaps() const {
  std::lock_guard lock(mu_);
  return caps_.size();
}

size_t CappedLagTracker::WaitingPrimaries() const {
  std::lock_guard lock(mu_);
  return primaries_.size();
}

void CappedLagTracker::DropOldCaps(runtime::WallTime t) {
  const runtime::WallTime oldest = t - max_cap_retention_;
  // The bound itself is kept: with a retention of 3 s and t at 10 s, a bucket of 7 s stays and one
  // of 6 s goes.
  caps_.erase(caps_.begin(), caps_.lower_bound(oldest));
}

void CappedLagTracker::CappedSave(runtime::WallTime t, PingMetrics p, const PingMetrics* cap) {
  if (cap != nullptr && p.LagCount != 0 && cap->LagCount != 0) {
    const auto pa = p.LagTotal / p.LagCount;
    const auto ca = cap->LagTotal / cap->LagCount;
    // A first hop at 40 ms against an internet lag of 25 ms is saved as one lag sample of 25 ms.
    if (pa < kNoCapFrom && ca < pa) {
      PingMetrics capped;
      capped.LagTotal = ca;
      capped.LagCount = 1;
      if (cap->RttCount > 0) {
        // Keeps the first hop's count but the internet's average: 4 answers at 20 ms give a total
        // of 80 ms.
        capped.RttTotal = p.RttCount * (cap->RttTotal / cap->RttCount);
        capped.RttCount = p.RttCount;
      }
      if (cap->InterArrivalCount > 0) {
        capped.InterArrivalTotal = cap->InterArrivalTotal / cap->InterArrivalCount;
        capped.InterArrivalCount = 1;
      }
      capped.LossCount = p.LossCount;
      // This path leaves last_rtt_ alone, so the next uncapped bucket is compared with the last
      // uncapped one.
      if (save_) save_(t, capped);
      return;
    }
  }
  SavePrimary(t, std::move(p));
}

void CappedLagTracker::SavePrimary(runtime::WallTime t, PingMetrics p) {
  p.InterArrivalTotal = std::chrono::nanoseconds(0);
  p.InterArrivalCount = 0;
  if (p.RttCount > 0) {
    const auto a = p.RttTotal / p.RttCount;
    // Zero means no earlier average, so the first bucket gets no inter-arrival. Later, 30 ms
    // followed by 24 ms gives 6 ms.
    if (last_rtt_ > std::chrono::nanoseconds(0)) {
      const auto d = a - last_rtt_;
      p.InterArrivalTotal = d < std::chrono::nanoseconds(0) ? -d : d;
      p.InterArrivalCount = 1;
    }
    last_rtt_ = a;
  }
  if (save_) save_(t, p);
}

}  // namespace qel::collectors::response
