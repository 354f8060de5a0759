// Scheduler: named periodic triggers, paused and resumed together.
//
// The sensor core owns one. Each monitor registers a schedule per recipe
// trigger with a period, under "<recipe key>.<event name>", and reads its
// ticks from the returned trigger queue. Every operation holds the
// scheduler's mutex throughout (including the schedule operations it calls)
// and is safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/runtime/clock.h"
#include "foundation/scheduler/schedule.h"

namespace qel::scheduler {

class Scheduler {
 public:
  // An empty scheduler, not paused, whose schedules run on `clock` and draw
  // their stagger delays from `random` (random::Process when empty).
  explicit Scheduler(runtime::Clock clock = runtime::RealClock(), RandomSource random = nullptr);
  // Closes every schedule.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Closes the schedule under `key`, if any; makes a new one with `interval`
  // and `stagger_percent`, starts it (also while the scheduler is paused)
  // and returns its trigger queue. A period of zero or less gives a schedule
  // that stays idle until UpdateInterval gives it a positive one.
  Trigger ScheduleWithStaggeredStart(std::string_view key, std::chrono::nanoseconds interval,
                                     double stagger_percent);
  // Restarts the period of the schedule under `key` from now. Absent keys
  // are ignored.
  void ResetInterval(std::string_view key);
  // A period of zero or less pauses the schedule (info log "Pausing
  // Schedule", attribute "key"); otherwise (info log "Updating Interval",
  // attributes "key" and "interval") sets the period and, unless the
  // scheduler is paused, resumes the schedule. Absent keys are ignored.
  void UpdateInterval(std::string_view key, std::chrono::nanoseconds interval);
  // Closes the schedule under `key` and forgets it. Absent keys are ignored.
  void Close(std::string_view key);
  // Closes and forgets every schedule.
  void CloseAll();
  // Pauses every schedule; later UpdateInterval calls do not resume them.
  void PauseAll();
  // Resumes every schedule: an idle one starts again (with a new stagger
  // delay), a running one is unaffected.
  void ResumeAll();

  bool IsPaused() const;
  // The schedule under `key`, or null (diagnostics and tests).
  std::shared_ptr<Schedule> Find(std::string_view key) const;

 private:
  const runtime::Clock clock_;
  const RandomSource random_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Schedule>, std::less<>> schedules_;
  bool paused_ = false;
};

}  // namespace qel::scheduler
