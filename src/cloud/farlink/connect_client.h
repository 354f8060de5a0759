// OutgoingClient: the calling end of a farlink connection. NewClient builds
// the peer connection towards a target sensor (network policy, a "data"
// channel that gives the offer its data-channel section, the offer with or
// without trickle ICE) and waits for the first candidates; the owner then
// sends Session() through the cloud, feeds remote candidates to
// AddRemoteCandidate and applies the answer with Connect, which waits until
// the connection is up. Local candidates gathered before the answer are held
// and, when the answer accepts trickled candidates, relayed after it in
// gathering order to the SetOnLocalCandidate callback (on the relay's task).
//
// Threads: every operation from any thread at once, except from inside a
// callback of the peer connection. Close stops the relay task and closes the
// peer connection; the destructor closes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cloud/farlink/candidate_relay.h"
#include "cloud/farlink/client.h"
#include "cloud/farlink/network_policy.h"
#include "cloud/farlink/peer_connection.h"
#include "foundation/async/task_group.h"
#include "foundation/runtime/clock.h"

namespace qel::farlink {

struct ClientConfig {
  // As the cloud gave it, with the attempt's ICE transport policy.
  WebRTCConfiguration Configuration;
  bool LocalNetworkDisabled = false;
  std::string Target;
  std::string RequestID;
  bool TargetSupportsTrickleICE = false;
  // The offer does not advertise trickle ICE.
  bool DisableTrickle = false;

  // Time of the waits (the real clock when null; must outlive the client).
  const runtime::Clock* clock = nullptr;
  // Gather host candidates only on these addresses (hosts with several
  // networks, tests); empty: as the network policy says.
  std::vector<std::string> gather_addresses;
  // The interfaces the policy reads when the local network is disabled;
  // a snapshot taken then when null.
  std::shared_ptr<InterfaceSource> interfaces;
};

// The initial candidate waits of NewClient and the limit of Connect.
inline constexpr std::chrono::milliseconds kTrickleCandidateWait{500};
inline constexpr std::chrono::seconds kFullGatherWait{20};
inline constexpr std::chrono::seconds kConnectLimit{20};

class OutgoingClient final : public Client {
 public:
  ~OutgoingClient() override;

  // Receives each relayed local candidate (none: end of gathering), on the
  // relay's task. Candidates relayed while none is set are dropped.
  void SetOnLocalCandidate(std::function<void(const LocalCandidate&)> callback);
  // A remote candidate: added now when the answer is applied, else held
  // until it is (in arrival order).
  qel::Status AddRemoteCandidate(const IceCandidate& candidate);
  // Applies `answer` (none fails with "session description is nil"), adds
  // the held remote candidates, decides trickling and waits until the
  // connection is "connected": "peer connection timed out" after 20 s, the
  // context's error when `ctx` ends first. A failure is logged with the
  // connection's states and candidate pairs.
  qel::Status Connect(const runtime::Context& ctx, const std::optional<SessionDescription>& answer);
  // The offer with the candidates gathered so far.
  std::optional<SessionDescription> Session() const;
  farlink::Status ConnectionStatus() const override;
  // Closes the "data" channel first (waiting up to 2 s for the target's
  // acknowledgement of its open, and up to 2 s for the close to be done, so
  // the target learns that the session is over), then the peer connection. Logs "farlink connection ended" when it had connected; a
  // second Close does nothing.
  qel::Status Close() override;
  // The peer connection, for HTTP over its data channels.
  std::shared_ptr<PeerConnection> Connection() const { return pc_; }
  const std::string& Target() const { return target_; }
  bool RelayOnly() const { return relay_only_; }
  // Not specified by the connection; a short description for logs.
  std::string SessionString() const;

 private:
  friend Expected<std::shared_ptr<OutgoingClient>> NewClient(const runtime::Context&, ClientConfig);
  OutgoingClient(ClientConfig config);
  void HandleLocalCandidate(LocalCandidate candidate);
  void DecideTrickle();
  void LogConnectFailure(const std::string& message);

  const runtime::Clock& clock_;
  std::string target_;
  std::string request_id_;
  bool relay_only_ = false;
  std::shared_ptr<PeerConnection> pc_;
  // The "data" channel: closed first on Close, which tells the target the
  // session is over.
  std::shared_ptr<DataChannel> data_channel_;
  runtime::Context data_closed_;
  runtime::CancelFunc set_data_closed_;
  runtime::Context data_opened_;
  runtime::CancelFunc set_data_opened_;
  runtime::Context data_acknowledged_;
  runtime::CancelFunc set_data_acknowledged_;
  async::TaskGroup tasks_;
  std::shared_ptr<CandidateRelay> relay_;
  // Done once gathering completes / the connection is connected.
  runtime::Context gathered_;
  runtime::CancelFunc set_gathered_;
  runtime::Context state_changed_;
  runtime::CancelFunc set_connected_;

  mutable std::mutex mu_;
  std::function<void(const LocalCandidate&)> on_local_candidate_;
  std::vector<LocalCandidate> local_candidate_buf_;
  bool trickle_decided_ = false;
  bool can_trickle_ = false;
  bool remote_desc_set_ = false;
  std::vector<IceCandidate> remote_candidate_buf_;
  std::optional<runtime::WallTime> connected_at_;
  bool closed_ = false;
};

// Builds the client and waits for its first candidates: until gathering
// completes, or 500 ms when the target accepts trickled candidates, or 20 s
// otherwise ("ICE gathering timed out after 20s", a gather timeout), or the
// end of `ctx` ("ICE gathering: <context error>", a gather timeout). Other
// failures: the network policy's error, "failed to create peer connection:
// %v", "failed to create data channel: %v", "failed to create offer: %v",
// "failed to set local description: %v". A failure leaves nothing running.
Expected<std::shared_ptr<OutgoingClient>> NewClient(const runtime::Context& ctx, ClientConfig config);

// Close, logging a failure as the warning "error closing abandoned farlink
// client" ("target", "error").
void CloseClient(const std::string& target, OutgoingClient& client);

}  // namespace qel::farlink
