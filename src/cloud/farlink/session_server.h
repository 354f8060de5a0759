// Server: the target's end of farlink connections. For each session request
// the cloud delivers, NewFarlinkSession answers the caller's offer with a
// peer connection of its own, relays its later local candidates to the
// session's callback and takes the caller's candidates (AddRemoteCandidate).
// Every data channel the caller opens, except its "data" channel (which
// carries nothing and marks the session's life), goes to the server's
// DataChannelHandler, which serves it.
//
// At most kMaxSessions sessions live at once. A session ends, leaves the
// table and raises its settled signal exactly once when:
//   - its connection reports "failed" or "closed";
//   - the caller closes its "data" channel (the caller closed its client);
//   - its connection has not come up within connect_limit of its creation
//     (an answer that never reached the caller, a caller that went away);
//   - its connection stays "disconnected" for disconnected_limit;
//   - a step of NewFarlinkSession fails after it was registered;
//   - the server is closed.
// Ending stops its candidate relay, closes its peer connection and logs
// "farlink session ended" (with "connected", the time it was up) or
// "farlink session ended - never connected".
//
// Threads: every operation from any thread at once. The server's lock is
// never held while a session's lock is taken or the WebRTC stack is called;
// a session's lock never while a candidate is added, queued or handed to a
// callback. Sessions end on tasks of the server's own group, never on the
// stack's threads. Close (and the destructor) ends every session and joins
// the server's tasks.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/farlink/candidate_relay.h"
#include "cloud/farlink/network_policy.h"
#include "cloud/farlink/peer_connection.h"
#include "foundation/async/task_group.h"
#include "foundation/runtime/clock.h"

namespace qel::farlink {

// The last argument of NewFarlinkSession.
struct SessionConfig {
  // From the cloud's command; "relay" as the ICE transport policy when the
  // caller asked for relay only.
  WebRTCConfiguration Configuration;
  // Receives each local candidate (none: the end of gathering) on the
  // session's relay task, in gathering order.
  std::function<void(const LocalCandidate&)> OnLocalCandidate;
};

// The session a served data channel belongs to.
struct IncomingChannel {
  std::string request_id;
  std::string source_qel_id;
  // Done once the session has ended (its connection is then closed).
  runtime::Context session;
};

// Serves one data channel the caller opened; called on a stack thread, so
// it should install the channel's callbacks and return.
using DataChannelHandler =
    std::function<void(const IncomingChannel& session, std::shared_ptr<DataChannel> channel)>;

struct ServerOptions {
  const runtime::Clock* clock = nullptr;  // the real clock when null
  std::chrono::nanoseconds connect_limit = std::chrono::seconds(30);
  std::chrono::nanoseconds disconnected_limit = std::chrono::seconds(30);
  // Gather host candidates only on these addresses (hosts with several
  // networks, tests); empty: as the network policy says.
  std::vector<std::string> gather_addresses;
  std::shared_ptr<InterfaceSource> interfaces;
};

class Server {
 public:
  static constexpr size_t kMaxSessions = 5;

  explicit Server(DataChannelHandler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Answers `offer` with the local description holding the candidates
  // gathered by then: after gathering completes or 500 ms when the caller
  // takes trickled candidates, else after gathering completes ("ICE
  // gathering timed out" after 20 s). Fails, in step order, with "farlink
  // server is closed", "a farlink session for request id %s already
  // exists", "maximum number of peer connections reached: 5", the network
  // policy's error, "failed to create peer connection: %v", "failed to set
  // remote description: %v", "failed to create answer: %v", "failed to set
  // local description: %v", "ICE gathering timed out" or the context's
  // error; from the remote description on, a failure ends the session.
  Expected<SessionDescription> NewFarlinkSession(const runtime::Context& ctx,
                                                 const std::string& request_id,
                                                 const std::string& source_qel_id,
                                                 const SessionDescription& offer,
                                                 bool allow_local_network, SessionConfig config);
  // Done once the session has ended; already done for an id without one.
  runtime::Context SessionSettled(const std::string& request_id) const;
  // Adds a caller's candidate (held until the offer is applied). An unknown
  // or ended session logs "received farlink candidate for unknown or closed
  // session" at debug level and succeeds.
  qel::Status AddRemoteCandidate(const std::string& request_id, const IceCandidate& candidate);
  // Refuses new sessions, ends every live one and joins the server's tasks.
  qel::Status Close();
  // The number of live sessions.
  size_t SessionCount() const;

  struct Session;

 private:
  void RemoveSession(const std::string& request_id);
  // RemoveSession on a task of the server (from stack threads and timers).
  void EndLater(const std::string& request_id, const std::string& why);
  void HandleState(const std::shared_ptr<Session>& s, const PeerConnectionState& state);
  std::shared_ptr<Session> Find(const std::string& request_id) const;

  DataChannelHandler handler_;
  ServerOptions options_;
  const runtime::Clock& clock_;
  async::TaskGroup tasks_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  bool closed_ = false;
};

}  // namespace qel::farlink
