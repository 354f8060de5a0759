// The HTTP server: HTTP/1.1 and HTTP/2, over TLS (the protocol chosen by
// ALPN) or plain TCP (HTTP/1.1, or HTTP/2 with prior knowledge, "h2c").
//
// Connections are served by one network thread, a task of the server's own
// task group; handlers are plain functions run on the server's own bounded
// pool (a runtime::Executor), so a slow handler never holds up the network
// thread, and the number of handlers running at once is bounded whatever the
// number of connections or streams. Requests the options declare never to
// block (ServerOptions::never_blocks) skip the pool: they are answered on the
// network thread itself, which saves the hand-off to a worker and back. Bodies stream both ways through bounded
// buffers: a handler that does not read its request body stops the peer (TCP
// or HTTP/2 flow control), and a peer that does not read makes the handler's
// writes wait, within a per-request and a server-wide bound.
//
// A peer cannot hold the server: every request head has a deadline, every
// body a minimum rate, every stalled write or shut HTTP/2 window the I/O
// timeout (the request then ends and its handler's reads and writes fail);
// every open socket counts toward the connection limit, where the longest
// idle one makes room for a new client; a client that resets streams far
// more often than it lets them finish is told to go away.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "foundation/errors/error.h"
#include "foundation/runtime/context.h"
#include "net/http/header.h"
#include "net/tls/context.h"

namespace qel::http {

namespace detail {
// What a handler's request and writer forward to: the server's exchange
// (exchange.h), or a caller's own request and answer (handler_call.h).
class HandlerPort {
 public:
  virtual Expected<size_t> Read(std::span<char> out) = 0;
  virtual const runtime::Context& Context() const = 0;
  virtual Header& ResponseHeader() = 0;
  virtual void SetStatus(int code) = 0;
  virtual Status Write(std::string_view data) = 0;
  virtual void Flush() = 0;

 protected:
  ~HandlerPort() = default;
};
}  // namespace detail

// The request as a handler sees it.
class ServerRequest {
 public:
  std::string method;
  std::string target;     // path and query, as sent ("/a/b?c=d")
  std::string authority;  // Host, or :authority for HTTP/2
  std::string proto;      // "HTTP/1.1" or "HTTP/2.0"
  std::string remote_address;  // "ip:port"
  Header header;
  // The subject common name of the client's verified certificate; empty
  // without one.
  std::string peer_common_name;
  // Whether the request came over TLS, and whether its client presented a
  // certificate that verified against the server's client roots.
  bool tls = false;
  bool peer_certificate_verified = false;
  // The Content-Length the client announced, when it did.
  std::optional<uint64_t> content_length;
  // Set by the server when it answers the request on its network thread
  // (ServerOptions::never_blocks picked it): the handler must then not wait
  // on anything, not even on a lock another thread may hold for long.
  bool on_network_thread = false;

  // The path part of `target`.
  std::string_view Path() const;

  // Reads up to out.size() bytes of the body, blocking until some arrive;
  // 0 at the end of the body. Fails when the client goes away, resets the
  // stream or the server stops. Worker threads only.
  Expected<size_t> Read(std::span<char> out);
  // The whole body; fails with "http: request body too large" beyond `limit`.
  Expected<std::string> ReadAll(size_t limit);

  // Done when the client is gone (connection closed, stream reset) or the
  // server has given up on the request.
  const runtime::Context& Context() const;

  // Made by the server for each request (and by CallHandler).
  explicit ServerRequest(detail::HandlerPort* port) : ex_(port) {}

 private:
  detail::HandlerPort* ex_;
};

// The response as a handler makes it. The status and header go out once
// 2 KiB of body have been written, at Flush, or when the handler returns (then
// with a Content-Length when the handler set none); a handler that returns
// without writing anything sends 200 with an empty body. Without a length,
// HTTP/1.1 sends the body chunked. Changes to the header after the first
// Write are not allowed.
class ResponseWriter {
 public:
  Header& header();
  // Sets the status (200 unless called); only before the first Write.
  void WriteHeader(int status_code);
  // Queues `data` for the client, blocking while the response's buffer is
  // full (the client reads slower than the handler writes). Fails when the
  // client is gone or the server stopped the request. Worker threads only.
  Status Write(std::string_view data);
  // Sends the status, the header and what has been written so far without
  // waiting for more (a stream of events, a long poll). Worker threads only.
  void Flush();

  // Made by the server for each request (and by CallHandler).
  explicit ResponseWriter(detail::HandlerPort* port) : ex_(port) {}

 private:
  detail::HandlerPort* ex_;
};

// A request handler: runs on a worker thread; the response is complete when
// it returns. An exception escaping it resets the response (500 when nothing
// was sent yet) and is logged.
using Handler = std::function<void(ServerRequest& request, ResponseWriter& response)>;

struct ServerOptions {
  std::string address = "127.0.0.1";
  uint16_t port = 0;  // 0: any free port (see Server::Port)
  // TLS; without it the server speaks plain TCP.
  std::optional<tls::ServerSettings> tls;
  // Which protocols to serve. Over TLS they become the ALPN list (h2 first);
  // over plain TCP with both, a connection that opens with the HTTP/2 preface
  // is served as h2c.
  bool http1 = true;
  bool http2 = true;
  std::string name = "http";  // names the server's threads
  size_t workers = 8;
  size_t queue_limit = 1024;  // requests waiting for a worker; beyond it 503
  size_t max_header_bytes = 64 * 1024;
  uint32_t max_concurrent_streams = 250;  // per HTTP/2 connection
  // Open sockets, TLS handshakes and protocol sniffing included. At the limit
  // the longest-idle connection makes room for a new one; without an idle one
  // the new one is closed at once. Kept below the process's descriptor limit.
  size_t max_connections = 4096;
  // Buffered bytes per request in each direction before the other side waits.
  size_t body_buffer = 256 * 1024;
  // A connection whose pending read or write makes no progress for this long
  // is closed (a peer that stopped reading, a stalled upload, a slow TLS
  // handshake).
  std::chrono::milliseconds io_timeout{20000};
  // An idle keep-alive connection is closed after this long.
  std::chrono::milliseconds idle_timeout{120000};
  // A request's head must arrive whole within this long of its first byte
  // (of the connection's start for its first request, of the stream's start
  // for HTTP/2), however steadily its bytes trickle in.
  std::chrono::milliseconds head_timeout{10000};
  // A request body must arrive at least this fast on average once io_timeout
  // of grace is spent, counting only the time the server waits for it (not
  // the time a handler leaves it unread); a slower body ends the request.
  size_t min_body_rate = 1024;  // bytes per second
  // Response bytes buffered for clients across the whole server; beyond it
  // handlers' writes wait until clients take some.
  size_t max_buffered_output = 64 * 1024 * 1024;
  // Picks the requests whose handling never blocks: the handler, for such a
  // request, neither waits on I/O, other threads, locks held long nor timers,
  // reads no more body than has arrived, and writes a small response (a
  // status, a few headers, a short body). A request it picks is handled on
  // the network thread as soon as its whole body is in, with no hand-off to
  // a worker and back (a thread switch and a wake-up each way); the
  // handler's writes then never wait, its response being buffered whole.
  // Everything else runs on the worker pool. A handler that breaks the
  // contract holds up every connection of the server while it runs. Called
  // on the network thread, so it must be quick itself. Unset: every request
  // goes to the pool.
  std::function<bool(const ServerRequest& request)> never_blocks;
};

class Server {
 public:
  // Listens and starts serving. Fails when the address cannot be bound or the
  // TLS settings are refused.
  static Expected<std::unique_ptr<Server>> Start(ServerOptions options, Handler handler);
  // Stop with no grace period left for requests still running.
  ~Server();

  // The port listened on.
  uint16_t Port() const;

  // Graceful stop: stops accepting, closes idle connections, tells HTTP/2
  // clients to open no more streams (GOAWAY) and waits up to `deadline` for
  // the requests in flight to finish; then closes every connection (ending
  // the requests still running, whose handlers then see failures) and joins
  // the server's threads. Fails with "http: server stopped with N requests
  // unfinished" (wrapping runtime::kDeadlineExceeded) when the deadline cut
  // requests short. Idempotent. Not from a handler.
  Status Stop(std::chrono::nanoseconds deadline);

  // Requests being handled now (tests and diagnostics).
  size_t ActiveRequests() const;

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qel::http
