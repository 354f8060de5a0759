// The sensor API server: the HTTPS listener on the sensor port (HTTP/2 and
// HTTP/1.1 by ALPN, TLS 1.3, client certificates requested and verified when
// given) and the HTTP/3 listener on the same port number over UDP (the same
// certificate and client-certificate check), the optional plain-HTTP local API that ConfigureLocalAPI moves
// between ports, and the in-process handler for remote sessions.
//
// The server does not know the routes: a RouteTableBuilder turns the
// listener's transport middleware and the per-route authentication factory
// into one handler (the router), once per listener. The chain around each
// route is the router's to build: authentication outermost, then
// compression for compressed routes, then the transport list (the first
// listed innermost), then the route's handler.
//
// Threads: New, Start/StartH2/StartH3 and the destructor from the owner,
// which ends the context of a running listener and waits for it to return before
// destroying the server;
// ConfigureLocalAPI, SetTLSCert, Handler and LocalAPIPort from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/async/task_group.h"
#include "foundation/errors/error.h"
#include "foundation/runtime/context.h"
#include "net/http/server.h"
#include "net/tls/certificate.h"
#include "sensor/sensorapi/auth.h"
#include "sensor/sensorapi/request.h"

namespace qel::quic {
struct ServerConfig;
}

namespace qel::certificates {
class CertManager;
}

namespace qel::sensorapi {

// Builds the route table for one listener: `transport` is that listener's
// middleware (empty in-process), `auth` makes each route's authentication
// from the route's own options. Called once per listener start and per
// Handler() call, possibly from several threads at once; the handler it
// returns is called concurrently from the listeners' worker threads.
using RouteTableBuilder =
    std::function<HandlerFunc(std::span<const Middleware> transport, const RouteAuthFactory& auth)>;

struct ServerOptions {
  // The route table (required).
  RouteTableBuilder routes;
  // The sensor core, for the account information (or account_info, for tools
  // and tests); neither: no owners, no readers.
  const sensor::Qel* qel = nullptr;
  AccountInfoSource account_info;
  std::string long_token_issuer;                  // empty: kDefaultLongTokenIssuer
  std::optional<std::string> jwt_verify_key_pem;  // custom key for both kinds of token
  std::optional<RoleType> local_request_role;
  // The roots client certificates must chain to (the process CA pool). Null
  // or empty: no client certificate is asked for, and every route that needs
  // one answers "Valid client certificate required".
  std::shared_ptr<const tls::CaPool> client_roots;
  // When set, the served certificate follows its updates (the current one at
  // once, then each renewal).
  std::shared_ptr<certificates::CertManager> cert_manager;
  // The addresses "every interface" means for the sensor port; tests bind
  // loopback only.
  std::vector<std::string> sensor_addresses = {"::"};
  // For token times; null: the real clock.
  const runtime::Clock* clock = nullptr;
  // Limits: read/write 20 s on the sensor port, 10 s on the local API; 1 MiB
  // request headers.
  std::chrono::milliseconds sensor_io_timeout{20000};
  std::chrono::milliseconds local_io_timeout{10000};
  size_t max_header_bytes = 1 << 20;
  // Picks the requests that the network listeners answer on their network
  // thread, saving the hand-off to a worker and back: those whose whole
  // chain (authentication, compression, transport middleware, the handler)
  // can answer at once, waiting on nothing (see
  // http::ServerOptions::never_blocks). Requests with an "Authorization"
  // header are never picked: a token check is costly work that would hold
  // up every connection. A picked request reaches the handler with
  // Request::must_not_block set. Called on a network thread for every
  // request, so it must be quick itself. Unset: every request goes to the
  // workers.
  std::function<bool(std::string_view method, std::string_view path)> answers_at_once;
};

class Server {
 public:
  // The UDP payload size of the HTTP/3 listener's packets.
  static constexpr size_t kH3InitialPacketSize = 1200;

  // Fails with "failed to parse JWT verify key: ..." for a custom key that
  // does not parse, or "sensorapi: no route table".
  static Expected<std::unique_ptr<Server>> New(ServerOptions options);
  // Stops the local API and the certificate listener, joining their tasks.
  ~Server();

  // Runs the sensor-port listeners until `ctx` ends: HTTP/3 on UDP and
  // HTTPS (advertising HTTP/3) on TCP, both on `port`, in parallel. Returns
  // once both have returned: their errors (a port that cannot be bound; a
  // listener that failed is logged at once while the other serves on), or
  // nothing once `ctx` ended. Blocks.
  Status Start(const runtime::Context& ctx, uint16_t port);
  // The HTTP/3 listener alone: the route table with CORS as its transport,
  // the served certificate (renewals apply to new handshakes), client
  // certificates requested and verified against the client roots, packets
  // of kH3InitialPacketSize bytes. Logs "shutting down h3 server" when
  // `ctx` ends, then lets requests in flight finish (5 s at most). Blocks.
  Status StartH3(const runtime::Context& ctx, uint16_t port);
  // The HTTPS listener alone; `alt_svc` advertises HTTP/3 on the same port.
  // Logs "shutting down h2 server" when `ctx` ends. Blocks.
  Status StartH2(const runtime::Context& ctx, uint16_t port, bool alt_svc);

  // Brings the local API to `port` (<= 0: stops it). The same port and key
  // change nothing; another port (or key) stops the running listener, then
  // starts the new one; the end of `ctx` stops it too. Without `api_key` it
  // binds 127.0.0.1 and ::1 only; with one, every interface, and each
  // request needs "Authorization: Bearer <api_key>". A listener that cannot
  // start logs "local API server error" and stays down until a call with
  // another port. Returns once the listener is up (or has failed).
  void ConfigureLocalAPI(const runtime::Context& ctx, int64_t port, std::string api_key = "");
  // The running local API's port; 0 when none runs.
  int32_t LocalAPIPort() const { return local_api_port_.load(); }

  // The route table for in-process requests (no transport middleware). The
  // returned handler marks each request as in-process, so that the origin
  // headers "X-Qel-Request-Origin"/"X-Qel-Source-Qel-ID" count; the caller
  // leaves remote_address empty.
  HandlerFunc Handler();

  // Swaps the served certificate: every handshake after it presents `cert`
  // (nullptr: handshakes fail until the next one).
  void SetTLSCert(std::shared_ptr<const tls::Certificate> cert);

  // The per-route authentication factory of this server's route tables.
  RouteAuthFactory NewRouteAuth() const;

  // The HTTP/3 listener's configuration as StartH3 serves it (routes,
  // certificate, client-certificate check, packet size), for driving the
  // listener's request path without a socket (the fuzz target).
  quic::ServerConfig H3Config() const;

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

 private:
  struct LocalListener;
  explicit Server(ServerOptions options);
  // Adapts a listener's route table to the HTTP server's handler.
  http::Handler Adapt(HandlerFunc routes, bool local_api) const;
  // The listeners' never_blocks from answers_at_once; unset without it.
  std::function<bool(const http::ServerRequest&)> NeverBlocks() const;
  void StopLocalLocked();

  ServerOptions options_;
  std::shared_ptr<const jwt::VerifyKey> custom_key_;
  std::shared_ptr<tls::CertificateSource> cert_ = std::make_shared<tls::CertificateSource>();
  std::function<void()> cert_unsubscribe_;
  async::TaskGroup tasks_{"sensorapi"};

  std::mutex local_api_mu_;                   // serialises ConfigureLocalAPI
  std::unique_ptr<LocalListener> local_api_;  // under local_api_mu_
  std::atomic<int32_t> local_api_port_{0};
  uint64_t local_generation_ = 0;  // under local_api_mu_
};

// The first port from `first` to `last` (both included) free for TCP and
// UDP on every interface; "no available port found in range %d-%d".
Expected<uint16_t> DiscoverAvailablePort(int first, int last);
bool IsPortAvailable(int port);

}  // namespace qel::sensorapi
