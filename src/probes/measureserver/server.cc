/*
 * Runs an HTTPS and an HTTP/3 listener as two tasks of one group and gathers their outcomes. Start
 * launches both, then blocks on a channel until each has reported; each listener opens its socket,
 * raises its flag in Shared and sleeps until the run context ends. That context is cancelled by
 * the caller's context or by the group's, which is how Stop reaches the listeners. Handshakes on
 * both sides pick their certificate through Shared, so a renewed device certificate is used
 * without reopening anything.
 */
#include "probes/measureserver/server.h"

#include <atomic>
#include <optional>
#include <utility>
#include <vector>

#include "foundation/async/errors.h"
#include "foundation/log/log.h"
#include "foundation/runtime/chan.h"
#include "net/http/header.h"
#include "net/quic/server.h"
#include "net/tls/context.h"
#include "platform/certificates/ca_pool.h"
#include "platform/certificates/cert_manager.h"
#include "probes/measureserver/cors.h"
#include "probes/measureserver/speed_handlers.h"
#include "probes/measureserver/turn_credentials.h"

namespace qel::measureserver {

// What the handshakes and the certificate listener share with the server;
// held by each of them, so none outlives it.
struct Server::Shared {
  // Filled in by the constructor before any listener exists and only read afterwards, so it needs
  // no lock.
  ServerConfig config;
  tls::CertificateSource pki;  // the device certificate
  std::atomic<uint16_t> https_port{0};
  std::atomic<bool> https_open{false};
  std::atomic<bool> h3_open{false};
  std::atomic<bool> started{false};

  // A getter that succeeds with a null pointer falls through to the device certificate silently.
  // An error is logged only when the client asked for WebDomain (compared without regard to case),
  // so failures for other names stay out of the log.
  std::shared_ptr<const tls::Certificate> Choose(std::string_view server_name) const {
    if (config.GetWebCert) {
      auto web = config.GetWebCert(server_name);
      if (web && *web != nullptr) return *web;
      if (!web && !config.WebDomain.empty() && http::EqualFold(server_name, config.WebDomain)) {
        log::Warn("web cert unavailable, falling back to PKI cert", {{"error", web.error()}});
      }
    }
    return pki.Get();
  }
};

namespace {

constexpr std::chrono::seconds kRequestTimeLimit{20};

// Called once per HTTPS listener, so one limiter, and with it one table of clients, serves all its
// credentials requests. The clock must be non-null when a TURN secret is set, because it is
// dereferenced here.
http::Handler Routes(const ServerConfig& config) {
  std::optional<http::Handler> turn;
  if (!config.TURN.SharedSecret.empty()) {
    TURNCredentialsRoute route;
    route.shared_secret = config.TURN.SharedSecret;
    route.host = config.TURN.Host;
    route.allowed_origin_domain = config.AllowedOriginDomain;
    route.clock = config.Clock;
    route.limiter = std::make_shared<RateLimiter>(config.TURNRateLimit, *config.Clock);
    turn = TURNCredentialsHandler(std::move(route));
  }
  http::Handler routes = [turn](http::ServerRequest& r, http::ResponseWriter& w) {
    std::string_view path = r.Path();
    if (path == "/__down") {
      MeasureDownloadHandler(r, w);
    } else if (path == "/__up") {
      MeasureUploadHandler(r, w);
    } else if (turn && path == "/turn-credentials") {
      (*turn)(r, w);
    } else {
      WriteTextError(w, "404 page not found", 404);
    }
  };
  // CORS is the outermost layer, so it answers OPTIONS before any route is looked up, and the 404
  // reply carries the CORS and PoP headers too.
  return WithCors(config.AllowedOriginDomain, WithServerPoP(config.ServerPoP, std::move(routes)));
}

// The addresses to try for `configured`: it alone, or for every address
// IPv6 (which takes IPv4 too) and then IPv4 alone.
std::vector<std::string> ListenHosts(const std::string& configured) {
  if (!configured.empty()) return {configured};
  return {"::", "0.0.0.0"};
}

}  // namespace

Server::Server(ServerConfig config) : shared_(std::make_shared<Shared>()), group_("measureserver") {
  shared_->config = std::move(config);
  // Rooted in the background context, so the end of the context given to Start does not by itself
  // mark the server done; close_done_ does, after both listeners have reported.
  auto [done, close] = runtime::WithCancel(runtime::Background());
  done_ = done;
  close_done_ = close;
  if (auto manager = certificates::GetCertManager()) {
    shared_->pki.Set(manager->GetClientCert());
    // A weak pointer keeps the subscription from holding Shared alive; an update that arrives
    // after Shared is gone does nothing.
    std::weak_ptr<Shared> weak = shared_;
    unsubscribe_ = manager->RegisterCertUpdateListener(
        group_.Context(), [weak](certificates::Credential cert) {
          if (auto shared = weak.lock()) shared->pki.Set(std::move(cert));
        });
  }
}

// The listener tasks hold a raw `this`, so they must be joined before the members are destroyed.
Server::~Server() { Stop(kStopDeadline); }

void Server::SetPKICert(std::shared_ptr<const tls::Certificate> cert) {
  shared_->pki.Set(std::move(cert));
}

std::shared_ptr<const tls::Certificate> Server::ChooseCertificate(
    std::string_view server_name) const {
  return shared_->Choose(server_name);
}

uint16_t Server::Port() const { return shared_->https_port.load(); }

bool Server::Listening() const { return shared_->https_open.load() && shared_->h3_open.load(); }

Status Server::RunHttps(const runtime::Context& ctx, uint16_t port) {
  const ServerConfig& config = shared_->config;
  tls::ServerSettings settings;
  std::shared_ptr<Shared> shared = shared_;
  // The closure owns a reference to Shared and asks it anew on each call, so SetPKICert affects
  // later handshakes of a running listener.
  settings.certificate = [shared](std::string_view name) { return shared->Choose(name); };
  settings.min_version = tls::MinVersion::kTls13;
  settings.alpn = {"http/1.1"};
  if (config.RequireCert) {
    settings.client_auth = tls::ClientAuth::kRequire;
    if (auto pool = certificates::GetCACertPool()) settings.client_roots = *pool;
    settings.peer_check = [](const std::vector<std::string>& der) {
      return certificates::VerifyPeerCertificates(der);
    };
  }
  http::ServerOptions options;
  options.port = port;
  options.tls = std::move(settings);
  options.http1 = true;
  options.http2 = false;
  options.name = "measure-https";
  options.io_timeout = kRequestTimeLimit;
  // Only the speed routes move bulk data (their writes wait for the client);
  // credentials, preflights and refusals are answered on the network thread,
  // so they stay quick while speed tests hold every worker.
  options.never_blocks = [](const http::ServerRequest& r) {
    if (r.method == "OPTIONS") return true;  // the CORS layer answers it alone
    std::string_view path = r.Path();
    return path != "/__down" && path != "/__up";
  };
  http::Handler handler = Routes(config);
  // Starts out as an error and is overwritten by each attempt, so when every host fails the error
  // returned is the last host's.
  Expected<std::unique_ptr<http::Server>> server = Unexpected("no listen address");
  for (const std::string& host : ListenHosts(config.ListenAddress)) {
    options.address = host;
    server = http::Server::Start(options, handler);
    if (server) break;
  }
  if (!server) return Unexpected(server.error());
  // The port is stored before the flag is raised, so whoever sees Listening() return true also
  // finds the port set.
  shared_->https_port = (*server)->Port();
  shared_->https_open = true;
  ctx.Wait();
  // Lowered before the server is stopped, so Listening() is already false while open requests wind
  // down.
  shared_->https_open = false;
  (void)(*server)->Stop(kStopDeadline);
  return Ok();
}

Status Server::RunH3(const runtime::Context& ctx, uint16_t port) {
  quic::ServerConfig config;
  std::shared_ptr<Shared> shared = shared_;
  config.certificate = [shared](std::string_view name) { return shared->Choose(name); };
  config.handler = [](const quic::Request&) {
    quic::Response r;
    r.status = 200;
    r.headers = {{"content-type", "text/plain"}};
    r.body = "OK";
    return r;
  };
  Expected<std::unique_ptr<quic::Server>> server = Unexpected("no listen address");
  for (const std::string& host : ListenHosts(shared_->config.ListenAddress)) {
    std::string address = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    server = quic::Server::Listen(address + ":" + std::to_string(port), config);
    if (server) break;
  }
  if (!server) return Unexpected(server.error());
  shared_->h3_open = true;
  ctx.Wait();
  shared_->h3_open = false;
  (*server)->Close();
  return Ok();
}

Status Server::Start(const runtime::Context& ctx, uint16_t port) {
  // The exchange lets exactly one caller through, even when two race; the flag is not cleared
  // later, so a stopped server cannot be started again.
  if (shared_->started.exchange(true)) return Unexpected("measure server already started");
  log::Info("starting measurement server", {{"port", int(port)}});
  // The listeners end with the caller's context or with Stop.
  auto [run_ctx, cancel] = runtime::WithCancel(ctx);
  // The listeners wait on run_ctx, which descends from the caller's context and not from the
  // group's. Without this link, cancelling the group would not wake them and Stop would keep
  // waiting.
  auto stop_watch = group_.Context().OnDone(cancel);
  // One result per listener; room for both, so no task ever waits to report.
  runtime::Chan<std::pair<int, std::optional<Error>>> results(2);
  // The task itself returns Ok even when its listener failed; the error travels through the
  // channel with its index instead. The last callback reports under the same index when the group
  // hands it an error.
  auto run = [&](int index, std::string name, std::function<Status()> body) {
    group_.Run(
        std::move(name),
        [results, index, body = std::move(body)]() -> Status {
          Status st = body();
          results.TrySend({index, st ? std::nullopt : std::optional<Error>(st.error())});
          return Ok();
        },
        [results, index](const Error& err) { results.TrySend({index, err}); });
  };
  run(0, "h3", [this, run_ctx, port] { return RunH3(run_ctx, port); });
  run(1, "https", [this, run_ctx, port] { return RunHttps(run_ctx, port); });
  auto errs = async::NewErrors();
  // Results may arrive in either order, so the index sent along tells which listener each belongs
  // to. If one fails at once, the second Receive still blocks until the other has ended.
  for (int i = 0; i < 2; ++i) {
    auto r = results.Receive();
    if (!r) break;
    errs->Add(r->first, r->second);
  }
  cancel();
  stop_watch.Remove();
  close_done_();
  if (errs->Any()) return Unexpected(Error(std::shared_ptr<const ErrorImpl>(errs)));
  return Ok();
}

// Returns only when no task is left, however short `deadline` is: each round logs the unfinished
// names, waits up to kStopDeadline more and asks again. Called from a listener's own handler, it
// could wait for itself.
void Server::Stop(std::chrono::nanoseconds deadline) {
  async::StopReport report = group_.Stop(deadline);
  while (!report.Ok()) {
    std::string names;
    for (const auto& n : report.unfinished) names += (names.empty() ? "" : ",") + n;
    log::Warn("measure server: tasks still running after stop, waiting", {{"tasks", names}});
    group_.Wait(kStopDeadline);
    report = group_.Stop(deadline);
  }
  // Renewals are followed until the listeners have ended. Clearing the function makes a second
  // Stop, such as the destructor's, skip this step.
  if (unsubscribe_) {
    unsubscribe_();
    unsubscribe_ = nullptr;
  }
}

}  // namespace qel::measureserver
