/*
 * Builds the calling side of a peer connection, gathers its first candidates, then applies the
 * answer and waits until the connection is up. NewClient must come first, then Session for the
 * offer, then Connect with the answer. Candidates of both directions may turn up before the
 * answer, so they are buffered: local ones until DecideTrickle has read the answer, remote ones
 * until the remote description is set. The mutex guards these buffers and flags, while the stack's
 * events reach the waiting methods through contexts used as signals. Close undoes everything and
 * also serves as the cleanup of a half-built client.
 */
#include "cloud/farlink/connect_client.h"

#include <fmt/format.h>

#include "cloud/farlink/connect_errors.h"
#include "cloud/farlink/ice_logging.h"
#include "cloud/farlink/session_wait.h"
#include "cloud/farlink/status.h"
#include "cloud/farlink/trickle_option.h"
#include "foundation/log/log.h"

namespace qel::farlink {

namespace {

// How long Close waits for the "data" channel's closing to be done.
constexpr std::chrono::seconds kDataChannelCloseWait{2};

// Cuts to whole seconds: 20 s gives "20s", 1500 ms gives "1s".
std::string GoSeconds(std::chrono::nanoseconds d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return std::to_string(s) + "s";
}

}  // namespace

OutgoingClient::OutgoingClient(ClientConfig config)
    : clock_(config.clock ? *config.clock : runtime::RealClock()),
      target_(config.Target),
      request_id_(config.RequestID),
      relay_only_(config.Configuration.iceTransportPolicy == "relay"),
      tasks_("farlink-client") {
  // Each context here is a one-shot event: its cancel function, called from a callback, marks it
  // done for good, and waiters need no lock or condition variable.
  std::tie(gathered_, set_gathered_) = runtime::WithCancel(runtime::Background());
  std::tie(state_changed_, set_connected_) = runtime::WithCancel(runtime::Background());
  std::tie(data_closed_, set_data_closed_) = runtime::WithCancel(runtime::Background());
  std::tie(data_opened_, set_data_opened_) = runtime::WithCancel(runtime::Background());
  std::tie(data_acknowledged_, set_data_acknowledged_) = runtime::WithCancel(runtime::Background());
}

OutgoingClient::~OutgoingClient() { (void)Close(); }

Expected<std::shared_ptr<OutgoingClient>> NewClient(const runtime::Context& ctx,
                                                    ClientConfig config) {
  // The constructor is private and NewClient is only a friend, so std::make_shared could not call
  // it.
  std::shared_ptr<OutgoingClient> c(new OutgoingClient(config));
  LogICEServers("client", config.Configuration.iceServers);

  PeerSettings settings;
  settings.configuration = config.Configuration;
  const std::vector<log::Attr> policy_attrs{
      {"role", "client"}, {"id", config.RequestID}, {"target", config.Target}};
  if (auto st = ConfigureNetworkPolicy(settings.network, c->relay_only_,
                                       !config.LocalNetworkDisabled, policy_attrs,
                                       config.interfaces);
      !st) {
    return Unexpected(st.error());
  }
  if (!config.gather_addresses.empty()) settings.network.local_addresses = config.gather_addresses;
  auto pc = NewPeerConnection(std::move(settings));
  if (!pc) return Unexpected(fmt::format("failed to create peer connection: {}", pc.error().Message()));
  c->pc_ = *pc;

  // The relay reads the callback at each candidate; one relayed while none
  // is set is dropped.
  OutgoingClient* raw = c.get();
  // The callbacks take a plain pointer, since a shared one would form a cycle through the client's
  // own members and its destructor would never run.
  c->relay_ = CandidateRelay::Start(c->tasks_.Launcher(), [raw](const LocalCandidate& cand) {
    std::function<void(const LocalCandidate&)> fn;
    {
      std::lock_guard lock(raw->mu_);
      // Copied out so that the callback runs without mu_ held and may itself use methods that lock
      // it.
      fn = raw->on_local_candidate_;
    }
    if (fn) fn(cand);
  });
  // From here on a failure closes what was made (the client's Close).
  auto fail = [&](std::string text) -> Expected<std::shared_ptr<OutgoingClient>> {
    (void)c->Close();
    return Unexpected(Error(std::move(text)));
  };

  c->pc_->OnConnectionStateChange([raw](const PeerConnectionState& state) {
    log::Debug("Connection State has changed", {{"state", state}});
    // Despite the name set_connected_, failure and closing raise this event too. It fires once, so
    // Connect must read the actual state after waking.
    if (state == "connected" || state == "failed" || state == "closed") raw->set_connected_();
  });
  const bool trickle_ok = config.TargetSupportsTrickleICE;
  LogICEEvents(*c->pc_, "client", /*automatic_renomination=*/true,
               {{"id", config.RequestID}, {"target", config.Target}},
               [raw](const IceGatheringState& state) {
                 if (state != "complete") return;
                 // The end marker is handed over before gathered_ is raised, so it is already
                 // buffered when NewClient's wait ends on that event.
                 raw->HandleLocalCandidate(std::nullopt);
                 raw->set_gathered_();
               });
  c->pc_->OnIceCandidate([raw](const IceCandidate& cand) {
    LogGatheredCandidate("client", cand);
    raw->HandleLocalCandidate(cand);
  });
  c->pc_->OnRemoteCandidateRejected([relay_only = c->relay_only_,
                                     disabled = config.LocalNetworkDisabled,
                                     policy_attrs](const std::string& address) {
    LogRejectedCandidate(address, disabled, relay_only, policy_attrs);
  });

  auto ch = c->pc_->CreateDataChannel("data");
  if (!ch) return fail(fmt::format("failed to create data channel: {}", ch.error().Message()));
  c->data_channel_ = *ch;
  c->data_channel_->OnClose(c->set_data_closed_);
  c->data_channel_->OnOpen(c->set_data_opened_);
  c->data_channel_->OnAcknowledged(c->set_data_acknowledged_);
  auto offer = c->pc_->CreateOffer(ctx);
  if (!offer) return fail(fmt::format("failed to create offer: {}", offer.error().Message()));
  // What the offer advertises depends on this side's DisableTrickle alone; whether the target
  // trickles decides only how long the wait below lasts.
  offer->sdp = WithTrickleOption(offer->sdp, !config.DisableTrickle);

  log::Debug("Starting ICE gathering");
  const auto started = c->clock_.Steady();
  // Setting the local description starts the gathering, so the callbacks above have to be in place
  // by now.
  if (auto st = c->pc_->SetLocalDescription(*offer); !st) {
    return fail(fmt::format("failed to set local description: {}", st.error().Message()));
  }
  const std::chrono::nanoseconds wait =
      trickle_ok ? std::chrono::nanoseconds(kTrickleCandidateWait) : std::chrono::nanoseconds(kFullGatherWait);
  // The limit hangs off the background context and not off ctx, so the code below can tell a wait
  // that ran out from a caller that gave up.
  auto [limit, cancel_limit] = runtime::WithTimeout(runtime::Background(), wait, c->clock_);
  WaitForAny({c->gathered_, limit, ctx});
  cancel_limit();
  // Finished gathering counts as success even if ctx ended meanwhile. For a trickling target the
  // 500 ms running out is success too, because later candidates can follow the offer.
  if (c->gathered_.IsDone() || (trickle_ok && !ctx.IsDone())) {
    log::Debug("initial candidate wait complete", {{"duration", c->clock_.Steady() - started}});
    return c;
  }
  if (ctx.IsDone()) {
    Error err = GatherTimeoutError(Error("ICE gathering: " + ctx.Err()->Message(), *ctx.Err()));
    (void)c->Close();
    return Unexpected(err);
  }
  Error err = GatherTimeoutError(Error("ICE gathering timed out after " + GoSeconds(wait)));
  (void)c->Close();
  return Unexpected(err);
}

void OutgoingClient::SetOnLocalCandidate(std::function<void(const LocalCandidate&)> callback) {
  std::lock_guard lock(mu_);
  on_local_candidate_ = std::move(callback);
}

// Before the decision a candidate is held, after a "no" it is dropped, and after a "yes" it goes
// to the relay. Send is called with mu_ released.
void OutgoingClient::HandleLocalCandidate(LocalCandidate candidate) {
  {
    std::lock_guard lock(mu_);
    if (!trickle_decided_) {
      local_candidate_buf_.push_back(std::move(candidate));
      return;
    }
    if (!can_trickle_) return;
  }
  relay_->Send(std::move(candidate));
}

void OutgoingClient::DecideTrickle() {
  std::vector<LocalCandidate> taken;
  bool trickling = false;
  {
    std::lock_guard lock(mu_);
    // Only "supported" counts as yes. Otherwise the held candidates are discarded, and the target
    // has just those that were in the offer it received.
    trickling = CanTrickleIceCandidates(pc_->RemoteDescription()) == "supported";
    trickle_decided_ = true;
    can_trickle_ = trickling;
    taken.swap(local_candidate_buf_);
  }
  log::Debug("Trickle ICE decided", {{"role", "client"}, {"trickling", trickling}});
  if (!trickling) return;
  for (auto& c : taken) relay_->Send(std::move(c));
}

qel::Status OutgoingClient::AddRemoteCandidate(const IceCandidate& candidate) {
  {
    std::lock_guard lock(mu_);
    // The connection cannot take remote candidates before it has a remote description, and the
    // cloud may deliver some ahead of the answer.
    if (!remote_desc_set_) {
      remote_candidate_buf_.push_back(candidate);
      return Ok();
    }
  }
  return pc_->AddIceCandidate(candidate);
}

qel::Status OutgoingClient::Connect(const runtime::Context& ctx,
                                    const std::optional<SessionDescription>& answer) {
  if (!answer) return Unexpected("session description is nil");
  LogRemoteCandidates("client", answer);
  if (auto st = pc_->SetRemoteDescription(*answer); !st) {
    return Unexpected(fmt::format("failed to set remote description: {}", st.error().Message()));
  }
  std::vector<IceCandidate> buffered;
  {
    std::lock_guard lock(mu_);
    // Setting the flag and taking the buffer under one lock means a candidate arriving now is
    // either in the taken list or goes straight to the connection; none stays behind in the
    // buffer.
    remote_desc_set_ = true;
    buffered.swap(remote_candidate_buf_);
  }
  for (const auto& c : buffered) {
    // One bad candidate does not end the attempt, as another may still connect.
    if (auto st = pc_->AddIceCandidate(c); !st) {
      log::Error("failed to add buffered remote candidate", {{"error", st.error()}});
    }
  }
  DecideTrickle();

  auto [limit, cancel_limit] = runtime::WithTimeout(runtime::Background(), kConnectLimit, clock_);
  for (;;) {
    // The context is checked first, then the limit, then the state, so a connection that comes up
    // just as ctx ends is still reported as a failure.
    if (ctx.IsDone()) {
      cancel_limit();
      LogConnectFailure(ctx.Err()->Message());
      return Unexpected(*ctx.Err());
    }
    if (limit.IsDone()) {
      LogConnectFailure("peer connection timed out");
      return Unexpected("peer connection timed out");
    }
    if (pc_->ConnectionState() == "connected") {
      cancel_limit();
      std::lock_guard lock(mu_);
      connected_at_ = clock_.Now();
      return Ok();
    }
    // Checked again at each state change, and every 100 ms.
    auto [tick, cancel_tick] = runtime::WithTimeout(runtime::Background(),
                                                    std::chrono::milliseconds(100), clock_);
    WaitForAny({ctx, limit, tick, state_changed_});
    cancel_tick();
    // Once raised, state_changed_ stays done and the wait above would return at once on every
    // pass, making the loop spin. Waiting on ctx and the limit alone avoids that; a failed
    // connection is therefore reported only when one of them ends, with that one's error.
    if (state_changed_.IsDone() && pc_->ConnectionState() != "connected" && !ctx.IsDone() &&
        !limit.IsDone()) {
      // A failed or closed connection stays so; wait out the limit on the
      // ticks alone.
      WaitForAny({ctx, limit});
    }
  }
}

// Has to run before Close, while the connection still shows the states and candidate pairs of the
// failure.
void OutgoingClient::LogConnectFailure(const std::string& message) {
  log::Error(message, {{"connectionState", pc_->ConnectionState()},
                       {"iceConnectionState", pc_->IceState()},
                       {"iceGatheringState", pc_->GatheringState()}});
  LogAllCandidatePairs("client", *pc_);
}

std::optional<SessionDescription> OutgoingClient::Session() const {
  return pc_ ? pc_->LocalDescription() : std::nullopt;
}

farlink::Status OutgoingClient::ConnectionStatus() const { return GetStatus(*pc_); }

std::string OutgoingClient::SessionString() const {
  return "farlink client to " + target_ + " (request " + request_id_ + ")";
}

qel::Status OutgoingClient::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Ok();
    // The flag alone keeps a second call out; mu_ is released before the waits below, because the
    // relay's callback needs it to finish.
    closed_ = true;
  }
  // NewClient can fail before the relay, channel or connection exists, and the destructor still
  // comes through here, hence the null checks.
  if (relay_) relay_->Stop();
  if (data_channel_ && pc_->ConnectionState() == "connected") {
    // Just connected: the channel opens right after the connection does,
    // and the target has it only once it acknowledged the open. A close
    // that overtakes the open is lost on the target's side, whose session
    // would then hold its place until the keepalive checks fail.
    (void)data_opened_.WaitFor(kDataChannelCloseWait);
    (void)data_acknowledged_.WaitFor(kDataChannelCloseWait);
    if (data_channel_->ReadyState() == "open") {
      data_channel_->Close();
      (void)data_closed_.WaitFor(kDataChannelCloseWait);
    }
  }
  if (pc_) pc_->Close();
  tasks_.StopAndWait();
  std::optional<runtime::WallTime> since;
  {
    std::lock_guard lock(mu_);
    // Set only by a successful Connect, so an attempt that never came up logs no end.
    since.swap(connected_at_);
  }
  if (since) {
    log::Info("farlink connection ended", {{"role", "client"},
                                           {"target", target_},
                                           {"relayOnly", relay_only_},
                                           {"connected", clock_.Now() - *since}});
  }
  return Ok();
}

void CloseClient(const std::string& target, OutgoingClient& client) {
  if (auto st = client.Close(); !st) {
    log::Warn("error closing abandoned farlink client", {{"target", target}, {"error", st.error()}});
  }
}

}  // namespace qel::farlink
