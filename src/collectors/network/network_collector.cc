/*
 * Collect's loop waits on three sources: the hardware's change notices, the triggers and the end
 * of the context. The first two only queue a reading on the task group, so the loop stays free
 * while the hardware is queried. A reading picks the interface, turns it into a map, stores it and
 * publishes it if it is new. Listening must succeed before the loop starts.
 */
#include "collectors/network/network_collector.h"

#include <utility>
#include <vector>

#include "collectors/network/interface_state.h"
#include "collectors/network/local_ip.h"
#include "foundation/async/task_group.h"
#include "foundation/debouncer/debouncer.h"
#include "foundation/log/log.h"
#include "foundation/runtime/select.h"

namespace qel::collectors::network {
namespace {

// How often a start looks again whether the previous listener is released.
constexpr std::chrono::milliseconds kListenerRetryStep{20};

}  // namespace

NetworkCollector::NetworkCollector(hardware::Hardware hal, qelstore::MeasureIntake* store,
                                   std::shared_ptr<permissions::Policy> permissions,
                                   NetworkCollectorOptions options)
    : hal_(std::move(hal)),
      store_(store),
      permissions_(std::move(permissions)),
      options_(std::move(options)) {}

// A failed request is only logged, and collection goes on without the permission.
void NetworkCollector::RequestPermissionIfNeeded() {
  if (permissions_ && permissions_->Get().DisableLocationRequest) return;
  if (auto st = hal_.RequestLocation(); !st) {
    log::Error("network: error requesting Location permission", {{"error", st.error()}});
  }
}

Expected<runtime::Chan<hardware::NetworkInterface>> NetworkCollector::ListenForChanges(
    const runtime::Context& ctx) {
  // The deadline is set once, before the first try, so retries cannot extend it. With the default
  // 10 s and 20 ms steps that is about 500 tries at most.
  const auto give_up = options_.clock.Steady() + options_.listener_release_wait;
  for (;;) {
    auto changes = hal_.ListenNetworkChanges(ctx);
    if (changes || !Is(changes.error(), hardware::kAlreadyListeningNetwork)) return changes;
    if (options_.clock.Steady() >= give_up) return changes;
    // The previous collector's listener ends with its context, on a task of
    // the hardware layer: wait for it rather than lose change tracking.
    if (auto st = options_.clock.Sleep(ctx, kListenerRetryStep); !st) return Unexpected(st.error());
  }
}

Status NetworkCollector::Collect(const runtime::Context& ctx, runtime::Chan<events::Event> triggers,
                                 std::shared_ptr<Output> output) {
  RequestPermissionIfNeeded();
  auto changes = ListenForChanges(ctx);
  if (!changes) {
    // A context that ended during the wait is a normal stop, not a failure to report.
    if (ctx.IsDone()) return Ok();
    return Unexpected(changes.error());
  }

  // Declared before the task group, so it is destroyed after it: the tasks hold a reference to it.
  debouncer::Debouncer<bool> pending;
  async::TaskGroup tasks("network", ctx);
  auto read_soon = [&] {
    pending.Push(true);
    tasks.Run("network-output", [this, &pending, output]() -> Status {
      pending.RunPending([&](const bool&) { OutputState(*output); });
      return Ok();
    });
  };

  bool listening = true;
  for (;;) {
    bool done = false;
    runtime::Select select;
    // A closed channel is ready at every turn, so it is left out of the select from then on;
    // otherwise the loop would spin.
    if (listening) {
      select.Receive(*changes, [&](std::optional<hardware::NetworkInterface> change) {
        if (change) {
          read_soon();
        } else {
          listening = false;  // the listener was stopped; triggers still count
        }
      });
    }
    select.Receive(triggers, [&](std::optional<events::Event> event) {
      if (event) read_soon();
    });
    select.Done(ctx, [&] { done = true; });
    select.Wait();
    if (done) break;
  }
  tasks.StopAndWait();
  return Ok();
}

void NetworkCollector::OutputState(Output& output) {
  // The lock spans both the comparison with the prior map and its replacement, so two readings at
  // once cannot publish the same change twice.
  std::lock_guard lock(mu_);
  if (hal_.PowerState() == hardware::PowerStateSleep) return;
  auto active = GetActiveNetwork();
  if (!active) {
    log::Error("error getting active network:", {{"error", active.error()}});
    return;
  }
  events::Result state = InterfaceState(*active);
  // Rewritten every time, so a value cleared by a new session comes back at
  // the next reading even when nothing changed.
  (void)store_->SetDiscreteMap("network_interface", state);
  if (prior_state_ && events::ResultIsEqual(*prior_state_, state)) return;
  log::Debug("network state changed", {{"newState", Value(state)}});
  output.Event("changed", Value(state));
  // Set only after publishing, so a reading skipped by sleep or an error leaves the last published
  // map as the one to compare with.
  prior_state_ = std::move(state);
}

Expected<hardware::NetworkInterface> NetworkCollector::GetActiveNetwork() {
  auto active = hal_.ActiveNetworkInterface();
  if (!active) return Unexpected(Error::Wrap("unable to get active interface from HAL", active.error()));
  if (!hal_.PinnedInterface().empty()) return active;

  auto local_ip = options_.local_ip ? options_.local_ip() : LocalIPForInternet();
  // A failed route lookup is not an error here; the active interface stands. If wlan0 is active
  // but the route leaves from the address of tun0, the search below returns tun0.
  if (!local_ip || *local_ip == active->LocalIP) return active;
  auto all = hal_.NetworkInterfaces();
  if (!all) return Unexpected(Error::Wrap("could not get interfaces from HAL", all.error()));
  for (const auto& iface : *all) {
    if (iface.LocalIP == *local_ip) return iface;
  }
  // No listed interface holds the route's address, so the hardware layer's choice is kept.
  return active;
}

}  // namespace qel::collectors::network
