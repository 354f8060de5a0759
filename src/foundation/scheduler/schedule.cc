#include "foundation/scheduler/schedule.h"

#include <cstdint>
#include <limits>
#include <utility>

namespace qel::scheduler {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// `t` + `d` for a positive `d`, held at the latest representable time: a
// period as long as a duration can be means "practically never", not an
// overflow.
SteadyTime LaterBy(SteadyTime t, std::chrono::nanoseconds d) {
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  if (since_epoch.count() > std::numeric_limits<int64_t>::max() - d.count()) {
    return SteadyTime::max();
  }
  return t + d;
}

}  // namespace


std::shared_ptr<Schedule> Schedule::NewSchedule(runtime::Clock clock,
                                                std::chrono::nanoseconds interval,
                                                double stagger_percent, RandomSource random) {
  return std::shared_ptr<Schedule>(
      new Schedule(std::move(clock), interval, stagger_percent, std::move(random)));
}

Schedule::Schedule(runtime::Clock clock, std::chrono::nanoseconds interval, double stagger_percent,
                   RandomSource random)
    : clock_(std::move(clock)),
      random_(random ? std::move(random) : RandomSource(random::Process)),
      interval_(interval),
      stagger_percent_(stagger_percent) {}

Schedule::~Schedule() {
  std::lock_guard lock(mu_);
  PauseLocked();
  trigger_.Close();
}

void Schedule::Start() {
  std::lock_guard lock(mu_);
  StartLocked();
}

void Schedule::Reset() {
  std::lock_guard lock(mu_);
  if (!running_) return;
  next_tick_ = LaterBy(clock_.Steady(), tick_period_);
  ArmTickLocked(tick_period_);
}

void Schedule::UpdateInterval(std::chrono::nanoseconds interval) {
  std::lock_guard lock(mu_);
  interval_ = interval;
  if (!running_ || interval.count() <= 0) return;
  tick_period_ = interval;
  next_tick_ = LaterBy(clock_.Steady(), interval);
  ArmTickLocked(interval);
}

void Schedule::Pause() {
  std::lock_guard lock(mu_);
  PauseLocked();
}

void Schedule::Close() {
  std::lock_guard lock(mu_);
  PauseLocked();
  closed_ = true;
  trigger_.Close();
}

bool Schedule::IsRunning() const {
  std::lock_guard lock(mu_);
  return running_;
}

bool Schedule::IsStarting() const {
  std::lock_guard lock(mu_);
  return !start_timers_.empty();
}

void Schedule::StartLocked() {
  if (closed_ || running_ || interval_.count() <= 0) return;
  if (stagger_percent_ > 0 && stagger_percent_ <= 100) {
    ArmStaggeredStartLocked();
  } else {
    StartTickingLocked();
  }
}

void Schedule::PauseLocked() {
  ++start_generation_;
  for (auto& timer : start_timers_) timer.Stop();
  start_timers_.clear();
  if (running_) {
    tick_timer_.Stop();
    ++tick_seq_;
    running_ = false;
  }
}

void Schedule::ArmStaggeredStartLocked() {
  // The largest delay is S% of the period, cut to whole nanoseconds; the
  // delay a uniform fraction of it, cut again.
  const double largest = stagger_percent_ * static_cast<double>(interval_.count()) / 100.0;
  const auto largest_ns =
      largest >= 0x1p63 ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(largest);
  const auto delay =
      std::chrono::nanoseconds(static_cast<int64_t>(random_() * static_cast<double>(largest_ns)));
  std::weak_ptr<Schedule> weak = weak_from_this();
  const uint64_t generation = start_generation_;
  start_timers_.push_back(clock_.AfterFunc(delay, [weak, generation] {
    if (auto self = weak.lock()) self->OnStaggeredStart(generation);
  }));
}

void Schedule::OnStaggeredStart(uint64_t generation) {
  std::lock_guard lock(mu_);
  if (generation != start_generation_ || closed_) return;  // cancelled meanwhile
  StartTickingLocked();
}

void Schedule::StartTickingLocked() {
  if (running_) return;
  // Ticking supersedes every pending staggered start.
  ++start_generation_;
  for (auto& timer : start_timers_) timer.Stop();
  start_timers_.clear();
  running_ = true;
  tick_period_ = interval_;
  next_tick_ = LaterBy(clock_.Steady(), tick_period_);
  ArmTickLocked(tick_period_);
}

void Schedule::ArmTickLocked(std::chrono::nanoseconds delay) {
  tick_timer_.Stop();
  const uint64_t seq = ++tick_seq_;
  std::weak_ptr<Schedule> weak = weak_from_this();
  // A tick only offers a signal to the trigger queue, under a mutex that no
  // slow path holds: it runs on the clock's timer thread.
  tick_timer_ = clock_.AfterSignal(delay, [weak, seq] {
    if (auto self = weak.lock()) self->OnTick(seq);
  });
}

void Schedule::OnTick(uint64_t seq) {
  std::lock_guard lock(mu_);
  if (!running_ || seq != tick_seq_) return;  // stopped or restarted meanwhile
  trigger_.TrySend(Signal{});                 // the slot still taken: this tick is dropped
  // The next tick keeps to the period's grid rather than drifting by the
  // callback's latency; ticks missed while late are skipped.
  const auto now = clock_.Steady();
  next_tick_ = LaterBy(next_tick_, tick_period_);
  if (next_tick_ <= now) next_tick_ += ((now - next_tick_) / tick_period_ + 1) * tick_period_;
  ArmTickLocked(next_tick_ - now);
}

}  // namespace qel::scheduler
