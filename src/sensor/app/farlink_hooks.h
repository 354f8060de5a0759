// The assembly's farlink hooks: the sensor API's outgoing connect (through
// the cloud client's signalling, with fallback to relay only) and the
// acceptance of incoming sessions the cloud delivers.
//
// Threads: the returned functions may be called from any thread at once.
#pragma once

#include <memory>

#include "cloud/farlink/session_server.h"
#include "cloud/qelcloud/client.h"
#include "foundation/async/task_group.h"
#include "sensor/sensorapi/handlers.h"

namespace qel::app {

// ConnectWithFallback over a negotiator around `cloud` (kept alive by every
// connected client, whose relay sends later candidates through it), with
// trickle ICE and the caller's local-network permission.
sensorapi::FarlinkConnectFunc FarlinkConnector(std::shared_ptr<qelcloud::Client> cloud);

// acceptFarlinkSession: for each session request, a task in `tasks`
// registers the request's remote-candidate handler with `cloud` (an id
// registered already is a duplicate command: debug "farlink session already
// in progress, ignoring duplicate command" and nothing more), creates the
// session on `server` under the tasks' context (local candidates go to the
// cloud; "error sending farlink candidate" on failure), sends the answer
// ("error creating farlink session" / "error sending farlink answer" on
// failure, which removes the handler at once), then waits until the session
// has ended or the service stops and removes the handler. A server that is
// gone refuses like a closed one. `cloud` is held weakly (it keeps the
// returned callback).
qelcloud::FarlinkSessionCallback FarlinkSessionAcceptor(std::shared_ptr<qelcloud::Client> cloud,
                                                        std::weak_ptr<farlink::Server> server,
                                                        async::TaskLauncher tasks,
                                                        bool allow_local_network);

// The data channels of incoming sessions: each an HTTP exchange with `api`
// (the sensor API's in-process handler), run on `tasks`. The channel server
// sets the origin headers from the session's authenticated peer, whatever
// the peer sent. Called on the stack's threads; installs callbacks only.
farlink::DataChannelHandler FarlinkChannelHandler(sensorapi::HandlerFunc api,
                                                  async::TaskLauncher tasks);

}  // namespace qel::app
