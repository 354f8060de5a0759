// Wall-clock tickers: the boundaries of an interval (multiples of `d` in
// absolute UTC time) as they pass, for the interval datasets and aggregates.
//
// Both forms share one rule. The first tick is the first boundary after the
// start. A tick carries the boundary, not the time it was noticed; a boundary
// noticed more than `d` late is skipped, and missed boundaries are never
// replayed, so a clock that jumps ahead (sleep and wake) gives no burst. When
// the wall clock went back, the ticker realigns on the next boundary after
// the new time instead of waiting out the jump. `d` of 0 or less throws
// std::logic_error "WallClockTicker: duration %v must be > 0".
//
// Neither form runs a task of its own: the clock's timers drive them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "foundation/async/task_group.h"
#include "foundation/runtime/chan.h"
#include "foundation/runtime/clock.h"
#include "foundation/runtime/context.h"

namespace qel::datasets {

// A queue of one slot that receives the boundaries until `group`'s context
// is done; it is then closed. Each boundary is offered from the clock's
// timer thread (AfterSignal), which also re-arms it. A tick that a reader
// has not taken is not replaced.
runtime::Chan<runtime::WallTime> WallClockTicker(async::TaskGroup& group,
                                                 const runtime::Clock& clock,
                                                 std::chrono::nanoseconds d);

// Calls a function with each boundary instead of filling a queue, for
// readers whose work per tick is short: the calls run as the clock's
// AfterFunc callbacks (on the real clock on the default executor, on a
// manual clock inside Advance). Calls never overlap and come in boundary
// order: the next boundary is armed only once a call has returned, so a
// call that overruns its boundary gets at most one late tick after it, as a
// one-slot queue would hold.
//
// Ends when `ctx` is done or Stop is called, whichever comes first.
class WallClockCalls {
 public:
  // Starts ticking under `ctx` (at once when `ctx` is done already: no call
  // is then ever made).
  static std::shared_ptr<WallClockCalls> Start(const runtime::Context& ctx,
                                               const runtime::Clock& clock,
                                               std::chrono::nanoseconds d,
                                               std::function<void(runtime::WallTime)> on_tick);
  // Stop().
  ~WallClockCalls();
  WallClockCalls(const WallClockCalls&) = delete;
  WallClockCalls& operator=(const WallClockCalls&) = delete;

  // No call starts after Stop begins, and Stop returns once a running call
  // has returned. Any thread but a call's own (that would wait for itself);
  // later calls do nothing more.
  void Stop();

  struct State;

 private:
  explicit WallClockCalls(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
  runtime::CallbackRegistration on_done_;
};

}  // namespace qel::datasets
