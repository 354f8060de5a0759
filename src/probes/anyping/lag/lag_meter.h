// LagMeter: measures lag against one pinger, once at start and then on every
// tick of a fixed interval.
//
// Lag is the time from the start of a measurement until the first answer to
// a probe that is sent, and re-sent at growing intervals while no answer has
// come; a lag that reaches the maximum counts as a timeout ("pinger
// timeout"). A pinger that re-sends by itself (PingerWithResend) is asked for
// the whole measurement; every other pinger is driven by the meter's own
// resend model: plain pings re-sent after a retry delay derived from the
// recent round-trip times (the highwater window).
//
// The retry delay belongs to the meter, not to one measurement: overlapping
// measurements share it, every answered ping resets it to the window's
// largest RTT times the multiplier (within 10 ms .. 1 s), and every expired
// retry wait multiplies it (at most 1 s).
//
// Threads: Start's loop runs on the caller's thread; each measurement (which
// waits for its pings itself), each ping of the resend model, and the resend
// loop of a pinger that re-sends by itself, is a job of the meter's worker
// pool, whose
// workers are long-lived tasks of the meter's own group (no thread is
// started per measurement or ping while the meter measures steadily); every
// callback runs on the default executor. All members may be called from any
// thread. Destroying the meter cancels its measurements and joins their
// tasks (see ~LagMeter).
// Time (ticks, retry waits, the maximum lag) is read from the given clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "foundation/async/task_group.h"
#include "foundation/async/worker_pool.h"
#include "foundation/errors/error.h"
#include "foundation/runtime/clock.h"
#include "foundation/runtime/context.h"
#include "probes/anyping/lag/lag_callbacks.h"
#include "probes/anyping/pinger.h"

namespace qel::anyping {

class LagMeter {
 public:
  // The smallest retry delay, and the start of a new meter's delay.
  static constexpr std::chrono::nanoseconds kMinRetryDelay = std::chrono::milliseconds(10);
  // The largest retry delay.
  static constexpr std::chrono::nanoseconds kMaxRetryDelay = std::chrono::seconds(1);

  // `max_lag` is the maximum lag and the timeout of every single ping;
  // `resend_multiplier` the growth factor of the retry delay; `window_size`
  // the number of recent RTTs kept (raised to 1). No pinger, no callbacks,
  // not running, start offset 0.
  LagMeter(std::chrono::nanoseconds max_lag, double resend_multiplier, size_t window_size,
           const runtime::Clock& clock = runtime::RealClock());
  // Stops the meter and waits for the measurements in flight and their
  // pings: each ends on its own within the maximum lag (a warning is logged
  // when they outlast the group's stop deadline).
  ~LagMeter();
  LagMeter(const LagMeter&) = delete;
  LagMeter& operator=(const LagMeter&) = delete;

  // Replaces the callbacks of every later measurement. A PingerWithResend
  // pinger is (re)subscribed so that its packet events reach the meter's
  // OnPingRecv / OnPingLost.
  void SetCallbacks(LagCallbacks callbacks);
  // Replaces the pinger (null: none). The old pinger's packet events are
  // unsubscribed first when it re-sends by itself; the new one's subscribed.
  // Measurements already running keep the pinger they started with.
  void SetPinger(std::shared_ptr<anyping::Pinger> pinger);
  bool HasPinger() const;
  std::shared_ptr<anyping::Pinger> Pinger() const;
  bool IsRunning() const;
  // The offset after the whole second at which Start's ticks begin; 0 (the
  // default) means no alignment. Takes effect at the next Start.
  void SetStartOffset(std::chrono::nanoseconds offset);
  std::chrono::nanoseconds StartOffset() const;
  // The current pinger's protocol, address and IP version; none without a
  // pinger.
  std::optional<anyping::PingerInfo> PingerInfo() const;
  // "<protocol>://<address>" of the current pinger; empty without one.
  std::string URL() const;

  // Measures at once and then every `interval` (first tick one interval
  // after the first measurement), each measurement a task of its own, until
  // `ctx` ends or Stop is called; returns no error then. With a positive
  // start offset the first measurement waits for the next whole second plus
  // the offset (if `ctx` ends first: its error). Fails with "lag meter is
  // already running" while running (the running loop is unaffected), and
  // with "lag meter interval must be positive" for a non-positive interval.
  // Blocks the calling thread.
  Status Start(const runtime::Context& ctx, std::chrono::nanoseconds interval);
  // Starts one measurement at once, a job of the meter like those of
  // Start's ticks (its end by `ctx` is dropped, other errors are logged),
  // and returns without waiting for it. For an owner that must not leave
  // the current second unmeasured while Start waits for its aligned second.
  void StartMeasurement(const runtime::Context& ctx);
  // Ends a running Start and the waiting of every resend-model measurement
  // in flight (which then ends with an empty result). No effect when idle.
  void Stop();

  // One measurement: OnLagStart, then OnLagEnd with the result, which comes
  // back too. The result of a measurement that reaches the maximum lag is
  // {lag = maximum, "pinger timeout"}. When `ctx` ends first: its error, and
  // no OnLagEnd. Fails with "lag meter has no pinger" without a pinger.
  Expected<LagResult> MeasureLag(const runtime::Context& ctx);

  // Blocks until no measurement and no ping of the meter is running (true),
  // or until `timeout` of real time passes (false); the meter's idle
  // workers do not count, and callbacks already dispatched may still run.
  // For owners and tests that must see the meter's work end while the meter
  // stays. Any thread but the meter's own measurements.
  bool WaitIdle(std::chrono::nanoseconds timeout) const;

  // Worker threads the meter has started since it was made, for inspection.
  uint64_t WorkersStarted() const;

  // The wait before the next re-send, for inspection.
  std::chrono::nanoseconds CurrentRetryDelay() const;

  struct State;

 private:
  // The meter's own tasks: the workers that run its measurements, their
  // measuring tasks and their pings. The destructor stops the group (a ping
  // ends within the maximum lag) and waits for every task before the meter
  // goes.
  async::TaskGroup tasks_{"lag-meter"};
  // A measurement holds two jobs at once (itself and a ping, or itself and
  // the pinger's own resend loop), more while it re-sends or overlaps the
  // next one; idle
  // workers stay for a minute, so a meter measuring every few seconds keeps
  // them. The limit bounds a burst against a target that never answers (a
  // ping lasts up to the maximum lag); jobs beyond it wait for a worker.
  async::WorkerPool workers_{tasks_, {.name = "lag",
                                      .max_workers = 64,
                                      .min_idle = 0,
                                      .idle_timeout = std::chrono::minutes(1)}};
  std::shared_ptr<State> s_;
};

// NewLagMeter(max lag, multiplier, window size): a meter on the real clock.
inline std::shared_ptr<LagMeter> NewLagMeter(std::chrono::nanoseconds max_lag,
                                             double resend_multiplier, size_t window_size,
                                             const runtime::Clock& clock = runtime::RealClock()) {
  return std::make_shared<LagMeter>(max_lag, resend_multiplier, window_size, clock);
}

}  // namespace qel::anyping
