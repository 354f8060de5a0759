/*
 * Keeps armed timers in a map sorted by due time, then by arming order, so timers due at the same
 * instant come out in the order they were armed. Each entry repeats its map key in `when` and
 * `order`, which is how re-arming and disarming find the old slot; changing either field while the
 * entry is in the map would lose it.
 */
#include <algorithm>
#include <iterator>
#include <limits>

#include "foundation/runtime/clock_core.h"

namespace qel::runtime::detail {

int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_add_overflow(a, b, &out)) {
    // Addition overflows only when both operands have the same sign, so the sign of `b` alone
    // tells which end was passed.
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return out;
}

uint64_t TimerSet::Arm(const std::shared_ptr<TimerEntry>& e, int64_t when,
                       std::chrono::nanoseconds period, bool* was_pending) {
  *was_pending = e->pending;
  if (e->pending) map_.erase({e->when, e->order});
  e->pending = true;
  e->when = when;
  e->order = next_order_++;
  e->arm_id = ++next_arm_id_;
  e->period = period;
  map_.emplace(std::pair{e->when, e->order}, e);
  return e->arm_id;
}

bool TimerSet::Disarm(const std::shared_ptr<TimerEntry>& e) {
  if (!e->pending) return false;
  map_.erase({e->when, e->order});  // the caller still holds `e`
  e->pending = false;
  return true;
}

std::shared_ptr<TimerEntry> TimerSet::PopDue(int64_t now, uint64_t* arm_id, int64_t* due) {
  if (map_.empty() || map_.begin()->first.first > now) return nullptr;
  auto node = map_.extract(map_.begin());
  std::shared_ptr<TimerEntry> e = std::move(node.mapped());
  *arm_id = e->arm_id;
  *due = e->when;
  if (e->period.count() > 0) {
    const int64_t period = e->period.count();
    int64_t next = SaturatingAdd(e->when, period);
    // Periods missed while late are skipped and the timer stays on its grid: with when 100, period
    // 30 and now 175, next is first 130, then 100 + (75 / 30 + 1) * 30 = 190.
    if (next <= now)
      next = SaturatingAdd(e->when, ((now - e->when) / period + 1) * period);
    e->when = next;
    e->order = next_order_++;
    map_.emplace(std::pair{e->when, e->order}, e);
  } else {
    e->pending = false;
  }
  return e;
}

std::optional<int64_t> TimerSet::Earliest() const {
  if (map_.empty()) return std::nullopt;
  return map_.begin()->first.first;
}

std::optional<int64_t> TimerSet::LatestWithin(int64_t window) const {
  if (map_.empty()) return std::nullopt;
  const int64_t limit = SaturatingAdd(map_.begin()->first.first, std::max<int64_t>(window, 0));
  // The largest order number makes the bound pass every entry due exactly at the limit. The first
  // entry is never beyond the limit, so std::prev is valid: due times 100, 140 and 160 with window
  // 50 give 140.
  auto after = map_.upper_bound({limit, std::numeric_limits<uint64_t>::max()});
  return std::prev(after)->first.first;
}

std::map<std::pair<int64_t, uint64_t>, std::shared_ptr<TimerEntry>> TimerSet::TakeAll() {
  for (auto& [key, e] : map_) e->pending = false;
  return std::exchange(map_, {});
}

}  // namespace qel::runtime::detail
