// NoOpClient: the cloud link when the cloud is left out. Reports, uploads
// and publications succeed doing nothing, the status is "offline", account
// information and overrides come back empty, and the account, link,
// deployment-token and farlink calls fail with the one error
// kErrCloudDisabled. Holds no state; callbacks given to it are dropped.
#pragma once

#include "cloud/qelcloud/client.h"

namespace qel::qelcloud {

// "qel cloud is disabled": one value for the process, compared by identity.
extern const Error kErrCloudDisabled;

class NoOpClient final : public Client {
 public:
  qel::Status AcceptInvite(std::string_view) override { return Unexpected(kErrCloudDisabled); }
  qel::Status ApplyDeploymentToken(std::string_view) override {
    return Unexpected(kErrCloudDisabled);
  }
  qel::Status FarlinkAnswer(std::string_view, const SessionDescription&) override {
    return Unexpected(kErrCloudDisabled);
  }
  qel::Status FarlinkAuthorize(std::string_view, std::string_view, std::string_view) override {
    return Unexpected(kErrCloudDisabled);
  }
  void FarlinkCandidate(const commands::Command&) override {}
  qel::Status FarlinkCandidateSend(std::string_view, const IceCandidate&) override {
    return Unexpected(kErrCloudDisabled);
  }
  Expected<SessionDescription> FarlinkOffer(const runtime::Context&, std::string_view,
                                            const SessionDescription&, bool) override {
    return Unexpected(kErrCloudDisabled);
  }
  void FarlinkQel(const commands::Command&) override {}
  Expected<FarlinkRequestResponse> FarlinkRequest(const runtime::Context&,
                                                  std::string_view) override {
    return Unexpected(kErrCloudDisabled);
  }
  std::string GetClientQelID() const override { return ""; }
  Expected<WebAuthResponse> GetDeviceLinkURL() override { return Unexpected(kErrCloudDisabled); }
  Expected<std::optional<config::ConfigOverride>> GetDeviceOverrides() override {
    return std::optional<config::ConfigOverride>();
  }
  Expected<DeviceTokenResponse> GetDeviceToken() override { return Unexpected(kErrCloudDisabled); }
  Expected<osm::GeoWanPayload> GetGeoIP() override { return Unexpected(kErrCloudDisabled); }
  Expected<OrganizationGuestInvite> GetInvite(std::string_view) override {
    return Unexpected(kErrCloudDisabled);
  }
  // Present but empty, so a caller testing for "linked" finds no owners.
  Expected<std::shared_ptr<qelinfo::QelInfo>> GetQelInfo(std::string_view) override {
    return std::make_shared<qelinfo::QelInfo>();
  }
  Expected<std::string> GetUserSensorToken(std::string_view) override {
    return Unexpected(kErrCloudDisabled);
  }
  qel::Status LinkDevice(std::string_view, std::string_view) override {
    return Unexpected(kErrCloudDisabled);
  }
  qelcloud::QelCloudStatus QelCloudStatus() const override { return "offline"; }
  void ReconnectMQTT(const commands::Command&) override {}
  std::pair<std::function<void()>, bool> RegisterFarlinkCandidateHandler(
      std::string_view, FarlinkCandidateHandler) override {
    return {[] {}, true};
  }
  qel::Status RemoveDeviceLink(std::string_view) override { return Unexpected(kErrCloudDisabled); }
  qel::Status RenameDevice(std::string_view, const DeviceAuthorization&) override {
    return Unexpected(kErrCloudDisabled);
  }
  void ResumeNetworkDependencies() override {}
  qel::Status SendCommandAck(std::string_view, std::string_view) override { return Ok(); }
  qel::Status SendDatasetRecords(const runtime::Context&, const datasets::Format&,
                                 std::string_view) override {
    return Ok();
  }
  void SetCommandCallback(qelcloud::CommandCallback) override {}
  qel::Status SetInternetStatus(std::string_view, std::string_view) override { return Ok(); }
  void SetOnFarlinkSession(FarlinkSessionCallback) override {}
  void SetStatusChangeCallback(StatusChangeCallback) override {}
  void SetViewOnly() override {}
  void Stop() override {}
  void SubmitBandwidthReport(bandwidth::Report) override {}
  qel::Status SubmitLogs(std::string) override { return Ok(); }
  qel::Status SubmitSummary(std::string_view) override { return Ok(); }
};

}  // namespace qel::qelcloud
