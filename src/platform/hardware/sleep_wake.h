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
  int32_t IsAsleep() const { return flag_.load(); }

  // The registration shared by the whole process: the live one, or a new one
  // over `probes` when none is held. Any thread.
  static std::shared_ptr<SleepWakeRegistration> Shared(std::shared_ptr<NativeProbes> probes);

 private:
  std::shared_ptr<NativeProbes> probes_;
  std::atomic<int32_t> flag_{0};
  async::TaskGroup group_{"sleep-wake"};
};

}  // namespace qel::hardware
