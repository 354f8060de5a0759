// Clock: the one way the system reads time and waits for it.
//
// A Clock is a handle on a time source: copies share it, and every timer,
// ticker and deadline made from it keeps the source alive. RealClock() is the
// system's time; ManualClock (manual_clock.h) is a test clock that only moves
// when the test advances it, so time-based behaviour is tested without real
// waiting. Code that waits or schedules takes a `const Clock&` (or keeps a
// Clock copy) rather than calling the system clock.
//
// All members are safe to call from any thread.
//
// The timer thread. The real clock serves every timer of the process from one
// thread, waking once for timers due within a millisecond of each other (so a
// timer may fire up to 1 ms late, never early). It wakes only when a timer is
// due: arming a timer or stopping one resets the thread's kernel timer from
// the caller's own thread, so a timeout stopped before it fires costs the
// thread no wake-up, and with nothing pending it does not wake at all.
// That thread only signals: it sends a timer's or ticker's value
// without waiting, and hands every other callback (AfterFunc callbacks,
// context deadlines and the done-callbacks they trigger) to the default
// executor (executor.h). Code that runs on the timer thread must likewise
// only signal, send without waiting, or hand work to the executor, and must
// never take a lock that a slow path can hold; otherwise every timer of the
// process waits behind it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "foundation/errors/error.h"
#include "foundation/runtime/chan.h"
#include "foundation/runtime/context.h"

namespace qel::runtime {

namespace detail {
class ClockCore;
struct TimerEntry;
struct ChanTimerState;
}  // namespace detail

using WallTime = std::chrono::system_clock::time_point;

// A one-shot timer (Go's time.Timer): its channel of capacity 1 receives the
// clock's time once the duration has passed. Move-only; destroying it stops
// it. After Stop or Reset returns, no value from an earlier schedule is
// received from C().
class Timer {
 public:
  Timer(Timer&&) noexcept = default;
  Timer& operator=(Timer&& other) noexcept;
  ~Timer();

  // The channel that receives the firing time.
  const Chan<WallTime>& C() const;
  // Stops the timer. True when the call stopped it before it fired.
  bool Stop();
  // Schedules the timer to fire after `d` (at once when d <= 0), replacing
  // any pending schedule. True when it was still pending.
  bool Reset(std::chrono::nanoseconds d);

 private:
  friend class Clock;
  explicit Timer(std::shared_ptr<detail::ChanTimerState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ChanTimerState> s_;
};

// A periodic ticker (Go's time.Ticker): its channel of capacity 1 receives
// the clock's time every period; ticks a slow reader misses are dropped.
// Move-only; destroying it stops it.
class Ticker {
 public:
  Ticker(Ticker&&) noexcept = default;
  Ticker& operator=(Ticker&& other) noexcept;
  ~Ticker();

  const Chan<WallTime>& C() const;
  // Stops the ticker; an unread tick is discarded.
  void Stop();
  // Restarts the ticker with period `d` (the next tick comes `d` from now);
  // an unread tick is discarded. A non-positive period is taken as 1 ms.
  void Reset(std::chrono::nanoseconds d);

 private:
  friend class Clock;
  explicit Ticker(std::shared_ptr<detail::ChanTimerState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ChanTimerState> s_;
};

// The handle of an AfterFunc callback. Copyable; dropping it does not stop
// the callback.
class FuncTimer {
 public:
  FuncTimer() = default;
  // Cancels the callback. True when the call stopped it before it started.
  bool Stop();
  // Schedules the callback again after `d`. True when it was still pending.
  bool Reset(std::chrono::nanoseconds d);

 private:
  friend class Clock;
  FuncTimer(std::shared_ptr<detail::ClockCore> core, std::shared_ptr<detail::TimerEntry> entry)
      : core_(std::move(core)), entry_(std::move(entry)) {}
  std::shared_ptr<detail::ClockCore> core_;
  std::shared_ptr<detail::TimerEntry> entry_;
};

class Clock {
 public:
  virtual ~Clock() = default;
  Clock(const Clock&) = default;
  Clock& operator=(const Clock&) = default;

  // The current wall time.
  WallTime Now() const;
  // The current monotonic time (unaffected by wall-time changes).
  std::chrono::steady_clock::time_point Steady() const;
  // Wall time passed since `t`.
  std::chrono::nanoseconds Since(WallTime t) const { return Now() - t; }

  // A timer that fires once after `d` (at once when d <= 0).
  Timer NewTimer(std::chrono::nanoseconds d) const;
  // A ticker with period `d` (a non-positive period is taken as 1 ms); the
  // first tick comes after one period.
  Ticker NewTicker(std::chrono::nanoseconds d) const;
  // Runs `fn` once after `d`. On the real clock `fn` runs on the default
  // executor, so it must be short (hand longer work to a task); when the
  // executor's queue is full it is delayed, not lost. On a manual clock it
  // runs inside Advance.
  FuncTimer AfterFunc(std::chrono::nanoseconds d, std::function<void()> fn) const;
  // Like AfterFunc, but on the real clock `fn` runs on the clock's timer
  // thread itself, saving the hand-over to the executor (a thread wake-up per
  // firing). Only for callbacks that signal: send without waiting, notify,
  // or take a lock that is never held across anything slow. Periodic
  // triggers (a schedule's tick) use it.
  FuncTimer AfterSignal(std::chrono::nanoseconds d, std::function<void()> fn) const;
  // Waits for `d`, or less when `ctx` becomes done first (then fails with the
  // context's error). A context that is already done fails at once.
  Status Sleep(const Context& ctx, std::chrono::nanoseconds d) const;

  // Runtime internals: the shared time source.
  const std::shared_ptr<detail::ClockCore>& core() const { return core_; }

 protected:
  explicit Clock(std::shared_ptr<detail::ClockCore> core) : core_(std::move(core)) {}

 private:
  FuncTimer ArmFunc(std::chrono::nanoseconds d, std::function<void()> fn,
                    bool on_timer_thread) const;

  std::shared_ptr<detail::ClockCore> core_;
};

// The system clock: wall time from the system, timers served by one
// process-wide timer thread (started on first use).
const Clock& RealClock();

// How many times the real clock's timer thread has woken since the process
// began (for tests and benchmarks of idle cost). Any thread.
uint64_t RealClockWakeups();

}  // namespace qel::runtime
