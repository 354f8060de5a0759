// CappedLagTracker: pairs each second's first-hop bucket with the internet
// bucket of the same second and caps the first hop by the internet.
//
// The router cannot be slower than the path through it: when the first hop's
// average lag of a second is above the internet's (and below the 2.245 s at
// which the first hop counts as unresponsive), the first-hop bucket is saved
// with the internet's lag, RTT average and inter-arrival instead. Otherwise
// it is saved as measured, with its inter-arrival replaced by the change of
// its average RTT since the last such bucket.
//
// An internet bucket waits at most 3 s (by bucket time) for its first-hop
// partner; a first-hop bucket waits until its internet partner arrives or
// the next first-hop bucket does, and is then saved uncapped.
//
// Threads: AddCap and AddPrimary may be called from any thread; they are
// serialised, and `save` runs under the tracker's lock on the caller's
// thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>

#include "foundation/runtime/clock.h"
#include "probes/anyping/selection/metrics_aggregator.h"

namespace qel::collectors::response {

// Receives every finished first-hop bucket with its time.
using SaveBucketFunc = std::function<void(runtime::WallTime, const anyping::PingMetrics&)>;

class CappedLagTracker {
 public:
  // A first-hop average lag from which the bucket is never capped.
  static constexpr std::chrono::nanoseconds kNoCapFrom = std::chrono::nanoseconds(2'245'000'000);

  CappedLagTracker(SaveBucketFunc save, std::chrono::nanoseconds max_cap_retention);

  // An internet bucket of time `t`.
  void AddCap(runtime::WallTime t, const anyping::PingMetrics& cap);
  // A first-hop bucket of time `t`.
  void AddPrimary(runtime::WallTime t, const anyping::PingMetrics& primary);

  // Buckets still waiting, for inspection.
  size_t WaitingCaps() const;
  size_t WaitingPrimaries() const;

 private:
  void CappedSave(runtime::WallTime t, anyping::PingMetrics p, const anyping::PingMetrics* cap);
  void SavePrimary(runtime::WallTime t, anyping::PingMetrics p);
  void DropOldCaps(runtime::WallTime t);

  const SaveBucketFunc save_;
  const std::chrono::nanoseconds max_cap_retention_;
  mutable std::mutex mu_;
  std::map<runtime::WallTime, anyping::PingMetrics> caps_;       // guarded by mu_
  std::map<runtime::WallTime, anyping::PingMetrics> primaries_;  // guarded by mu_
  std::chrono::nanoseconds last_rtt_{0};                         // guarded by mu_
};

}  // namespace qel::collectors::response
