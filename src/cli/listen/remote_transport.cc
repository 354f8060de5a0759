#include "cli/listen/remote_transport.h"

namespace qel::listen {

const Error kErrRemoteUnavailable("remote connections are not available in this build");

Expected<RemoteConnection> ConnectRemote(const runtime::Context&, qelcloud::Client&, const std::string&) {
  return Unexpected(kErrRemoteUnavailable);
}

}  // namespace qel::listen
