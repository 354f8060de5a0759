/*
 * Runs the sensor API's listeners and feeds their requests to the route table. Adapt turns an HTTP
 * server's request and writer into the API's own types; Handler is the in-process counterpart
 * without a socket. StartH2 blocks until its context ends, while ConfigureLocalAPI returns after
 * the start attempt and leaves a watcher task to stop the listener. `local_api_mu_` guards the
 * current local listener, and each listener's generation number keeps an old watcher from stopping
 * a newer one.
 */
#include "sensor/sensorapi/server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/log/log.h"
#include "foundation/text/format.h"
#include "platform/certificates/cert_manager.h"
#include "sensor/sensorapi/middleware.h"

namespace qel::sensorapi {
namespace {

constexpr auto kStopGrace = std::chrono::seconds(5);

// The API's answer over the HTTP server's writer.
class WriterResponse final : public Response {
 public:
  explicit WriterResponse(http::ResponseWriter& w) : w_(w) {}
  http::Header& header() override { return w_.header(); }
  void WriteHeader(int status_code) override { w_.WriteHeader(status_code); }
  Status Write(std::string_view data) override { return w_.Write(data); }
  void Flush() override { w_.Flush(); }

 private:
  // Borrowed: the wrapper must not outlive the HTTP server's call that supplied the writer.
  http::ResponseWriter& w_;
};

// Servers stop one after another, each with its own grace, so two slow ones may take about 10
// seconds.
void StopAll(std::vector<std::unique_ptr<http::Server>>& servers) {
  for (auto& s : servers) {
    if (auto st = s->Stop(kStopGrace); !st) {
      log::Warn("sensor API listener stopped with requests unfinished", {log::Attr("error", st.error())});
    }
  }
  servers.clear();
}

// Binds and closes a socket of `type` on every interface at `port`.
bool CanBind(int type, int port) {
  int fd = socket(AF_INET6, type, 0);
  if (fd >= 0) {
    int off = 0;
    // With V6ONLY off the socket covers IPv4 too, so one bind probes both families.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
              (type != SOCK_STREAM || listen(fd, 1) == 0);
    close(fd);
    return ok;
  }
  // Reached only when no IPv6 socket can be made; a failed IPv6 bind has already answered above.
  fd = socket(AF_INET, type, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            (type != SOCK_STREAM || listen(fd, 1) == 0);
  close(fd);
  return ok;
}

// Starts `options` on its address; "::" (every interface, both families)
// falls back to "0.0.0.0" on a machine without IPv6.
Expected<std::unique_ptr<http::Server>> StartServer(http::ServerOptions options,
                                                    const http::Handler& handler) {
  auto s = http::Server::Start(options, handler);
  // Only "::" falls back, and not when the port is taken, as an IPv4 retry might then succeed and
  // hide the conflict. The case is told apart by the words "in use" in the error message, so this
  // line depends on that wording.
  if (s || options.address != "::" || s.error().Message().find("in use") != std::string::npos) {
    return s;
  }
  options.address = "0.0.0.0";
  auto v4 = http::Server::Start(std::move(options), handler);
  if (v4) return v4;
  // Both attempts failed: the first error is returned, as it concerns the address that was asked
  // for.
  return s;
}

}  // namespace

// One run of the local API; a new port or key makes a new object instead of changing this one.
struct Server::LocalListener {
  uint64_t generation = 0;
  int32_t port = 0;
  std::string api_key;
  runtime::CancelFunc cancel;
  std::vector<std::unique_ptr<http::Server>> servers;  // empty when it failed to start
};

// Whatever can fail is checked before the Server exists, so a missing route table or an unreadable
// key leaves nothing to undo. Without a PEM the custom key stays null.
Expected<std::unique_ptr<Server>> Server::New(ServerOptions options) {
  if (!options.routes) return Unexpected("sensorapi: no route table");
  std::shared_ptr<const jwt::VerifyKey> key;
  if (options.jwt_verify_key_pem) {
    auto parsed = jwt::VerifyKey::FromPem(*options.jwt_verify_key_pem);
    if (!parsed) return Unexpected(Error::Wrap("failed to parse JWT verify key", parsed.error()));
    key = *parsed;
  }
  if (options.long_token_issuer.empty()) options.long_token_issuer = kDefaultLongTokenIssuer;
  std::unique_ptr<Server> server(new Server(std::move(options)));
  server->custom_key_ = std::move(key);
  if (server->options_.cert_manager) {
    // The callback holds a plain pointer, which is why the destructor unsubscribes before anything
    // else.
    Server* self = server.get();
    server->cert_unsubscribe_ = server->options_.cert_manager->RegisterCertUpdateListener(
        runtime::Background(),
        [self](certificates::Credential cert) { self->SetTLSCert(std::move(cert)); });
  }
  return server;
}

Server::Server(ServerOptions options) : options_(std::move(options)) {}

// The order matters: certificate updates end first, then the local listener, then the tasks. The
// lock is released before the wait, because the watcher takes the same mutex in order to finish
// and could not do so otherwise.
Server::~Server() {
  if (cert_unsubscribe_) cert_unsubscribe_();
  {
    std::lock_guard lock(local_api_mu_);
    StopLocalLocked();
  }
  tasks_.Cancel();
  auto report = tasks_.Stop(kStopGrace);
  if (!report.Ok()) {
    std::string names;
    for (const std::string& n : report.unfinished) names += (names.empty() ? "" : ", ") + n;
    // The watcher captures `this`, so after the warning the destructor waits on instead of freeing
    // members still in use.
    log::Warn("sensor API tasks still running", {log::Attr("tasks", names)});
    (void)tasks_.Stop(std::chrono::hours(1));
  }
}

void Server::SetTLSCert(std::shared_ptr<const tls::Certificate> cert) { cert_->Set(std::move(cert)); }

// These options are common to all routes; the route table passes each route's own to the factory
// returned here.
RouteAuthFactory Server::NewRouteAuth() const {
  std::vector<AuthOption> base;
  if (options_.qel != nullptr) base.push_back(WithQel(*options_.qel));
  if (options_.account_info) base.push_back(WithAccountInfo(options_.account_info));
  base.push_back(WithJWT(custom_key_, options_.long_token_issuer));
  base.push_back(WithLocalRequestRole(options_.local_request_role));
  if (options_.clock != nullptr) base.push_back(WithClock(*options_.clock));
  return NewAuthMiddleware(std::move(base));
}

// Copies the request's fields, but the context and the body reader refer to `in`, so a handler
// must not use them after the call returns.
http::Handler Server::Adapt(HandlerFunc routes, bool local_api) const {
  return [routes = std::move(routes), local_api](http::ServerRequest& in, http::ResponseWriter& out) {
    Request r;
    r.method = in.method;
    r.target = in.target;
    r.authority = in.authority;
    r.proto = in.proto;
    r.remote_address = in.remote_address;
    r.header = in.header;
    r.peer_common_name = in.peer_common_name;
    r.tls = in.tls;
    r.peer_certificate_verified = in.peer_certificate_verified;
    r.content_length = in.content_length;
    r.must_not_block = in.on_network_thread;
    r.context = &in.Context();
    r.read_body = [&in](std::span<char> buf) { return in.Read(buf); };
    // Marked before the route table runs, so that authentication knows.
    r.local_api = local_api;
    WriterResponse w(out);
    routes(r, w);
  };
}

// Gives an empty function when no picker is set. A request with an "Authorization" header is
// turned down before the picker is asked.
std::function<bool(const http::ServerRequest&)> Server::NeverBlocks() const {
  if (!options_.answers_at_once) return nullptr;
  return [pick = options_.answers_at_once](const http::ServerRequest& r) {
    return !r.header.Has("Authorization") && pick(r.method, r.Path());
  };
}

// Passes no transport middleware. Both flags are overwritten on each request, so what the caller
// put there has no effect.
HandlerFunc Server::Handler() {
  HandlerFunc routes = options_.routes({}, NewRouteAuth());
  return [routes = std::move(routes)](Request& r, Response& w) {
    r.in_process = true;
    r.local_api = false;
    routes(r, w);
  };
}

// Serves on every configured address or on none: one failure stops the servers already started and
// returns its error. Otherwise the call blocks until `ctx` is done, so it needs a thread that can
// wait.
Status Server::StartH2(const runtime::Context& ctx, uint16_t port, bool alt_svc) {
  std::vector<Middleware> transport = {MiddlewareCORS()};
  if (alt_svc) transport.push_back(MiddlewareAltSvc(port));
  http::Handler handler = Adapt(options_.routes(transport, NewRouteAuth()), false);

  tls::ServerSettings settings;
  settings.certificate = tls::FromSource(cert_);
  settings.min_version = tls::MinVersion::kTls13;
  // Client certificates are asked for only when there are roots to check them against.
  if (options_.client_roots && !options_.client_roots->Empty()) {
    settings.client_auth = tls::ClientAuth::kRequest;
    settings.client_roots = *options_.client_roots;
  }
  std::vector<std::unique_ptr<http::Server>> servers;
  for (const std::string& address : options_.sensor_addresses) {
    http::ServerOptions o;
    o.address = address;
    o.port = port;
    o.tls = settings;
    o.name = "sensorapi-h2";
    o.io_timeout = options_.sensor_io_timeout;
    o.head_timeout = options_.sensor_io_timeout;
    o.max_header_bytes = options_.max_header_bytes;
    o.never_blocks = NeverBlocks();
    auto s = StartServer(std::move(o), handler);
    if (!s) {
      StopAll(servers);
      return Unexpected(s.error());
    }
    servers.push_back(std::move(*s));
  }
  ctx.Wait();
  log::Info("shutting down h2 server");
  StopAll(servers);
  return {};
}

// Brings the local API in line with the given port and key. The same pair again changes nothing,
// and a port of 0 or less stops it. On a change the old listener stops before the new one starts,
// so that a new key can take over the same port.
void Server::ConfigureLocalAPI(const runtime::Context& ctx, int64_t port, std::string api_key) {
  std::lock_guard lock(local_api_mu_);
  if (local_api_ && local_api_->port == port && local_api_->api_key == api_key) return;
  if (!local_api_ && port <= 0) return;
  StopLocalLocked();
  if (port <= 0) return;

  auto l = std::make_unique<LocalListener>();
  l->generation = ++local_generation_;
  l->port = static_cast<int32_t>(port);
  l->api_key = api_key;
  runtime::Context child;
  // Done when `ctx` ends or StopLocalLocked cancels it, whichever comes first; the watcher below
  // waits on it.
  std::tie(child, l->cancel) = runtime::WithCancel(ctx);
  local_api_port_.store(l->port);
  log::Info("starting local API", {log::Attr("port", static_cast<long long>(port))});

  Status started;
  // Tested before the cast to uint16_t further down, which would turn 65536 into 0.
  if (port > 65535) started = Unexpected(text::Errorf("listen tcp :%d: invalid port", port));
  if (started) {
    auto limit = MiddlewareLimitRoutes(LocalAPIRoutePatterns());
    std::vector<Middleware> transport = {MiddlewareLocalAPI(), *limit};
    // The guard wraps the whole table, so it runs before routing and before a route's own
    // authentication.
    HandlerFunc guarded = LocalAPIGuard(api_key)(options_.routes(transport, NewRouteAuth()));
    http::Handler handler = Adapt(std::move(guarded), true);
    // Without a key only this machine may call; a key opens every interface.
    std::vector<std::string> addresses = api_key.empty() ? std::vector<std::string>{"127.0.0.1", "::1"}
                                                         : std::vector<std::string>{"::"};
    for (const std::string& address : addresses) {
      http::ServerOptions o;
      o.address = address;
      o.port = static_cast<uint16_t>(port);
      o.name = "localapi";
      o.http2 = false;
      o.io_timeout = options_.local_io_timeout;
      o.head_timeout = options_.local_io_timeout;
      o.max_header_bytes = options_.max_header_bytes;
      o.never_blocks = NeverBlocks();
      auto s = StartServer(std::move(o), handler);
      if (s) {
        l->servers.push_back(std::move(*s));
      } else if (address == "::1") {
        // A machine without IPv6 still serves the local API on 127.0.0.1.
        log::Warn("local API not on ::1", {log::Attr("error", s.error())});
      } else {
        started = Unexpected(s.error());
        break;
      }
    }
  }
  if (!started) {
    log::Error("local API server error",
               {log::Attr("port", static_cast<long long>(port)), log::Attr("error", started.error())});
    StopAll(l->servers);
  }
  local_api_ = std::move(l);
  // Say listener 1 is replaced by 2: cancelling 1 wakes its watcher, which gets the lock later,
  // finds generation 2 instead of 1 and leaves the new listener alone.
  uint64_t generation = local_api_->generation;
  tasks_.Run("local-api-watcher", [this, child, generation]() -> Status {
    child.Wait();
    std::lock_guard lock(local_api_mu_);
    if (local_api_ && local_api_->generation == generation) StopLocalLocked();
    return {};
  });
}

// Call with `local_api_mu_` held. The watcher is woken here but not waited for, since it needs the
// same lock to finish.
void Server::StopLocalLocked() {
  if (!local_api_) return;
  local_api_->cancel();
  if (!local_api_->servers.empty()) {
    log::Info("stopping local API");
    StopAll(local_api_->servers);
  }
  // Only this listener's own port is cleared: one started since keeps its own.
  int32_t own = local_api_->port;
  // `own` is a local copy because a failed exchange writes the value it found into it.
  local_api_port_.compare_exchange_strong(own, 0);
  local_api_.reset();
}

// HTTP/3 runs over UDP and the other listeners over TCP, so a port counts only when both are free.
// The probe sockets are closed again, so the answer holds just for that moment.
bool IsPortAvailable(int port) { return CanBind(SOCK_STREAM, port) && CanBind(SOCK_DGRAM, port); }

// Tries upwards with both ends included and skips numbers that are not valid ports: for 0 to 2 it
// probes 1, then 2. An empty range such as 5 to 4 returns the error.
Expected<uint16_t> DiscoverAvailablePort(int first, int last) {
  for (int port = first; port <= last; ++port) {
    if (port > 0 && port <= 65535 && IsPortAvailable(port)) return static_cast<uint16_t>(port);
  }
  return Unexpected(text::Errorf("no available port found in range %d-%d", first, last));
}

}  // namespace qel::sensorapi
