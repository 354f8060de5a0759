// The HTTP/3 server: QUIC connections accepted on one UDP socket (one loop
// thread), HTTP/3 through nghttp3, each request answered by a plain
// synchronous handler.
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

// Runs on the server's loop thread: must return quickly and not block.
using Handler = std::function<Response(const Request&)>;

struct ServerConfig {
  std::string cert_pem;  // the chain, leaf first
  std::string key_pem;
  // Answers every request; empty: 200 "OK".
  Handler handler;
  // Traces each accepted connection (optional).
  TraceFunc trace;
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
};

// The packet path without a socket: datagrams in, datagrams out through
// `send`. The Server runs one on its loop; the fuzz target drives one
// directly. Not thread-safe: one thread at a time.
class ServerEngine {
 public:
  using SendFunc = std::function<void(const uint8_t* data, size_t len, const sockaddr* to,
                                      socklen_t to_len)>;
  static Expected<std::unique_ptr<ServerEngine>> New(const ServerConfig& config, SendFunc send);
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
  // Stops the loop; connections end without notice.
  void Close();

  struct State;

 private:
  Server() = default;
  std::unique_ptr<State> s_;
  uint16_t port_ = 0;
};

}  // namespace qel::quic
