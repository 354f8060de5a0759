/*
 * Keeps wall and monotonic time as plain values under one mutex and moves them only when told to.
 * Arming files a timer under its monotonic due time; Advance then pops due entries one at a time,
 * steps time to each and fires it with that mutex released. ManualClock forwards to a core that it
 * shares with its base class, so its destructor shuts the core down explicitly.
 */
#include "foundation/runtime/manual_clock.h"

#include <condition_variable>
#include <mutex>

#include "foundation/runtime/clock_core.h"
#include "foundation/runtime/wait.h"

namespace qel::runtime {
namespace detail {

class ManualCore final : public ClockCore {
 public:
  explicit ManualCore(WallTime start) : wall_(start) {}

  WallTime Now() override {
    std::lock_guard lock(mu_);
    return wall_;
  }
  std::chrono::steady_clock::time_point Steady() override {
    std::lock_guard lock(mu_);
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(mono_));
  }

  uint64_t Arm(const std::shared_ptr<TimerEntry>& e, std::chrono::nanoseconds d,
               std::chrono::nanoseconds period, bool* was_pending) override {
    std::lock_guard lock(mu_);
    if (shut_down_) {
      *was_pending = false;
      return 0;
    }
    // A negative wait counts as zero, so a due time is never earlier than the current monotonic
    // time.
    const uint64_t id =
        timers_.Arm(e, SaturatingAdd(mono_, std::max<int64_t>(d.count(), 0)), period, was_pending);
    // BlockUntil waits for the pending count to grow, so arming notifies it and disarming need
    // not.
    changed_.notify_all();
    return id;
  }

  bool Disarm(const std::shared_ptr<TimerEntry>& e) override {
    std::lock_guard lock(mu_);
    return timers_.Disarm(e);
  }

  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard advancing(advance_mu_);
    int64_t target;
    {
      std::lock_guard lock(mu_);
      // The target is fixed before anything fires. With Advance(10s), a callback at 3s that arms a
      // 4s timer sees it fire at 7s in the same call.
      target = SaturatingAdd(mono_, std::max<int64_t>(d.count(), 0));
    }
    for (;;) {
      std::shared_ptr<TimerEntry> e;
      uint64_t arm_id;
      {
        std::lock_guard lock(mu_);
        int64_t due;
        e = timers_.PopDue(target, &arm_id, &due);
        if (!e) {
          MoveTo(target);
          return;
        }
        MoveTo(std::max(due, mono_));
      }
      // Runs without mu_, so the callback may read the clock or arm timers. It must not call
      // Advance, because advance_mu_ is still held.
      e->fire(arm_id);
    }
  }

  void Set(WallTime t) {
    std::lock_guard lock(mu_);
    wall_ = t;
  }

  bool BlockUntil(size_t n, std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mu_);
    return WaitCapped(changed_, lock, timeout, [&] { return timers_.size() >= n; });
  }

  size_t Pending() {
    std::lock_guard lock(mu_);
    return timers_.size();
  }

  std::optional<std::chrono::nanoseconds> NextIn() {
    std::lock_guard lock(mu_);
    auto earliest = timers_.Earliest();
    if (!earliest) return std::nullopt;
    return std::chrono::nanoseconds(std::max<int64_t>(*earliest - mono_, 0));
  }

  void ShutDown() {
    decltype(timers_.TakeAll()) dropped;  // released after the lock
    // Waits for a running Advance to finish, so no timer fires after this returns.
    std::lock_guard advancing(advance_mu_);
    std::lock_guard lock(mu_);
    shut_down_ = true;
    dropped = timers_.TakeAll();
  }

 private:
  void MoveTo(int64_t mono) {  // with mu_ held
    // Wall time shifts by the same step, which preserves any offset made by Set.
    wall_ += std::chrono::nanoseconds(mono - mono_);
    mono_ = mono;
  }

  std::mutex advance_mu_;  // serialises Advance; taken before mu_
  std::mutex mu_;
  std::condition_variable changed_;
  WallTime wall_;
  int64_t mono_ = int64_t{1} << 40;  // an arbitrary monotonic origin
  TimerSet timers_;
  bool shut_down_ = false;
};

}  // namespace detail

namespace {
std::shared_ptr<detail::ManualCore> MakeCore(WallTime start) {
  return std::make_shared<detail::ManualCore>(start);
}
}  // namespace

ManualClock::ManualClock(WallTime start) : ManualClock(MakeCore(start)) {}

// The base is initialised first and gets its copy of core before the move empties it.
ManualClock::ManualClock(std::shared_ptr<detail::ManualCore> core)
    : Clock(core), manual_(std::move(core)) {}

ManualClock::~ManualClock() { manual_->ShutDown(); }

void ManualClock::Advance(std::chrono::nanoseconds d) { manual_->Advance(d); }
void ManualClock::Set(WallTime t) { manual_->Set(t); }

bool ManualClock::BlockUntilWaiters(size_t n, std::chrono::nanoseconds real_timeout) const {
  return manual_->BlockUntil(n, real_timeout);
}

size_t ManualClock::PendingTimers() const { return manual_->Pending(); }
std::optional<std::chrono::nanoseconds> ManualClock::NextTimerIn() const {
  return manual_->NextIn();
}

}  // namespace qel::runtime
