// The PeerConnection on GStreamer's webrtcbin over libnice.
//
// One pipeline per connection holding one webrtcbin. Action signals are
// emitted from the caller's thread and their promises waited for there;
// webrtcbin's own signals arrive on its threads and are turned into the
// interface's callbacks. Candidate-pair statistics come from libnice (the
// stack's get-stats has none for a connection without media).
#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <cstdio>
#include <string_view>
#include <condition_variable>
#include <mutex>

#include "cloud/farlink/gst_data_channel.h"
#include "cloud/farlink/gst_sctp_sends.h"
#include "cloud/farlink/peer_connection.h"
#include "cloud/farlink/sdp_lines.h"
#include "cloud/farlink/stack_logger.h"
#include "foundation/log/log.h"
#include "foundation/url/url_escape.h"

namespace qel::farlink {

namespace {

// GStreamer is loaded on the first connection only.
qel::Status InitGStreamer() {
  static std::once_flag once;
  static std::optional<Error> failure;
  std::call_once(once, [] {
    GError* error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &error)) {
      failure = Error(std::string("initialising GStreamer: ") + (error ? error->message : "failed"));
      if (error) g_error_free(error);
      return;
    }
    InstallStackLogger();
    GstElementFactory* factory = gst_element_factory_find("webrtcbin");
    if (!factory) {
      failure = Error("initialising GStreamer: the webrtcbin element is not installed");
      return;
    }
    gst_object_unref(factory);
  });
  if (failure) return Unexpected(*failure);
  RefreshStackLogLevel();
  return Ok();
}

std::string UserInfoEscape(std::string_view s) {
  // QueryEscape writes a space as "+" and a plus as "%2B": any "+" left
  // stands for a space, which a URI's user information spells "%20".
  std::string out = url::QueryEscape(s);
  for (size_t pos = out.find('+'); pos != std::string::npos; pos = out.find('+', pos)) {
    out.replace(pos, 1, "%20");
  }
  return out;
}

// "stun:host:port" → "stun://host:port"; "turn:host:port?transport=udp"
// with credentials → "turn://user:pass@host:port?transport=udp" (both
// percent-encoded: TURN REST user names hold ':' and base64 passwords '/',
// '+' and '='). None for other schemes.
std::optional<std::pair<bool, std::string>> StackIceUrl(const IceServer& server,
                                                        std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string scheme(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  while (rest.starts_with("/")) rest.remove_prefix(1);
  if (scheme == "stun" || scheme == "stuns") return std::make_pair(false, "stun://" + std::string(rest));
  if (scheme == "turn" || scheme == "turns") {
    return std::make_pair(true, scheme + "://" + UserInfoEscape(server.username) + ":" +
                                    UserInfoEscape(server.credential) + "@" + std::string(rest));
  }
  return std::nullopt;
}

std::string PeerStateName(GstWebRTCPeerConnectionState s) {
  switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return "connecting";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return "connected";
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return "disconnected";
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return "failed";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return "closed";
    default: return "new";
  }
}

std::string IceStateName(GstWebRTCICEConnectionState s) {
  switch (s) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING: return "checking";
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED: return "connected";
    case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED: return "completed";
    case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED: return "failed";
    case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED: return "disconnected";
    case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED: return "closed";
    default: return "new";
  }
}

std::string GatheringStateName(GstWebRTCICEGatheringState s) {
  switch (s) {
    case GST_WEBRTC_ICE_GATHERING_STATE_GATHERING: return "gathering";
    case GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE: return "complete";
    default: return "new";
  }
}

CandidateInfo FromNice(const NiceCandidate* c) {
  CandidateInfo out;
  switch (c->type) {
    case NICE_CANDIDATE_TYPE_HOST: out.type = "host"; break;
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE: out.type = "srflx"; break;
    case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE: out.type = "prflx"; break;
    case NICE_CANDIDATE_TYPE_RELAYED: out.type = "relay"; break;
  }
  switch (c->transport) {
    case NICE_CANDIDATE_TRANSPORT_UDP: out.protocol = "udp"; break;
    case NICE_CANDIDATE_TRANSPORT_TCP_ACTIVE: out.protocol = "tcp"; out.tcp_type = "active"; break;
    case NICE_CANDIDATE_TRANSPORT_TCP_PASSIVE: out.protocol = "tcp"; out.tcp_type = "passive"; break;
    case NICE_CANDIDATE_TRANSPORT_TCP_SO: out.protocol = "tcp"; out.tcp_type = "so"; break;
  }
  char text[NICE_ADDRESS_STRING_LEN] = {};
  nice_address_to_string(&c->addr, text);
  out.address = text;
  out.port = static_cast<int>(nice_address_get_port(&c->addr));
  out.id = std::string(c->foundation) + "-" + out.address + "-" + std::to_string(out.port);
  return out;
}

// Waits for a promise while watching `ctx`; the promise is interrupted when
// the context ends first. The context usually outlives the wait (an
// attempt's, a session's): its callback is removed before the wait returns,
// and holds a reference of its own, so an end that comes later, or while the
// wait returns, never reaches a promise released since (interrupting an
// answered promise leaves it answered).
const GstStructure* WaitPromise(GstPromise* promise, const runtime::Context& ctx,
                                bool* interrupted) {
  std::shared_ptr<GstPromise> held(gst_promise_ref(promise), gst_promise_unref);
  auto stop = ctx.OnDone([held] { gst_promise_interrupt(held.get()); });
  GstPromiseResult result = gst_promise_wait(promise);
  stop.Remove();
  *interrupted = result != GST_PROMISE_RESULT_REPLIED;
  if (*interrupted) return nullptr;
  return gst_promise_get_reply(promise);
}

class GstPeerConnection final : public PeerConnection,
                                public std::enable_shared_from_this<GstPeerConnection> {
 public:
  explicit GstPeerConnection(PeerSettings settings) : settings_(std::move(settings)) {}
  ~GstPeerConnection() override {
    Close();
    if (webrtc_) gst_object_unref(webrtc_);
  }

  qel::Status Start();

  Expected<std::shared_ptr<DataChannel>> CreateDataChannel(std::string_view label) override {
    if (closed_) return Unexpected("peer connection is closed");
    // The stack links and opens its channels itself when the association
    // comes up; a channel it is making at that moment is linked and opened
    // from two threads at once, and its open can go out before its link is
    // made: the stack then closes it, and the peer never hears of it. Made
    // before or after that moment, a channel takes one path only.
    {
      std::unique_lock lock(mu_);
      sctp_settled_.wait_for(lock, kSctpSettleLimit,
                             [this] { return !sctp_settling_ || closing_; });
    }
    if (closed_) return Unexpected("peer connection is closed");
    GstWebRTCDataChannel* channel = nullptr;
    std::string name(label);
    g_signal_emit_by_name(webrtc_, "create-data-channel", name.c_str(), nullptr, &channel);
    if (!channel) return Unexpected("creating data channel " + name + ": refused by webrtcbin");
    auto wrapped = GstDataChannel::Wrap(channel);
    gst_object_unref(channel);
    std::lock_guard lock(mu_);
    channels_.push_back(wrapped);
    return std::shared_ptr<DataChannel>(wrapped);
  }

  Expected<SessionDescription> CreateOffer(const runtime::Context& ctx) override {
    return CreateDescription(ctx, "create-offer", "offer");
  }
  Expected<SessionDescription> CreateAnswer(const runtime::Context& ctx) override {
    return CreateDescription(ctx, "create-answer", "answer");
  }

  qel::Status SetLocalDescription(const SessionDescription& description) override {
    return SetDescription("set-local-description", description);
  }

  qel::Status SetRemoteDescription(const SessionDescription& description) override {
    std::vector<std::string> rejected;
    SessionDescription kept = description;
    kept.sdp = FilterSdpCandidates(description.sdp, KeepTest(), &rejected);
    for (const auto& address : rejected) Rejected(address);
    if (auto st = Playing(); !st) return st;
    if (auto st = SetDescription("set-remote-description", kept); !st) return st;
    std::lock_guard lock(mu_);
    remote_ = kept;
    return Ok();
  }

  qel::Status AddIceCandidate(const IceCandidate& candidate) override {
    if (closed_) return Unexpected("peer connection is closed");
    if (candidate.candidate.empty()) return Ok();  // end of candidates
    auto info = ParseCandidateLine(candidate.candidate);
    if (!info) return Unexpected("adding ICE candidate: not a candidate line");
    auto keep = KeepTest();
    if (keep && !keep(info->address)) {
      Rejected(info->address);
      return Ok();
    }
    unsigned mline = 0;
    if (candidate.sdpMLineIndex) {
      mline = *candidate.sdpMLineIndex;
    } else if (candidate.sdpMid) {
      std::lock_guard lock(mu_);
      if (!remote_) return Unexpected("adding ICE candidate: no remote description");
      auto found = MLineOfMid(remote_->sdp, *candidate.sdpMid);
      if (!found) return Unexpected("adding ICE candidate: unknown media id " + *candidate.sdpMid);
      mline = *found;
    }
    std::string line = candidate.candidate;
    if (line.starts_with("a=")) line.erase(0, 2);
    g_signal_emit_by_name(webrtc_, "add-ice-candidate", mline, line.c_str());
    return Ok();
  }

  std::optional<SessionDescription> LocalDescription() const override {
    return ReadDescription("local-description");
  }
  std::optional<SessionDescription> RemoteDescription() const override {
    std::lock_guard lock(mu_);
    return remote_;
  }

  PeerConnectionState ConnectionState() const override {
    GstWebRTCPeerConnectionState s{};
    g_object_get(webrtc_, "connection-state", &s, nullptr);
    return PeerStateName(s);
  }
  IceConnectionState IceState() const override {
    GstWebRTCICEConnectionState s{};
    g_object_get(webrtc_, "ice-connection-state", &s, nullptr);
    return IceStateName(s);
  }
  IceGatheringState GatheringState() const override {
    GstWebRTCICEGatheringState s{};
    g_object_get(webrtc_, "ice-gathering-state", &s, nullptr);
    return GatheringStateName(s);
  }
  std::string IceTransportPolicy() const override {
    return settings_.configuration.iceTransportPolicy == "relay" ? "relay" : "all";
  }

  StatsReport Stats() const override;

  void OnIceCandidate(std::function<void(const IceCandidate&)> cb) override { Set(on_candidate_, std::move(cb)); }
  void OnConnectionStateChange(std::function<void(const PeerConnectionState&)> cb) override { Set(on_state_, std::move(cb)); }
  void OnIceConnectionStateChange(std::function<void(const IceConnectionState&)> cb) override { Set(on_ice_state_, std::move(cb)); }
  void OnIceGatheringStateChange(std::function<void(const IceGatheringState&)> cb) override { Set(on_gathering_, std::move(cb)); }
  void OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> cb) override { Set(on_channel_, std::move(cb)); }
  void OnSelectedCandidatePairChange(
      std::function<void(const CandidateInfo&, const CandidateInfo&)> cb) override { Set(on_pair_, std::move(cb)); }
  void OnRemoteCandidateRejected(std::function<void(const std::string&)> cb) override { Set(on_rejected_, std::move(cb)); }

  void Close() override;

  // Signal entry points.
  void HandleIceCandidate(guint mline, const gchar* line);
  void HandleNotify(const char* property);
  void HandleDataChannel(GstWebRTCDataChannel* channel);
  void HandleSelectedPair(guint stream_id, NiceCandidate* local, NiceCandidate* remote);
  void HandleElementAdded(GstElement* element);
  void HandleSctpStreamPad(GstPad* pad);
  void HandleSctpEstablished();

 private:
  // The association is established or never will be.
  void SctpSettled() {
    {
      std::lock_guard lock(mu_);
      sctp_settling_ = false;
    }
    sctp_settled_.notify_all();
  }
  template <class F>
  void Set(F& slot, F value) {
    std::lock_guard lock(mu_);
    slot = std::move(value);
  }
  // A copy of a callback slot, or none once closing began.
  template <class F>
  F Get(const F& slot) {
    std::lock_guard lock(mu_);
    return closing_ ? F() : slot;
  }
  std::function<bool(std::string_view)> KeepTest() const {
    auto keep = settings_.network.keep_remote;
    const bool mdns_disabled = settings_.network.mdns_disabled;
    return [keep, mdns_disabled](std::string_view address) {
      if (mdns_disabled && address.ends_with(".local")) return false;
      return !keep || keep(address);
    };
  }
  void Rejected(const std::string& address) {
    if (auto cb = Get(on_rejected_)) cb(address);
  }
  qel::Status Playing() {
    if (playing_.exchange(true)) return Ok();
    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      return Unexpected("starting the WebRTC pipeline failed");
    }
    return Ok();
  }
  Expected<SessionDescription> CreateDescription(const runtime::Context& ctx, const char* action,
                                                 const char* field);
  qel::Status SetDescription(const char* action, const SessionDescription& description);
  std::optional<SessionDescription> ReadDescription(const char* property) const;

  // Marks a signal handler running; false once closing began.
  bool Enter() {
    std::lock_guard lock(mu_);
    if (closing_) return false;
    ++running_;
    return true;
  }
  void Leave() {
    std::lock_guard lock(mu_);
    if (--running_ == 0) idle_.notify_all();
  }

  PeerSettings settings_;
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  NiceAgent* agent_ = nullptr;
  std::vector<std::pair<gpointer, unsigned long>> handlers_;
  // On elements the stack makes later (its SCTP decoder): each holds a
  // reference; under mu_.
  std::vector<std::pair<gpointer, unsigned long>> stack_handlers_;
  // The stack's SCTP encoders (one per association), each holding a
  // reference; under mu_. Their sends are ended before the pipeline goes.
  std::vector<GstElement*> encoders_;
  SecretRegistration secrets_;
  std::atomic<bool> playing_{false};
  std::atomic<bool> closed_{false};

  mutable std::mutex mu_;
  std::condition_variable idle_;
  bool closing_ = false;
  int running_ = 0;
  // From the moment the stack has an SCTP association (its encoder made)
  // until the association is established, fails or the connection closes;
  // channels are made outside it only (see CreateDataChannel).
  bool sctp_settling_ = false;
  std::condition_variable sctp_settled_;
  std::optional<SessionDescription> remote_;
  std::vector<std::shared_ptr<GstDataChannel>> channels_;
  std::optional<guint> stream_id_;
  std::optional<std::pair<CandidateInfo, CandidateInfo>> selected_;
  std::function<void(const IceCandidate&)> on_candidate_;
  std::function<void(const PeerConnectionState&)> on_state_;
  std::function<void(const IceConnectionState&)> on_ice_state_;
  std::function<void(const IceGatheringState&)> on_gathering_;
  std::function<void(std::shared_ptr<DataChannel>)> on_channel_;
  std::function<void(const CandidateInfo&, const CandidateInfo&)> on_pair_;
  std::function<void(const std::string&)> on_rejected_;
  std::recursive_mutex notify_mu_;  // one state callback at a time
};

// The C entry points of the signals; `self` is the connection, which
// disconnects them all before it is released.
void IceCandidateSignal(GstElement*, guint mline, gchar* line, gpointer self) {
  static_cast<GstPeerConnection*>(self)->HandleIceCandidate(mline, line);
}
void NotifySignal(GObject*, GParamSpec* spec, gpointer self) {
  static_cast<GstPeerConnection*>(self)->HandleNotify(g_param_spec_get_name(spec));
}
void DataChannelSignal(GstElement*, GstWebRTCDataChannel* channel, gpointer self) {
  static_cast<GstPeerConnection*>(self)->HandleDataChannel(channel);
}
void SelectedPairSignal(NiceAgent*, guint stream_id, guint, NiceCandidate* local,
                        NiceCandidate* remote, gpointer self) {
  static_cast<GstPeerConnection*>(self)->HandleSelectedPair(stream_id, local, remote);
}
void DeepElementAddedSignal(GstBin*, GstBin*, GstElement* element, gpointer self) {
  static_cast<GstPeerConnection*>(self)->HandleElementAdded(element);
}
void SctpPadAddedSignal(GstElement*, GstPad* pad, gpointer self) {
  static_cast<GstPeerConnection*>(self)->HandleSctpStreamPad(pad);
}
// Emitted by the SCTP encoder after the stack's own handler (connected
// when the stack made the encoder) has linked and opened the channels it
// had.
void SctpEstablishedSignal(GstElement*, gboolean, gpointer self) {
  static_cast<GstPeerConnection*>(self)->HandleSctpEstablished();
}

qel::Status GstPeerConnection::Start() {
  pipeline_ = gst_pipeline_new(nullptr);
  webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
  if (!pipeline_ || !webrtc_) {
    if (webrtc_) gst_object_unref(gst_object_ref_sink(webrtc_));
    webrtc_ = nullptr;
    return Unexpected("creating webrtcbin failed");
  }
  // Ours as well as the pipeline's: its properties stay readable after Close.
  gst_object_ref(webrtc_);
  gst_bin_add(GST_BIN(pipeline_), webrtc_);
  g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  if (settings_.configuration.iceTransportPolicy == "relay") {
    g_object_set(webrtc_, "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY, nullptr);
  }
  for (const auto& server : settings_.configuration.iceServers) {
    secrets_.Add(server.username);
    secrets_.Add(server.credential);
    for (const auto& url : server.urls) {
      auto stack_url = StackIceUrl(server, url);
      if (!stack_url) continue;
      if (stack_url->first) {
        gboolean ok = FALSE;
        g_signal_emit_by_name(webrtc_, "add-turn-server", stack_url->second.c_str(), &ok);
        if (!ok) return Unexpected("the WebRTC stack refused a TURN server");
      } else {
        g_object_set(webrtc_, "stun-server", stack_url->second.c_str(), nullptr);
      }
    }
  }
  GObject* ice = nullptr;
  g_object_get(webrtc_, "ice-agent", &ice, nullptr);
  if (ice) {
    g_object_get(ice, "agent", &agent_, nullptr);
    g_object_unref(ice);
  }
  if (agent_) {
    // Keepalives are connectivity checks that expect answers, so a peer that
    // vanished without closing fails the connection instead of leaving it
    // "connected" for good.
    g_object_set(agent_, "keepalive-conncheck", TRUE, nullptr);
    // libnice maps ports on the local router by UPnP unless told not to:
    // every connection would search the network for gateways and may ask
    // one to open ports. A sensor does not open its network unasked (and
    // that search runs a thread of its own per connection).
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent_), "upnp")) {
      g_object_set(agent_, "upnp", FALSE, nullptr);
    }
    for (const auto& address : settings_.network.local_addresses) {
      NiceAddress addr;
      nice_address_init(&addr);
      if (!nice_address_set_from_string(&addr, address.c_str())) {
        return Unexpected("not a local address: " + address);
      }
      nice_agent_add_local_address(agent_, &addr);
    }
    handlers_.emplace_back(agent_, g_signal_connect(agent_, "new-selected-pair-full",
                                                    G_CALLBACK(SelectedPairSignal), this));
  }
  handlers_.emplace_back(webrtc_, g_signal_connect(webrtc_, "on-ice-candidate",
                                                   G_CALLBACK(IceCandidateSignal), this));
  handlers_.emplace_back(webrtc_, g_signal_connect(webrtc_, "on-data-channel",
                                                   G_CALLBACK(DataChannelSignal), this));
  // The stack reports no acknowledgement of a channel we opened; its SCTP
  // decoder makes a pad per stream when the peer first sends on it, which
  // for such a channel is the peer's acknowledgement of the open.
  handlers_.emplace_back(webrtc_, g_signal_connect(webrtc_, "deep-element-added",
                                                   G_CALLBACK(DeepElementAddedSignal), this));
  for (const char* property :
       {"notify::connection-state", "notify::ice-connection-state", "notify::ice-gathering-state"}) {
    handlers_.emplace_back(webrtc_,
                           g_signal_connect(webrtc_, property, G_CALLBACK(NotifySignal), this));
  }
  // Channels can be made from READY on; PLAYING follows with the first
  // description (a channel made after PLAYING costs an empty negotiation).
  if (gst_element_set_state(pipeline_, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE) {
    return Unexpected("preparing the WebRTC pipeline failed");
  }
  return Ok();
}

Expected<SessionDescription> GstPeerConnection::CreateDescription(const runtime::Context& ctx,
                                                                  const char* action,
                                                                  const char* field) {
  if (closed_) return Unexpected("peer connection is closed");
  if (auto st = Playing(); !st) return Unexpected(st.error());
  GstPromise* promise = gst_promise_new();
  g_signal_emit_by_name(webrtc_, action, nullptr, promise);
  bool interrupted = false;
  const GstStructure* reply = WaitPromise(promise, ctx, &interrupted);
  if (interrupted) {
    gst_promise_unref(promise);
    return Unexpected(std::string(action) + ": " +
                      (ctx.Err() ? ctx.Err()->Message() : std::string("interrupted")));
  }
  GstWebRTCSessionDescription* description = nullptr;
  GError* error = nullptr;
  if (reply) {
    gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description, nullptr);
    gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
  }
  gst_promise_unref(promise);
  if (!description) {
    std::string why = error ? error->message : "no description";
    if (error) g_error_free(error);
    return Unexpected(std::string(action) + ": " + why);
  }
  if (error) g_error_free(error);
  gchar* text = gst_sdp_message_as_text(description->sdp);
  SessionDescription out{field, text ? text : ""};
  g_free(text);
  gst_webrtc_session_description_free(description);
  return out;
}

qel::Status GstPeerConnection::SetDescription(const char* action,
                                              const SessionDescription& description) {
  if (closed_) return Unexpected("peer connection is closed");
  GstWebRTCSDPType type;
  if (description.type == "offer") {
    type = GST_WEBRTC_SDP_TYPE_OFFER;
  } else if (description.type == "answer") {
    type = GST_WEBRTC_SDP_TYPE_ANSWER;
  } else if (description.type == "pranswer") {
    type = GST_WEBRTC_SDP_TYPE_PRANSWER;
  } else {
    return Unexpected("unsupported session description type \"" + description.type + "\"");
  }
  // The stack's parser takes almost any text; a description starts with
  // its version line.
  if (!description.sdp.starts_with("v=")) return Unexpected("parsing session description failed");
  GstSDPMessage* sdp = nullptr;
  gst_sdp_message_new(&sdp);
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(description.sdp.data()),
                                   static_cast<guint>(description.sdp.size()), sdp) != GST_SDP_OK) {
    gst_sdp_message_free(sdp);
    return Unexpected("parsing session description failed");
  }
  GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(type, sdp);
  GstPromise* promise = gst_promise_new();
  g_signal_emit_by_name(webrtc_, action, desc, promise);
  gst_promise_wait(promise);
  const GstStructure* reply = gst_promise_get_reply(promise);
  GError* error = nullptr;
  if (reply) gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
  gst_promise_unref(promise);
  gst_webrtc_session_description_free(desc);
  if (error) {
    std::string why = error->message;
    g_error_free(error);
    return Unexpected(std::string(action) + ": " + why);
  }
  return Ok();
}

std::optional<SessionDescription> GstPeerConnection::ReadDescription(const char* property) const {
  GstWebRTCSessionDescription* description = nullptr;
  g_object_get(webrtc_, property, &description, nullptr);
  if (!description) return std::nullopt;
  gchar* text = gst_sdp_message_as_text(description->sdp);
  SessionDescription out{gst_webrtc_sdp_type_to_string(description->type), text ? text : ""};
  g_free(text);
  gst_webrtc_session_description_free(description);
  return out;
}

StatsReport GstPeerConnection::Stats() const {
  StatsReport report;
  std::vector<std::shared_ptr<GstDataChannel>> channels;
  std::optional<guint> stream_id;
  {
    std::lock_guard lock(mu_);
    channels = channels_;
    stream_id = stream_id_;
  }
  int index = 0;
  for (const auto& channel : channels) {
    report["data-channel-" + std::to_string(index++)] =
        DataChannelStats{channel->Label(), channel->BytesSent(), channel->BytesReceived()};
  }
  if (agent_ && stream_id) {
    NiceCandidate* local = nullptr;
    NiceCandidate* remote = nullptr;
    if (nice_agent_get_selected_pair(agent_, *stream_id, 1, &local, &remote) && local && remote) {
      CandidateInfo l = FromNice(local);
      CandidateInfo r = FromNice(remote);
      // libnice gives the selected pair only: it is nominated and has
      // succeeded; its check counters are not exposed.
      report["candidate-pair-" + l.id + "-" + r.id] =
          CandidatePairStats{.local_candidate_id = "local-" + l.id,
                             .remote_candidate_id = "remote-" + r.id,
                             .state = "succeeded",
                             .nominated = true};
      report["local-" + l.id] = CandidateStats{false, l};
      report["remote-" + r.id] = CandidateStats{true, r};
    }
  }
  return report;
}

void GstPeerConnection::HandleIceCandidate(guint mline, const gchar* line) {
  if (!Enter()) return;
  auto cb = Get(on_candidate_);
  if (cb && line) {
    IceCandidate candidate;
    candidate.candidate = line;
    candidate.sdpMLineIndex = static_cast<uint16_t>(mline);
    if (auto local = ReadDescription("local-description")) {
      candidate.sdpMid = MidOfMLine(local->sdp, mline);
    }
    std::lock_guard serial(notify_mu_);
    cb(candidate);
  }
  Leave();
}

void GstPeerConnection::HandleNotify(const char* property) {
  if (!Enter()) return;
  std::string name = property ? property : "";
  {
    std::lock_guard serial(notify_mu_);
    if (name == "connection-state") {
      const PeerConnectionState state = ConnectionState();
      if (state == "failed" || state == "closed") SctpSettled();  // never will be
      if (auto cb = Get(on_state_)) cb(state);
    } else if (name == "ice-connection-state") {
      if (auto cb = Get(on_ice_state_)) cb(IceState());
    } else if (name == "ice-gathering-state") {
      if (auto cb = Get(on_gathering_)) cb(GatheringState());
    }
  }
  Leave();
}

void GstPeerConnection::HandleElementAdded(GstElement* element) {
  if (!Enter()) return;
  GstElementFactory* factory = gst_element_get_factory(element);
  const gchar* name = factory ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)) : nullptr;
  if (name && std::string_view(name) == "sctpdec") {
    gst_object_ref(element);
    const unsigned long id =
        g_signal_connect(element, "pad-added", G_CALLBACK(SctpPadAddedSignal), this);
    std::lock_guard lock(mu_);
    stack_handlers_.emplace_back(element, id);
  }
  // The encoder is added before it can reach the peer, so the association
  // cannot be established yet; without the signal (another version of the
  // stack) channels are made without waiting.
  if (name && std::string_view(name) == "sctpenc") {
    gst_object_ref(element);
    std::lock_guard lock(mu_);
    encoders_.push_back(element);
  }
  if (name && std::string_view(name) == "sctpenc" &&
      g_signal_lookup("sctp-association-established", G_OBJECT_TYPE(element)) != 0) {
    gst_object_ref(element);
    const unsigned long id = g_signal_connect(element, "sctp-association-established",
                                              G_CALLBACK(SctpEstablishedSignal), this);
    std::lock_guard lock(mu_);
    stack_handlers_.emplace_back(element, id);
    sctp_settling_ = true;
  }
  Leave();
}

void GstPeerConnection::HandleSctpStreamPad(GstPad* pad) {
  if (!Enter()) return;
  gchar* name = gst_pad_get_name(pad);
  unsigned stream = 0;
  const bool is_stream = name && std::sscanf(name, "src_%u", &stream) == 1;
  g_free(name);
  if (is_stream) {
    std::vector<std::shared_ptr<GstDataChannel>> channels;
    {
      std::lock_guard lock(mu_);
      channels = channels_;
    }
    for (const auto& channel : channels) {
      if (channel->StreamId() == stream) channel->HandleAcknowledged();
    }
  }
  Leave();
}

void GstPeerConnection::HandleSctpEstablished() {
  if (!Enter()) return;
  SctpSettled();
  Leave();
}

void GstPeerConnection::HandleDataChannel(GstWebRTCDataChannel* channel) {
  if (!Enter()) return;
  auto wrapped = GstDataChannel::Wrap(channel);
  wrapped->HandleAcknowledged();  // the peer opened it
  {
    std::lock_guard lock(mu_);
    channels_.push_back(wrapped);
  }
  if (auto cb = Get(on_channel_)) cb(wrapped);
  Leave();
}

void GstPeerConnection::HandleSelectedPair(guint stream_id, NiceCandidate* local,
                                           NiceCandidate* remote) {
  if (!Enter()) return;
  if (local && remote) {
    CandidateInfo l = FromNice(local);
    CandidateInfo r = FromNice(remote);
    {
      std::lock_guard lock(mu_);
      stream_id_ = stream_id;
      selected_ = std::make_pair(l, r);
    }
    std::lock_guard serial(notify_mu_);
    if (auto cb = Get(on_pair_)) cb(l, r);
  }
  Leave();
}

void GstPeerConnection::Close() {
  if (closed_.exchange(true)) return;
  std::vector<std::shared_ptr<GstDataChannel>> channels;
  std::vector<std::pair<gpointer, unsigned long>> stack_handlers;
  std::vector<GstElement*> encoders;
  {
    std::unique_lock lock(mu_);
    closing_ = true;
    sctp_settled_.notify_all();
    idle_.wait(lock, [this] { return running_ == 0; });
    channels.swap(channels_);
    stack_handlers.swap(stack_handlers_);
    encoders.swap(encoders_);
  }
  for (auto& channel : channels) channel->Detach();
  for (auto& [object, id] : handlers_) g_signal_handler_disconnect(object, id);
  handlers_.clear();
  for (auto& [object, id] : stack_handlers) {
    g_signal_handler_disconnect(object, id);
    gst_object_unref(object);
  }
  // Taking the pipeline down waits for every channel's send to leave the
  // SCTP encoder, which a peer that takes nothing more never lets happen,
  // and may close the association's socket under a send still in it: what
  // was handed to the channels gets a moment to go out, then the sends are
  // ended (see gst_sctp_sends.h).
  EndSctpSends(
      encoders,
      [&channels] {
        return std::any_of(channels.begin(), channels.end(),
                           [](const auto& channel) { return channel->BufferedAmount() > 0; });
      },
      kCloseSendLimit);
  if (pipeline_) {
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
    pipeline_ = nullptr;
  }
  for (GstElement* encoder : encoders) gst_object_unref(encoder);
  if (agent_) {
    g_object_unref(agent_);
    agent_ = nullptr;
  }
}

}  // namespace

bool WebRTCStackLoaded() { return gst_is_initialized(); }

Expected<std::shared_ptr<PeerConnection>> NewPeerConnection(PeerSettings settings) {
  if (auto st = InitGStreamer(); !st) return Unexpected(st.error());
  auto pc = std::make_shared<GstPeerConnection>(std::move(settings));
  if (auto st = pc->Start(); !st) {
    pc->Close();
    return Unexpected(st.error());
  }
  return std::shared_ptr<PeerConnection>(pc);
}

}  // namespace qel::farlink
