// The sensor core's listeners: power state, network changes, new sessions,
// and the internet state on its way to the cloud link.
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "collectors/connection_status.h"
#include "foundation/events/event.h"
#include "foundation/log/log.h"
#include "sensor/qel/qel.h"
#include "store/qelstore/discrete_registry.h"

namespace qel::sensor {
namespace {

// Receives from `ch` until it closes or `ctx` ends, handing each value to
// `fn`.
template <class T, class Fn>
void Drain(const runtime::Chan<T>& ch, const runtime::Context& ctx, Fn&& fn) {
  // The handler runs on the receiving task, so a slow `fn` delays the next value.
  while (true) {
    auto got = ch.Receive(ctx);
    if (!got || !*got) return;
    fn(**got);
  }
}

// The internet state waiting for the cloud link: only the newest counts.
struct InternetMailbox {
  struct State {
    std::string status;
    std::string bound_interface;
  };
  // Guards `slot`, which one task fills and another empties.
  std::mutex mu;
  std::optional<State> slot;
  // Room for one token is enough: a send that finds it full loses nothing, because the waiting
  // token will lead the reader to the newest `slot`.
  runtime::Chan<int> signal{1};
};

}  // namespace

Status Qel::HandlePowerState() {
  auto ctx = tasks_->Context();
  auto states = hal_.ListenPowerState(ctx);
  if (!states) {
    log::Error("error listening for power state", {log::Attr("error", states.error())});
    return Unexpected(states.error());
  }
  (void)store_->SetDiscreteString(qelstore::kDiscreteRuntimePowerState, "wake");
  // The task starts only after "wake" is stored, so the first state it reports cannot be
  // overwritten by that initial value.
  tasks_->Run("power-state", [this, ctx, ch = *states]() -> Status {
    Drain(ch, ctx, [this](hardware::PowerStateType state) {
      std::string name(hardware::String(state));
      log::Info("power state changed", {log::Attr("state", name)});
      (void)store_->SetDiscreteString(qelstore::kDiscreteRuntimePowerState, name);
      // Every state other than sleep resumes, so a repeated wake runs the whole resume again.
      if (state == hardware::PowerStateSleep) {
        (void)Pause();
      } else {
        (void)Resume();
      }
    });
    return Ok();
  });
  return Ok();
}

void Qel::ListenNetworkChanges() {
  auto ctx = tasks_->Context();
  auto ch = bus_->SubscribeWithFilter(
      ctx, [](const events::Event& e) { return e.Key == "network.changed"; });
  tasks_->Run("network-changes", [this, ctx, ch]() -> Status {
    Drain(ch, ctx, [this](const events::Event& event) {
      // Data of another kind than a map counts as an empty map.
      bool none = false;
      // Data {"type": "None"} sets `none`; a map without "type", or with a value that is not a
      // string, leaves it false and is handled as a network that is up.
      if (auto map = events::AnyToResult(event.Data)) {
        auto type = map->find("type");
        none = type != map->end() && type->second.IsString() && type->second.AsString() == "None";
      }
      std::shared_ptr<logging::FlushingLogBuffer> remote;
      {
        // ApplyInitialConfig sets the buffer under the same lock. Copying the pointer lets the
        // flush calls below run without holding it; it is null when remote logging is off.
        std::lock_guard lock(mu_);
        remote = remote_log_buffer_;
      }
      if (none) {
        store_->PauseNetworkDependencies();
        if (remote) remote->PauseFlush();
        // Leaves only this handler; Drain goes on with the next event.
        return;
      }
      if (remote) remote->ResumeFlush();
      store_->ResumeNetworkDependencies();
      cloud_->ResumeNetworkDependencies();
      ReloadServiceDiscoveryAsync();
    });
    return Ok();
  });
}

void Qel::ListenSessionChanges() {
  auto ctx = tasks_->Context();
  auto ch = bus_->SubscribeWithFilter(
      ctx, [](const events::Event& e) { return e.Key == "runtime.newSession"; });
  tasks_->Run("session-changes", [this, ctx, ch]() -> Status {
    // The event serves only as a trigger: the status written is the one the cloud client reports
    // now.
    Drain(ch, ctx, [this](const events::Event&) {
      log::Info("Session Changed");
      (void)store_->SetDiscreteString(qelstore::kDiscreteQelCloudStatus, cloud_->QelCloudStatus());
    });
    return Ok();
  });
}

void Qel::ListenInternetStatusChanges() {
  auto ctx = tasks_->Context();
  auto ch = bus_->SubscribeWithFilter(ctx, [](const events::Event& e) {
    // A prefix test: rfind limited to position 0 accepts "response.internet.x" but not
    // "a.response.internet.x".
    return e.Key.rfind("response.internet.", 0) == 0;
  });
  // Both tasks hold a reference, so the mailbox lives until the later of them is gone.
  auto mailbox = std::make_shared<InternetMailbox>();
  // Receiving and publishing are separate tasks, so a slow cloud call does not hold up reading
  // from the bus.
  tasks_->Run("internet-status-in", [this, ctx, ch, mailbox]() -> Status {
    Drain(ch, ctx, [this, mailbox](const events::Event& event) {
      const std::string* status = event.Data.GetIf<std::string>();
      if (status == nullptr) return;
      std::string mapped;
      if (*status == collectors::kStatusConnected) {
        mapped = "connected";
      } else if (*status == collectors::kStatusDisconnected ||
                 *status == collectors::kStatusUnresponsive) {
        mapped = "disconnected";
      } else {
        // Any other status leaves the waiting state as it was.
        return;
      }
      {
        // If "connected" and then "disconnected" arrive while the other task is publishing, the
        // second replaces the first and only "disconnected" is sent. The pinned interface is read
        // on arrival, so it belongs to the same moment as the status.
        std::lock_guard lock(mailbox->mu);
        mailbox->slot = InternetMailbox::State{mapped, hal_.PinnedInterface()};
      }
      (void)mailbox->signal.TrySend(1);
    });
    return Ok();
  });
  tasks_->Run("internet-status-out", [this, ctx, mailbox]() -> Status {
    Drain(mailbox->signal, ctx, [this, mailbox](int) {
      std::optional<InternetMailbox::State> state;
      {
        std::lock_guard lock(mailbox->mu);
        // Takes the state and leaves the slot empty, so the cloud call below runs without the
        // lock.
        state.swap(mailbox->slot);
      }
      // A token can find the slot empty: when a new state lands after the previous token was
      // received but before the swap, that swap takes it and its own token comes later.
      if (!state) return;
      // A failed publish is not repeated here; the state is gone and the next internet event
      // brings a new one.
      if (auto st = cloud_->SetInternetStatus(state->status, state->bound_interface); !st) {
        log::Debug("error publishing internet status to mqtt", {log::Attr("error", st.error())});
      }
    });
    return Ok();
  });
}

}  // namespace qel::sensor
