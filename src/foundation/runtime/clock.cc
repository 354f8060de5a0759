#include "foundation/runtime/clock.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <memory>
#include <thread>

#include "foundation/runtime/clock_core.h"
#include "foundation/runtime/executor.h"
#include "foundation/runtime/thread.h"

namespace qel::runtime {

namespace detail {

// The state shared by a Timer or Ticker and its clock entry. `live_id` is the
// arm id whose firings are delivered; a firing of an older schedule that
// raced with Stop or Reset is dropped, so no stale value reaches the reader.
struct ChanTimerState {
  std::shared_ptr<ClockCore> core;
  std::shared_ptr<TimerEntry> entry;
  Chan<WallTime> ch{1};
  std::mutex mu;  // before the channel's and the core's locks
  uint64_t live_id = 0;

  void Drain() { ch.TryReceive(); }
};

namespace {

std::shared_ptr<ChanTimerState> NewChanTimer(const std::shared_ptr<ClockCore>& core,
                                             std::chrono::nanoseconds d,
                                             std::chrono::nanoseconds period) {
  auto s = std::make_shared<ChanTimerState>();
  s->core = core;
  std::weak_ptr<ChanTimerState> weak = s;
  s->entry = std::make_shared<TimerEntry>([weak](uint64_t arm_id) {
    auto st = weak.lock();
    if (!st) return;
    std::lock_guard lock(st->mu);
    if (arm_id == st->live_id) st->ch.TrySend(st->core->Now());  // full: the tick is dropped
  });
  std::lock_guard lock(s->mu);
  bool was_pending;
  s->live_id = core->Arm(s->entry, d, period, &was_pending);
  return s;
}

bool StopChanTimer(ChanTimerState& s) {
  std::lock_guard lock(s.mu);
  const bool was_pending = s.core->Disarm(s.entry);
  s.live_id = 0;
  s.Drain();
  return was_pending;
}

bool ResetChanTimer(ChanTimerState& s, std::chrono::nanoseconds d,
                    std::chrono::nanoseconds period) {
  std::lock_guard lock(s.mu);
  bool was_pending;
  s.live_id = s.core->Arm(s.entry, d, period, &was_pending);
  s.Drain();
  return was_pending;
}

std::chrono::nanoseconds TickerPeriod(std::chrono::nanoseconds d) {
  return d.count() > 0 ? d : std::chrono::milliseconds(1);
}

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The system clock's timer service: one thread sleeping until the earliest
// entry is due. It runs only channel sends itself; every other callback is
// handed to the default executor, so a slow callback never delays a timer.
class RealCore final : public ClockCore {
 public:
  WallTime Now() override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point Steady() override {
    return std::chrono::steady_clock::now();
  }

  uint64_t Arm(const std::shared_ptr<TimerEntry>& e, std::chrono::nanoseconds d,
               std::chrono::nanoseconds period, bool* was_pending) override {
    std::lock_guard lock(mu_);
    // Without a thread the entry still waits in the set; the next Arm tries
    // again to start one.
    if (!loop_.joinable()) StartLoopLocked();
    const int64_t when = SaturatingAdd(SteadyNs(), std::max<int64_t>(d.count(), 0));
    const uint64_t id = timers_.Arm(e, when, period, was_pending);
    if (timers_.Earliest() == when) cv_.notify_one();
    return id;
  }

  bool Disarm(const std::shared_ptr<TimerEntry>& e) override {
    std::lock_guard lock(mu_);
    return timers_.Disarm(e);
  }

 private:
  // How long the loop sleeps at most in one wait. libstdc++'s wait_for
  // overflows (and spins) on a relative time near the largest duration, which
  // is what a timer meaning "never" asks for.
  static constexpr int64_t kLongestWaitNs = int64_t{3600} * 1000000000;
  // Timers due this close after the earliest are served by the same wake-up:
  // the earliest fires up to this much late (never early). Timers armed for
  // one moment from different threads (tickers on the same second
  // boundary) are due a few microseconds apart, and each would otherwise
  // cost the thread a wake-up of its own.
  static constexpr int64_t kCoalesceNs = 1000000;
  // How long a callback that the executor refused waits before it is offered
  // again.
  static constexpr std::chrono::milliseconds kRefusedRetry{1};

  void StartLoopLocked() {
    auto t = StartThread("qel-timers", [this] { Loop(); });
    if (t) {
      loop_ = std::move(*t);
    } else if (!start_failure_reported_) {
      start_failure_reported_ = true;
      std::fprintf(stderr, "qel: clock timer thread: %s\n", t.error().Message().c_str());
    }
  }

  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      const auto earliest = timers_.Earliest();
      if (!earliest) {
        cv_.wait(lock);
        continue;
      }
      const int64_t now = SteadyNs();
      if (*earliest > now) {
        const int64_t wake = *timers_.LatestWithin(kCoalesceNs);
        cv_.wait_for(lock, std::chrono::nanoseconds(std::min(wake - now, kLongestWaitNs)));
        continue;
      }
      uint64_t arm_id;
      int64_t due;
      std::shared_ptr<TimerEntry> e = timers_.PopDue(now, &arm_id, &due);
      if (e->run_on == TimerEntry::RunOn::kExecutor) {
        // Offered under the lock (TrySubmit never waits), so a Stop racing
        // with a refusal either finds the entry re-armed or finds it gone.
        if (!DefaultExecutor().TrySubmit([e, arm_id] { e->fire(arm_id); })) {
          bool was_pending;
          timers_.Arm(e, SaturatingAdd(now, kRefusedRetry.count() * 1000000), e->period,
                      &was_pending);
        }
        e.reset();
        continue;
      }
      lock.unlock();
      Fire(*e, arm_id);
      e.reset();  // the last reference may go here, outside the lock
      lock.lock();
    }
  }

  static void Fire(TimerEntry& e, uint64_t arm_id) {
    try {
      e.fire(arm_id);
    } catch (const std::exception& ex) {
      std::fprintf(stderr, "qel: timer callback threw: %s\n", ex.what());
    } catch (...) {
      std::fprintf(stderr, "qel: timer callback threw\n");
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  TimerSet timers_;
  std::thread loop_;  // runs for the life of the process (the core is never destroyed)
  bool start_failure_reported_ = false;
};

class RealClockImpl final : public Clock {
 public:
  RealClockImpl() : Clock(std::make_shared<RealCore>()) {}
};

}  // namespace
}  // namespace detail

Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    if (s_) detail::StopChanTimer(*s_);
    s_ = std::move(other.s_);
  }
  return *this;
}

Timer::~Timer() {
  if (s_) detail::StopChanTimer(*s_);
}

const Chan<WallTime>& Timer::C() const { return s_->ch; }
bool Timer::Stop() { return detail::StopChanTimer(*s_); }
bool Timer::Reset(std::chrono::nanoseconds d) {
  return detail::ResetChanTimer(*s_, d, std::chrono::nanoseconds::zero());
}

Ticker& Ticker::operator=(Ticker&& other) noexcept {
  if (this != &other) {
    if (s_) detail::StopChanTimer(*s_);
    s_ = std::move(other.s_);
  }
  return *this;
}

Ticker::~Ticker() {
  if (s_) detail::StopChanTimer(*s_);
}

const Chan<WallTime>& Ticker::C() const { return s_->ch; }
void Ticker::Stop() { detail::StopChanTimer(*s_); }
void Ticker::Reset(std::chrono::nanoseconds d) {
  const auto period = detail::TickerPeriod(d);
  detail::ResetChanTimer(*s_, period, period);
}

bool FuncTimer::Stop() { return entry_ && core_->Disarm(entry_); }

bool FuncTimer::Reset(std::chrono::nanoseconds d) {
  if (!entry_) return false;
  bool was_pending;
  core_->Arm(entry_, d, std::chrono::nanoseconds::zero(), &was_pending);
  return was_pending;
}

WallTime Clock::Now() const { return core_->Now(); }
std::chrono::steady_clock::time_point Clock::Steady() const { return core_->Steady(); }

Timer Clock::NewTimer(std::chrono::nanoseconds d) const {
  return Timer(detail::NewChanTimer(core_, d, std::chrono::nanoseconds::zero()));
}

Ticker Clock::NewTicker(std::chrono::nanoseconds d) const {
  const auto period = detail::TickerPeriod(d);
  return Ticker(detail::NewChanTimer(core_, period, period));
}

FuncTimer Clock::ArmFunc(std::chrono::nanoseconds d, std::function<void()> fn,
                         bool on_timer_thread) const {
  auto entry = std::make_shared<detail::TimerEntry>(
      [fn = std::move(fn)](uint64_t) { fn(); },
      on_timer_thread ? detail::TimerEntry::RunOn::kTimerThread
                      : detail::TimerEntry::RunOn::kExecutor);
  bool was_pending;
  core_->Arm(entry, d, std::chrono::nanoseconds::zero(), &was_pending);
  return FuncTimer(core_, std::move(entry));
}

FuncTimer Clock::AfterFunc(std::chrono::nanoseconds d, std::function<void()> fn) const {
  return ArmFunc(d, std::move(fn), false);
}

FuncTimer Clock::AfterSignal(std::chrono::nanoseconds d, std::function<void()> fn) const {
  return ArmFunc(d, std::move(fn), true);
}

Status Clock::Sleep(const Context& ctx, std::chrono::nanoseconds d) const {
  if (auto err = ctx.Err()) return Unexpected(*err);
  if (d.count() <= 0) return Ok();
  Timer timer = NewTimer(d);
  detail::RecvCase<WallTime> fired(detail::StateOf(timer.C()), nullptr);
  detail::DoneCase done(ctx);
  detail::Case* cases[] = {&fired, &done};
  if (detail::RunSelect(std::span(cases, ctx.CanBeDone() ? 2 : 1), true) == 1) {
    return Unexpected(*ctx.Err());
  }
  return Ok();
}

const Clock& RealClock() {
  // Never destroyed: detached tasks may still use it while the process exits.
  static const Clock* clock = new detail::RealClockImpl();
  return *clock;
}

}  // namespace qel::runtime
