// Target selection: races pingers and ranks what answered. A race resolves
// and pings every candidate at once; the first success opens a short cutoff
// window for the others; the best result is chosen by protocol priority, then
// by average RTT.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/async/task_group.h"
#include "foundation/errors/error.h"
#include "foundation/runtime/clock.h"
#include "foundation/runtime/context.h"
#include "probes/anyping/pinger.h"

namespace qel::anyping {

struct SelectionResult {
  std::shared_ptr<Pinger> pinger;
  int PingCount = 0;  // round-trip times received
  std::chrono::nanoseconds AvgRTT{0};
  std::chrono::nanoseconds MaxRTT{0};
  std::chrono::nanoseconds MinRtt{0};

  // "<protocol>://<address>", the form of the pinger pool's keys.
  std::string URL() const;
};

// Results of a race, added by its tasks. Any thread.
class SelectionCandidates {
 public:
  // Appends `r` unless the list is closed or `r` (or its pinger) is empty.
  void Add(std::shared_ptr<SelectionResult> r);
  // Later Adds are ignored.
  void Close();
  bool Closed() const;
  std::vector<std::shared_ptr<SelectionResult>> Results() const;
  void SetResults(std::vector<std::shared_ptr<SelectionResult>> results);

 private:
  mutable std::mutex mu_;
  bool closed_ = false;
  std::vector<std::shared_ptr<SelectionResult>> results_;
};

struct SelectionOutcome {
  std::shared_ptr<SelectionResult> best;          // null when nothing answered
  std::shared_ptr<SelectionCandidates> candidates;  // null with no pingers or on error
};

// Races `pingers` (each: ResolveHostname, then `count` pings, any failure
// leaves it out; count <= 0 counts as 1). With no pingers: nothing, no error.
// All failing: the collected failures (async::Errors). Otherwise waits after
// the first success until every task ended or `cutoff` passed on `clock`,
// closes the candidates and picks the best: the first success, replaced by
// any candidate (in the order added, AvgRTT 0 skipped) of higher priority or
// of equal priority and strictly smaller AvgRTT. The race's tasks belong to
// `group`, the caller's own: tasks that outlive the call keep pinging until
// they end (what they add is ignored), and the group's owner joins them.
Expected<SelectionOutcome> PingerSelection(async::TaskGroup& group, const runtime::Context& ctx,
                                           std::chrono::nanoseconds cutoff,
                                           std::chrono::nanoseconds timeout, int count,
                                           const std::vector<std::shared_ptr<Pinger>>& pingers,
                                           const runtime::Clock& clock = runtime::RealClock());

// Races the primaries (count 1) while the secondaries race in a task of
// their own under a child context; when the primaries give a best result the
// secondary race is cancelled and the primary outcome returned, otherwise
// the secondary outcome is (whatever it is). Every task, the secondary race
// included, belongs to `group`, the caller's own.
Expected<SelectionOutcome> PrioritizedPingerSelection(
    async::TaskGroup& group, const runtime::Context& ctx, std::chrono::nanoseconds cutoff, std::chrono::nanoseconds timeout,
    const std::vector<std::shared_ptr<Pinger>>& primaries,
    const std::vector<std::shared_ptr<Pinger>>& secondaries,
    const runtime::Clock& clock = runtime::RealClock());

// The candidate order: `a` goes before `b` when a is not much slower than b
// (its AvgRTT exceeding b's by more than 20 ms and by at least 50% of b's)
// and a has a higher protocol priority, or the same and a smaller AvgRTT.
// This is not a strict weak ordering (a much slower candidate of higher
// priority and a faster one of lower priority are unordered, and the
// relation is not transitive), so it must not be handed to std::sort.
bool CandidateBefore(const SelectionResult& a, const SelectionResult& b);

// Orders `results` by CandidateBefore with an insertion sort, which is well
// defined for any relation: each result goes in front of the first result
// already placed that it should precede, else at the end. Where the relation
// is a strict weak ordering this is a stable sort; unordered pairs keep
// their input order. Never reads out of bounds.
void SortCandidates(std::vector<std::shared_ptr<SelectionResult>>& results);

}  // namespace qel::anyping
