#include "foundation/runtime/clock.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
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

// The system clock's timer service: one thread blocked on a timerfd that is
// kept set to when the thread must next wake (the earliest entry, or the last
// one due within kCoalesceNs of it). Whoever arms or disarms an entry resets
// the timerfd itself, so the thread is woken only when a timer is due: a
// timer armed and stopped again before it fired (a select's timeout that its
// answer beat) costs the thread nothing, and with nothing pending it sleeps
// for good. It runs only channel sends itself; every other callback is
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
    ProgramLocked();
    return id;
  }

  bool Disarm(const std::shared_ptr<TimerEntry>& e) override {
    std::lock_guard lock(mu_);
    const bool was_pending = timers_.Disarm(e);
    if (was_pending) ProgramLocked();
    return was_pending;
  }

  uint64_t Wakeups() {
    std::lock_guard lock(mu_);
    return wakeups_;
  }

 private:
  // Timers due this close after the earliest are served by the same wake-up:
  // the earliest fires up to this much late (never early). Timers armed for
  // one moment from different threads (tickers on the same second
  // boundary) are due a few microseconds apart, and each would otherwise
  // cost the thread a wake-up of its own.
  static constexpr int64_t kCoalesceNs = 1000000;
  // How long a callback that the executor refused waits before it is offered
  // again.
  static constexpr std::chrono::milliseconds kRefusedRetry{1};

  // mu_ held: sets the timerfd to the wake-up the pending entries need, or
  // clears it when none is pending. Only a change reaches the kernel. Without
  // a timerfd (none could be made) the thread polls instead (Loop).
  void ProgramLocked() {
    const std::optional<int64_t> earliest = timers_.Earliest();
    const int64_t wake = earliest ? *timers_.LatestWithin(kCoalesceNs) : 0;
    if (wake == programmed_ || fd_ < 0) return;
    itimerspec spec{};
    if (earliest) {
      // 0 would clear the timer: a time at or before the epoch is due anyway.
      const int64_t at = std::max<int64_t>(wake, 1);
      spec.it_value.tv_sec = at / 1000000000;
      spec.it_value.tv_nsec = at % 1000000000;
    }
    if (::timerfd_settime(fd_, TFD_TIMER_ABSTIME, &spec, nullptr) == 0) programmed_ = wake;
  }

  void StartLoopLocked() {
    if (fd_ < 0) {
      // CLOCK_MONOTONIC is steady_clock's clock, the timeline of `when`.
      fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
      if (fd_ < 0 && !timerfd_failure_reported_) {
        timerfd_failure_reported_ = true;
        std::fprintf(stderr, "qel: clock timerfd: %s\n", std::strerror(errno));
      }
    }
    auto t = StartThread("qel-timers", [this] { Loop(); });
    if (t) {
      loop_ = std::move(*t);
    } else if (!start_failure_reported_) {
      start_failure_reported_ = true;
      std::fprintf(stderr, "qel: clock timer thread: %s\n", t.error().Message().c_str());
    }
  }

  // Blocks until the timerfd expires (a fresh setting before then moves the
  // expiry, without waking the thread). Without a timerfd: a short sleep.
  void WaitForExpiry() {
    if (fd_ < 0) {
      std::this_thread::sleep_for(kRefusedRetry);
      return;
    }
    uint64_t expirations;
    while (::read(fd_, &expirations, sizeof expirations) < 0 && errno == EINTR) {
    }
  }

  void Loop() {
    for (;;) {
      WaitForExpiry();
      std::unique_lock lock(mu_);
      ++wakeups_;
      // The expiry consumed the setting: whatever is pending now is set anew.
      programmed_ = 0;
      for (;;) {
        const int64_t now = SteadyNs();
        uint64_t arm_id;
        int64_t due;
        std::shared_ptr<TimerEntry> e = timers_.PopDue(now, &arm_id, &due);
        if (!e) break;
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
      ProgramLocked();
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
  TimerSet timers_;
  int fd_ = -1;  // the timerfd; never closed (the core is never destroyed)
  // The wake-up the timerfd is set to; 0 when it is clear.
  int64_t programmed_ = 0;
  uint64_t wakeups_ = 0;
  std::thread loop_;  // runs for the life of the process (the core is never destroyed)
  bool start_failure_reported_ = false;
  bool timerfd_failure_reported_ = false;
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

uint64_t RealClockWakeups() {
  return static_cast<detail::RealCore&>(*RealClock().core()).Wakeups();
}

const Clock& RealClock() {
  // Never destroyed: detached tasks may still use it while the process exits.
  static const Clock* clock = new detail::RealClockImpl();
  return *clock;
}

}  // namespace qel::runtime
