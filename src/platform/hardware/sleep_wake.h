// The process's one watch on the system's sleep and wake notices.
//
// Every device facet reads the same flag: the registration is made by the
// first facet that asks, shared by every later one, and stopped when the last
// holder lets go, so building facets again and again (one per factory
// lookup) never piles up watcher tasks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "foundation/async/task_group.h"
#include "platform/hardware/sleep_notices.h"

namespace qel::hardware {

class NativeProbes;

class SleepWakeRegistration {
 public:
  // Starts watching through `probes` on a task of its own. Where the system
  // offers no notices the task ends at once and the flag stays 0 (awake).
  explicit SleepWakeRegistration(std::shared_ptr<NativeProbes> probes);
  // Stops the watch and joins its task.
  ~SleepWakeRegistration();
  SleepWakeRegistration(const SleepWakeRegistration&) = delete;
  SleepWakeRegistration& operator=(const SleepWakeRegistration&) = delete;

  // 1 from the notice that the system will sleep until the notice that it
  // woke, 0 otherwise. Any thread.
  int32_t IsAsleep() const { return notices_.asleep.load(); }

  // A power-state listening starts or ends: while one runs, the watch holds
  // the system's delay lock on sleep until each sleep has been offered. Any
  // thread; every ListenerStarted is followed by one ListenerEnded.
  void ListenerStarted() { ++notices_.listeners; }
  void ListenerEnded() { --notices_.listeners; }
  // A listener's reader has been offered the sleep it last read through
  // IsAsleep (call after the offer): the delay lock may go. Any thread.
  void SleepOffered() { notices_.offered = notices_.sleeps.load(); }

  // The registration shared by the whole process: the live one, or a new one
  // over `probes` when none is held. Any thread.
  static std::shared_ptr<SleepWakeRegistration> Shared(std::shared_ptr<NativeProbes> probes);

 private:
  std::shared_ptr<NativeProbes> probes_;
  SleepNotices notices_;
  async::TaskGroup group_{"sleep-wake"};
};

}  // namespace qel::hardware
