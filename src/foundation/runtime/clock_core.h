// Internals shared by the clocks: the timer entry, the ordered timer set and
// the core interface each clock implements. Not for use outside the runtime.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

namespace qel::runtime::detail {

// One scheduled callback (a timer, a ticker, an AfterFunc, a context
// deadline). `fire` runs without any clock lock held and receives the arm id
// of the schedule that fired, so that an owner can ignore a firing that raced
// with its own Stop or Reset.
struct TimerEntry {
  // Where `fire` runs on the real clock. kTimerThread is only for callbacks
  // that signal or send without waiting (a timer's channel); everything else
  // (AfterFunc callbacks, context deadlines, whose done-callbacks may take
  // locks) runs on the executor, so that no slow callback delays other timers.
  enum class RunOn { kTimerThread, kExecutor };

  explicit TimerEntry(std::function<void(uint64_t)> f, RunOn on = RunOn::kTimerThread)
      : fire(std::move(f)), run_on(on) {}
  const std::function<void(uint64_t arm_id)> fire;
  const RunOn run_on;

  // Guarded by the owning core's mutex.
  bool pending = false;
  int64_t when = 0;    // on the core's monotonic timeline, in ns
  uint64_t order = 0;  // tie-break: equal times fire in arming order
  uint64_t arm_id = 0;
  std::chrono::nanoseconds period{0};  // > 0 for tickers
};

// Pending entries ordered by due time. Not thread-safe: the owning core
// guards it. Entries removed from the set are handed back to the caller, so
// that the last reference (and whatever the callback captured) is released
// outside the core's lock.
class TimerSet {
 public:
  // (Re)schedules `e` at `when`, repeating every `period` when positive.
  // Returns the new arm id; *was_pending tells whether it was scheduled.
  uint64_t Arm(const std::shared_ptr<TimerEntry>& e, int64_t when, std::chrono::nanoseconds period,
               bool* was_pending);
  // Unschedules `e`; true when it was pending.
  bool Disarm(const std::shared_ptr<TimerEntry>& e);
  // Removes the earliest entry due at or before `now` and returns it with
  // the arm id and due time of the firing; a periodic entry is scheduled
  // again at its first period boundary after `now`, so ticks missed while
  // the clock was late (or moved in one step) are dropped, not fired in a
  // burst. Null when nothing is due.
  std::shared_ptr<TimerEntry> PopDue(int64_t now, uint64_t* arm_id, int64_t* due);
  std::optional<int64_t> Earliest() const;
  // The due time of the last entry due within `window` ns of the earliest
  // (the earliest's own when no other is): waiting until then serves the
  // whole group with one wake-up. Nullopt when the set is empty.
  std::optional<int64_t> LatestWithin(int64_t window) const;
  size_t size() const { return map_.size(); }
  // Unschedules everything; the caller drops the result outside its lock.
  std::map<std::pair<int64_t, uint64_t>, std::shared_ptr<TimerEntry>> TakeAll();

 private:
  std::map<std::pair<int64_t, uint64_t>, std::shared_ptr<TimerEntry>> map_;
  uint64_t next_order_ = 0;
  uint64_t next_arm_id_ = 0;
};

// a + b without overflow (durations such as nanoseconds::max() mean "never").
int64_t SaturatingAdd(int64_t a, int64_t b);

// The time source and timer service behind a Clock. Shared by every handle,
// timer and context that uses the clock, so none of them can outlive it.
class ClockCore {
 public:
  virtual ~ClockCore() = default;
  virtual std::chrono::system_clock::time_point Now() = 0;
  virtual std::chrono::steady_clock::time_point Steady() = 0;
  // (Re)schedules `e` to fire after `d` (at once when d <= 0), then every
  // `period` when positive. Returns the new arm id.
  virtual uint64_t Arm(const std::shared_ptr<TimerEntry>& e, std::chrono::nanoseconds d,
                       std::chrono::nanoseconds period, bool* was_pending) = 0;
  // Unschedules `e`; true when it was pending.
  virtual bool Disarm(const std::shared_ptr<TimerEntry>& e) = 0;
};

}  // namespace qel::runtime::detail
