/*
 * Stands in for the cloud link by keeping the script, the recorded calls and the registered
 * callbacks as plain members under one mutex, mu_. Setters replace the scripted state, the client
 * operations read it or append to the records, and the getters hand the test copies of those
 * records. DeliverCommand and ChangeStatus run the opposite way, calling into the code under test
 * through the callbacks it registered.
 */
#include "support/scripted_cloud.h"

#include "foundation/json/encode.h"

namespace qel::qelcloud::testing {

void ScriptedCloudClient::SetStatus(qelcloud::QelCloudStatus status) {
  std::lock_guard lock(mu_);
  status_ = std::move(status);
}
void ScriptedCloudClient::SetQelID(std::string id) {
  std::lock_guard lock(mu_);
  qel_id_ = std::move(id);
}
void ScriptedCloudClient::SetQelInfo(std::shared_ptr<qelinfo::QelInfo> info) {
  std::lock_guard lock(mu_);
  qel_info_ = std::move(info);
}
void ScriptedCloudClient::AddGeoIP(Expected<osm::GeoWanPayload> answer) {
  std::lock_guard lock(mu_);
  geoip_.push_back(std::move(answer));
}
void ScriptedCloudClient::FailCommandAcks(std::optional<Error> error) {
  std::lock_guard lock(mu_);
  ack_error_ = std::move(error);
}

// Returns a copy made under the lock, so the test can inspect it while other threads go on
// submitting.
std::vector<std::string> ScriptedCloudClient::BandwidthReports() const {
  std::lock_guard lock(mu_);
  return reports_;
}
std::vector<std::pair<std::string, std::string>> ScriptedCloudClient::CommandAcks() const {
  std::lock_guard lock(mu_);
  return acks_;
}
std::vector<ScriptedCloudClient::InternetState> ScriptedCloudClient::InternetStates() const {
  std::lock_guard lock(mu_);
  return internet_;
}
std::vector<std::string> ScriptedCloudClient::Logs() const {
  std::lock_guard lock(mu_);
  return logs_;
}
int ScriptedCloudClient::GeoIPCalls() const {
  std::lock_guard lock(mu_);
  return geoip_calls_;
}
int ScriptedCloudClient::Summaries() const {
  std::lock_guard lock(mu_);
  return summaries_;
}
bool ScriptedCloudClient::Stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

std::optional<Status> ScriptedCloudClient::DeliverCommand(const commands::Command& command) {
  qelcloud::CommandCallback callback;
  {
    // The callback is copied out and called without the lock: mu_ is not recursive, so a handler
    // that answers with SendCommandAck would otherwise deadlock.
    std::lock_guard lock(mu_);
    callback = on_command_;
  }
  if (!callback) return std::nullopt;
  return callback(command);
}

bool ScriptedCloudClient::ChangeStatus(qelcloud::QelCloudStatus status) {
  StatusChangeCallback callback;
  {
    std::lock_guard lock(mu_);
    // Stored before the callback runs, so a handler that asks QelCloudStatus sees the new value.
    // It is copied, not moved, because the callback needs it too, and it stays set even when no
    // callback is registered.
    status_ = status;
    callback = on_status_;
  }
  if (!callback) return false;
  callback(status);
  return true;
}

std::string ScriptedCloudClient::GetClientQelID() const {
  std::lock_guard lock(mu_);
  return qel_id_;
}

Expected<osm::GeoWanPayload> ScriptedCloudClient::GetGeoIP() {
  std::lock_guard lock(mu_);
  // Counted before the script is consulted, so calls that fail are included.
  ++geoip_calls_;
  if (geoip_.empty()) return Unexpected(kErrCloudDisabled);
  Expected<osm::GeoWanPayload> answer = geoip_.front();
  // With answers A and B queued, successive calls give A, B, B, and so on; an answer added later
  // then follows B.
  if (geoip_.size() > 1) geoip_.pop_front();  // the last answer repeats
  return answer;
}

Expected<std::shared_ptr<qelinfo::QelInfo>> ScriptedCloudClient::GetQelInfo(std::string_view) {
  std::lock_guard lock(mu_);
  // Hands out the shared pointer itself, so callers see the same object the test set.
  return qel_info_;
}

qelcloud::QelCloudStatus ScriptedCloudClient::QelCloudStatus() const {
  std::lock_guard lock(mu_);
  return status_;
}

qel::Status ScriptedCloudClient::SendCommandAck(std::string_view command_id,
                                                std::string_view payload) {
  std::lock_guard lock(mu_);
  // A refused acknowledgement is not recorded, so CommandAcks lists just those that succeeded.
  if (ack_error_) return Unexpected(*ack_error_);
  acks_.emplace_back(std::string(command_id), std::string(payload));
  return Ok();
}

void ScriptedCloudClient::SetCommandCallback(qelcloud::CommandCallback callback) {
  std::lock_guard lock(mu_);
  on_command_ = std::move(callback);
}

qel::Status ScriptedCloudClient::SetInternetStatus(std::string_view status, std::string_view iface) {
  std::lock_guard lock(mu_);
  internet_.push_back({std::string(status), std::string(iface)});
  return Ok();
}

void ScriptedCloudClient::SetStatusChangeCallback(StatusChangeCallback callback) {
  std::lock_guard lock(mu_);
  on_status_ = std::move(callback);
}

void ScriptedCloudClient::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
}

void ScriptedCloudClient::SubmitBandwidthReport(bandwidth::Report report) {
  // Kept as the JSON the cloud would receive.
  auto json = json::Marshal(report);
  std::lock_guard lock(mu_);
  // An encoding failure is stored as text in the report's place, so the number of reports still
  // matches the calls and the reason shows in a failed comparison.
  reports_.push_back(json ? std::move(*json) : "<report does not encode: " + json.error().Message() + ">");
}

qel::Status ScriptedCloudClient::SubmitLogs(std::string text) {
  std::lock_guard lock(mu_);
  logs_.push_back(std::move(text));
  return Ok();
}

qel::Status ScriptedCloudClient::SubmitSummary(std::string_view) {
  std::lock_guard lock(mu_);
  // The summary's text is dropped; tests can check how many were sent, not what they said.
  ++summaries_;
  return Ok();
}

}  // namespace qel::qelcloud::testing
