/*
 * Keeps schedules by key and passes each operation on to one of them or to all. The scheduler's
 * mutex is taken before a schedule's own, so code that runs under a schedule's mutex must not call
 * back into the scheduler.
 */
#include "foundation/scheduler/scheduler.h"

#include <utility>

#include "foundation/log/log.h"

namespace qel::scheduler {

Scheduler::Scheduler(runtime::Clock clock, RandomSource random)
    : clock_(std::move(clock)), random_(random ? std::move(random) : RandomSource(random::Process)) {}

Scheduler::~Scheduler() { CloseAll(); }

Trigger Scheduler::ScheduleWithStaggeredStart(std::string_view key,
                                              std::chrono::nanoseconds interval,
                                              double stagger_percent) {
  std::lock_guard lock(mu_);
  auto it = schedules_.find(key);
  // The old schedule is closed before its successor starts. The map is not changed in between, so
  // `it` is still valid when the entry is replaced below.
  if (it != schedules_.end()) it->second->Close();
  auto schedule = Schedule::NewSchedule(clock_, interval, stagger_percent, random_);
  schedule->Start();
  Trigger trigger = schedule->trigger();
  if (it != schedules_.end()) {
    it->second = std::move(schedule);
  } else {
    schedules_.emplace(std::string(key), std::move(schedule));
  }
  return trigger;
}

void Scheduler::ResetInterval(std::string_view key) {
  std::lock_guard lock(mu_);
  if (auto it = schedules_.find(key); it != schedules_.end()) it->second->Reset();
}

void Scheduler::UpdateInterval(std::string_view key, std::chrono::nanoseconds interval) {
  std::lock_guard lock(mu_);
  auto it = schedules_.find(key);
  if (it == schedules_.end()) return;
  if (interval.count() <= 0) {
    log::Info("Pausing Schedule", {{"key", key}});
    it->second->Pause();
    return;
  }
  log::Info("Updating Interval", {{"key", key}, {"interval", interval}});
  it->second->UpdateInterval(interval);
  // The new period must be stored first: starting does nothing while the stored period is zero or
  // less. A schedule that is already ticking was re-armed by the line above and ignores this call.
  if (!paused_) it->second->Resume();
}

void Scheduler::Close(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = schedules_.find(key);
  if (it == schedules_.end()) return;
  it->second->Close();
  schedules_.erase(it);
}

void Scheduler::CloseAll() {
  std::lock_guard lock(mu_);
  // Dropping the map's pointer is not enough, since a caller of Find may still hold the schedule
  // and it would go on ticking.
  for (auto& [key, schedule] : schedules_) schedule->Close();
  schedules_.clear();
}

void Scheduler::PauseAll() {
  std::lock_guard lock(mu_);
  paused_ = true;
  for (auto& [key, schedule] : schedules_) schedule->Pause();
}

void Scheduler::ResumeAll() {
  std::lock_guard lock(mu_);
  paused_ = false;
  for (auto& [key, schedule] : schedules_) schedule->Resume();
}

bool Scheduler::IsPaused() const {
  std::lock_guard lock(mu_);
  return paused_;
}

std::shared_ptr<Schedule> Scheduler::Find(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = schedules_.find(key);
  // The shared pointer keeps the schedule alive after its key is closed, but a closed schedule
  // cannot be started again.
  return it == schedules_.end() ? nullptr : it->second;
}

}  // namespace qel::scheduler
