/*
 * Holds the start and stop signals and the policy switch, and the one process-wide slot through
 * which the C functions find them. Each exported call copies the shared pointer out under the lock
 * and acts after releasing it, so a control replaced meanwhile lives until that call returns.
 */
#include "cli/apphost/sensor_control.h"

#include <mutex>

namespace qel::apphost {
namespace {

std::mutex slot_mu;
std::shared_ptr<SensorControl>& Slot() {
  // Never freed, so the slot stays usable while static objects are destroyed at exit.
  static auto* slot = new std::shared_ptr<SensorControl>();
  return *slot;
}

}  // namespace

SensorControl::SensorControl(std::shared_ptr<permissions::Policy> policy,
                             bool network_prompt_restricted, runtime::Context stop,
                             runtime::CancelFunc stop_fn)
    : policy_(std::move(policy)),
      network_prompt_restricted_(network_prompt_restricted),
      stop_(std::move(stop)),
      stop_fn_(std::move(stop_fn)) {
  // Not derived from the stop context, so a stop never passes for a start.
  std::tie(start_, start_fn_) = runtime::WithCancel(runtime::Background());
}

void SensorControl::Start() { start_fn_(); }

void SensorControl::RequestStop() { stop_fn_(); }

void SensorControl::SetLocalNetworkActivityAllowed(int allowed) {
  policy_->Set({.DisableLocationRequest = true,
                .DisableLocalNetwork = network_prompt_restricted_ || allowed == 0});
}

void Install(std::shared_ptr<SensorControl> control) {
  std::lock_guard lock(slot_mu);
  // The previous control ends up in the parameter and is released after the lock.
  Slot().swap(control);
}

std::shared_ptr<SensorControl> Installed() {
  std::lock_guard lock(slot_mu);
  return Slot();
}

}  // namespace qel::apphost

extern "C" {

void qel_start_sensor() {
  if (auto control = qel::apphost::Installed()) control->Start();
}

void qel_request_stop() {
  if (auto control = qel::apphost::Installed()) control->RequestStop();
}

void qel_set_local_network_activity_allowed(int allowed) {
  if (auto control = qel::apphost::Installed()) control->SetLocalNetworkActivityAllowed(allowed);
}

}  // extern "C"
