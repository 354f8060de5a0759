// NetworkCollector: keeps the discrete value "network_interface" current and
// publishes every change of it as "changed" (bus key "network.changed").
//
// Collect asks for the location permission (unless the permissions policy
// says not to), listens for the hardware layer's network-change notices and
// reads the active interface again on every notice and on every trigger
// event, whatever its name. Each reading rewrites "network_interface" (with
// the current time, changed or not) and publishes "changed" when the map
// differs from the last one published by this collector object; the first
// reading after a start always publishes. Nothing is read or written while
// the device sleeps.
//
// The hardware layer admits one change listener at a time and releases it
// asynchronously once the listening context ends. A collector started again
// right after the previous one ended (a monitor restart) therefore waits,
// for at most `listener_release_wait`, for that release instead of ending
// with "already listening for network changes", so change tracking never
// stops across a restart.
//
// Threads: Collect runs on the monitor's collector task; each notice or
// trigger starts a short task of the collector's own group, and a
// latest-wins debouncer folds the notices that arrive during a reading into
// one further reading. Readings are serialised by the collector's mutex.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "collectors/collector_base.h"
#include "foundation/events/event.h"
#include "foundation/permissions/permissions.h"
#include "foundation/runtime/clock.h"
#include "platform/hardware/hardware.h"
#include "store/qelstore/measure_intake.h"

namespace qel::collectors::network {

struct NetworkCollectorOptions {
  // Times the wait for the previous listener's release.
  runtime::Clock clock = runtime::RealClock();
  // How long a start waits for the previous listener to be released before
  // it gives up with the hardware layer's error.
  std::chrono::nanoseconds listener_release_wait = std::chrono::seconds(10);
  // The local address the system would use for internet traffic
  // (LocalIPForInternet when empty).
  std::function<Expected<std::string>()> local_ip;
};

class NetworkCollector final : public CollectorBase {
 public:
  // `store` must outlive the collector; `permissions` may be null (no
  // policy: the location permission is asked for).
  NetworkCollector(hardware::Hardware hal, qelstore::MeasureIntake* store,
                   std::shared_ptr<permissions::Policy> permissions,
                   NetworkCollectorOptions options = {});

  // Runs until `ctx` ends (then no error) or fails with the error of
  // ListenNetworkChanges (after the release wait). The trigger events'
  // contents are not looked at.
  Status Collect(const runtime::Context& ctx, runtime::Chan<events::Event> triggers,
                 std::shared_ptr<Output> output) override;

  // One reading: rewrites "network_interface" and publishes "changed" when
  // the map differs from the last one published. Does nothing while the
  // device sleeps or when the active interface cannot be read (logged). Any
  // thread; serialised.
  void OutputState(Output& output);

  // The interface whose facts are reported: the active interface, or, when
  // no interface is pinned and the internet route leaves from another
  // interface's address, that interface. Fails with "unable to get active
  // interface from HAL" or "could not get interfaces from HAL".
  Expected<hardware::NetworkInterface> GetActiveNetwork();

 private:
  void RequestPermissionIfNeeded();
  Expected<runtime::Chan<hardware::NetworkInterface>> ListenForChanges(const runtime::Context& ctx);

  std::mutex mu_;  // held for the whole of each reading
  std::optional<events::Result> prior_state_;
  const hardware::Hardware hal_;
  qelstore::MeasureIntake* const store_;
  const std::shared_ptr<permissions::Policy> permissions_;
  const NetworkCollectorOptions options_;
};

}  // namespace qel::collectors::network
