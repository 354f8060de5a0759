/*
 * Connects the cloud-brokered farlink connection to RemoteSession. ConnectRemote builds a dialer,
 * opens the first link with it, and returns three functions that work on the session. LinkOver
 * turns each new connection into the transport, liveness check and close function that the session
 * expects. The same dialer serves later redials, so it must own all it needs.
 */
#include "cli/listen/remote_transport.h"

#include "cloud/farlink/channel_gzip.h"
#include "cloud/qelcloud/farlink_negotiator.h"
#include "foundation/log/log.h"

namespace qel::listen {

namespace {

// The dashboard's settings of ConnectWithFallback.
constexpr bool kDisableTrickle = true;
constexpr bool kAllowLocalNetwork = true;

RemoteLink LinkOver(farlink::Connected connected, const farlink::ChannelLimits& limits) {
  std::shared_ptr<farlink::OutgoingClient> client = connected.client;
  RemoteLink link;
  link.transport = std::make_shared<farlink::GzipTransport>(
      std::make_shared<farlink::ChannelTransport>(client->Connection(), limits));
  // Both functions hold the client, keeping it alive as long as the link. States other than these
  // two count as standing, so a passing interruption does not drop the link.
  link.alive = [client] {
    const std::string state = client->ConnectionStatus().ConnectionState;
    return state != "failed" && state != "closed";
  };
  link.close = [client, unregister = std::move(connected.unregister)] {
    // A failed close is only logged, so the unregistering after it still runs.
    if (auto st = client->Close(); !st) log::Warn("error closing farlink client", {{"error", st.error()}});
    if (unregister) unregister();
  };
  return link;
}

}  // namespace

Expected<RemoteConnection> ConnectRemote(const runtime::Context& ctx, qelcloud::Client& cloud,
                                         const std::string& target, const RemoteOptions& options) {
  auto negotiator = std::make_shared<qelcloud::FarlinkNegotiator>(cloud);
  // Everything is captured by value because redials happen inside later GETs, after this call's
  // parameters are gone.
  RemoteDialer dial = [negotiator, target, connect = options.connect, limits = options.channel](
                          const runtime::Context& c) -> Expected<RemoteLink> {
    auto connected =
        farlink::ConnectWithFallback(c, negotiator, target, kDisableTrickle, kAllowLocalNetwork, connect);
    if (!connected) return Unexpected(connected.error());
    return LinkOver(std::move(*connected), limits);
  };
  auto session = std::make_shared<RemoteSession>(target, std::move(dial), options.clock);
  if (auto st = session->Open(ctx); !st) return Unexpected(st.error());
  RemoteConnection connection;
  // The three functions share ownership of the session; its destructor closes the link once the
  // last copy is gone.
  connection.get = [session](const runtime::Context& c, const std::string& path) { return session->Get(c, path); };
  connection.close = [session] { session->Close(); };
  connection.status = [session] { return session->StatusText(); };
  return connection;
}

}  // namespace qel::listen
