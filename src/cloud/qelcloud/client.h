// Client: what the rest of the sensor holds of its cloud link. QelCloud
// speaks to the cloud; NoOpClient stands in when the cloud is left out.
//
// Every operation may be called from any thread at any time. REST calls run
// on the caller's thread and block it until the reply is read or the
// request's limit passes (20 s unless said otherwise).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

  virtual qel::Status AcceptInvite(std::string_view code) = 0;
  // 404 and 409 give the two deployment-token error values themselves.
  virtual qel::Status ApplyDeploymentToken(std::string_view token) = 0;
  // Posts the answer to an incoming session.
  virtual qel::Status FarlinkAnswer(std::string_view request_id,
                                    const SessionDescription& answer) = 0;
  // Whether the user (by token) may open a remote session to the target.
  virtual qel::Status FarlinkAuthorize(std::string_view target_qel_id,
                                       std::string_view source_qel_id,
                                       std::string_view user_token) = 0;
  // Handler of the "farlinkCandidate" command.
  virtual void FarlinkCandidate(const commands::Command& command) = 0;
  // Posts one local ICE candidate.
  virtual qel::Status FarlinkCandidateSend(std::string_view request_id,
                                           const IceCandidate& candidate) = 0;
  // Posts an offer and returns the target's answer.
  virtual Expected<SessionDescription> FarlinkOffer(const runtime::Context& ctx,
                                                    std::string_view request_id,
                                                    const SessionDescription& offer,
                                                    bool relay_only) = 0;
  // Handler of the "farlinkRequest" command.
  virtual void FarlinkQel(const commands::Command& command) = 0;
  // Asks the cloud for a remote session to the target.
  virtual Expected<FarlinkRequestResponse> FarlinkRequest(const runtime::Context& ctx,
                                                          std::string_view target_qel_id) = 0;
  // The sensor id; empty before the first certificate.
  virtual std::string GetClientQelID() const = 0;
  virtual Expected<WebAuthResponse> GetDeviceLinkURL() = 0;
  // The cloud's configuration override; none (and no error) when there is none.
  virtual Expected<std::optional<config::ConfigOverride>> GetDeviceOverrides() = 0;
  virtual Expected<DeviceTokenResponse> GetDeviceToken() = 0;
  // Provider and place of the sensor's public address.
  virtual Expected<osm::GeoWanPayload> GetGeoIP() = 0;
  virtual Expected<OrganizationGuestInvite> GetInvite(std::string_view code) = 0;
  // The account information; an empty name asks without a query.
  virtual Expected<std::shared_ptr<qelinfo::QelInfo>> GetQelInfo(std::string_view name) = 0;
  virtual Expected<std::string> GetUserSensorToken(std::string_view user_token) = 0;
  virtual qel::Status LinkDevice(std::string_view device_token, std::string_view user_token) = 0;
  virtual qelcloud::QelCloudStatus QelCloudStatus() const = 0;
  // Handler of the "mqttReconnect" command.
  virtual void ReconnectMQTT(const commands::Command& command) = 0;
  // Routes the remote candidates of `request_id` to `handler`. When the id
  // has a handler already, that one stays and the result is (an unregister
  // that does nothing, false); otherwise (unregister, true).
  virtual std::pair<std::function<void()>, bool> RegisterFarlinkCandidateHandler(
      std::string_view request_id, FarlinkCandidateHandler handler) = 0;
  virtual qel::Status RemoveDeviceLink(std::string_view organization_id) = 0;
  virtual qel::Status RenameDevice(std::string_view name, const DeviceAuthorization& auth) = 0;
  // Fresh connections after a pause or a network change.
  virtual void ResumeNetworkDependencies() = 0;
  // Publishes a command acknowledgement; "mqtt client not initialized"
  // without a link.
  virtual qel::Status SendCommandAck(std::string_view command_id, std::string_view payload) = 0;
  // Uploads one gzip-compressed batch of records as it is; the format is not
  // looked at (the cloud takes JSON lines only).
  qel::Status SendDatasetRecords(const runtime::Context& ctx, const datasets::Format& format,
                                 std::string_view body) override = 0;
  // Installs the command callback.
  virtual void SetCommandCallback(qelcloud::CommandCallback callback) = 0;
  // Publishes the internet state ("connected", "disconnected", "unresponsive").
  virtual qel::Status SetInternetStatus(std::string_view status,
                                        std::string_view interface_name) = 0;
  // Installs the callback of incoming session requests; a later call
  // replaces it.
  virtual void SetOnFarlinkSession(FarlinkSessionCallback callback) = 0;
  // Installs the callback of cloud status changes.
  virtual void SetStatusChangeCallback(StatusChangeCallback callback) = 0;
  // Declared for the view-only mode; no behaviour.
  virtual void SetViewOnly() = 0;
  // Ends the client; it is not used again.
  virtual void Stop() = 0;
  // Uploads the report (its JSON) in the background; returns at once.
  virtual void SubmitBandwidthReport(std::string report_json) = 0;
  virtual qel::Status SubmitLogs(std::string text) = 0;
  virtual qel::Status SubmitSummary(std::string_view bytes) = 0;
};

}  // namespace qel::qelcloud
