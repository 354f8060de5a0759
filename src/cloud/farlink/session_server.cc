/*
 * Answers callers' offers with peer connections and keeps each session in a map by request id
 * until it ends. NewFarlinkSession makes the connection, registers the session, installs its
 * callbacks, applies the offer and returns the answer, while AddRemoteCandidate feeds in the
 * caller's candidates. Timers and connection callbacks do not end a session themselves: they queue
 * a task that calls RemoveSession, because closing a connection waits for its callbacks. `mu_`
 * guards the map and the closed flag, a session's own `mu` its changing state, and the two are not
 * held together.
 */
#include "cloud/farlink/session_server.h"

#include <fmt/format.h>

#include <optional>

#include "cloud/farlink/ice_logging.h"
#include "cloud/farlink/session_wait.h"
#include "cloud/farlink/trickle_option.h"
#include "foundation/log/log.h"

namespace qel::farlink {

// The members above `mu` are set before the session enters the map and not reassigned later; those
// below it are read and written under `mu`.
struct Server::Session {
  std::string id;
  std::string source;
  bool relay_only = false;
  std::shared_ptr<PeerConnection> pc;
  std::shared_ptr<CandidateRelay> relay;
  runtime::Context settled;
  runtime::CancelFunc mark_settled;
  runtime::Context gathered;
  runtime::CancelFunc set_gathered;

  std::mutex mu;
  bool trickle_decided = false;
  bool can_trickle = false;
  bool remote_desc_set = false;
  std::vector<IceCandidate> remote_candidate_buf;
  std::optional<runtime::WallTime> connected_at;
  runtime::FuncTimer connect_timer;
  runtime::FuncTimer disconnected_timer;
  std::shared_ptr<DataChannel> data_channel;  // the caller's "data" channel

  // Under `mu`: drops candidates until the trickle decision, then relays
  // them when the caller takes them.
  void HandleLocalCandidate(LocalCandidate candidate) {
    {
      std::lock_guard lock(mu);
      // A caller that does not trickle misses nothing by this: its answer is read back once
      // gathering is complete and carries the candidates.
      if (!trickle_decided || !can_trickle) return;
    }
    relay->Send(std::move(candidate));
  }
  // Call it after the remote description is set, since it reads that back. The decision and the
  // emptying of the buffer share one hold of `mu`, so a remote candidate is either taken here or
  // goes straight to the connection.
  bool DecideTrickle() {
    std::vector<IceCandidate> taken;
    bool trickling = false;
    {
      std::lock_guard lock(mu);
      trickling = CanTrickleIceCandidates(pc->RemoteDescription()) == "supported";
      trickle_decided = true;
      can_trickle = trickling;
      remote_desc_set = true;
      taken.swap(remote_candidate_buf);
    }
    // A candidate that fails is only logged; the others are still added and the session goes on.
    for (const auto& c : taken) {
      if (auto st = pc->AddIceCandidate(c); !st) {
        log::Error("failed to add buffered remote candidate", {{"error", st.error()}});
      }
    }
    return trickling;
  }
};

Server::Server(DataChannelHandler handler, ServerOptions options)
    : handler_(std::move(handler)),
      options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : runtime::RealClock()),
      tasks_("farlink-server") {}

Server::~Server() { (void)Close(); }

std::shared_ptr<Server::Session> Server::Find(const std::string& request_id) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(request_id);
  return it == sessions_.end() ? nullptr : it->second;
}

size_t Server::SessionCount() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

// An id that is not in the map gets a context already cancelled, so a waiter does not hang on a
// session that is gone.
runtime::Context Server::SessionSettled(const std::string& request_id) const {
  if (auto s = Find(request_id)) return s->settled;
  auto [done, cancel] = runtime::WithCancel(runtime::Background());
  cancel();
  return done;
}

namespace {

// Ends a session on a task of the server's group; refused quietly once the
// group has stopped (Close ends every session itself).
void EndOnTask(const async::TaskLauncher& tasks, std::function<void()> end) {
  tasks.Run("farlink-session-end", [end = std::move(end)]() -> qel::Status {
    end();
    return Ok();
  }, [](const Error&) {});
}

}  // namespace

// The way out for connection callbacks, which may not close their own connection: Close would wait
// for the very callback that called it. If the session is gone when the task runs, RemoveSession
// returns at once.
void Server::EndLater(const std::string& request_id, const std::string& why) {
  log::Debug("ending farlink session", {{"id", request_id}, {"reason", why}});
  EndOnTask(tasks_.Launcher(), [this, request_id] { RemoveSession(request_id); });
}

// Blocks the calling thread until the answer is ready. Once the session is in the map, failures go
// through `fail`, which removes it again; before that, each error path cleans up what it has made.
Expected<SessionDescription> Server::NewFarlinkSession(const runtime::Context& ctx,
                                                       const std::string& request_id,
                                                       const std::string& source_qel_id,
                                                       const SessionDescription& offer,
                                                       bool allow_local_network,
                                                       SessionConfig config) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Unexpected("farlink server is closed");
    if (sessions_.contains(request_id)) {
      return Unexpected(fmt::format("a farlink session for request id {} already exists", request_id));
    }
    if (sessions_.size() >= kMaxSessions) {
      return Unexpected(fmt::format("maximum number of peer connections reached: {}", kMaxSessions));
    }
  }
  LogICEServers("server", config.Configuration.iceServers);
  const bool relay_only = config.Configuration.iceTransportPolicy == "relay";
  PeerSettings settings;
  settings.configuration = config.Configuration;
  const std::vector<log::Attr> policy_attrs{
      {"role", "server"}, {"id", request_id}, {"source", source_qel_id}};
  if (auto st = ConfigureNetworkPolicy(settings.network, relay_only, allow_local_network,
                                       policy_attrs, options_.interfaces);
      !st) {
    return Unexpected(st.error());
  }
  // Configured addresses replace the ones the policy chose; they are not added to them.
  if (!options_.gather_addresses.empty()) settings.network.local_addresses = options_.gather_addresses;
  // Made without `mu_`, so other sessions can be looked up and removed meanwhile.
  auto pc = NewPeerConnection(std::move(settings));
  if (!pc) return Unexpected(fmt::format("failed to create peer connection: {}", pc.error().Message()));

  auto s = std::make_shared<Session>();
  s->id = request_id;
  s->source = source_qel_id;
  s->relay_only = relay_only;
  s->pc = *pc;
  // Both contexts hang off the background one, so the end of the caller's `ctx` does not settle a
  // session that is already running.
  std::tie(s->settled, s->mark_settled) = runtime::WithCancel(runtime::Background());
  std::tie(s->gathered, s->set_gathered) = runtime::WithCancel(runtime::Background());
  s->relay = CandidateRelay::Start(tasks_.Launcher(), std::move(config.OnLocalCandidate));
  log::Debug("Registering new peer connection", {{"id", request_id}});

  size_t peers = 0;
  {
    std::unique_lock lock(mu_);
    std::optional<Error> refused;
    // The server may have closed, or another call taken this id, while the lock was free. A
    // refused session is not in the map, so its relay and connection must be stopped here.
    if (closed_) {
      refused = Error("farlink server is closed");
    } else if (sessions_.contains(request_id)) {
      refused = Error(fmt::format("a farlink session for request id {} already exists", request_id));
    }
    if (refused) {
      lock.unlock();
      s->relay->Stop();
      s->pc->Close();
      return Unexpected(*refused);
    }
    sessions_[request_id] = s;
    peers = sessions_.size();
  }
  log::Info("farlink session created",
            {{"id", request_id}, {"current_peers", peers}, {"max_peers", kMaxSessions}});

  // A session that has not connected in time is ended.
  std::weak_ptr<Session> weak = s;
  const async::TaskLauncher launcher = tasks_.Launcher();
  {
    // The timer's callback takes `mu` too, so one that fires early waits until the timer has been
    // stored.
    std::lock_guard lock(s->mu);
    s->connect_timer = clock_.AfterFunc(options_.connect_limit, [this, weak, launcher] {
      auto live = weak.lock();
      if (!live) return;
      {
        std::lock_guard lock(live->mu);
        // `connected_at` stays set through later disconnects, so this limit covers the first
        // connection only.
        if (live->connected_at) return;
      }
      log::Debug("ending farlink session", {{"id", live->id}, {"reason", "never connected"}});
      EndOnTask(launcher, [this, id = live->id] { RemoveSession(id); });
    });
  }

  // A bare pointer, because the session owns the connection and the connection holds these
  // callbacks: a shared pointer would make a cycle. It stays valid because RemoveSession holds the
  // session until the connection's Close returns, after which no callback runs.
  Session* raw = s.get();
  const IncomingChannel channel_info{request_id, source_qel_id, s->settled};
  s->pc->OnDataChannel([this, raw, channel_info](std::shared_ptr<DataChannel> channel) {
    // The "data" channel stands for the session itself: it is kept here, not given to `handler_`,
    // and its close ends the session.
    if (channel->Label() == "data") {
      {
        std::lock_guard lock(raw->mu);
        raw->data_channel = channel;
      }
      channel->OnClose([this, id = raw->id] { EndLater(id, "the caller closed the session"); });
      // Closed before it was announced here: its close was not seen.
      const std::string ready = channel->ReadyState();
      // OnClose is installed before the state is read, so a close between the two is seen at least
      // once.
      if (ready == "closing" || ready == "closed") EndLater(raw->id, "the caller closed the session");
      return;
    }
    if (handler_) handler_(channel_info, std::move(channel));
  });
  s->pc->OnConnectionStateChange([this, weak](const PeerConnectionState& state) {
    if (auto live = weak.lock()) HandleState(live, state);
  });
  LogICEEvents(*s->pc, "server", /*automatic_renomination=*/false,
               {{"id", request_id}, {"source", source_qel_id}},
               [raw](const IceGatheringState& state) {
                 if (state != "complete") return;
                 // The empty value marks the end of the candidates and is handed on before waiters
                 // on `gathered` wake.
                 raw->HandleLocalCandidate(std::nullopt);
                 raw->set_gathered();
               });
  s->pc->OnIceCandidate([raw](const IceCandidate& candidate) {
    LogGatheredCandidate("server", candidate, {{"id", raw->id}});
    raw->HandleLocalCandidate(candidate);
  });
  s->pc->OnRemoteCandidateRejected([relay_only, allow_local_network,
                                    policy_attrs](const std::string& address) {
    LogRejectedCandidate(address, !allow_local_network, relay_only, policy_attrs);
  });

  auto fail = [&](Error err) -> Expected<SessionDescription> {
    RemoveSession(request_id);
    return Unexpected(std::move(err));
  };
  LogRemoteCandidates("server", offer);
  log::Debug("Setting remote description", {{"type", offer.type}});
  // The callbacks are installed by now, since the connection does not replay events that came
  // before them.
  if (auto st = s->pc->SetRemoteDescription(offer); !st) {
    return fail(Error(fmt::format("failed to set remote description: {}", st.error().Message())));
  }
  const bool trickling = s->DecideTrickle();
  log::Debug("Trickle ICE decided", {{"role", "server"}, {"id", request_id}, {"trickling", trickling}});
  log::Debug("Creating answer");
  auto answer = s->pc->CreateAnswer(ctx);
  if (!answer) {
    return fail(Error(fmt::format("failed to create answer: {}", answer.error().Message())));
  }
  answer->sdp = WithTrickleOption(answer->sdp, true);
  log::Debug("Starting ICE gathering");
  const auto started = clock_.Steady();
  if (auto st = s->pc->SetLocalDescription(*answer); !st) {
    return fail(Error(fmt::format("failed to set local description: {}", st.error().Message())));
  }
  // A trickling caller gets later candidates through the relay, so half a second is spent on the
  // quick ones. Otherwise the answer must hold them all, and gathering gets 20 seconds.
  const std::chrono::nanoseconds wait =
      trickling ? std::chrono::nanoseconds(std::chrono::milliseconds(500))
                : std::chrono::nanoseconds(std::chrono::seconds(20));
  auto [limit, cancel_limit] = runtime::WithTimeout(runtime::Background(), wait, clock_);
  WaitForAny({s->gathered, limit, ctx});
  cancel_limit();
  // Complete gathering wins even if `ctx` has ended too. Failing that, an ended `ctx` is an error
  // in both modes, while running out of time is one only without trickling.
  if (!s->gathered.IsDone()) {
    if (ctx.IsDone()) return fail(*ctx.Err());
    if (!trickling) return fail(Error("ICE gathering timed out"));
  }
  // Read back from the connection because `answer` was made before gathering and lacks the
  // candidates found during the wait.
  auto local = s->pc->LocalDescription();
  if (!local) return fail(Error("failed to set local description: no local description"));
  log::Debug("Session setup complete", {{"duration", clock_.Steady() - started},
                                        {"session_type", local->type},
                                        {"id", request_id}});
  return *local;
}

// Runs inside a connection callback, so it leaves removal to a task. "disconnected" gives the
// session `disconnected_limit` to recover, and states not named here are only logged.
void Server::HandleState(const std::shared_ptr<Session>& s, const PeerConnectionState& state) {
  if (state == "connected") {
    {
      std::lock_guard lock(s->mu);
      // Set on each return to "connected", so the duration logged at the end counts from the
      // latest one.
      s->connected_at = clock_.Now();
      s->connect_timer.Stop();
      s->disconnected_timer.Stop();
    }
    log::Info("farlink connection established",
              {{"role", "server"}, {"id", s->id}, {"relayOnly", s->relay_only}});
    return;
  }
  if (state == "failed" || state == "closed") {
    log::Debug("Peer connection state change", {{"id", s->id}, {"state", state}});
    s->mark_settled();
    EndLater(s->id, "connection " + state);
    return;
  }
  log::Debug("Peer connection state change", {{"id", s->id}, {"state", state}});
  if (state == "disconnected") {
    std::weak_ptr<Session> weak = s;
    const async::TaskLauncher launcher = tasks_.Launcher();
    std::lock_guard lock(s->mu);
    s->disconnected_timer = clock_.AfterFunc(options_.disconnected_limit, [this, weak, launcher] {
      auto live = weak.lock();
      if (!live) return;
      log::Debug("ending farlink session", {{"id", live->id}, {"reason", "disconnected"}});
      EndOnTask(launcher, [this, id = live->id] { RemoveSession(id); });
    });
  }
}

// Several threads may call this for one id: whoever erases the entry under `mu_` does the
// teardown, and the others find nothing and return.
void Server::RemoveSession(const std::string& request_id) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(request_id);
    if (it == sessions_.end()) return;
    s = it->second;
    sessions_.erase(it);
  }
  s->relay->Stop();
  // No lock is held here: Close waits for running callbacks, and some of them need `s->mu`, so
  // holding it would deadlock.
  s->pc->Close();
  std::optional<runtime::WallTime> since;
  {
    std::lock_guard lock(s->mu);
    s->connect_timer.Stop();
    s->disconnected_timer.Stop();
    s->data_channel.reset();
    since = s->connected_at;
  }
  if (since) {
    log::Info("farlink session ended", {{"id", request_id},
                                        {"relayOnly", s->relay_only},
                                        {"connected", clock_.Now() - *since}});
  } else {
    log::Info("farlink session ended - never connected", {{"id", request_id}});
  }
  s->mark_settled();  // after the line, so whoever waits on it finds it
}

qel::Status Server::AddRemoteCandidate(const std::string& request_id,
                                       const IceCandidate& candidate) {
  auto s = Find(request_id);
  // Candidates can trail in after a session has ended, so an unknown id is logged and not treated
  // as an error.
  if (!s) {
    log::Debug("received farlink candidate for unknown or closed session", {{"id", request_id}});
    return Ok();
  }
  {
    std::lock_guard lock(s->mu);
    // A candidate can overtake the offer's processing; it is held, in order of arrival, until
    // DecideTrickle takes it.
    if (!s->remote_desc_set) {
      s->remote_candidate_buf.push_back(candidate);
      return Ok();
    }
  }
  return s->pc->AddIceCandidate(candidate);
}

qel::Status Server::Close() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    // Set in the same hold that copies the ids, so a session still being made is either listed
    // here or refused when it tries to register.
    closed_ = true;
    for (const auto& [id, s] : sessions_) ids.push_back(id);
  }
  // Works from copied ids because RemoveSession locks `mu_` and erases from the map.
  for (const auto& id : ids) RemoveSession(id);
  // Comes last and waits, since the queued end tasks use this server.
  tasks_.StopAndWait();
  return Ok();
}

}  // namespace qel::farlink
