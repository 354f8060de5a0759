// ManualClock: a Clock for tests whose time moves only when the test says.
//
// Advance fires every timer, ticker tick, AfterFunc callback and context
// deadline that falls due, in time order, on the thread that calls Advance,
// with Now() reading each one's due time while it fires. Nothing waits in
// real time, except BlockUntilWaiters, which lets a test wait until the code
// under test has started the waits it is about to drive. A timer due at once
// (duration <= 0) fires at the next Advance, Advance(0) included. Like the
// real clock, a ticker whose period passes several times in one Advance
// ticks once (at its first missed tick) and then keeps to its grid after the
// new time: missed ticks are dropped, not fired in a burst.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "foundation/runtime/clock.h"

namespace qel::runtime {

namespace detail {
class ManualCore;
}  // namespace detail

class ManualClock : public Clock {
 public:
  // 2024-01-01T00:00:00Z.
  static constexpr WallTime kDefaultStart = WallTime(std::chrono::seconds(1704067200));

  explicit ManualClock(WallTime start = kDefaultStart);
  // Pending timers are dropped and never fire. Copies of the clock handle
  // (and timers made from it) stay valid but time no longer moves.
  ~ManualClock() override;
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  // Moves time forward by `d` (wall and monotonic), firing everything due on
  // the way. Concurrent calls are serialised. Safe from any thread.
  void Advance(std::chrono::nanoseconds d);

  // Sets the wall time only, like a system clock change: monotonic time and
  // pending timers are untouched and nothing fires.
  void Set(WallTime t);

  // Blocks (in real time) until at least `n` timers are pending (timers,
  // tickers, AfterFunc callbacks, deadlines and sleeps all count); false
  // when `real_timeout` passes first.
  bool BlockUntilWaiters(size_t n,
                         std::chrono::nanoseconds real_timeout = std::chrono::seconds(30)) const;

  // The number of pending timers.
  size_t PendingTimers() const;
  // Time until the earliest pending timer fires, or nullopt when none is.
  std::optional<std::chrono::nanoseconds> NextTimerIn() const;

 private:
  explicit ManualClock(std::shared_ptr<detail::ManualCore> core);

  std::shared_ptr<detail::ManualCore> manual_;
};

}  // namespace qel::runtime
