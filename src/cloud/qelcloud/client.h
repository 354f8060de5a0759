// Client: what the rest of the sensor holds of its cloud link. QelCloud
// speaks to the cloud; NoOpClient stands in when the cloud is left out.
//
// Threads: every operation may be called from any thread at any time, also
// concurrently with every other (Stop included).
//
// Blocking: REST calls run on the caller's thread and block it until the
// whole reply is read, the call's limit passes (20 s unless said otherwise)
// or the context ends (the caller's where one is taken, else the client's,
// which Stop ends). MQTT publications block for at most 10 s waiting for the
// broker's acknowledgement. Setters, status reads, command handlers and the
// background operations return at once.
//
// Errors common to every REST call: "no client certificate found, cannot
// communicate with qel cloud" (kErrNoClientCert) before the first certificate,
// nothing sent; a failed request as the HTTP client gives it (`Get "URL":
// cause`, the URL without query and with invite codes as "{code}"); a reply
// larger than the client takes fails with http::kErrBodyTooLarge (the rest
// is not read). Replies with another status than the one an operation
// expects fail with the operation's text and the status line, e.g. "failed
// to receive invite: 404 Not Found". Calls that need the MQTT link fail with
// "mqtt client not initialized" (kErrMQTTNotInitialized) without one, and
// with "MQTT client is not connected" while it is not connected. A failed
// call changes no state of the client.
//
// Lifetime: the client outlives every call and every callback it was given;
// callbacks run on the client's own tasks and must not destroy it. After Stop
// calls fail or do nothing; the client is not used again.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "probes/bandwidth/types.h"
#include "cloud/qelcloud/mqtt_client.h"
#include "cloud/osm/osm.h"
#include "cloud/qelcloud/replies.h"
#include "cloud/qelcloud/signalling.h"
#include "foundation/errors/error.h"
#include "foundation/runtime/context.h"
#include "records/datasets/push/push_target.h"
#include "shared/commands/command.h"
#include "shared/config/config_override.h"
#include "shared/qelinfo/qelinfo.h"

namespace qel::qelcloud {

using QelCloudStatus = std::string;  // "online", "offline" or ""
using StatusChangeCallback = std::function<void(const QelCloudStatus&)>;

struct DeviceAuthorization {
  bool RequireValidUser = false;
  std::string UserToken;
};

// Also the target of the "cloud" pusher (SendDatasetRecords).
class Client : public datasets::PushTarget {
 public:
  virtual ~Client() = default;

  // Accepts an organisation invite (POST). Another status than 200 fails
  // with "failed to accept invite: <body> when I hit
  // /api/v1/invites/{code}/accept", the body cut to its first 256 bytes.
  virtual qel::Status AcceptInvite(std::string_view code) = 0;
  // Applies a deployment token (limit 5 s). 404 and 409 give the two
  // deployment-token error values themselves (compare with Is); another
  // status "failed to apply deployment token: <status>".
  virtual qel::Status ApplyDeploymentToken(std::string_view token) = 0;
  // Posts the answer to an incoming session. Blocks like a REST call.
  virtual qel::Status FarlinkAnswer(std::string_view request_id,
                                    const SessionDescription& answer) = 0;
  // Whether the user (by token) may open a remote session to the target.
  // Blocks like a REST call.
  virtual qel::Status FarlinkAuthorize(std::string_view target_qel_id,
                                       std::string_view source_qel_id,
                                       std::string_view user_token) = 0;
  // Handler of the "farlinkCandidate" command: routes the candidate to the
  // handler registered for its request. Returns at once.
  virtual void FarlinkCandidate(const commands::Command& command) = 0;
  // Posts one local ICE candidate. Blocks like a REST call.
  virtual qel::Status FarlinkCandidateSend(std::string_view request_id,
                                           const IceCandidate& candidate) = 0;
  // Posts an offer and returns the target's answer, under `ctx`.
  virtual Expected<SessionDescription> FarlinkOffer(const runtime::Context& ctx,
                                                    std::string_view request_id,
                                                    const SessionDescription& offer,
                                                    bool relay_only) = 0;
  // Handler of the "farlinkRequest" command: hands the incoming session to
  // the session callback. Returns at once.
  virtual void FarlinkQel(const commands::Command& command) = 0;
  // Asks the cloud for a remote session to the target, under `ctx`.
  virtual Expected<FarlinkRequestResponse> FarlinkRequest(const runtime::Context& ctx,
                                                          std::string_view target_qel_id) = 0;
  // The sensor id (common name of the current device certificate); empty
  // before the first certificate. Never blocks on I/O.
  virtual std::string GetClientQelID() const = 0;
  // The link address for the user's browser. Another status than 200 fails
  // with "failed to receive link: <status>"; a failure while the reply is
  // read with "error reading response body: <cause>"; a decoding error is
  // returned as it is.
  virtual Expected<WebAuthResponse> GetDeviceLinkURL() = 0;
  // The cloud's configuration override: 200 gives it, parsed and checked;
  // 204 gives none (and no error). Another status fails with "failed to get
  // overrides: <status>"; a failure while the reply is read with "error
  // reading response body: <cause>"; a bad override with "error parsing
  // config override: <cause>".
  virtual Expected<std::optional<config::ConfigOverride>> GetDeviceOverrides() = 0;
  // A device link token. Another status than 200 fails with "failed to
  // receive device token: <status>"; a decoding error is returned.
  virtual Expected<DeviceTokenResponse> GetDeviceToken() = 0;
  // Provider and place of the sensor's public address. Another status than
  // 200 fails with "failed to request GeoIP: <status>"; a failure while the
  // reply is read with "error reading geowan response body: <cause>".
  virtual Expected<osm::GeoWanPayload> GetGeoIP() = 0;
  // An invite's details. Another status than 200 fails with "failed to
  // receive invite: <status>"; a decoding error is returned.
  virtual Expected<OrganizationGuestInvite> GetInvite(std::string_view code) = 0;
  // The account information (limit 5 s); an empty name asks without a
  // query. Another status than 200 fails with "failed to get info:
  // <status>"; a failure while the reply is read with "error reading
  // response body: <cause>"; a decoding error is returned.
  virtual Expected<std::shared_ptr<qelinfo::QelInfo>> GetQelInfo(std::string_view name) = 0;
  // A sensor token for the user: the reply body of a 201, unchanged. Another
  // status fails with "failed to create sensor token: <status>".
  virtual Expected<std::string> GetUserSensorToken(std::string_view user_token) = 0;
  // Links the sensor to the user's account. Another status than 200 fails
  // with "failed to link device: <status>".
  virtual qel::Status LinkDevice(std::string_view device_token, std::string_view user_token) = 0;
  // "online", "offline" or "" (no link, or before its first connection),
  // from the MQTT link's status. Never blocks on I/O.
  virtual qelcloud::QelCloudStatus QelCloudStatus() const = 0;
  // Handler of the "mqttReconnect" command: logs it. Returns at once.
  virtual void ReconnectMQTT(const commands::Command& command) = 0;
  // Routes the remote candidates of `request_id` to `handler`. When the id
  // has a handler already, that one stays and the result is (an unregister
  // that does nothing, false); otherwise (unregister, true). The unregister
  // may be called from any thread, also after the client is gone.
  virtual std::pair<std::function<void()>, bool> RegisterFarlinkCandidateHandler(
      std::string_view request_id, FarlinkCandidateHandler handler) = 0;
  // Removes the link to an organisation. A status outside 2xx fails with
  // "failed to remove device link: <status>".
  virtual qel::Status RemoveDeviceLink(std::string_view organization_id) = 0;
  // Renames the sensor. Another status than 200 fails with "failed to
  // rename device: <status>".
  virtual qel::Status RenameDevice(std::string_view name, const DeviceAuthorization& auth) = 0;
  // Fresh connections after a pause or a network change: drops idle HTTP
  // connections and lets a waiting MQTT reconnection go at once. Returns at
  // once.
  virtual void ResumeNetworkDependencies() = 0;
  // Publishes a command acknowledgement over MQTT (blocks up to 10 s for the
  // broker's answer; none in time counts as success).
  virtual qel::Status SendCommandAck(std::string_view command_id, std::string_view payload) = 0;
  // Uploads one gzip-compressed batch of records as it is, under `ctx`; the
  // format is not looked at (the cloud takes JSON lines only). Another
  // status than 200 fails with "failed to submit datasets: <status>".
  qel::Status SendDatasetRecords(const runtime::Context& ctx, const datasets::Format& format,
                                 std::string_view body) override = 0;
  // Installs the command callback, for the current MQTT link and every later
  // one. It runs on the link's command workers, never on the caller's thread.
  virtual void SetCommandCallback(qelcloud::CommandCallback callback) = 0;
  // Publishes the internet state ("connected", "disconnected",
  // "unresponsive") over MQTT; blocks like SendCommandAck.
  virtual qel::Status SetInternetStatus(std::string_view status,
                                        std::string_view interface_name) = 0;
  // Installs the callback of incoming session requests; a later call
  // replaces it.
  virtual void SetOnFarlinkSession(FarlinkSessionCallback callback) = 0;
  // Installs the callback of cloud status changes, for the current MQTT link
  // and every later one; it runs on a task of the link's.
  virtual void SetStatusChangeCallback(StatusChangeCallback callback) = 0;
  // Declared for the view-only mode; no behaviour.
  virtual void SetViewOnly() = 0;
  // Mutes the sensor (a failure is only logged) and ends the client: its
  // background work ends and calls without a context of their own end.
  // Idempotent; the client is not used again.
  virtual void Stop() = 0;
  // Uploads the report (as JSON) in the background: a try at once, then up
  // to 3 more after failures, until one answers 200 or the client stops.
  // Returns at once; the outcome (and a report that does not encode) is
  // only logged.
  virtual void SubmitBandwidthReport(bandwidth::Report report) = 0;
  // Uploads log text under the client's context. Another status than 200
  // fails with "failed to submit reports: <status>".
  virtual qel::Status SubmitLogs(std::string text) = 0;
  // Publishes the (gzip-compressed) summary over MQTT; blocks like
  // SendCommandAck.
  virtual qel::Status SubmitSummary(std::string_view bytes) = 0;
};

}  // namespace qel::qelcloud
