/*
 * Connects to a target in at most two attempts: first with all candidate types, then through
 * relays only if the first error is marked retryable. Each attempt requests a session, builds a
 * client, registers for remote candidates, sends the offer and applies the answer, under a time
 * limit of its own. The mark is set where a failure happens, and not once the caller's own context
 * has ended, so a cancelled caller gets no second attempt from it.
 */
#include "cloud/farlink/connect_fallback.h"

#include "cloud/farlink/connect_errors.h"
#include "foundation/log/log.h"

namespace qel::farlink {

AttemptLimits AttemptLimitsFor(bool disable_trickle) {
  using std::chrono::seconds;
  // The first value limits the attempt with all candidates, the second the relay one: together 30
  // s without trickling, 15 s with it.
  return disable_trickle ? AttemptLimits{seconds(10), seconds(20)}
                         : AttemptLimits{seconds(5), seconds(10)};
}

Expected<Connected> ConnectWithFallback(const runtime::Context& ctx, const std::shared_ptr<Negotiator>& negotiator,
                                        const std::string& target, bool disable_trickle,
                                        bool allow_local_network, const ConnectOptions& options) {
  AttemptLimits limits = AttemptLimitsFor(disable_trickle);
  if (options.limits) limits = {options.limits->first, options.limits->second};
  auto first = ConnectAttempt(ctx, negotiator, target, "all", limits.first, disable_trickle,
                              allow_local_network, options);
  if (first || !IsRetryable(first.error())) return first;
  log::Warn("farlink connection failed, retrying TURN relay only",
            {{"target", target}, {"error", first.error()}});
  return ConnectAttempt(ctx, negotiator, target, "relay", limits.relay, disable_trickle,
                        allow_local_network, options);
}

Expected<Connected> ConnectAttempt(const runtime::Context& ctx, const std::shared_ptr<Negotiator>& negotiator,
                                   const std::string& target, const std::string& policy,
                                   std::chrono::nanoseconds limit, bool disable_trickle,
                                   bool allow_local_network, const ConnectOptions& options) {
  const runtime::Clock& clock = options.clock ? *options.clock : runtime::RealClock();
  runtime::Context attempt = ctx;
  runtime::CancelFunc release = [] {};
  // A limit of zero or less leaves the attempt bounded by ctx alone; release then stays a no-op,
  // so the guard below can call it on every return.
  if (limit > std::chrono::nanoseconds::zero()) {
    std::tie(attempt, release) = runtime::WithTimeout(ctx, limit, clock);
  }
  struct Release {
    runtime::CancelFunc& f;
    ~Release() { f(); }
  } released{release};
  const auto start = clock.Steady();

  auto session = negotiator->RequestSession(attempt, target);
  // Not marked retryable here, since no candidate has been tried yet and a change of policy would
  // not matter.
  if (!session) return Unexpected(Error("requesting farlink session: " + session.error().Message(), session.error()));

  ClientConfig config;
  config.Configuration = session->Configuration;
  config.Configuration.iceTransportPolicy = policy;
  config.LocalNetworkDisabled = !allow_local_network;
  config.Target = target;
  config.RequestID = session->RequestID;
  config.TargetSupportsTrickleICE = session->TargetSupportsTrickleICE;
  config.DisableTrickle = disable_trickle;
  config.clock = options.clock;
  config.gather_addresses = options.gather_addresses;
  config.interfaces = options.interfaces;
  auto client = NewClient(attempt, config);
  if (!client) {
    Error err("creating client: " + client.error().Message(), client.error());
    // If a 5 s attempt limit ends NewClient's 20 s gathering wait, attempt is done but ctx is not,
    // so the relay attempt follows.
    if (IsGatherTimeout(client.error()) && !ctx.IsDone()) err = RetryableError(err);
    return Unexpected(err);
  }
  // The negotiator holds the handler until it is unregistered; a weak pointer keeps it from
  // prolonging the client's life. Registering before the offer goes out lets early candidates
  // reach the client, which holds them until the answer.
  std::weak_ptr<OutgoingClient> weak = *client;
  auto [unregister, fresh] = negotiator->RegisterFarlinkCandidateHandler(
      session->RequestID, [weak](const IceCandidate& candidate) {
        auto c = weak.lock();
        if (!c) return;
        if (auto st = c->AddRemoteCandidate(candidate); !st) {
          log::Error("error adding remote farlink candidate", {{"error", st.error()}});
        }
      });
  (void)fresh;
  const std::string request_id = session->RequestID;
  (*client)->SetOnLocalCandidate([negotiator, request_id](const LocalCandidate& candidate) {
    if (!candidate) return;  // the end of gathering is not sent
    if (auto st = negotiator->FarlinkCandidateSend(request_id, *candidate); !st) {
      log::Error("error sending farlink candidate", {{"error", st.error()}});
    }
  });

  const bool relay_only = policy == "relay";
  auto offer = (*client)->Session();
  Expected<SessionDescription> answer =
      offer ? negotiator->FarlinkOffer(attempt, request_id, *offer, relay_only)
            : Expected<SessionDescription>(Unexpected("no local description"));
  if (!answer) {
    // Unregistered before closing, so that candidates are no longer routed to a client being torn
    // down.
    if (unregister) unregister();
    CloseClient(target, **client);
    Error err("offering farlink: " + answer.error().Message(), answer.error());
    // Only running out of the attempt's time is worth a retry here; an offer refused within the
    // limit is returned as it is.
    if (!ctx.IsDone() && attempt.IsDone()) err = RetryableError(err);
    return Unexpected(err);
  }
  if (auto st = (*client)->Connect(attempt, *answer); !st) {
    if (unregister) unregister();
    CloseClient(target, **client);
    Error err("connecting: " + st.error().Message(), st.error());
    // Unlike a failed offer, any Connect failure is retryable while the caller still waits, as
    // relay candidates may succeed where direct ones did not.
    if (!ctx.IsDone()) err = RetryableError(err);
    return Unexpected(err);
  }
  log::Info("farlink connection established", {{"role", "client"},
                                               {"target", target},
                                               {"relayOnly", relay_only},
                                               {"timeToConnect", clock.Steady() - start}});
  // The handler stays registered for candidates that arrive later; unregistering passes to the
  // caller, who may get an empty function.
  return Connected{*client, unregister};
}

}  // namespace qel::farlink
