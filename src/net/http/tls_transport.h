// A server connection's TLS stream, driven by the network thread's readiness
// events rather than through a pair of 17 KiB memory buffers.
//
// OpenSSL reads the socket itself, ahead of what is asked (up to
// kTlsReadAhead bytes per system call), so that one read takes every record
// the kernel holds. What it writes is gathered in the transport's own buffer
// and leaves in one system call per AsyncWrite, not one per 16 KiB record.
// Only the server's own .cc files include this header (it includes Asio).
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>

#include "foundation/errors/error.h"
#include "net/http/transport.h"

namespace qel::http::detail {

// Ciphertext OpenSSL may read from the socket in one call, when the reader
// asks for at least as much.
inline constexpr size_t kTlsReadAhead = 256 * 1024;

class TlsTransport : public Transport {
 public:
  // A server-side stream on `socket` with the settings of `ctx`; fails when
  // OpenSSL cannot make one. Network thread only, like every method below.
  static Expected<std::unique_ptr<TlsTransport>> New(tcp::socket socket, SSL_CTX* ctx);
  ~TlsTransport() override;
  TlsTransport(const TlsTransport&) = delete;
  TlsTransport& operator=(const TlsTransport&) = delete;

  // Runs the server side of the handshake; `handler` gets an error when the
  // peer fails it, goes away, or the transport is closed meanwhile. Before
  // any read or write.
  void AsyncHandshake(std::function<void(const ErrorCode&)> handler);
  // Reads at least one byte of plaintext, and as much as is decrypted
  // already or readable without waiting, up to the buffer's size. The end of
  // the stream is asio::error::eof.
  void AsyncReadSome(asio::mutable_buffer buffer, IoHandler handler) override;
  void AsyncWrite(asio::const_buffer buffer, IoHandler handler) override;
  void Close() override;
  void ReleaseBuffers() override;
  SSL* Ssl() override;
  tcp::socket& Socket() override;

  // Everything the pending operations use: they hold it, so that a
  // completion arriving after the transport is gone finds it still there.
  // Defined in the .cc file.
  struct State;

 private:
  explicit TlsTransport(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
};

}  // namespace qel::http::detail
