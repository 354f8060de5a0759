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
#include <tuple>
#include <vector>

#include "foundation/json/fields.h"

namespace qel::qelcloud {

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

}  // namespace qel::qelcloud
