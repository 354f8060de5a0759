// PeerConnection and DataChannel: the WebRTC peer connection that carries a
// farlink session, behind an interface of our own so that sessions and tests
// never touch the WebRTC stack. One implementation (NewPeerConnection) runs
// GStreamer's webrtcbin over libnice; GStreamer is initialised on the first
// call, so a sensor that never opens a session never loads it.
//
// Threads: every operation may be called from any thread, except from inside
// a callback of the same connection (callbacks run on the stack's own
// threads; an operation that waits for the stack from there could wait on
// itself). Callbacks of one kind are never run at the same time as each
// other, but callbacks of different kinds may be. Installing a callback
// replaces the previous one; install them before the operation that can
// cause them (callbacks are not replayed, except that OnOpen of a channel
// that is open already runs at once on the installing thread).
//
// Lifetime: Close ends the connection and waits until no callback of it is
// running and none will run again; the object may then be released. The
// destructor closes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cloud/qelcloud/signalling.h"
#include "foundation/errors/error.h"
#include "foundation/runtime/context.h"

namespace qel::farlink {

using qelcloud::IceCandidate;
using qelcloud::IceServer;
using qelcloud::SessionDescription;
using qelcloud::WebRTCConfiguration;
using Negotiator = qelcloud::Negotiator;
using SessionRequest = qelcloud::SessionRequest;

// The W3C state names: "new", "connecting", "connected", "disconnected",
// "failed", "closed".
using PeerConnectionState = std::string;
// "new", "checking", "connected", "completed", "failed", "disconnected", "closed".
using IceConnectionState = std::string;
// "new", "gathering", "complete".
using IceGatheringState = std::string;

// One ICE candidate as the statistics and logs describe it.
struct CandidateInfo {
  std::string id;
  std::string type;      // "host", "srflx", "prflx", "relay"
  std::string protocol;  // "udp", "tcp"
  std::string address;
  int port = 0;
  std::string tcp_type;  // "active", "passive", "so" for TCP candidates, else ""

  friend bool operator==(const CandidateInfo&, const CandidateInfo&) = default;
};

// The statistics of a connection, shaped as the W3C statistics report: a map
// from statistics id to entries of the kinds below.
struct CandidatePairStats {
  std::string local_candidate_id;
  std::string remote_candidate_id;
  std::string state;  // "waiting", "in-progress", "failed", "succeeded"
  bool nominated = false;
  uint64_t requests_sent = 0;
  uint64_t responses_received = 0;
  uint64_t requests_received = 0;
  uint64_t responses_sent = 0;
};
struct CandidateStats {
  bool remote = false;  // a remote-candidate entry, else a local-candidate one
  CandidateInfo candidate;
};
struct DataChannelStats {
  std::string label;
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
};
using StatsEntry = std::variant<CandidatePairStats, CandidateStats, DataChannelStats>;
using StatsReport = std::map<std::string, StatsEntry>;

// One data channel of a connection.
class DataChannel {
 public:
  virtual ~DataChannel() = default;
  virtual std::string Label() const = 0;
  // "connecting", "open", "closing", "closed".
  virtual std::string ReadyState() const = 0;
  // Queues a message; fails when the channel is not open or the stack
  // refuses it.
  virtual qel::Status SendText(std::string_view text) = 0;
  virtual qel::Status SendBinary(std::span<const uint8_t> bytes) = 0;
  // Bytes queued and not yet handed to the transport.
  virtual uint64_t BufferedAmount() const = 0;
  // OnBufferedAmountLow fires when the buffered amount falls to this.
  virtual void SetBufferedAmountLowThreshold(uint64_t bytes) = 0;
  // Payload bytes carried so far, each way.
  virtual uint64_t BytesSent() const = 0;
  virtual uint64_t BytesReceived() const = 0;
  // Starts closing; OnClose follows.
  virtual void Close() = 0;

  // Runs once the channel opens; at once when it is open already.
  virtual void OnOpen(std::function<void()> callback) = 0;
  // Each message whole; `binary` tells data from text messages. Messages
  // that arrived before the first callback was set are kept (up to 1 MiB)
  // and handed to it first, in order: a channel the peer opens can carry a
  // message before we hear of the channel.
  virtual void OnMessage(std::function<void(std::string payload, bool binary)> callback) = 0;
  virtual void OnClose(std::function<void()> callback) = 0;
  virtual void OnBufferedAmountLow(std::function<void()> callback) = 0;
  // Runs once the peer is known to have the channel: for a channel we
  // opened, once the peer has answered on it (its acknowledgement of the
  // open); for one the peer opened, at once. Runs at once on the installing
  // thread when that is so already. A channel closed before this may never
  // be seen by the peer at all, nor its closing: the stack can drop an open
  // that is still in flight when the close follows it.
  virtual void OnAcknowledged(std::function<void()> callback) = 0;
};

// How the connection may use the network, fixed when it is made.
struct NetworkSettings {
  // Whether a remote candidate's address may be used (the keep test); none
  // keeps all. Names that are not addresses (mDNS) are given as they are.
  std::function<bool(std::string_view address)> keep_remote;
  // Discard remote candidates named by mDNS host names instead of resolving
  // them.
  bool mdns_disabled = false;
  // Gather host candidates only on these addresses; empty: every address of
  // the stack's choosing (loopback is never chosen unless listed).
  std::vector<std::string> local_addresses;
};

struct PeerSettings {
  WebRTCConfiguration configuration;
  NetworkSettings network;
};

// The longest CreateDataChannel waits for the SCTP association.
inline constexpr std::chrono::seconds kSctpSettleLimit{10};
// The longest Close lets what the channels were given go out; a message the
// peer has not taken by then (it has gone, or stopped reading) is dropped.
inline constexpr std::chrono::seconds kCloseSendLimit{1};

class PeerConnection {
 public:
  virtual ~PeerConnection() = default;

  // A new data channel (reliable and ordered). Channels made before the
  // offer are negotiated with it. While the connection's SCTP association
  // is being set up (descriptions applied, not yet established) this waits
  // until it is established, fails or the connection closes, at most
  // kSctpSettleLimit: a channel made in that moment can be lost by the
  // stack (see gst_peer_connection.cc). Any thread but the connection's
  // own callbacks: the stack's thread that brings the association up may be
  // the one calling (it would wait the whole limit).
  virtual Expected<std::shared_ptr<DataChannel>> CreateDataChannel(std::string_view label) = 0;
  // The offer or answer, waiting for the stack at most until `ctx` ends.
  virtual Expected<SessionDescription> CreateOffer(const runtime::Context& ctx) = 0;
  virtual Expected<SessionDescription> CreateAnswer(const runtime::Context& ctx) = 0;
  virtual qel::Status SetLocalDescription(const SessionDescription& description) = 0;
  // Candidates in the description that the keep test refuses are dropped
  // before the stack sees them.
  virtual qel::Status SetRemoteDescription(const SessionDescription& description) = 0;
  // A remote candidate; one the keep test refuses is dropped (and reported
  // through the rejection callback) and gives no error. An empty candidate
  // line (end of candidates) is taken and ignored.
  virtual qel::Status AddIceCandidate(const IceCandidate& candidate) = 0;
  // The current local description with the candidates gathered so far.
  virtual std::optional<SessionDescription> LocalDescription() const = 0;
  // The remote description as set; none before.
  virtual std::optional<SessionDescription> RemoteDescription() const = 0;

  virtual PeerConnectionState ConnectionState() const = 0;
  virtual IceConnectionState IceState() const = 0;
  virtual IceGatheringState GatheringState() const = 0;
  // "all" or "relay", from the configuration.
  virtual std::string IceTransportPolicy() const = 0;
  // One statistics snapshot.
  virtual StatsReport Stats() const = 0;

  // Each local candidate as it is gathered.
  virtual void OnIceCandidate(std::function<void(const IceCandidate&)> callback) = 0;
  virtual void OnConnectionStateChange(std::function<void(const PeerConnectionState&)> cb) = 0;
  virtual void OnIceConnectionStateChange(std::function<void(const IceConnectionState&)> cb) = 0;
  virtual void OnIceGatheringStateChange(std::function<void(const IceGatheringState&)> cb) = 0;
  // Channels the remote side opens.
  virtual void OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> callback) = 0;
  // The selected candidate pair changed (local, remote).
  virtual void OnSelectedCandidatePairChange(
      std::function<void(const CandidateInfo& local, const CandidateInfo& remote)> cb) = 0;
  // A remote candidate the keep test refused (its address).
  virtual void OnRemoteCandidateRejected(std::function<void(const std::string& address)> cb) = 0;

  // Ends the connection; see Lifetime above. Waits at most kCloseSendLimit
  // for the channels' sends (and then for the stack's own teardown).
  // Idempotent.
  virtual void Close() = 0;
};

// A connection on GStreamer's webrtcbin. Fails when GStreamer or its WebRTC
// plugins cannot be loaded, or when the configuration names an ICE server
// the stack cannot take.
Expected<std::shared_ptr<PeerConnection>> NewPeerConnection(PeerSettings settings);

// Whether the WebRTC stack has been loaded in this process: false until the
// first NewPeerConnection, so a sensor that never opens a session never
// starts GStreamer.
bool WebRTCStackLoaded();

}  // namespace qel::farlink
