// ScriptedCloudClient: a cloud client whose answers a collector test sets
// and whose outgoing calls it records, for tests where the real cloud link
// (the fake cloud in fake_cloud.h) is more than the behaviour needs.
//
// Scripted: the status, the sensor identifier, the account information and
// the geo-IP answers (taken in order; the last one repeats). Recorded:
// bandwidth reports, command acknowledgements, internet states, logs,
// summaries and dataset pushes. Callbacks given to it are kept, and the test
// fires them (DeliverCommand, ChangeStatus). Every account and remote-session
// call fails with "qel cloud is disabled", as the no-op client's do.
//
// Threads: every operation is safe from any thread, concurrently. Callbacks
// run on the thread of the test's Deliver/Change call.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cloud/qelcloud/client.h"
#include "cloud/qelcloud/noop_client.h"

namespace qel::qelcloud::testing {

class ScriptedCloudClient final : public Client {
 public:
  // ---- the script ----
  void SetStatus(qelcloud::QelCloudStatus status);
  void SetQelID(std::string id);
  void SetQelInfo(std::shared_ptr<qelinfo::QelInfo> info);
  // Appends one answer for GetGeoIP.
  void AddGeoIP(Expected<osm::GeoWanPayload> answer);
  // The error SendCommandAck returns from now on (none: success).
  void FailCommandAcks(std::optional<Error> error);

  // ---- what was sent ----
  struct InternetState {
    std::string status, iface;
  };
  // Bandwidth reports as the JSON the cloud would receive.
  std::vector<std::string> BandwidthReports() const;
  std::vector<std::pair<std::string, std::string>> CommandAcks() const;  // (command id, body)
  std::vector<InternetState> InternetStates() const;
  std::vector<std::string> Logs() const;
  int GeoIPCalls() const;
  int Summaries() const;
  bool Stopped() const;

  // ---- firing the kept callbacks ----
  // Calls the command callback with `command` and gives its result;
  // nothing when no callback is set.
  std::optional<Status> DeliverCommand(const commands::Command& command);
  // Sets the status and calls the status callback with it; false when none.
  bool ChangeStatus(qelcloud::QelCloudStatus status);

  // ---- Client ----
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
  std::string GetClientQelID() const override;
  Expected<WebAuthResponse> GetDeviceLinkURL() override { return Unexpected(kErrCloudDisabled); }
  Expected<std::optional<config::ConfigOverride>> GetDeviceOverrides() override {
    return std::optional<config::ConfigOverride>();
  }
  Expected<DeviceTokenResponse> GetDeviceToken() override { return Unexpected(kErrCloudDisabled); }
  Expected<osm::GeoWanPayload> GetGeoIP() override;
  Expected<OrganizationGuestInvite> GetInvite(std::string_view) override {
    return Unexpected(kErrCloudDisabled);
  }
  Expected<std::shared_ptr<qelinfo::QelInfo>> GetQelInfo(std::string_view) override;
  Expected<std::string> GetUserSensorToken(std::string_view) override {
    return Unexpected(kErrCloudDisabled);
  }
  qel::Status LinkDevice(std::string_view, std::string_view) override {
    return Unexpected(kErrCloudDisabled);
  }
  qelcloud::QelCloudStatus QelCloudStatus() const override;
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
  qel::Status SendCommandAck(std::string_view command_id, std::string_view payload) override;
  qel::Status SendDatasetRecords(const runtime::Context&, const datasets::Format&,
                                 std::string_view) override {
    return Ok();
  }
  void SetCommandCallback(qelcloud::CommandCallback callback) override;
  qel::Status SetInternetStatus(std::string_view status, std::string_view iface) override;
  void SetOnFarlinkSession(FarlinkSessionCallback) override {}
  void SetStatusChangeCallback(StatusChangeCallback callback) override;
  void SetViewOnly() override {}
  void Stop() override;
  void SubmitBandwidthReport(bandwidth::Report report) override;
  qel::Status SubmitLogs(std::string text) override;
  qel::Status SubmitSummary(std::string_view) override;

 private:
  mutable std::mutex mu_;
  qelcloud::QelCloudStatus status_ = "offline";
  std::string qel_id_;
  std::shared_ptr<qelinfo::QelInfo> qel_info_ = std::make_shared<qelinfo::QelInfo>();
  std::deque<Expected<osm::GeoWanPayload>> geoip_;
  std::optional<Error> ack_error_;
  std::vector<std::string> reports_, logs_;
  std::vector<std::pair<std::string, std::string>> acks_;
  std::vector<InternetState> internet_;
  int geoip_calls_ = 0, summaries_ = 0;
  bool stopped_ = false;
  qelcloud::CommandCallback on_command_;
  StatusChangeCallback on_status_;
};

}  // namespace qel::qelcloud::testing
