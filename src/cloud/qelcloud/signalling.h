// What farlink signalling carries through the cloud: session descriptions,
// ICE candidates and WebRTC configurations in the JSON shape of the W3C
// WebRTC dictionaries (RTCSessionDescriptionInit, RTCIceCandidateInit,
// RTCConfiguration), the cloud's reply to a session request, and the
// callbacks through which incoming sessions and remote candidates arrive.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <tuple>
#include <vector>

#include "foundation/errors/error.h"
#include "foundation/json/fields.h"
#include "foundation/runtime/context.h"

namespace qel::qelcloud {

// "not authorized to farlink to this qel": the cloud refused a session to
// the target (401 or 403). Compared with Is, also through wrapping.
extern const Error kErrFarlinkNotAuthorized;

// {"type": "offer" | "pranswer" | "answer" | "rollback", "sdp": text}.
struct SessionDescription {
  std::string type;
  std::string sdp;

  friend bool operator==(const SessionDescription&, const SessionDescription&) = default;
  static constexpr auto kJsonFields = std::tuple{
      json::Field("type", &SessionDescription::type),
      json::Field("sdp", &SessionDescription::sdp),
  };
};

// The body of an offer and, as text, the "offer" of a "farlinkRequest"
// command: a session description plus "relayOnly", left out when false.
struct FarlinkOfferPayload {
  std::string type;
  std::string sdp;
  bool relayOnly = false;

  friend bool operator==(const FarlinkOfferPayload&, const FarlinkOfferPayload&) = default;
  static constexpr auto kJsonFields = std::tuple{
      json::Field("type", &FarlinkOfferPayload::type),
      json::Field("sdp", &FarlinkOfferPayload::sdp),
      json::Field("relayOnly", &FarlinkOfferPayload::relayOnly, json::kOmitEmpty),
  };
};

// Every member is always written, null where absent.
struct IceCandidate {
  std::string candidate;
  std::optional<std::string> sdpMid;
  std::optional<uint16_t> sdpMLineIndex;
  std::optional<std::string> usernameFragment;

  friend bool operator==(const IceCandidate&, const IceCandidate&) = default;
  static constexpr auto kJsonFields = std::tuple{
      json::Field("candidate", &IceCandidate::candidate),
      json::Field("sdpMid", &IceCandidate::sdpMid),
      json::Field("sdpMLineIndex", &IceCandidate::sdpMLineIndex),
      json::Field("usernameFragment", &IceCandidate::usernameFragment),
  };
};

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  std::string credentialType;

  friend bool operator==(const IceServer&, const IceServer&) = default;
  static constexpr auto kJsonFields = std::tuple{
      json::Field("urls", &IceServer::urls),
      json::Field("username", &IceServer::username, json::kOmitEmpty),
      json::Field("credential", &IceServer::credential, json::kOmitEmpty),
      json::Field("credentialType", &IceServer::credentialType, json::kOmitEmpty),
  };
};

// The ICE servers and policies the cloud chose for one session.
struct WebRTCConfiguration {
  std::vector<IceServer> iceServers;
  std::string iceTransportPolicy;  // "all" or "relay"
  std::string bundlePolicy;
  std::string rtcpMuxPolicy;
  std::string peerIdentity;
  int64_t iceCandidatePoolSize = 0;
  std::string sdpSemantics;

  friend bool operator==(const WebRTCConfiguration&, const WebRTCConfiguration&) = default;
  using C = WebRTCConfiguration;
  static constexpr auto kJsonFields = std::tuple{
      json::Field("iceServers", &C::iceServers, json::kOmitEmpty),
      json::Field("iceTransportPolicy", &C::iceTransportPolicy, json::kOmitEmpty),
      json::Field("bundlePolicy", &C::bundlePolicy, json::kOmitEmpty),
      json::Field("rtcpMuxPolicy", &C::rtcpMuxPolicy, json::kOmitEmpty),
      json::Field("peerIdentity", &C::peerIdentity, json::kOmitEmpty),
      json::Field("iceCandidatePoolSize", &C::iceCandidatePoolSize, json::kOmitEmpty),
      json::Field("sdpSemantics", &C::sdpSemantics, json::kOmitEmpty),
  };
};

// The cloud's reply to a session request.
struct FarlinkRequestResponse {
  std::string RequestID;
  WebRTCConfiguration Configuration;
  bool TargetSupportsTrickleICE = false;

  friend bool operator==(const FarlinkRequestResponse&, const FarlinkRequestResponse&) = default;
  using R = FarlinkRequestResponse;
  static constexpr auto kJsonFields = std::tuple{
      json::Field("requestId", &R::RequestID),
      json::Field("configuration", &R::Configuration),
      json::Field("targetSupportsTrickleIce", &R::TargetSupportsTrickleICE),
  };
};

// Where an incoming session request goes: (request id, source sensor id,
// offer, configuration). Called on the command's task; it should hand the
// work on and return.
using FarlinkSessionCallback =
    std::function<void(const std::string& request_id, const std::string& source_qel_id,
                       const SessionDescription& offer, const WebRTCConfiguration& config)>;

// Receives the remote ICE candidates of one request, outside any lock of the
// client (it may register or unregister handlers).
using FarlinkCandidateHandler = std::function<void(const IceCandidate&)>;

// The body of an authorisation: the caller's own sensor id.
struct FarlinkAuthorizeRequest {
  std::string sourceQelId;
  static constexpr auto kJsonFields = std::tuple{
      json::Field("sourceQelId", &FarlinkAuthorizeRequest::sourceQelId),
  };
};

// What a session request gives the outgoing connection.
struct SessionRequest {
  WebRTCConfiguration Configuration;
  std::string RequestID;
  // The target takes candidates one by one after the offer.
  bool TargetSupportsTrickleICE = false;

  friend bool operator==(const SessionRequest&, const SessionRequest&) = default;
};

// The signalling an outgoing connection needs: a session request, the
// target's answer to its offer, and candidates both ways. Declared here, with
// the records it carries, so the cloud client can offer it; the farlink
// library names it farlink::Negotiator.
//
// Threads: every operation may be called from any thread at once. The REST
// operations block like the cloud client's (see client.h).
class Negotiator {
 public:
  virtual ~Negotiator() = default;
  // Routes the remote candidates of `request_id` to `handler`; as
  // Client::RegisterFarlinkCandidateHandler.
  virtual std::pair<std::function<void()>, bool> RegisterFarlinkCandidateHandler(
      std::string_view request_id, FarlinkCandidateHandler handler) = 0;
  // Asks the cloud for a session to `target_qel_id`. A refusal gives
  // kErrFarlinkNotAuthorized (compare with Is).
  virtual Expected<SessionRequest> RequestSession(const runtime::Context& ctx,
                                                  std::string_view target_qel_id) = 0;
  // Posts one local candidate.
  virtual qel::Status FarlinkCandidateSend(std::string_view request_id,
                                           const IceCandidate& candidate) = 0;
  // Posts the offer; gives the target's answer.
  virtual Expected<SessionDescription> FarlinkOffer(const runtime::Context& ctx,
                                                    std::string_view request_id,
                                                    const SessionDescription& offer,
                                                    bool relay_only) = 0;
};

}  // namespace qel::qelcloud
