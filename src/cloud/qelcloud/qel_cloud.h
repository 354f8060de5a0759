// QelCloud: the sensor's REST link to its cloud service over mutual TLS.
//
// Every request goes to "https://" + host + "/" + path over HTTP/2 and TLS
// 1.3 only, presenting the current device certificate, and is limited to
// 20 seconds from connecting to reading the whole body. The certificate and
// the sensor id (its common name) are replaced on each certificate update.
//
// Threads: every operation may be called from any thread at once; REST
// calls run on the caller's thread and block it until the reply is read or
// the limit passes. No lock is held while a request is sent.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/qelcloud/mqtt_client.h"
#include "cloud/qelcloud/client.h"
#include "cloud/qelcloud/replies.h"
#include "foundation/async/task_group.h"
#include "foundation/errors/error.h"
#include "foundation/runtime/clock.h"
#include "foundation/runtime/context.h"
#include "net/http/client.h"
#include "net/tls/certificate.h"
#include "shared/qelinfo/qelinfo.h"

namespace qel::certificates {
class CertManager;
}

namespace qel::qelcloud {

using Credential = std::shared_ptr<const tls::Certificate>;

// "no client certificate found, cannot communicate with qel cloud".
extern const Error kErrNoClientCert;
// "mqtt client not initialized".
extern const Error kErrMQTTNotInitialized;

struct QelCloudOptions {
  std::string host;       // the cloud API host ("host" or "host:port")
  std::string mqtt_host;  // empty: no MQTT link
  // Where certificates come from; when null, the process's manager.
  std::shared_ptr<certificates::CertManager> cert_manager;
  // Roots trusted for the cloud; when empty, the process CA pool.
  std::optional<tls::CaPool> roots;
  std::chrono::milliseconds request_timeout{20000};
  std::chrono::seconds idle_timeout{30};
  // The largest reply body taken from the cloud: its replies are small, and
  // one that is not must not exhaust the sensor's memory. A longer body
  // fails the call as soon as the limit is passed.
  size_t max_reply_bytes = 4 << 20;
  // A request that takes this long or longer is logged as slow.
  std::chrono::milliseconds slow_request{1000};
  // The broker's ports, tried in order.
  std::vector<int> mqtt_ports = {1883, 443};
  // Times the background retries.
  runtime::Clock clock = runtime::RealClock();
};

class QelCloud final : public Client {
 public:
  // Builds the client, initialises it at once when the certificate manager
  // holds a certificate, and follows the manager's updates until Stop.
  static Expected<std::unique_ptr<QelCloud>> New(QelCloudOptions options);
  ~QelCloud() override;
  QelCloud(const QelCloud&) = delete;
  QelCloud& operator=(const QelCloud&) = delete;

  // The sensor id: the common name of the current certificate; empty before
  // the first one.
  std::string GetClientQelID() const override;
  bool HasValidClientCert() const;
  // Status derived from the MQTT link; empty without one.
  qelcloud::QelCloudStatus QelCloudStatus() const override;

  // Installs the command callback, on the current link and every later one.
  void SetCommandCallback(qelcloud::CommandCallback callback) override;
  // Installs the status callback (the link's status mapped to the cloud
  // status), on the current link and every later one.
  void SetStatusChangeCallback(StatusChangeCallback callback) override;

  // Takes `cert` as the device certificate: the same object again does
  // nothing; none fails with "error getting client certificate". Drops idle
  // connections so the next request handshakes with it.
  qel::Status Initialize(const Credential& cert);
  // What a certificate update runs: Initialize, and on failure the same
  // certificate again in the background after 5 s, then ×1.5 up to 30 s,
  // until it takes or the client stops. Returns at once.
  void AttemptInitialize(const Credential& cert);

  // Uploads a gzip-compressed batch of JSON-lines records; 200 is success,
  // any other status "failed to submit datasets: <status>".
  qel::Status SendDatasetRecords(const runtime::Context& ctx, const datasets::Format& format,
                                 std::string_view body) override;
  // Uploads log text; 200 is success, else "failed to submit reports: <status>".
  qel::Status SubmitLogs(std::string text) override;
  // Publishes the summary over MQTT; "mqtt client not initialized" without a link.
  qel::Status SubmitSummary(std::string_view bytes) override;
  qel::Status SendCommandAck(std::string_view command_id, std::string_view payload) override;
  qel::Status SetInternetStatus(std::string_view status, std::string_view interface_name) override;

  qel::Status LinkDevice(std::string_view device_token, std::string_view user_token) override;
  qel::Status AcceptInvite(std::string_view code) override;
  qel::Status RemoveDeviceLink(std::string_view organization_id) override;
  qel::Status RenameDevice(std::string_view name, const DeviceAuthorization& auth) override;
  Expected<std::string> GetUserSensorToken(std::string_view user_token) override;
  // 404 and 409 give the two deployment-token error values themselves.
  qel::Status ApplyDeploymentToken(std::string_view token) override;

  // The link address for the user's browser (binary value stream); on a
  // decoding error the fields decoded so far come back with the error.
  Expected<WebAuthResponse> GetDeviceLinkURL() override { return GetDeviceLinkURL(nullptr); }
  Expected<WebAuthResponse> GetDeviceLinkURL(WebAuthResponse* partial);
  Expected<DeviceTokenResponse> GetDeviceToken() override;
  // 200: the override parsed and checked; 204: none.
  Expected<std::optional<config::ConfigOverride>> GetDeviceOverrides() override;
  Expected<OrganizationGuestInvite> GetInvite(std::string_view code) override;
  // Provider and place of the public address (binary value stream); the
  // body is read in full before the status is looked at.
  Expected<osm::GeoWanPayload> GetGeoIP() override;
  // The account information; an empty name asks without a query. An empty
  // tier reads "community", an empty group "default".
  Expected<std::shared_ptr<qelinfo::QelInfo>> GetQelInfo(std::string_view name) override;
  // Posts the bandwidth report (its JSON) in the background: a try at once,
  // then up to 3 more 2, 3 and 4.5 s after failures, until one answers 200
  // or the client stops. Returns at once; the outcome is only logged.
  void SubmitBandwidthReport(std::string report_json) override;

  // Closes idle connections so the next request makes a fresh one, and lets
  // an MQTT link that is not connected try again at once.
  void ResumeNetworkDependencies() override;
  // Logs the command; the link reconnects on its own.
  void ReconnectMQTT(const commands::Command& command) override;
  void SetViewOnly() override {}

  // Farlink signalling (farlink_signalling.cc). Request bodies are written
  // as Go's JSON encoder writes them (HTML characters escaped, a line feed
  // at the end); ids are escaped into the paths. Authorize and request give
  // kErrFarlinkNotAuthorized for 401 and 403; every other status than 200
  // fails with the operation's text and the status line. The candidate post
  // gives up after 2 s whatever the client's context.
  std::pair<std::function<void()>, bool> RegisterFarlinkCandidateHandler(
      std::string_view request_id, FarlinkCandidateHandler handler) override;
  void SetOnFarlinkSession(FarlinkSessionCallback callback) override;
  qel::Status FarlinkAnswer(std::string_view request_id, const SessionDescription& answer) override;
  qel::Status FarlinkAuthorize(std::string_view target_qel_id, std::string_view source_qel_id,
                               std::string_view user_token) override;
  void FarlinkCandidate(const commands::Command& command) override;
  qel::Status FarlinkCandidateSend(std::string_view request_id,
                                   const IceCandidate& candidate) override;
  Expected<SessionDescription> FarlinkOffer(const runtime::Context& ctx,
                                            std::string_view request_id,
                                            const SessionDescription& offer,
                                            bool relay_only) override;
  void FarlinkQel(const commands::Command& command) override;
  Expected<FarlinkRequestResponse> FarlinkRequest(const runtime::Context& ctx,
                                                  std::string_view target_qel_id) override;
  // Publishes the muted state ({"muted":true} on "state");
  // "mqtt client not initialized" without a link.
  qel::Status Mute();
  // Mutes the sensor (a failure is only logged), then ends the client
  // context: the certificate listener and the retries stop, and requests
  // without a context of their own end. Waits for nothing (the destructor
  // joins the client's tasks).
  void Stop() override;

  // For tests: the request path shared by every operation. `path` may start
  // with "/" and may carry a query.
  Expected<http::Response> Send(const runtime::Context& ctx, std::string method,
                                std::string_view path, http::Header header, std::string body,
                                std::chrono::milliseconds limit = std::chrono::milliseconds{0});

 private:
  explicit QelCloud(QelCloudOptions options);
  std::shared_ptr<qelcloud::MQTTClient> Link() const;
  QelCloudOptions options_;
  std::shared_ptr<tls::CertificateSource> cert_source_;
  // The client's tasks (the certificate listener, initialisation and
  // bandwidth-report retries); its context is the client context, ended by
  // Stop, and the destructor joins them.
  std::unique_ptr<async::TaskGroup> tasks_;
  runtime::Context ctx_;
  std::shared_ptr<http::Client> http_;
  std::function<void()> unsubscribe_;
  mutable std::mutex mu_;
  std::string qel_id_;
  std::shared_ptr<qelcloud::MQTTClient> mqtt_;
  tls::CaPool roots_;
  std::atomic<bool> stopped_{false};  // Stop ran (the destructor calls it again)
  qelcloud::CommandCallback on_command_;
  StatusChangeCallback on_status_change_;
  FarlinkSessionCallback on_farlink_session_;
  // The farlink candidate table: request id to handler, under its own lock
  // (handlers run outside it). Shared with the unregister functions handed
  // out, which may outlive the client.
  struct CandidateTable {
    std::mutex mu;
    std::map<std::string, FarlinkCandidateHandler, std::less<>> handlers;
  };
  std::shared_ptr<CandidateTable> farlink_candidates_ = std::make_shared<CandidateTable>();
};

// "connected" gives "online", "disconnected" "offline", anything else "".
qelcloud::QelCloudStatus MQTTStatusToQelCloudStatus(std::string_view status);

// The text of a URL for logs: url::RedactURL's (no user information, query
// or fragment), with invite codes replaced by the route's placeholder
// "{code}", since all of these may carry secrets.
std::string LoggableURL(std::string_view url);

}  // namespace qel::qelcloud
