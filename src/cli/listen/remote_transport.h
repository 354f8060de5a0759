// ConnectRemote: the transport of the dashboard's remote mode, requests to
// a sensor reached by its identifier through a farlink (remote-session)
// connection brokered by the cloud. The caller has checked the login and
// the cloud's authorisation already.
//
// This build has no farlink client yet: ConnectRemote fails with
// kErrRemoteUnavailable, which the dashboard reports as "Error connecting:
// %v". Once the client exists it opens the connection with fallback here
// and returns a getter over it and the clean-up (close the client, then
// unregister), which the dashboard runs when it ends normally.
#pragma once

#include <functional>
#include <string>

#include "cli/listen/polls.h"
#include "cloud/qelcloud/client.h"
#include "foundation/errors/error.h"
#include "foundation/runtime/context.h"

namespace qel::listen {

// "remote connections are not available in this build".
extern const Error kErrRemoteUnavailable;

struct RemoteConnection {
  Getter get;
  std::function<void()> close;  // closes, then unregisters
};

// Blocks while the connection opens; any thread.
Expected<RemoteConnection> ConnectRemote(const runtime::Context& ctx, qelcloud::Client& cloud,
                                         const std::string& target);

}  // namespace qel::listen
