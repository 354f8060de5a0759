// MonitorTriggers: one task that waits for the triggers of every monitor.
//
// A monitor generation's triggers only wait (for schedule ticks and bus
// events) and then deliver without blocking; a task per generation would
// mostly sleep. The monitors of one sensor core share this task instead: it
// waits for the first value on any channel of any registered source, lets
// that source act on it, and waits again. A source never blocks, so no
// monitor's triggers hold up another's.
//
// Threads: Add and Remove from any thread but the task's own; a source's
// AddCases and Handle run on the task only, one at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/async/task_group.h"
#include "foundation/runtime/chan.h"
#include "foundation/runtime/select.h"

namespace qel::sensor {

// The channels of one generation's triggers and what to do with their values.
class TriggerSource {
 public:
  virtual ~TriggerSource() = default;
  // Adds a receive case to `select` for each channel it still waits on; the
  // case's callback keeps what arrived for Handle and then calls `fired`.
  virtual void AddCases(runtime::Select& select, const std::function<void()>& fired) = 0;
  // Acts on what the last completed case of this source kept. Never blocks.
  virtual void Handle() = 0;
  // False once nothing more can come.
  virtual bool Active() const = 0;
};

class MonitorTriggers {
 public:
  // Starts the task (named `name`).
  explicit MonitorTriggers(std::string name = "monitor triggers");
  // Ends the task and joins it.
  ~MonitorTriggers();
  MonitorTriggers(const MonitorTriggers&) = delete;
  MonitorTriggers& operator=(const MonitorTriggers&) = delete;

  // Registers `source`; the task waits on its channels from its next round.
  uint64_t Add(std::shared_ptr<TriggerSource> source);
  // Unregisters the source; once Remove returns its Handle is not running
  // and is never called again. Unknown ids are ignored.
  void Remove(uint64_t id);

 private:
  void Run();

  async::TaskGroup group_;
  runtime::Chan<bool> wake_{1};  // a change to the sources: wait again
  std::mutex mu_;                // guards sources_ and next_id_
  std::map<uint64_t, std::shared_ptr<TriggerSource>> sources_;
  uint64_t next_id_ = 1;
  std::mutex handle_mu_;  // held while a source handles a value
};

}  // namespace qel::sensor
