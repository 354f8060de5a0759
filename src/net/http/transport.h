// A server connection's byte stream, TLS or plain, as the connection types
// see it. Includes Asio: only the server's own .cc files include this header.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <functional>

namespace qel::http::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using IoHandler = std::function<void(const ErrorCode&, size_t)>;

// At most one read and one write may be outstanding at a time; handlers run
// on the network thread, never inside the call that starts the operation.
// Network thread only.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual void AsyncReadSome(asio::mutable_buffer buffer, IoHandler handler) = 0;
  // Writes the whole buffer, which must stay untouched until the handler runs.
  virtual void AsyncWrite(asio::const_buffer buffer, IoHandler handler) = 0;
  // Closes the socket at once; outstanding operations end with an error.
  virtual void Close() = 0;
  // Gives back storage beyond the small sizes, kept while bytes streamed;
  // for a connection that goes idle. No operation may be outstanding.
  virtual void ReleaseBuffers() {}
  virtual SSL* Ssl() { return nullptr; }
  virtual tcp::socket& Socket() = 0;
};

}  // namespace qel::http::detail
