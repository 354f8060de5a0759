#include "probes/anyping/lag/lag_meter.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <shared_mutex>

#include "foundation/async/run.h"
#include "foundation/async/worker_pool.h"
#include "foundation/log/log.h"
#include "foundation/collections/circular_slice.h"
#include "foundation/runtime/chan.h"
#include "foundation/runtime/select.h"

namespace qel::anyping {

using std::chrono::nanoseconds;

namespace {

// `value` ns truncated to whole nanoseconds, within [lo, hi]; NaN gives lo.
nanoseconds ClampDelay(double value, nanoseconds lo, nanoseconds hi) {
  if (!(value >= static_cast<double>(lo.count()))) return lo;
  if (value >= static_cast<double>(hi.count())) return hi;
  return nanoseconds(static_cast<int64_t>(value));
}

// Start's error handler for measurement tasks: a cancelled context is the
// normal end of a measurement; anything else is reported.
void ignoreContextCanceled(const Error& err) {
  if (Is(err, runtime::kCanceled)) return;
  async::DefaultErrorHandler(err);
}

}  // namespace

struct LagMeter::State : std::enable_shared_from_this<LagMeter::State> {
  State(nanoseconds max_lag, double multiplier, size_t window, const runtime::Clock& c)
      : clock(c), maxLagDuration(max_lag), highwaterWindow(window), resendMultiplier(multiplier) {}

  // What a measurement takes once, under mu, when it begins.
  struct Snapshot {
    std::shared_ptr<anyping::Pinger> pinger;
    LagCallbacks callbacks;
    runtime::Context done;
  };

  runtime::Clock clock;
  // The meter's workers (tasks of its group): measurements, their measuring
  // tasks and their pings run here, so that a meter measuring every second
  // keeps the same few threads. Outlives every job (the meter joins its
  // group before it goes).
  async::WorkerPool* workers = nullptr;

  // Serialises SetPinger, SetCallbacks and the destructor, which call into
  // the pinger; taken before mu, never while holding it.
  std::mutex setMu;
  mutable std::mutex mu;
  LagCallbacks callbacks;                   // guarded by mu
  std::shared_ptr<anyping::Pinger> pinger;  // guarded by mu
  bool isRunning = false;                   // guarded by mu
  nanoseconds startOffset{0};               // guarded by mu
  runtime::Context done;                    // guarded by mu; never ends before the first Start
  runtime::CancelFunc closeDone;            // guarded by mu
  uint64_t generation = 0;                  // guarded by mu; counts Starts

  const nanoseconds maxLagDuration;

  mutable std::shared_mutex retryMu;
  nanoseconds currentRetryDelay = kMinRetryDelay;  // guarded by retryMu
  const nanoseconds minRetryDelay = kMinRetryDelay;

  collections::CircularSlice<nanoseconds> highwaterWindow;
  std::atomic<uint32_t> lagCounter{0};
  std::atomic<uint32_t> pingCounter{0};
  const double resendMultiplier;

  Snapshot Take() const {
    std::lock_guard lock(mu);
    return Snapshot{pinger, callbacks, done};
  }

  // The largest RTT of the window times the multiplier, within the bounds.
  nanoseconds retryDelay() const {
    nanoseconds largest{0};
    for (nanoseconds d : highwaterWindow.Values()) largest = std::max(largest, d);
    return ClampDelay(static_cast<double>(largest.count()) * resendMultiplier, minRetryDelay,
                      kMaxRetryDelay);
  }

  void resetRetryDelay() {
    nanoseconds d = retryDelay();
    std::unique_lock lock(retryMu);
    currentRetryDelay = d;
  }

  // The delay times the multiplier, at most 1 s. It never falls below the
  // minimum either: with a multiplier under 1 it would otherwise shrink
  // towards zero and re-send in a tight loop, a thread per ping.
  void increaseRetryDelay() {
    std::unique_lock lock(retryMu);
    currentRetryDelay =
        ClampDelay(static_cast<double>(currentRetryDelay.count()) * resendMultiplier,
                   minRetryDelay, kMaxRetryDelay);
  }

  nanoseconds readRetryDelay() const {
    std::shared_lock lock(retryMu);
    return currentRetryDelay;
  }

  // The packet-event subscription of a PingerWithResend: every event reads
  // the meter's callbacks as they are at that moment.
  void Subscribe(PingerWithResend& p) {
    std::weak_ptr<State> weak = weak_from_this();
    p.SubscribePacketEvents(
        [weak](nanoseconds rtt) {
          if (auto s = weak.lock()) s->Take().callbacks.OnPingRecv(rtt);
        },
        [weak](nanoseconds waited) {
          if (auto s = weak.lock()) s->Take().callbacks.OnPingLost(waited);
        });
  }

  Expected<LagResult> MeasureLag(const runtime::Context& ctx);
  // The resend model's loop, on the measurement's own worker: pings (each a
  // job) re-sent while no answer has come. Its result; an empty one when the
  // meter is stopped or `ctx` ends; none when `wait_ctx` (the maximum lag)
  // ends first.
  std::optional<LagResult> pingWithRetry(const runtime::Context& ctx,
                                         const runtime::Context& wait_ctx, const Snapshot& snap,
                                         uint32_t lag_id, runtime::WallTime start);
  void ActionPing(const runtime::Context& ctx, const Snapshot& snap, uint32_t ping_id,
                  uint32_t lag_id, nanoseconds accumulated,
                  const runtime::Chan<ActionPingResult>& results);
  void StartMeasurement(const runtime::Context& ctx) {
    workers->Run(
        [self = shared_from_this(), ctx]() -> Status {
          Expected<LagResult> r = self->MeasureLag(ctx);
          if (!r) return Unexpected(r.error());
          return Ok();
        },
        ignoreContextCanceled);
  }
};

Expected<LagResult> LagMeter::State::MeasureLag(const runtime::Context& ctx) {
  Snapshot snap = Take();
  if (!snap.pinger) return Unexpected("lag meter has no pinger");
  const uint32_t lag_id = lagCounter.fetch_add(1) + 1;  // wraps after the largest value
  const runtime::WallTime start = clock.Now();

  auto [wait_ctx, release] = runtime::WithTimeout(ctx, maxLagDuration, clock);
  std::optional<LagResult> result;
  bool timed_out = false;
  if (dynamic_cast<PingerWithResend*>(snap.pinger.get()) != nullptr) {
    // The pinger's own resend loop may block past the maximum lag: it runs
    // as a job of its own while this one waits until the maximum at most.
    runtime::Chan<LagResult> result_q(1);
    workers->Run([self = shared_from_this(), ctx, snap, lag_id, start, result_q]() -> Status {
      auto* p = dynamic_cast<PingerWithResend*>(snap.pinger.get());
      LagResult r = p->PingWithResend(ctx, lag_id, start, self->maxLagDuration, snap.callbacks);
      result_q.TrySend(std::move(r));  // room for one; never waits
      return Ok();
    });
    snap.callbacks.OnLagStart(lag_id);
    runtime::Select()
        .Receive(result_q, [&](std::optional<LagResult> r) { result = std::move(r); })
        .Done(wait_ctx, [&] { timed_out = true; })
        .Wait();
  } else {
    // The resend model waits for its pings itself (they run as jobs), so
    // the measurement takes no second worker to wait for it.
    snap.callbacks.OnLagStart(lag_id);
    result = pingWithRetry(ctx, wait_ctx, snap, lag_id, start);
    if (!result) timed_out = true;
  }
  // A measurement whose caller has gone reports nothing, also when its
  // measuring got in first with an empty result. The caller's context ends
  // the wait context with it; a cancelled measurement is not a timeout.
  const bool caller_done = ctx.IsDone();
  if (timed_out && !caller_done) {
    result = LagResult{lag_id, start, maxLagDuration, std::nullopt, 0, kPingerTimeout};
  }
  // Released before the callback: once onLagEnd runs, the measurement holds
  // no timer any more.
  release();
  if (caller_done || !result) {
    return Unexpected(ctx.Err().value_or(runtime::kCanceled));
  }
  snap.callbacks.OnLagEnd(*result);
  return *result;
}

std::optional<LagResult> LagMeter::State::pingWithRetry(const runtime::Context& ctx,
                                                        const runtime::Context& wait_ctx,
                                                        const Snapshot& snap, uint32_t lag_id,
                                                        runtime::WallTime start) {
  runtime::Chan<ActionPingResult> results(1);
  int resends = 0;
  nanoseconds accumulated{0};
  for (;;) {
    const nanoseconds delay = readRetryDelay();
    const uint32_t ping_id = pingCounter.fetch_add(1) + 1;
    workers->Run([self = shared_from_this(), ctx, snap, ping_id, lag_id, accumulated,
                        results]() -> Status {
      self->ActionPing(ctx, snap, ping_id, lag_id, accumulated, results);
      return Ok();
    });

    enum { kRetry, kStopped, kResult, kMaxLag } outcome = kStopped;
    std::optional<ActionPingResult> first;
    runtime::Select()
        .Timeout(clock, delay, [&] { outcome = kRetry; })
        .Done(snap.done, [&] { outcome = kStopped; })
        .Done(ctx, [&] { outcome = kStopped; })
        .Done(wait_ctx, [&] { outcome = kMaxLag; })
        .Receive(results,
                 [&](std::optional<ActionPingResult> r) {
                   outcome = kResult;
                   first = std::move(r);
                 })
        .Wait();
    if (outcome == kRetry) {
      increaseRetryDelay();
      ++resends;
      accumulated += delay;
      continue;
    }
    if (outcome == kMaxLag) return std::nullopt;
    if (outcome == kStopped || !first) return LagResult{};

    const ActionPingResult& r = *first;
    nanoseconds lag{0};
    if (!r.Error) {
      lag = r.RTT + r.AccumulatedDelay;
    } else if (Is(*r.Error, kPingerTimeout) || isNoRouteError(*r.Error)) {
      lag = maxLagDuration;
    }
    LagResult out{lag_id, start, std::min(lag, maxLagDuration), r.PingID, resends, std::nullopt};
    if (lag >= maxLagDuration) out.Err = kPingerTimeout;
    return out;
  }
}

void LagMeter::State::ActionPing(const runtime::Context& ctx, const Snapshot& snap,
                                 uint32_t ping_id, uint32_t lag_id, nanoseconds accumulated,
                                 const runtime::Chan<ActionPingResult>& results) {
  snap.callbacks.OnActionPingStart(ping_id, lag_id);
  const runtime::WallTime sent = clock.Now();
  Expected<nanoseconds> rtt = snap.pinger->Ping(ctx, maxLagDuration);
  ActionPingResult r{ping_id, lag_id, sent, rtt ? *rtt : nanoseconds(0), accumulated,
                     std::nullopt};
  if (!rtt) r.Error = rtt.error();
  ActionPingResult offered = r;
  results.TrySend(std::move(offered));  // dropped when the measurement has its result
  if (rtt) {
    highwaterWindow.Add(*rtt);
    resetRetryDelay();
    snap.callbacks.OnPingRecv(*rtt);
  } else if (Is(rtt.error(), kPingerTimeout) || isNoRouteError(rtt.error())) {
    // An unreachable route is a ping that will never be answered: lost.
    snap.callbacks.OnPingLost(maxLagDuration);
  }
  snap.callbacks.OnActionPingEnd(r);
}

// ---------------------------------------------------------------- LagMeter

LagMeter::LagMeter(nanoseconds max_lag, double resend_multiplier, size_t window_size,
                   const runtime::Clock& clock)
    : s_(std::make_shared<State>(max_lag, resend_multiplier, window_size, clock)) {
  s_->workers = &workers_;
}

LagMeter::~LagMeter() {
  Stop();
  async::StopReport report = tasks_.Stop();
  if (!report.Ok()) {
    log::Warn("lag meter tasks did not stop in time",
              {{"tasks", static_cast<int64_t>(report.unfinished.size())}});
    // They run in this meter's group and state: joined before the meter goes.
    while (!tasks_.Wait(std::chrono::seconds(1))) {
    }
  }
  std::lock_guard set(s_->setMu);
  std::shared_ptr<anyping::Pinger> pinger = s_->Take().pinger;
  if (auto* p = dynamic_cast<PingerWithResend*>(pinger.get())) p->UnsubscribePacketEvents();
}

// The (un)subscription calls run under setMu, never under mu: a pinger may
// deliver its packet events under a lock of its own, and each event takes mu.
void LagMeter::SetCallbacks(LagCallbacks callbacks) {
  std::lock_guard set(s_->setMu);
  std::shared_ptr<anyping::Pinger> pinger;
  {
    std::lock_guard lock(s_->mu);
    s_->callbacks = std::move(callbacks);
    pinger = s_->pinger;
  }
  if (auto* p = dynamic_cast<PingerWithResend*>(pinger.get())) s_->Subscribe(*p);
}

void LagMeter::SetPinger(std::shared_ptr<anyping::Pinger> pinger) {
  std::lock_guard set(s_->setMu);
  std::shared_ptr<anyping::Pinger> old_pinger = s_->Take().pinger;
  if (auto* old = dynamic_cast<PingerWithResend*>(old_pinger.get())) {
    old->UnsubscribePacketEvents();
  }
  if (auto* p = dynamic_cast<PingerWithResend*>(pinger.get())) s_->Subscribe(*p);
  std::lock_guard lock(s_->mu);
  s_->pinger = std::move(pinger);
}

bool LagMeter::HasPinger() const {
  std::lock_guard lock(s_->mu);
  return s_->pinger != nullptr;
}

std::shared_ptr<anyping::Pinger> LagMeter::Pinger() const {
  std::lock_guard lock(s_->mu);
  return s_->pinger;
}

bool LagMeter::IsRunning() const {
  std::lock_guard lock(s_->mu);
  return s_->isRunning;
}

void LagMeter::SetStartOffset(nanoseconds offset) {
  std::lock_guard lock(s_->mu);
  s_->startOffset = offset;
}

nanoseconds LagMeter::StartOffset() const {
  std::lock_guard lock(s_->mu);
  return s_->startOffset;
}

void LagMeter::StartMeasurement(const runtime::Context& ctx) { s_->StartMeasurement(ctx); }

std::optional<anyping::PingerInfo> LagMeter::PingerInfo() const {
  std::shared_ptr<anyping::Pinger> p = Pinger();
  if (!p) return std::nullopt;
  return anyping::PingerInfo{p->Protocol(), p->Address(), p->IPVersion()};
}

std::string LagMeter::URL() const {
  auto info = PingerInfo();
  return info ? info->URL() : std::string();
}

bool LagMeter::WaitIdle(nanoseconds timeout) const { return workers_.WaitIdle(timeout); }

uint64_t LagMeter::WorkersStarted() const { return workers_.WorkersStarted(); }

nanoseconds LagMeter::CurrentRetryDelay() const { return s_->readRetryDelay(); }

Expected<LagResult> LagMeter::MeasureLag(const runtime::Context& ctx) {
  return s_->MeasureLag(ctx);
}

void LagMeter::Stop() {
  std::lock_guard lock(s_->mu);
  if (s_->isRunning && s_->closeDone) {
    s_->closeDone();
    s_->closeDone = nullptr;
  }
}

Status LagMeter::Start(const runtime::Context& ctx, nanoseconds interval) {
  if (interval <= nanoseconds(0)) return Unexpected("lag meter interval must be positive");
  State& s = *s_;
  runtime::Context done;
  uint64_t generation = 0;
  nanoseconds offset{0};
  {
    std::lock_guard lock(s.mu);
    if (s.isRunning) return Unexpected("lag meter is already running");
    s.isRunning = true;
    offset = s.startOffset;
    auto [d, close] = runtime::WithCancel(runtime::Background());
    s.done = d;
    s.closeDone = close;
    done = d;
    generation = ++s.generation;
  }
  // A later Start may already own the meter when this loop leaves (Stop, then
  // Start again at once): only the loop's own run is marked as ended.
  auto finish = [&] {
    std::lock_guard lock(s.mu);
    if (s.generation == generation) s.isRunning = false;
  };

  if (offset > nanoseconds(0)) {
    const runtime::WallTime now = s.clock.Now();
    const auto since_epoch = now.time_since_epoch();
    const runtime::WallTime target =
        runtime::WallTime(std::chrono::duration_cast<runtime::WallTime::duration>(
            std::chrono::floor<std::chrono::seconds>(since_epoch) + std::chrono::seconds(1) +
            offset));
    if (target > now) {
      bool stopped = false;
      bool cancelled = false;
      runtime::Select()
          .Timeout(s.clock, target - now)
          .Done(ctx, [&] { cancelled = true; })
          .Done(done, [&] { stopped = true; })
          .Wait();
      if (cancelled) {
        finish();
        return Unexpected(ctx.Err().value_or(runtime::kCanceled));
      }
      if (stopped) {  // Stop before the first measurement: none is made
        finish();
        return Ok();
      }
    }
  }

  s.StartMeasurement(ctx);
  runtime::Ticker ticker = s.clock.NewTicker(interval);
  for (bool running = true; running;) {
    runtime::Select()
        .Receive(ticker.C(), [&](std::optional<runtime::WallTime>) { s.StartMeasurement(ctx); })
        .Done(ctx, [&] { running = false; })
        .Done(done, [&] { running = false; })
        .Wait();
  }
  ticker.Stop();
  finish();
  return Ok();
}

}  // namespace qel::anyping
