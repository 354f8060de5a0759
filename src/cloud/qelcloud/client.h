// Client: what the rest of the sensor holds of its cloud link. QelCloud
// speaks to the cloud; NoOpClient stands in when the cloud is left out.
//
// Every operation may be called from any thread at any time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/qelcloud/replies.h"
#include "foundation/errors/error.h"
#include "foundation/runtime/context.h"
#include "shared/config/config_override.h"
#include "shared/qelinfo/qelinfo.h"

namespace qel::qelcloud {

using QelCloudStatus = std::string;  // "online", "offline" or ""

struct DeviceAuthorization {
  bool RequireValidUser = false;
  std::string UserToken;
};

class Client {
 public:
  virtual ~Client() = default;

  virtual qel::Status AcceptInvite(std::string_view code) = 0;
  // 404 and 409 give the two deployment-token error values themselves.
  virtual qel::Status ApplyDeploymentToken(std::string_view token) = 0;
  // The sensor id; empty before the first certificate.
  virtual std::string GetClientQelID() const = 0;
  virtual Expected<WebAuthResponse> GetDeviceLinkURL() = 0;
  virtual Expected<DeviceTokenResponse> GetDeviceToken() = 0;
  // The cloud's configuration override; none (and no error) when there is none.
  virtual Expected<std::optional<config::ConfigOverride>> GetDeviceOverrides() = 0;
  virtual Expected<OrganizationGuestInvite> GetInvite(std::string_view code) = 0;
  // The account information; an empty name asks without a query.
  virtual Expected<std::shared_ptr<qelinfo::QelInfo>> GetQelInfo(std::string_view name) = 0;
  virtual Expected<std::string> GetUserSensorToken(std::string_view user_token) = 0;
  virtual qel::Status LinkDevice(std::string_view device_token, std::string_view user_token) = 0;
  virtual qelcloud::QelCloudStatus QelCloudStatus() const = 0;
  virtual qel::Status RemoveDeviceLink(std::string_view organization_id) = 0;
  virtual qel::Status RenameDevice(std::string_view name, const DeviceAuthorization& auth) = 0;
  // Fresh connections after a pause or a network change.
  virtual void ResumeNetworkDependencies() = 0;
  // Uploads a gzip-compressed batch of JSON-lines records.
  // Publishes a command acknowledgement; "mqtt client not initialized"
  // without a link.
  virtual qel::Status SendCommandAck(std::string_view command_id, std::string_view payload) = 0;
  // Publishes the internet state ("connected", "disconnected", "unresponsive").
  virtual qel::Status SetInternetStatus(std::string_view status,
                                        std::string_view interface_name) = 0;
  virtual qel::Status SendDatasetRecords(const runtime::Context& ctx, std::string body) = 0;
  // Ends the client; it is not used again.
  virtual void Stop() = 0;
  // Uploads the report (its JSON) in the background; returns at once.
  virtual void SubmitBandwidthReport(std::string report_json) = 0;
  virtual qel::Status SubmitLogs(std::string text) = 0;
  virtual qel::Status SubmitSummary(std::string_view bytes) = 0;
};

}  // namespace qel::qelcloud
