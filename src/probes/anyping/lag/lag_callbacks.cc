/*
 * Turns the events of a lag measurement into tasks on the default executor. Callbacks are stored
 * behind shared pointers to const functions, null when unset, so copying the set copies pointers
 * and not closures. Reporting an event checks its pointer, then hands Dispatch a closure that owns
 * the function and the arguments, so a queued call doesn't depend on the reporting object still
 * existing.
 */
#include "probes/anyping/lag/lag_callbacks.h"

#include <memory>
#include <utility>

#include "foundation/runtime/executor.h"

namespace qel::anyping {

const Error kInconclusive("measurement could not be completed results inconclusive");

namespace {

// Maps an empty function to null, so the null checks in the On* members are enough to avoid
// invoking an empty std::function.
template <class F>
std::shared_ptr<const F> Share(F fn) {
  if (!fn) return nullptr;
  return std::make_shared<const F>(std::move(fn));
}

// Runs `call` as a task of its own on the default executor. When the
// executor's queue is full (it counts and reports that), the call runs here
// instead: a late callback is better than a lost sample, and the caller is a
// measuring thread, never the clock's timer thread.
void Dispatch(std::function<void()> call) {
  // Held by shared pointer so that the call is still available here when TrySubmit refuses the
  // task.
  auto shared = std::make_shared<std::function<void()>>(std::move(call));
  if (runtime::DefaultExecutor().TrySubmit([shared] { (*shared)(); })) return;
  (*shared)();
}

}  // namespace

LagCallbacks::LagCallbacks(OnLagStartType on_lag_start, OnLagEndType on_lag_end,
                           OnPingLostType on_ping_lost, OnPingRecvType on_ping_recv,
                           OnActionPingStartType on_action_ping_start,
                           OnActionPingEndType on_action_ping_end)
    : on_lag_start_(Share(std::move(on_lag_start))),
      on_lag_end_(Share(std::move(on_lag_end))),
      on_ping_lost_(Share(std::move(on_ping_lost))),
      on_ping_recv_(Share(std::move(on_ping_recv))),
      on_action_ping_start_(Share(std::move(on_action_ping_start))),
      on_action_ping_end_(Share(std::move(on_action_ping_end))) {}

// The copy shares the other five callbacks with this object, which stays unchanged; an empty `fn`
// clears the callback in the copy.
LagCallbacks LagCallbacks::WithLagEnd(OnLagEndType fn) const {
  LagCallbacks copy = *this;
  copy.on_lag_end_ = Share(std::move(fn));
  return copy;
}

LagCallbacks LagCallbacks::WithPingLost(OnPingLostType fn) const {
  LagCallbacks copy = *this;
  copy.on_ping_lost_ = Share(std::move(fn));
  return copy;
}

LagCallbacks LagCallbacks::WithPingRecv(OnPingRecvType fn) const {
  LagCallbacks copy = *this;
  copy.on_ping_recv_ = Share(std::move(fn));
  return copy;
}

void LagCallbacks::OnLagStart(uint32_t lag_id) const {
  if (!on_lag_start_) return;
  Dispatch([fn = on_lag_start_, lag_id] { (*fn)(lag_id); });
}

void LagCallbacks::OnLagEnd(const LagResult& result) const {
  if (!on_lag_end_) return;
  // Only inconclusive results are dropped; one with kPingerTimeout is still delivered.
  if (result.Err && Is(*result.Err, kInconclusive)) return;
  Dispatch([fn = on_lag_end_, result] { (*fn)(result); });
}

void LagCallbacks::OnPingLost(std::chrono::nanoseconds waited) const {
  if (!on_ping_lost_) return;
  Dispatch([fn = on_ping_lost_, waited] { (*fn)(waited); });
}

void LagCallbacks::OnPingRecv(std::chrono::nanoseconds rtt) const {
  if (!on_ping_recv_) return;
  Dispatch([fn = on_ping_recv_, rtt] { (*fn)(rtt); });
}

// Both ids are uint32_t, so swapping them would compile unnoticed: the ping id comes first.
void LagCallbacks::OnActionPingStart(uint32_t ping_id, uint32_t lag_id) const {
  if (!on_action_ping_start_) return;
  Dispatch([fn = on_action_ping_start_, ping_id, lag_id] { (*fn)(ping_id, lag_id); });
}

void LagCallbacks::OnActionPingEnd(const ActionPingResult& result) const {
  if (!on_action_ping_end_) return;
  Dispatch([fn = on_action_ping_end_, result] { (*fn)(result); });
}

}  // namespace qel::anyping
