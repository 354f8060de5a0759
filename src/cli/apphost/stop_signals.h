// The app host's stop context: a child of the background context that ends
// on SIGINT or SIGTERM or when its stop function is called.
//
// While the context lives, the two signals are taken on a task of the
// object's own group ("Received stop signal" at info level, then the
// context ends). Once the context has ended, for either reason, the
// subscription is dropped and the signals have their default effect again,
// so a second interrupt ends a process whose clean stop hangs. The object
// must outlive its context's users only as far as Stop() goes: the context
// itself stays valid after the object is gone.
#pragma once

#include <memory>

#include "foundation/async/task_group.h"
#include "foundation/runtime/context.h"

namespace qel::apphost {

class StopSignals {
 public:
  // Subscribes SIGINT and SIGTERM and starts the watching task.
  StopSignals();
  // Calls Stop() and joins the watching task.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  const runtime::Context& Context() const { return ctx_; }
  // Ends the context and the subscription. Any thread, any number of times.
  void Stop() { cancel_(); }
  // The stop function as a value, for SensorControl.
  runtime::CancelFunc StopFunc() const { return cancel_; }

  struct Impl;

 private:
  runtime::Context ctx_;
  runtime::CancelFunc cancel_;
  std::unique_ptr<Impl> impl_;
  async::TaskGroup group_{"app host signals"};
};

}  // namespace qel::apphost
