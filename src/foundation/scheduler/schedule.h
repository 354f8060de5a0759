// Schedule: one named periodic trigger.
//
// A schedule announces its ticks on a trigger queue with room for one signal:
// a tick that finds the slot still taken is dropped, so a slow reader sees at
// most one pending signal and ticks never pile up. Its first tick comes one
// period after it starts; with a stagger percentage S (0 < S <= 100) the start
// itself is delayed by a random part of S percent of the period.
//
// States: idle (made or paused), starting (a staggered start pending),
// running (ticking), closed (final: the trigger queue is closed).
//
// Ticks and staggered starts are callbacks on the schedule's Clock (no thread
// of its own waits for them); on a ManualClock they run inside Advance, so
// tests drive a schedule without real waiting. Every operation is safe from
// any thread and holds the schedule's mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/random/random.h"
#include "foundation/runtime/chan.h"
#include "foundation/runtime/clock.h"

namespace qel::scheduler {

// The empty signal of a tick.
struct Signal {};
// A queue of tick signals.
using Trigger = runtime::Chan<Signal>;

// A uniformly distributed number in [0, 1). Must be safe to call from any
// thread.
using RandomSource = random::Source;

class Schedule : public std::enable_shared_from_this<Schedule> {
 public:
  // An idle schedule with period `interval` and stagger `stagger_percent`,
  // with a fresh trigger queue (room 1). `random` draws the stagger delays
  // (random::Process when empty).
  static std::shared_ptr<Schedule> NewSchedule(runtime::Clock clock,
                                               std::chrono::nanoseconds interval,
                                               double stagger_percent,
                                               RandomSource random = nullptr);

  Schedule(const Schedule&) = delete;
  Schedule& operator=(const Schedule&) = delete;
  ~Schedule();

  // Where ticks are announced. Reads as closed after Close.
  const Trigger& trigger() const { return trigger_; }

  // Nothing when running, closed, or the period is zero or less. Otherwise,
  // with a stagger percentage above 0 and at most 100, arms a staggered
  // start (a further one when one is pending already: the first to fire
  // starts ticking); else starts ticking at once.
  void Start();
  // The same as Start.
  void Resume() { Start(); }
  // When ticking, the next tick comes one period from now.
  void Reset();
  // Stores the period; when ticking and `interval` is positive, the next tick
  // comes `interval` from now and the ticks follow at that period.
  void UpdateInterval(std::chrono::nanoseconds interval);
  // Cancels every pending staggered start (also one whose timer has fired
  // and waits for the mutex) and stops ticking. A signal already in the
  // trigger queue stays there.
  void Pause();
  // Pause, then closes the trigger queue for good.
  void Close();

  bool IsRunning() const;
  // True while a staggered start is pending.
  bool IsStarting() const;

 private:
  Schedule(runtime::Clock clock, std::chrono::nanoseconds interval, double stagger_percent,
           RandomSource random);

  void StartLocked();
  void PauseLocked();
  void ArmStaggeredStartLocked();
  void StartTickingLocked();
  void ArmTickLocked(std::chrono::nanoseconds delay);
  void OnStaggeredStart(uint64_t generation);
  void OnTick(uint64_t seq);

  mutable std::mutex mu_;
  const runtime::Clock clock_;
  const RandomSource random_;
  Trigger trigger_{1};
  std::chrono::nanoseconds interval_;
  const double stagger_percent_;
  bool running_ = false;
  bool closed_ = false;

  // Ticking: one one-shot timer per tick, re-armed by each tick. `tick_seq_`
  // names the live arm; a firing with another number raced with a stop or
  // restart and does nothing.
  runtime::FuncTimer tick_timer_;
  uint64_t tick_seq_ = 0;
  std::chrono::nanoseconds tick_period_{0};  // the period the ticks follow
  std::chrono::steady_clock::time_point next_tick_;

  // Pending staggered starts. Pause and Close bump `start_generation_`, so a
  // start armed before that does nothing even when its timer already fired.
  std::vector<runtime::FuncTimer> start_timers_;
  uint64_t start_generation_ = 0;
};

}  // namespace qel::scheduler
