// The process-wide controls that the app host's native side calls: start
// the sensor once, request its stop, and report whether local-network
// activity is allowed. The exported C functions reach the one installed
// SensorControl.
//
// Start and stop are signals, not work: Start ends the start signal (once;
// later calls do nothing), RequestStop ends the stop context. Both return at
// once, are safe from any thread and may race with SIGINT or SIGTERM, which
// end the stop context too (stop_signals.h).
#pragma once

#include <memory>

#include "foundation/permissions/permissions.h"
#include "foundation/runtime/context.h"

namespace qel::apphost {

class SensorControl {
 public:
  // `stop` is the stop context and `stop_fn` ends it; `policy` is the
  // permissions policy the service reads. `network_prompt_restricted`: the
  // managed preferences keep local-network activity off whatever the host
  // reports.
  SensorControl(std::shared_ptr<permissions::Policy> policy, bool network_prompt_restricted,
                runtime::Context stop, runtime::CancelFunc stop_fn);

  // Ends the start signal; only the first call has an effect.
  void Start();
  // Ends the stop context; later calls do nothing.
  void RequestStop();
  // Stores a whole new policy state: location requests stay disabled (the
  // native side asks for that permission itself); local-network activity is
  // disabled when the preferences restrict it or `allowed` is 0.
  void SetLocalNetworkActivityAllowed(int allowed);

  // Done once Start has been called.
  const runtime::Context& StartSignal() const { return start_; }
  // Done once a stop is requested (RequestStop, or a stop signal).
  const runtime::Context& StopContext() const { return stop_; }
  const std::shared_ptr<permissions::Policy>& Policy() const { return policy_; }

 private:
  std::shared_ptr<permissions::Policy> policy_;
  bool network_prompt_restricted_;
  runtime::Context start_;
  runtime::CancelFunc start_fn_;
  runtime::Context stop_;
  runtime::CancelFunc stop_fn_;
};

// The process-wide slot the exported functions use. Install replaces the
// control (null clears it); Installed copies it out. Any thread.
void Install(std::shared_ptr<SensorControl> control);
std::shared_ptr<SensorControl> Installed();

}  // namespace qel::apphost

// The functions exported to the native side. Each does nothing while no
// control is installed. Any thread.
extern "C" {
void qel_start_sensor();
void qel_request_stop();
void qel_set_local_network_activity_allowed(int allowed);
}
