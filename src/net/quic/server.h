// The HTTP/3 server: QUIC connections accepted on one UDP socket (one loop
// thread), HTTP/3 through nghttp3.
//
// Requests are answered by the same handlers as the HTTP/1.1 and HTTP/2
// server's (http::Handler, with http::ServerRequest and http::ResponseWriter),
// run on the server's own bounded worker pool, so a slow handler never holds
// the loop, which only moves bytes. Bodies stream both ways: the request
// body's QUIC flow-control window is given back only as the handler reads, so
// a handler that does not read stops the client; a handler's writes wait
// while its response buffer is full, and the buffer drains as the client's
// window lets the bytes out. Requests the options declare never to block, and
// the plain `Handler` form, are answered on the loop thread itself once their
// body is in.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/errors/error.h"
#include "net/http/server.h"
#include "net/quic/trace.h"
#include "net/tls/context.h"

namespace qel::quic {

struct Request {
  std::string method, scheme, authority, path;
  // Every other header field, in arrival order.
  std::vector<std::pair<std::string, std::string>> headers;
  // The request's stream.
  int64_t stream_id = -1;
  std::string Header(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // not sent for HEAD
};

// The plain form of a handler: the whole request head in, the whole response
// out. Runs on the server's loop thread once the request body is in (the body
// itself is not given to it): must return quickly and not block.
using Handler = std::function<Response(const Request&)>;

struct ServerConfig {
  std::string cert_pem;  // the chain, leaf first
  std::string key_pem;
  // Answers every request on the loop thread (see Handler) unless `serve` is
  // set; both empty: 200 "OK".
  Handler handler;
  // Traces each accepted connection (optional).
  TraceFunc trace;
  // Answers every request on a worker of the server's pool, as http::Server
  // does (the request's proto is "HTTP/3.0", its `tls` true); takes precedence over
  // `handler`. A ServerEngine without a way to post work to its thread (the
  // fuzz target's) runs it on the engine's thread once the body is in.
  http::Handler serve;
  // Picks the requests of `serve` whose handling never blocks (see
  // http::ServerOptions::never_blocks): answered on the loop thread once
  // their body is in, with no hand-off to a worker. Called on the loop thread.
  std::function<bool(const http::ServerRequest& request)> never_blocks;
  // Worker threads for `serve`, and requests that may wait for one; a
  // request beyond the queue is answered 503.
  size_t workers = 8;
  size_t queue_limit = 1024;
  // Request body bytes buffered per request before the client's stream
  // window is held (the handler has not read them), and response bytes
  // buffered before the handler's writes wait.
  size_t body_buffer = 256 * 1024;
  // At most this many connections at once; further Initial packets are dropped.
  size_t max_connections = 1024;
  // Initial packets from addresses that may be forged cost a TLS handshake
  // each. Once this many connections are mid-handshake, a new client is first
  // sent a stateless Retry and gets a connection only when it comes back with
  // the token, which proves it receives at its address (0: always).
  size_t retry_above_half_open = 32;
  // At most this many connections mid-handshake from one IP address; its
  // further Initial packets are dropped until some complete or time out.
  size_t max_half_open_per_address = 8;
  // A connection that has not completed its handshake by then is dropped.
  std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(5);
  // When set, replaces cert_pem/key_pem: asked for the certificate of each
  // handshake with the client's server name (SNI; empty without one), on the
  // loop thread, so it must be quick. nullptr fails that handshake only. A
  // certificate the chooser starts returning is presented by every handshake
  // from then on; connections already open keep theirs.
  tls::CertificateChooser certificate;
  // Client certificates: asked for unless kNone. A certificate a client
  // presents must verify against `client_roots` (tls::VerifyClientChainDer)
  // or its handshake fails; with kRequire, a client without one fails too.
  // Requests of a connection whose client's certificate verified carry
  // peer_certificate_verified and its subject's common name.
  tls::ClientAuth client_auth = tls::ClientAuth::kNone;
  tls::CaPool client_roots;
  // The largest UDP payload the server sends (0: ngtcp2's default, which
  // starts at 1200 bytes); path MTU discovery is off, so the first packets'
  // size holds for the connection.
  size_t max_udp_payload = 0;
};

// The packet path without a socket: datagrams in, datagrams out through
// `send`. The Server runs one on its loop; the fuzz target drives one
// directly. Not thread-safe: one thread at a time.
class ServerEngine {
 public:
  using SendFunc = std::function<void(const uint8_t* data, size_t len, const sockaddr* to,
                                      socklen_t to_len)>;
  // Runs `fn` on the engine's thread soon (from a worker: a handler wrote,
  // read or returned); false once that thread has stopped. Must stay safe to
  // call until the workers are joined (StopWorkers).
  using PostFunc = std::function<bool(std::function<void()> fn)>;
  // Without `post`, every handler runs on the engine's thread once its
  // request body is in (no worker pool is started).
  static Expected<std::unique_ptr<ServerEngine>> New(const ServerConfig& config, SendFunc send,
                                                     PostFunc post = nullptr);
  // StopWorkers().
  ~ServerEngine();

  // One datagram that arrived at `local` from `from`, at `arrived_at` (the
  // kernel's receive stamp on the monotonic clock; none: now).
  void OnDatagram(const uint8_t* data, size_t len, const sockaddr* local, socklen_t local_len,
                  const sockaddr* from, socklen_t from_len,
                  std::optional<std::chrono::steady_clock::time_point> arrived_at = std::nullopt);
  // Runs timers, sends what is due, drops ended connections; returns the
  // next expiry (a NowTs() value; UINT64_MAX: none).
  uint64_t Tick();
  size_t Connections() const;
  // Connections whose handshake has not completed.
  size_t HalfOpenConnections() const;

  // Graceful stop, first step: new connections are refused, open ones are
  // told to send no more requests (GOAWAY), and requests that still arrive
  // are answered 503.
  void BeginStop();
  // Ends every connection: running requests are aborted (their handlers'
  // reads and writes fail, their contexts end), then CONNECTION_CLOSE is sent
  // when `notify`, else the connections just end.
  void CloseAll(bool notify);

  // Any thread --------------------------------------------------------
  // Requests whose exchange is not over (handler running, or its response
  // not yet wholly handed to QUIC and the stream closed).
  size_t ActiveRequests() const;
  // Waits until no request is active or `timeout` passes; returns how many
  // are still active.
  size_t WaitIdle(std::chrono::nanoseconds timeout) const;
  // Ends every running request from any thread (reads and writes fail).
  void AbortRequests();
  // Joins the worker pool (queued requests, aborted, return at once).
  // Idempotent.
  void StopWorkers();

  struct State;

 private:
  explicit ServerEngine(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

class Server {
 public:
  // Listens on `address` (ip:port; port 0 picks one).
  static Expected<std::unique_ptr<Server>> Listen(std::string_view address, ServerConfig config);
  ~Server();

  uint16_t Port() const { return port_; }
  // Drops every datagram, in and out, from now on (a path that went dark),
  // or works again.
  void SetSilent(bool silent);
  // Stops at once: running requests are aborted, the workers and the loop
  // joined; connections end without notice. Idempotent; not from a handler.
  void Close();
  // Graceful stop: stops accepting connections, tells clients to send no
  // more requests and waits up to `deadline` for the requests in flight to
  // finish; then aborts the rest, closes every connection with
  // CONNECTION_CLOSE and joins the workers and the loop. Fails with "quic:
  // server stopped with N requests unfinished" (wrapping
  // runtime::kDeadlineExceeded) when the deadline cut requests short.
  // Idempotent (a later call, or Close, does nothing). Not from a handler.
  Status Stop(std::chrono::nanoseconds deadline);
  // Requests being handled now (tests and diagnostics).
  size_t ActiveRequests() const;

  struct State;

 private:
  Server() = default;
  std::unique_ptr<State> s_;
  uint16_t port_ = 0;
};

}  // namespace qel::quic
