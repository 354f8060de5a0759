// ConnectRemote: the transport of the dashboard's remote mode, requests to
// a sensor reached by its identifier through a farlink connection brokered
// by the cloud. The caller has checked the login and the cloud's
// authorisation already.
//
// The connection opens with fallback (every candidate kind, then relay
// only) without trickle ICE (so the longer attempt limits) and with
// local-network candidates allowed. Requests ask for gzip and replies are
// inflated; each exchange runs on a data channel of its own, bounded by the
// channel's limits (no time-out of the dashboard's own). When the
// connection drops, requests fail with kErrSessionLost and it is redialled
// after a back-off (RemoteSession); `status` tells the screen meanwhile.
//
// The first connection's failure is returned as ConnectWithFallback gave it
// (the dashboard reports "Error connecting: %v"). `close` closes the
// connection and then removes its candidate handler from the cloud client;
// the dashboard runs it when it ends normally.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "cli/listen/polls.h"
#include "cli/listen/remote_session.h"
#include "cloud/farlink/connect_fallback.h"
#include "cloud/qelcloud/client.h"
#include "foundation/errors/error.h"
#include "foundation/runtime/context.h"

namespace qel::listen {

struct RemoteConnection {
  Getter get;
  std::function<void()> close;  // closes, then unregisters; once
  std::function<std::string()> status;  // empty while connected
};

struct RemoteOptions {
  // The connection's settings (tests: gather addresses, attempt limits).
  farlink::ConnectOptions connect;
  // Each exchange's limits on its data channel.
  farlink::ChannelLimits channel;
  // The back-off's clock (the real clock when null; must outlive the
  // connection).
  const runtime::Clock* clock = nullptr;
};

// Blocks while the connection opens; any thread. `cloud` must outlive the
// returned connection.
Expected<RemoteConnection> ConnectRemote(const runtime::Context& ctx, qelcloud::Client& cloud,
                                         const std::string& target, const RemoteOptions& options = {});

}  // namespace qel::listen
