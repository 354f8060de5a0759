/*
 * Connects the Farlink library to the cloud client and the sensor API, for outgoing connections,
 * incoming sessions and the requests that arrive over their channels. An incoming offer becomes a
 * task that registers for remote candidates, creates the session, sends the answer and hands the
 * clean-up to a second task. Ownership is the delicate part: long-lived callbacks hold the server
 * or the client weakly, while work in progress holds the client strongly.
 */
#include "sensor/app/farlink_hooks.h"

#include "cloud/farlink/channel_server.h"
#include "cloud/farlink/connect_fallback.h"
#include "cloud/qelcloud/farlink_negotiator.h"
#include "foundation/log/log.h"
#include "sensor/sensorapi/farlink_handler.h"

namespace qel::app {

namespace {

// A negotiator that keeps its cloud client alive.
std::shared_ptr<qelcloud::Negotiator> OwningNegotiator(std::shared_ptr<qelcloud::Client> cloud) {
  // The negotiator is built on a plain reference to the client, so both live in one holder. The
  // client is declared first and therefore destroyed last. The returned pointer shares ownership
  // of the holder but points at the negotiator inside it.
  struct Holder {
    std::shared_ptr<qelcloud::Client> cloud;
    qelcloud::FarlinkNegotiator negotiator;
  };
  auto holder = std::make_shared<Holder>(Holder{cloud, qelcloud::FarlinkNegotiator(*cloud)});
  return std::shared_ptr<qelcloud::Negotiator>(holder, &holder->negotiator);
}

}  // namespace

sensorapi::FarlinkConnectFunc FarlinkConnector(std::shared_ptr<qelcloud::Client> cloud) {
  return [cloud](const runtime::Context& ctx, std::string_view qel_id, bool local_network_allowed)
             -> Expected<std::pair<std::shared_ptr<farlink::Client>,
                                   httpbridge::FarlinkPool::Unregister>> {
    auto connected = farlink::ConnectWithFallback(ctx, OwningNegotiator(cloud), std::string(qel_id),
                                                  /*disable_trickle=*/false, local_network_allowed);
    if (!connected) return Unexpected(connected.error());
    return std::make_pair(std::shared_ptr<farlink::Client>(connected->client),
                          httpbridge::FarlinkPool::Unregister(connected->unregister));
  };
}

qelcloud::FarlinkSessionCallback FarlinkSessionAcceptor(std::shared_ptr<qelcloud::Client> cloud,
                                                        std::weak_ptr<farlink::Server> server,
                                                        async::TaskLauncher tasks,
                                                        bool allow_local_network) {
  // The cloud client keeps this callback: it is held weakly here.
  std::weak_ptr<qelcloud::Client> weak_cloud = cloud;
  return [weak_cloud, server, tasks, allow_local_network](
             const std::string& request_id, const std::string& source_qel_id,
             const qelcloud::SessionDescription& offer,
             const qelcloud::WebRTCConfiguration& configuration) {
    // The work moves to a task so the cloud client's callback can return at once. The capture by
    // value matters: the parameters are references that may be gone when the task runs. Failures
    // are logged and the task still returns Ok.
    tasks.Run("farlink-accept", [=]() -> qel::Status {
      auto cloud = weak_cloud.lock();
      if (!cloud) return Ok();
      // Registering comes before the session is created and also serves as the duplicate check. A
      // second command with the same request id gets fresh == false and leaves without calling
      // unregister, since the registration belongs to the session already under way. Later
      // failures do unregister.
      auto [unregister, fresh] = cloud->RegisterFarlinkCandidateHandler(
          request_id, [server, request_id](const qelcloud::IceCandidate& candidate) {
            auto s = server.lock();
            if (!s) return;
            if (auto st = s->AddRemoteCandidate(request_id, candidate); !st) {
              log::Error("error adding remote farlink candidate", {{"error", st.error()}});
            }
          });
      if (!fresh) {
        log::Debug("farlink session already in progress, ignoring duplicate command",
                   {{"requestID", request_id}});
        return Ok();
      }
      auto s = server.lock();
      if (!s) {
        unregister();
        log::Error("error creating farlink session", {{"error", Error("farlink server is closed")}});
        return Ok();
      }
      farlink::SessionConfig config;
      config.Configuration = configuration;
      // Holds the client strongly, so it stays alive as long as the session keeps this callback.
      // An empty candidate is not sent.
      config.OnLocalCandidate = [cloud, request_id](const farlink::LocalCandidate& candidate) {
        if (!candidate) return;
        if (auto st = cloud->FarlinkCandidateSend(request_id, *candidate); !st) {
          log::Error("error sending farlink candidate", {{"error", st.error()}});
        }
      };
      auto answer = s->NewFarlinkSession(tasks.Context(), request_id, source_qel_id, offer,
                                         allow_local_network, std::move(config));
      if (!answer) {
        unregister();
        log::Error("error creating farlink session", {{"error", answer.error()}});
        return Ok();
      }
      if (auto st = cloud->FarlinkAnswer(request_id, *answer); !st) {
        unregister();
        log::Error("error sending farlink answer", {{"error", st.error()}});
        return Ok();
      }
      runtime::Context settled = s->SessionSettled(request_id);
      s.reset();
      tasks.Run("farlink-settle", [settled, unregister = unregister, ctx = tasks.Context()]() -> qel::Status {
        // Waits for whichever comes first, the session settling or the service ending: the new
        // context is a child of the service's and is also cancelled when the session settles. The
        // candidate handler stays registered until then, so late remote candidates still reach the
        // session.
        auto [any, cancel] = runtime::WithCancel(ctx);
        auto reg = settled.OnDone(cancel);
        any.Wait();
        reg.Remove();
        cancel();
        unregister();
        return Ok();
      });
      return Ok();
    });
  };
}

farlink::DataChannelHandler FarlinkChannelHandler(sensorapi::HandlerFunc api,
                                                  async::TaskLauncher tasks) {
  farlink::RequestHandler handler = sensorapi::FarlinkRequestHandler(std::move(api));
  return [handler = std::move(handler), tasks = std::move(tasks)](
             const farlink::IncomingChannel& session,
             std::shared_ptr<farlink::DataChannel> channel) {
    // The peer's id comes from the session, not from the channel's content, and goes along so that
    // the handler knows who is asking.
    farlink::ServeDataChannel(channel, handler, session.source_qel_id, tasks);
  };
}

}  // namespace qel::app
