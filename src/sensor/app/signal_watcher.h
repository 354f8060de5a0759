// The command-line modes' process signals: SIGTSTP pauses, SIGCONT resumes,
// SIGINT and SIGTERM stop the service. Signals are taken one at a time on a
// task of the service's group; after a stop signal the task ends but the
// signals stay subscribed, so a second SIGINT does nothing (the process is
// not killed halfway through its clean stop).
#pragma once

#include <functional>
#include <memory>

#include "foundation/async/task_group.h"

namespace qel::app {

class SignalWatcher {
 public:
  struct Actions {
    std::function<void()> pause;   // SIGTSTP
    std::function<void()> resume;  // SIGCONT
    std::function<void()> stop;    // SIGINT, SIGTERM
  };

  // Subscribes the four signals and starts the task in `group`; the task
  // also ends with the group's context. The watcher must outlive the group's
  // tasks (the owner stops the group first).
  static std::unique_ptr<SignalWatcher> Start(async::TaskGroup& group, Actions actions);
  ~SignalWatcher();

  struct Impl;

 private:
  explicit SignalWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qel::app
