// The measurement server: an HTTPS listener (HTTP/1.1 only, TLS 1.3) serving
// the speed-test endpoints "/__down" and "/__up" and, with a TURN shared
// secret, "/turn-credentials"; and an HTTP/3 listener on the same port number
// answering "OK" on every path, so that clients can see that HTTP/3 reaches
// the server.
//
// The certificate of each handshake, on both listeners: the web certificate
// (GetWebCert) when it has one for the client's server name, else the
// device's certificate from the certificate manager, which replaces it
// whenever it renews. With RequireCert, HTTPS clients must present a
// certificate that chains to the process CA pool and passes
// VerifyPeerCertificates.
//
// Lifecycle: the constructor only builds; Start runs both listeners as tasks
// of the server's group until its context ends or Stop; Done is done once
// both have ended; Stop (and the destructor) cancel and join them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/async/task_group.h"
#include "foundation/errors/error.h"
#include "foundation/runtime/clock.h"
#include "foundation/runtime/context.h"
#include "net/http/server.h"
#include "net/tls/certificate.h"
#include "probes/measureserver/rate_limiter.h"

namespace qel::measureserver {

// The relay's settings: the secret it shares with the credentials route
// (empty: no route, no relay) and its host name, which is also its realm
// and the host of the credentials' URI.
struct TURNConfig {
  std::string SharedSecret;
  std::string Host;
};

// The web certificate for a handshake's server name, or why there is none.
// Runs on the listeners' network threads: quick, never blocking.
using WebCertGetter =
    std::function<Expected<std::shared_ptr<const tls::Certificate>>(std::string_view server_name)>;

struct ServerConfig {
  // Clients must present a certificate issued under the process CA pool.
  bool RequireCert = false;
  // Source of the publicly trusted web certificate; may be empty.
  WebCertGetter GetWebCert;
  // The host name the web certificate is for.
  std::string WebDomain;
  TURNConfig TURN;
  // Put on every HTTPS reply as "X-Qel-Server-PoP"; empty for none.
  std::string ServerPoP;
  // The cloud's base domain: web pages of its subdomains may measure here.
  std::string AllowedOriginDomain;
  // Where both listeners bind: empty for every address (IPv6 and IPv4, or
  // IPv4 alone where IPv6 is missing).
  std::string ListenAddress;
  // The credentials route's limit per client address.
  RateLimiter::Options TURNRateLimit;
  // Times the credentials and the rate limit.
  const runtime::Clock* Clock = &runtime::RealClock();
};

class Server {
 public:
  // Builds the server (NewServer); never fails. Takes the device certificate
  // from the process's certificate manager, when there is one, and follows
  // its renewals until the server is destroyed.
  explicit Server(ServerConfig config);
  // Stop(kStopDeadline).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  static constexpr std::chrono::seconds kStopDeadline{5};

  // Logs "starting measurement server" and runs both listeners on `port`
  // (TCP for HTTPS, UDP for HTTP/3) until `ctx` ends or Stop. Blocks until
  // both have ended; fails with an async::Errors holding the listeners'
  // errors (index 0: HTTP/3, 1: HTTPS) when either could not open. A listener
  // that opened keeps serving until the end even when the other failed.
  // Once only; any thread but a handler's.
  Status Start(const runtime::Context& ctx, uint16_t port);

  // Done once both listeners of Start have ended.
  const runtime::Context& Done() const { return done_; }

  // Cancels the listeners and joins them; warns and keeps waiting when they
  // outlive `deadline`. Idempotent. Not from a handler.
  void Stop(std::chrono::nanoseconds deadline);

  // The HTTPS port once that listener is open; 0 before.
  uint16_t Port() const;
  // True once both listeners are open.
  bool Listening() const;

  // Replaces the device certificate (what each renewal does); any thread.
  void SetPKICert(std::shared_ptr<const tls::Certificate> cert);
  // The certificate for a handshake with `server_name` (see the top).
  std::shared_ptr<const tls::Certificate> ChooseCertificate(std::string_view server_name) const;

  struct Shared;

 private:
  Status RunHttps(const runtime::Context& ctx, uint16_t port);
  Status RunH3(const runtime::Context& ctx, uint16_t port);

  std::shared_ptr<Shared> shared_;
  async::TaskGroup group_;
  runtime::Context done_;
  runtime::CancelFunc close_done_;
  std::function<void()> unsubscribe_;
};

}  // namespace qel::measureserver
