/*
 * Connects the sensor to the cloud over two channels that share one device certificate: HTTPS
 * requests, which pass through Send, and an MQTT link. New builds the HTTP client and starts the
 * task that follows certificate updates; Initialize takes a certificate, reads the sensor id from
 * it and replaces the link. The link, the id and the callbacks are guarded by mu_; methods copy
 * what they need under it and call the link after releasing it. Stop cancels the shared context,
 * and the destructor then waits for the tasks, which use this object.
 */
#include "cloud/qelcloud/qel_cloud.h"

#include <fmt/format.h>


#include "foundation/async/backoff.h"
#include "foundation/async/task_group.h"
#include "foundation/json/decode.h"
#include "foundation/json/writer.h"
#include "foundation/log/log.h"
#include "foundation/url/url_escape.h"
#include "foundation/url/url_parse.h"
#include "foundation/version/version.h"
#include "platform/certificates/ca_pool.h"
#include "platform/certificates/cert_manager.h"
#include "platform/deployment/deployment.h"

namespace qel::qelcloud {

// Send returns this before any network traffic while cert_source_ is empty.
const Error kErrNoClientCert("no client certificate found, cannot communicate with qel cloud");
// Returned by the methods that publish while mqtt_ is null: before the first certificate, with an
// empty mqtt_host, or while Initialize is exchanging one link for the next.
const Error kErrMQTTNotInitialized("mqtt client not initialized");

namespace {

using url::PathEscape;
using url::QueryEscape;

std::string HostOf(std::string_view url) {
  auto start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  auto end = url.find_first_of("/?", start);
  return std::string(
      url.substr(start, end == std::string_view::npos ? url.size() - start : end - start));
}

}  // namespace

// On top of RedactURL's work, replaces the path segment after the first "/invites/":
// ".../invites/abc/accept" becomes ".../invites/{code}/accept". When no slash follows the code,
// everything to the end of the text is replaced, a query included.
std::string LoggableURL(std::string_view raw) {
  std::string out = url::RedactURL(raw);
  static constexpr std::string_view kInvites = "/invites/";
  auto pos = out.find(kInvites);
  if (pos != std::string::npos) {
    auto start = pos + kInvites.size();
    auto end = out.find('/', start);
    out.replace(start, end == std::string::npos ? out.size() - start : end - start, "{code}");
  }
  return out;
}

// How long the destructor gives the client's tasks before it warns: their
// requests end at once with the client's context, a link disconnects within
// a quarter second.
constexpr std::chrono::seconds kStopDeadline{5};

// ctx_ comes from the task group, so tasks_ has to be declared before ctx_ in the class: members
// are initialized in declaration order, whatever the order here.
QelCloud::QelCloud(QelCloudOptions options)
    : options_(std::move(options)),
      cert_source_(std::make_shared<tls::CertificateSource>()),
      tasks_(std::make_unique<async::TaskGroup>("qelcloud")),
      ctx_(tasks_->Context()) {}

// Stop comes first because it cancels the work that the task group is then asked to finish. After
// the deadline and its warning, the wait goes on without limit in one-second steps, so a task that
// never ends blocks destruction.
QelCloud::~QelCloud() {
  Stop();
  if (auto report = tasks_->Stop(kStopDeadline); !report.Ok()) {
    log::Warn("qel cloud tasks did not stop in time",
              {{"tasks", static_cast<int64_t>(report.unfinished.size())}});
    // They use this client: it must not go before they end.
    while (!tasks_->Wait(std::chrono::seconds(1))) {
    }
  }
}

// Fails only when the HTTP client cannot be made. A missing certificate or a link that cannot be
// created leaves a usable object, whose calls report their own errors until a certificate arrives.
Expected<std::unique_ptr<QelCloud>> QelCloud::New(QelCloudOptions options) {
  std::unique_ptr<QelCloud> cloud(new QelCloud(std::move(options)));

  http::ClientOptions http_options;
  http_options.version = http::VersionPolicy::kHttp2Only;
  http_options.min_tls13 = true;
  // Roots given in the options win over the process pool. The chosen set is kept in roots_ because
  // Initialize hands the same one to every MQTT link.
  if (cloud->options_.roots) {
    cloud->roots_ = *cloud->options_.roots;
  } else if (auto pool = certificates::GetCACertPool()) {
    cloud->roots_ = *pool;
  }
  http_options.roots = cloud->roots_;
  // With the system roots off, the peer's chain is judged against roots_ alone.
  http_options.use_system_roots = false;
  // The HTTP client is given the shared source, not a certificate, so Initialize can change the
  // certificate later without building a new client.
  http_options.client_certificate = cloud->cert_source_;
  http_options.idle_timeout = cloud->options_.idle_timeout;
  // A redirect comes back as an ordinary reply, and the methods' status checks turn it into an
  // error.
  http_options.follow_redirects = false;
  http_options.user_agent = version::GetHTTPUserAgent();
  // Besides the ordinary check (chain and host name), the chain must lead to
  // these roots for server authentication, as every cloud peer's must.
  http_options.verify_peer_certificates = [roots = cloud->roots_](
                                              const std::vector<std::string>& raw) {
    return certificates::VerifyPeerCertificatesWith(roots, raw);
  };
  auto client = http::Client::New(std::move(http_options));
  if (!client) return Unexpected(client.error());
  cloud->http_ = std::move(*client);

  auto manager =
      cloud->options_.cert_manager ? cloud->options_.cert_manager : certificates::GetCertManager();
  if (manager) {
    // This first try runs before New returns, so a certificate already at hand is in use when the
    // caller gets the client. The listener then receives the same one again, which Initialize
    // recognises as unchanged.
    if (auto cert = manager->GetClientCert()) (void)cloud->Initialize(cert);
    // The certificate listener: one task of the client's own, taking the
    // current certificate and then each new one, until the client stops.
    auto [updates, unsubscribe] = manager->SubscribeClientCertUpdates(cloud->ctx_);
    cloud->unsubscribe_ = std::move(unsubscribe);
    // A raw pointer is enough because the destructor does not finish before the task group has.
    // The init-capture of updates below is needed since C++17 does not let a lambda capture a
    // structured binding by its plain name.
    QelCloud* self = cloud.get();
    cloud->tasks_->Run("qelcloud-certs", [self, updates = updates]() -> Status {
      for (;;) {
        auto next = updates.Receive(self->ctx_);
        // A failed receive and an empty result both end the listener normally; neither is logged
        // or retried.
        if (!next || !*next) return Ok();
        log::Debug("received updated client certificate");
        self->AttemptInitialize(**next);
      }
    });
  }
  return cloud;
}

std::string QelCloud::GetClientQelID() const {
  std::lock_guard lock(mu_);
  return qel_id_;
}

// Tests for presence only: true once Initialize has stored a certificate. Its dates and chain are
// not looked at here.
bool QelCloud::HasValidClientCert() const { return cert_source_->Get() != nullptr; }

// Any other status, including the empty one a link has before its first connection, maps to the
// empty string, so callers see neither "online" nor "offline" yet.
QelCloudStatus MQTTStatusToQelCloudStatus(std::string_view status) {
  if (status == qelcloud::kMQTTConnected) return "online";
  if (status == qelcloud::kMQTTDisconnected) return "offline";
  return "";
}

// Without a link the result is empty, as it is for a link that has not settled. The return type is
// written qualified inside the body because this method's own name hides the type's.
QelCloudStatus QelCloud::QelCloudStatus() const {
  qelcloud::QelCloudStatus status;
  std::shared_ptr<qelcloud::MQTTClient> link;
  {
    std::lock_guard lock(mu_);
    link = mqtt_;
  }
  if (link) {
    auto link_status = link->Status();
    log::Info("MQTT", {{"status", link_status}});
    status = MQTTStatusToQelCloudStatus(link_status);
  }
  log::Info("QelCloud", {{"status", status}});
  return status;
}

// Runs in three steps: store the certificate and id, retire the old link, then make and store the
// new one. mu_ is taken anew for each access and never held while a link is disconnected or
// created, since those calls can take time and link callbacks may call back into this object.
Status QelCloud::Initialize(const Credential& cert) {
  {
    std::lock_guard lock(mu_);
    // Testing cert first keeps a null certificate from matching a source that is still empty,
    // which would count as unchanged instead of reaching the error below.
    if (cert && cert == cert_source_->Get()) {
      log::Debug("client certificate unchanged, skipping re-initialization");
      return Ok();
    }
    // Returning here leaves the previous certificate, id and link in place and working.
    if (!cert || cert->Leaf() == nullptr) {
      log::Error("Error getting client certificate");
      return Unexpected("error getting client certificate");
    }
    // The certificate and the id derived from it change under one lock. The id becomes the client
    // identifier and topic prefix of the link made below.
    cert_source_->Set(cert);
    qel_id_ = cert->SubjectCommonName();
    log::Info("Qel ID", {{"qelID", qel_id_}});
  }
  // Idle connections were authenticated with the earlier certificate; closing them makes later
  // requests shake hands with the new one.
  http_->CloseIdleConnections();

  std::shared_ptr<qelcloud::MQTTClient> old;
  {
    std::lock_guard lock(mu_);
    // Moving the pointer out leaves mqtt_ null, so publishers get kErrMQTTNotInitialized until the
    // new link is stored. A caller that copied the pointer earlier keeps the old link alive until
    // its call returns.
    old = std::move(mqtt_);
  }
  // The old link goes before the new one connects: both may carry the same client identifier, and
  // an MQTT broker ends the existing session when a second one arrives under its identifier.
  if (old) old->Disconnect();
  // An empty host means HTTPS only. The certificate is already in use by then, so this counts as
  // success.
  if (options_.mqtt_host.empty()) return Ok();

  qelcloud::MQTTSettings settings;
  qelcloud::CommandCallback on_command;
  std::function<void(const qelcloud::QelCloudStatus&)> on_status;
  {
    std::lock_guard lock(mu_);
    settings.qel_id = qel_id_;
    on_command = on_command_;
    on_status = on_status_change_;
  }
  settings.broker_host = options_.mqtt_host;
  settings.broker_ports = options_.mqtt_ports;
  settings.device_certificate = cert;
  settings.roots = roots_;
  settings.clock = options_.clock;
  // The link gets ctx_, so cancelling the task group also ends its connection attempts and
  // back-off waits.
  auto link = qelcloud::MQTTClient::New(ctx_, std::move(settings), std::move(on_command));
  if (!link) {
    log::Error("Error creating mqtt client", {{"error", link.error()}});
    return Unexpected(link.error());
  }
  std::shared_ptr<qelcloud::MQTTClient> shared = std::move(*link);
  if (on_status) {
    // The callback is captured by value: the link calls it later, on a task of its own, when this
    // function's locals are gone.
    shared->SetStatusCallback([on_status](const qelcloud::MQTTConnectionStatus& st) {
      on_status(MQTTStatusToQelCloudStatus(st));
    });
  }
  std::lock_guard lock(mu_);
  mqtt_ = std::move(shared);
  return Ok();
}

// The first try runs on the calling task; work is handed to the task group only if it fails.
void QelCloud::AttemptInitialize(const Credential& cert) {
  if (Initialize(cert)) return;
  // Retry the same certificate until it takes or the client stops; a newer
  // certificate starts its own series.
  // The tries are tasks of the client's group: they end with it.
  auto attempt = [this, cert]() -> qel::Status { return Initialize(cert); };
  async::RunWithBackoff(
      *tasks_, ctx_, std::move(attempt),
      [](const Error& err) {
        log::Error("Error initializing qel cloud and MQTT", {{"error", err}});
      },
      -1, async::BackoffOptions(std::chrono::seconds(5), std::chrono::seconds(30), 1.5),
      options_.clock);
}

// The callback is stored as well as passed on, because Initialize makes a new link for a new
// certificate and has to give it the same callback. Set before any link exists, it waits in
// on_command_.
void QelCloud::SetCommandCallback(qelcloud::CommandCallback callback) {
  std::shared_ptr<qelcloud::MQTTClient> link;
  {
    std::lock_guard lock(mu_);
    on_command_ = callback;
    link = mqtt_;
  }
  if (link) link->SetCommandCallback(std::move(callback));
}

// Callers see cloud statuses, so the link receives a wrapper that translates, for example
// "connected" into "online". The untranslated callback is stored, and Initialize wraps it again
// for later links.
void QelCloud::SetStatusChangeCallback(StatusChangeCallback callback) {
  std::shared_ptr<qelcloud::MQTTClient> link;
  {
    std::lock_guard lock(mu_);
    on_status_change_ = callback;
    link = mqtt_;
  }
  if (link && callback) {
    link->SetStatusCallback([callback](const qelcloud::MQTTConnectionStatus& st) {
      callback(MQTTStatusToQelCloudStatus(st));
    });
  }
}

// The one path for HTTPS requests. An error means no complete reply was obtained; a reply with any
// status code is returned as a success, so each caller has to check status_code itself.
Expected<http::Response> QelCloud::Send(const runtime::Context& ctx, std::string method,
                                        std::string_view path, http::Header header,
                                        std::string body, std::chrono::milliseconds limit) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  http::Request request;
  request.method = std::move(method);
  request.url = "https://" + options_.host + "/" + std::string(path);
  request.header = std::move(header);
  request.header.Set("User-Agent", version::GetHTTPUserAgent());
  request.body = std::move(body);
  request.max_body_bytes = options_.max_reply_bytes;
  // A limit can only shorten the configured timeout, and zero or less means none was given. With a
  // request_timeout of 30 s, a limit of 5 s gives 5 s, while a limit of 60 s still gives 30 s.
  request.timeout =
      limit.count() > 0 && limit < options_.request_timeout ? limit : options_.request_timeout;
  if (!cert_source_->Get()) return Unexpected(kErrNoClientCert);
  // Copied because the request is moved into Do, and the address is still needed for the log lines
  // below.
  std::string url = request.url;
  auto start = std::chrono::steady_clock::now();
  auto response = http_->Do(ctx, std::move(request));
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  // Measured around the whole exchange, and checked before the outcome, so slow failures are
  // reported too.
  if (took >= options_.slow_request) {
    log::Warn(fmt::format("{} took: {:.2f} seconds", LoggableURL(url), took.count()));
  }
  if (!response) {
    // The client's error names the address (redacted); log it in its
    // loggable form, which also hides invite codes.
    std::string text = response.error().Message();
    const std::string shown = url::RedactURL(url);
    std::string loggable = LoggableURL(url);
    // Stepping past each replacement is what ends the loop: for an address without an invite code,
    // loggable equals shown, and searching again from the same position would find it forever.
    for (auto pos = text.find(shown); pos != std::string::npos; pos = text.find(shown, pos)) {
      text.replace(pos, shown.size(), loggable);
      pos += loggable.size();
    }
    log::Error("Request failed", {{"url", loggable}, {"host", HostOf(url)}, {"error", text}});
    // When the replacement changed nothing, the original error is returned as it is, without
    // another layer around it.
    if (text == response.error().Message()) return Unexpected(response.error());
    // The caller sees the same text; the client's error stays inside.
    return Unexpected(Error(std::move(text), response.error()));
  }
  return response;
}

namespace {
// The pairs hold views, and some point into temporary "Bearer ..." strings. Those live until the
// end of the calling expression, so the list has to be written in the call; kept in a variable
// first, its views would dangle.
http::Header Headers(std::initializer_list<std::pair<std::string_view, std::string_view>> kv) {
  http::Header h;
  for (auto& [k, v] : kv) h.Set(k, v);
  return h;
}
// Quotes the reply's status but not its body, so nothing the cloud wrote in the body reaches the
// error text.
Error StatusError(std::string_view format_prefix, const http::Response& r) {
  return Error(std::string(format_prefix) + r.status);
}
// A request that failed while its reply's body was read reads
// "<prefix><read error>"; other failures stay as they are.
Error BodyReadFailure(std::string_view prefix, const Error& err) {
  // The read error is kept as the cause of the new one, so callers can still examine it beneath
  // the prefixed text.
  if (auto read = http::BodyReadError(err)) return Error(std::string(prefix) + read->Message(), *read);
  return err;
}
constexpr std::string_view kReadingBody = "error reading response body: ";
// How much of a reply body an error message quotes.
constexpr size_t kQuotedBodyBytes = 256;
// Lengths are in bytes. A body of 256 is quoted whole; one of 300 gives its first 256 bytes
// followed by "... (300 bytes)".
std::string QuotedBody(std::string_view body) {
  if (body.size() <= kQuotedBodyBytes) return std::string(body);
  return fmt::format("{}... ({} bytes)", body.substr(0, kQuotedBodyBytes), body.size());
}
// A compact JSON object with one text member.
std::string OneKey(std::string_view key, std::string_view value) {
  // Key and value both go through the JSON writer, so quotes or control characters in a token or a
  // device name cannot break the object. The key "name" with the value "attic" gives
  // {"name":"attic"}.
  std::string out = "{";
  json::Writer::AppendString(out, key);
  out += ':';
  json::Writer::AppendString(out, value);
  return out + "}";
}
}  // namespace

// The body must already be compressed: it is sent as given. The request follows the caller's
// context, unlike most calls here, which use the client's own.
Status QelCloud::SendDatasetRecords(const runtime::Context& ctx, const datasets::Format&,
                                    std::string_view body) {
  // The cloud takes gzip-compressed JSON lines only, whatever the pusher's
  // format; the declared type never follows it.
  auto r = Send(ctx, "POST", "api/v1/reporting/datasets",
                Headers({{"Accept", "application/json"},
                         {"Content-Type", "application/x-ndjson"},
                         {"Content-Encoding", "gzip"}}),
                std::string(body));
  if (!r) return Unexpected(r.error());
  if (r->status_code != 200) return Unexpected(StatusError("failed to submit datasets: ", *r));
  return Ok();
}

Status QelCloud::SubmitLogs(std::string text) {
  auto r = Send(ctx_, "POST", "logs",
                Headers({{"Accept", "application/json"}, {"Content-Type", "application/json"}}),
                std::move(text));
  if (!r) return Unexpected(r.error());
  if (r->status_code != 200) return Unexpected(StatusError("failed to submit reports: ", *r));
  return Ok();
}

// Travels over MQTT, not HTTPS. Publish may block for the link's publish wait, and its success can
// mean that the message is still queued without an acknowledgement.
Status QelCloud::SubmitSummary(std::string_view bytes) {
  std::shared_ptr<qelcloud::MQTTClient> link;
  {
    std::lock_guard lock(mu_);
    link = mqtt_;
  }
  if (!link) return Unexpected(kErrMQTTNotInitialized);
  log::Debug("Submitting summary to mqtt", {{"bytes", bytes.size()}});
  return link->Publish("summary", bytes);
}

// Returns a shared copy, possibly null, so the link outlives a replacement by Initialize for as
// long as the caller holds it.
std::shared_ptr<qelcloud::MQTTClient> QelCloud::Link() const {
  std::lock_guard lock(mu_);
  return mqtt_;
}

Status QelCloud::SendCommandAck(std::string_view command_id, std::string_view payload) {
  auto link = Link();
  if (!link) return Unexpected(kErrMQTTNotInitialized);
  return link->SendCommandAck(command_id, payload);
}

Status QelCloud::SetInternetStatus(std::string_view status, std::string_view interface_name) {
  auto link = Link();
  if (!link) return Unexpected(kErrMQTTNotInitialized);
  return link->SetInternetStatus(status, interface_name);
}

// Two tokens with different roles: the user's authorizes the request in the header, the device's
// names what to link in the body.
Status QelCloud::LinkDevice(std::string_view device_token, std::string_view user_token) {
  auto r = Send(ctx_, "POST", "api/v1/device/link",
                Headers({{"Accept", "application/json"},
                         {"Content-Type", "application/json"},
                         {"Authorization", "Bearer " + std::string(user_token)}}),
                OneKey("deviceToken", device_token));
  if (!r) {
    log::Warn("Link Device Error", {{"resp", nullptr}});
    return Unexpected(r.error());
  }
  if (r->status_code != 200) return Unexpected(StatusError("failed to link device: ", *r));
  return Ok();
}

Status QelCloud::AcceptInvite(std::string_view code) {
  // Escaping keeps the code within one path segment, which is also what LoggableURL hides in the
  // logs.
  std::string path = "/api/v1/invites/" + PathEscape(code) + "/accept";
  auto r = Send(ctx_, "POST", path, {}, "");
  if (!r) return Unexpected(r.error());
  if (r->status_code != 200) {
    // The code is a secret of the invite, and the body the cloud's: name the
    // route by its template and quote the body's start only.
    return Unexpected(fmt::format("failed to accept invite: {} when I hit {}", QuotedBody(r->body),
                                  "/api/v1/invites/{code}/accept"));
  }
  return Ok();
}

Status QelCloud::RemoveDeviceLink(std::string_view organization_id) {
  auto r = Send(ctx_, "DELETE", "/api/v2/me/links/" + PathEscape(organization_id), {}, "");
  if (!r) return Unexpected(r.error());
  // Any 2xx counts, so a 204 without a body is a success here, unlike in the calls that insist on
  // 200.
  if (r->status_code < 200 || r->status_code > 299) {
    return Unexpected(StatusError("failed to remove device link: ", *r));
  }
  return Ok();
}

Status QelCloud::RenameDevice(std::string_view name, const DeviceAuthorization& auth) {
  std::string path = "api/v1/device/me";
  // The flag and the token are independent: the query asks the cloud to insist on a valid user
  // even when UserToken is empty and no Authorization header is sent.
  if (auth.RequireValidUser) path += "?requireValidUser=true";
  auto header = Headers({{"Accept", "application/json"}, {"Content-Type", "application/json"}});
  if (!auth.UserToken.empty()) header.Set("Authorization", "Bearer " + auth.UserToken);
  auto r = Send(ctx_, "PUT", path, std::move(header), OneKey("name", name));
  if (!r) {
    log::Warn("Link Device Error", {{"resp", nullptr}});
    return Unexpected(r.error());
  }
  if (r->status_code != 200) return Unexpected(StatusError("failed to rename device: ", *r));
  return Ok();
}

Expected<std::string> QelCloud::GetUserSensorToken(std::string_view user_token) {
  auto r = Send(ctx_, "GET", "api/v1/user/sensor-token",
                Headers({{"Accept", "application/json"},
                         {"Authorization", "Bearer " + std::string(user_token)}}),
                "");
  if (!r) return Unexpected(r.error());
  // Creation is answered with 201, and a 200 is treated as a failure. The body is returned
  // unparsed.
  if (r->status_code != 201) return Unexpected(StatusError("failed to create sensor token: ", *r));
  return std::move(r->body);
}

Status QelCloud::ApplyDeploymentToken(std::string_view token) {
  auto r = Send(ctx_, "POST", "/api/v1/device/deployment",
                Headers({{"Accept", "application/json"}, {"Content-Type", "application/json"}}),
                OneKey("token", token), std::chrono::seconds(5));
  if (!r) {
    log::Error("Device Deployment Token Error", {{"resp", nullptr}});
    return Unexpected(r.error());
  }
  // These two codes become fixed errors that callers can tell apart, so they have to be tested
  // before the general check, which would turn them into plain status text.
  if (r->status_code == 404) return Unexpected(deployment::kDeploymentTokenInvalid);
  if (r->status_code == 409) return Unexpected(deployment::kDeploymentTokenAlreadyLinked);
  if (r->status_code != 200) {
    return Unexpected(StatusError("failed to apply deployment token: ", *r));
  }
  return Ok();
}

// `partial` may be null. It is written only when decoding fails, and then receives whatever fields
// were filled before the failure; after a request or status error it is untouched.
Expected<WebAuthResponse> QelCloud::GetDeviceLinkURL(WebAuthResponse* partial) {
  auto r = Send(ctx_, "GET", "api/v1/webauth", Headers({{"Accept", encode::kGobMediaType}}), "");
  if (!r) return Unexpected(BodyReadFailure(kReadingBody, r.error()));
  if (r->status_code != 200) return Unexpected(StatusError("failed to receive link: ", *r));
  WebAuthResponse out;
  encode::Decoder dec(encode::AsBytes(r->body));
  if (auto st = dec.Decode(out); !st) {
    if (partial) *partial = std::move(out);
    return Unexpected(st.error());
  }
  return out;
}

Expected<DeviceTokenResponse> QelCloud::GetDeviceToken() {
  auto r = Send(ctx_, "GET", "api/v1/device/token", Headers({{"Accept", "application/json"}}), "");
  if (!r) return Unexpected(r.error());
  if (r->status_code != 200) {
    return Unexpected(StatusError("failed to receive device token: ", *r));
  }
  DeviceTokenResponse out;
  if (auto st = json::Unmarshal(r->body, out); !st) return Unexpected(st.error());
  return out;
}

Expected<std::optional<config::ConfigOverride>> QelCloud::GetDeviceOverrides() {
  auto r = Send(ctx_, "GET", "api/v2/device/me/overrides",
                Headers({{"Accept", "application/json"}}), "");
  if (!r) return Unexpected(BodyReadFailure(kReadingBody, r.error()));
  // No content means that no overrides are set: a success holding an empty optional, distinct from
  // an error. It has to precede the check for 200.
  if (r->status_code == 204) return std::optional<config::ConfigOverride>();
  if (r->status_code != 200) return Unexpected(StatusError("failed to get overrides: ", *r));
  auto parsed = config::NewRemoteConfigOverrideFromJSON(r->body);
  if (!parsed) {
    return Unexpected(
        Error("error parsing config override: " + parsed.error().Message(), parsed.error()));
  }
  return std::optional<config::ConfigOverride>(std::move(*parsed));
}

Expected<OrganizationGuestInvite> QelCloud::GetInvite(std::string_view code) {
  auto r = Send(ctx_, "GET", "api/v2/invites/" + PathEscape(code),
                Headers({{"Accept", "application/json"}}), "");
  if (!r) return Unexpected(r.error());
  if (r->status_code != 200) return Unexpected(StatusError("failed to receive invite: ", *r));
  OrganizationGuestInvite out;
  if (auto st = json::Unmarshal(r->body, out); !st) return Unexpected(st.error());
  return out;
}

// An empty name leaves the query out altogether. The request is limited to 5 s, or to the
// configured timeout if that is shorter.
Expected<std::shared_ptr<qelinfo::QelInfo>> QelCloud::GetQelInfo(std::string_view name) {
  std::string path = "api/v2/me";
  if (!name.empty()) path += "?name=" + QueryEscape(name);
  auto r = Send(ctx_, "GET", path, Headers({{"Accept", encode::kGobMediaType}}), "",
                std::chrono::seconds(5));
  if (!r) return Unexpected(BodyReadFailure(kReadingBody, r.error()));
  if (r->status_code != 200) return Unexpected(StatusError("failed to get info: ", *r));
  auto info = qelinfo::GobDecoder(encode::AsBytes(r->body));
  if (!info) return Unexpected(info.error());
  // Fills gaps in the reply so callers never see an empty tier or group; values the cloud did send
  // are kept.
  if ((*info)->BandwidthTier.empty()) (*info)->BandwidthTier = "community";
  if ((*info)->BandwidthGroup.empty()) (*info)->BandwidthGroup = "default";
  return info;
}

// Returns without waiting for the outcome; failures are only logged. The task owns the report's
// text, and each try sends a copy of it so that the next still has it.
void QelCloud::SubmitBandwidthReport(std::string report_json) {
  auto attempt = [this, report = std::move(report_json)]() -> qel::Status {
    // The id is read again on each try, so a retry after a certificate change reports under the
    // new id.
    auto r = Send(ctx_, "POST", "/api/v2/device/" + GetClientQelID() + "/report-bandwidth",
                  Headers({{"Accept", "application/json"}, {"Content-Type", "application/json"}}),
                  report, std::chrono::seconds(10));
    if (!r) return Unexpected(r.error());
    if (r->status_code != 200) {
      return Unexpected(StatusError("failed to submit bandwidth report: ", *r));
    }
    log::Debug("submitted bandwidth report", {{"report", report}});
    return Ok();
  };
  async::RunWithBackoff(
      *tasks_, ctx_, std::move(attempt),
      [](const Error& err) {
        log::Error("error submitting bandwidth report", {{"error", err.Message()}});
      },
      3, async::BackoffOptions(std::chrono::seconds(2), std::chrono::seconds(5), 1.5),
      options_.clock);
}

Expected<osm::GeoWanPayload> QelCloud::GetGeoIP() {
  auto r = Send(ctx_, "GET", "api/v1/geowan", Headers({{"Accept", encode::kGobMediaType}}), "");
  if (!r) return Unexpected(BodyReadFailure("error reading geowan response body: ", r.error()));
  if (r->status_code != 200) return Unexpected(StatusError("failed to request GeoIP: ", *r));
  return encode::DecodeGob<osm::GeoWanPayload>(encode::AsBytes(r->body));
}

// Pooled connections may be dead after a network change, so later requests open fresh ones. A link
// whose status is not "connected", which includes the empty status before its first connection, is
// told to stop waiting and try at once.
void QelCloud::ResumeNetworkDependencies() {
  http_->CloseIdleConnections();
  if (auto link = Link(); link && link->Status() != qelcloud::kMQTTConnected) link->ResetBackoff();
}

// The qualified name reaches the free function; unqualified, the call would find this method and
// recurse without end.
void QelCloud::ReconnectMQTT(const commands::Command& command) { qelcloud::ReconnectMQTT(command); }

Status QelCloud::Mute() {
  auto link = Link();
  if (!link) return Unexpected(kErrMQTTNotInitialized);
  return link->Mute();
}

void QelCloud::Stop() {
  // The exchange lets one caller through. Later calls, such as the destructor's after an explicit
  // Stop, return at once, even if the first is still at work.
  if (stopped_.exchange(true)) return;
  // Sent before the cancel, while the link's context is still live. A failure, including having no
  // link at all, is logged and does not hold up the rest, though the publish itself may block for
  // its wait.
  if (auto muted = Mute(); !muted) log::Error("Error muting device", {{"error", muted.error()}});
  tasks_->Cancel();
  // Empty when New found no certificate manager. Clearing it afterwards releases whatever the
  // closure holds.
  if (unsubscribe_) {
    unsubscribe_();
    unsubscribe_ = nullptr;
  }
}

}  // namespace qel::qelcloud
