// The QUIC client: one connection per dial, each on an endpoint of its own
// (a UDP socket and its loop thread), with per-packet events delivered to a
// trace, PINGs on request and bidirectional streams for raw HTTP/3 frames.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors/error.h"
#include "foundation/netbind/netbind.h"
#include "foundation/runtime/context.h"
#include "net/quic/trace.h"

namespace qel::quic {

struct ClientConfig {
  // The TLS server name (SNI and certificate check); an IP literal is checked
  // against the certificate's IP addresses.
  std::string server_name;
  std::vector<std::string> alpn = {"h3"};
  // No certificate check at all.
  bool insecure_skip_verify = false;
  // PEM roots accepted besides the system's.
  std::string extra_roots_pem;
  // When set, replaces the standard check: called inside the handshake with
  // the peer's chain (DER, leaf first) and the server name; an error aborts
  // the handshake.
  std::function<Status(const std::vector<std::string>& der_chain, std::string_view server_name)>
      verify_peer;
  // The client certificate (chain PEM, leaf first) and its key, presented
  // when the server asks for one; empty: none. A pair that does not load
  // fails the dial.
  std::string client_cert_pem;
  std::string client_key_pem;
  // Yields the trace of the connection (none: untraced).
  TraceFunc trace;
  // Called on the new socket before it is used, e.g. to bind it to an
  // interface (netbind::BindControl); its error fails the dial.
  netbind::ControlFunc control;
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(10);
};

// One sending and receiving side of a bidirectional stream. Any thread.
class Stream {
 public:
  // Bytes Send lets wait to go before it blocks.
  static constexpr size_t kSendBuffer = 256 * 1024;

  virtual ~Stream() = default;
  virtual int64_t ID() const = 0;
  // Queues bytes, sent with the FIN when the side is closed (a request goes
  // out whole); fails once the connection has ended or the side is closed.
  virtual Status Write(std::string_view data) = 0;
  // Queues bytes and sends them at once, as far as flow control lets them
  // out, blocking while more than kSendBuffer bytes of the stream wait for
  // the peer's window; what Write queued goes first. Fails when the
  // connection ends, the side is closed or `ctx` is done. Every byte is kept
  // until the stream closes.
  virtual Status Send(const runtime::Context& ctx, std::string_view data) = 0;
  // Reads what the peer sent on the stream, blocking until some arrives; 0
  // at its end (FIN). The peer's window is extended only as bytes are read,
  // so a reader that stops holds the sender. Fails when the peer resets the
  // stream, the connection ends or `ctx` is done.
  virtual Expected<size_t> Read(const runtime::Context& ctx, std::span<char> out) = 0;
  // Ends the sending side (FIN after the queued bytes).
  virtual Status CloseWrite() = 0;
  // Asks the peer to stop sending (STOP_SENDING with `code`); what arrives is
  // dropped.
  virtual Status CancelRead(uint64_t code) = 0;
};

// An established client connection. Any thread.
class Connection {
 public:
  virtual ~Connection() = default;
  // Done once the connection has ended, for whatever reason.
  virtual const runtime::Context& Context() const = 0;
  // Why it ended (nullopt while open).
  virtual std::optional<Error> Err() const = 0;
  // Closes with an application error code and reason (no-op once ended).
  virtual void CloseWithError(uint64_t code, std::string_view reason) = 0;
  // The peer's address as host:port (IPv6 in brackets).
  virtual std::string RemoteAddress() const = 0;
  // Opens a bidirectional stream, waiting while the peer allows none; fails
  // with the context's error or when the connection ends.
  virtual Expected<std::shared_ptr<Stream>> OpenStream(const runtime::Context& ctx) = 0;
  // Queues a PING frame and wakes the sender; returns at once.
  virtual void SendPing() = 0;
};

// Dials `address` (host:port; the first IPv4 address of a name is taken)
// and completes the handshake within `ctx` and the handshake timeout.
Expected<std::shared_ptr<Connection>> Dial(const runtime::Context& ctx, std::string_view address,
                                           const ClientConfig& config);

}  // namespace qel::quic
