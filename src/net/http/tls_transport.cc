#include "net/http/tls_transport.h"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <string>
#include <utility>

#include "net/tls/callback_bio.h"
#include "net/tls/openssl_errors.h"

namespace qel::http::detail {

using Done = std::function<void(const ErrorCode&)>;

// Gathering storage a connection keeps between responses.
constexpr size_t kKeptBuffer = 64 * 1024;

struct TlsTransport::State {
  explicit State(tcp::socket s) : socket(std::move(s)) {}
  ~State() {
    if (ssl != nullptr) SSL_free(ssl);  // frees both BIOs
  }

  tcp::socket socket;
  SSL* ssl = nullptr;
  // Ciphertext OpenSSL wrote and nobody has sent yet (the write BIO appends
  // here), and the ciphertext on its way to the socket. Two buffers, each
  // keeping its capacity, so that gathering goes on while a send runs.
  std::string gathered;
  std::string wire;
  bool sending = false;
  bool closed = false;
  // A write that found a send running (one started for a read's own
  // output): it completes once that send and its own bytes are out.
  Done after_send;
};

namespace {

using State = TlsTransport::State;

// The write BIO: appends whatever OpenSSL writes to State::gathered; never
// blocks, so OpenSSL never waits for it.
int GatherWrite(BIO* bio, const char* data, int len) {
  BIO_clear_retry_flags(bio);
  if (len <= 0) return 0;
  static_cast<State*>(BIO_get_data(bio))->gathered.append(data, static_cast<size_t>(len));
  return len;
}

long GatherCtrl(BIO* bio, int cmd, long /*num*/, void* /*ptr*/) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;  // sent by the transport once OpenSSL returns
    case BIO_CTRL_WPENDING:
      return static_cast<long>(static_cast<State*>(BIO_get_data(bio))->gathered.size());
    default:
      return 0;
  }
}

const BIO_METHOD* GatherMethod() {
  static BIO_METHOD* method =
      tls::NewCallbackBioMethod({.name = "qel gather", .write = GatherWrite, .ctrl = GatherCtrl});
  return method;
}

// Runs `fn` later on the socket's thread.
void Defer(State& st, std::function<void()> fn) {
  asio::post(st.socket.get_executor(), std::move(fn));
}

// The error for an OpenSSL call that failed with `ssl_error`.
ErrorCode FailureOf(int ssl_error) {
  ErrorCode ec;
  switch (ssl_error) {
    case SSL_ERROR_ZERO_RETURN:
      ec = asio::error::eof;
      break;
    case SSL_ERROR_SYSCALL:
      ec = errno != 0 ? ErrorCode(errno, boost::system::system_category())
                      : ErrorCode(asio::error::eof);
      break;
    default: {
      unsigned long e = ERR_peek_last_error();
      if (ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ec = asio::error::eof;  // the peer closed without a close_notify
      } else if (e != 0) {
        ec = ErrorCode(static_cast<int>(e), asio::error::get_ssl_category());
      } else {
        ec = asio::error::connection_aborted;
      }
    }
  }
  ERR_clear_error();
  return ec;
}

void StartSend(const std::shared_ptr<State>& st, Done done);

// Sends what is gathered, then runs `done` (not inside this call).
void Send(const std::shared_ptr<State>& st, Done done) {
  if (st->closed) {
    Defer(*st, [done = std::move(done)] {
      if (done) done(asio::error::operation_aborted);
    });
    return;
  }
  if (st->sending) {
    st->after_send = std::move(done);  // at most one write waits
    return;
  }
  if (st->gathered.empty()) {
    Defer(*st, [done = std::move(done)] {
      if (done) done(ErrorCode());
    });
    return;
  }
  StartSend(st, std::move(done));
}

void StartSend(const std::shared_ptr<State>& st, Done done) {
  st->wire.swap(st->gathered);
  st->gathered.clear();
  st->sending = true;
  asio::async_write(st->socket, asio::buffer(st->wire),
                    [st, done = std::move(done)](const ErrorCode& ec, size_t) mutable {
                      st->sending = false;
                      st->wire.clear();
                      Done next = std::move(done);
                      Done waiting = std::move(st->after_send);
                      st->after_send = nullptr;
                      if (!next) next = std::exchange(waiting, nullptr);
                      if (ec) {
                        if (next) next(ec);
                        if (waiting) waiting(ec);
                        return;
                      }
                      if (!st->gathered.empty() && !st->closed) {
                        // Written meanwhile: it leaves before anyone waiting
                        // hears that their bytes are out.
                        if (waiting) st->after_send = std::move(waiting);
                        StartSend(st, std::move(next));
                        return;
                      }
                      if (next) next(ErrorCode());
                      if (waiting) waiting(ErrorCode());
                    });
}

// Sends what a read made OpenSSL write (a key update's answer, an alert),
// unless a send runs already, which takes it along.
void SendAside(const std::shared_ptr<State>& st) {
  if (!st->gathered.empty() && !st->sending && !st->closed) StartSend(st, nullptr);
}

// Runs `fn` once the socket is ready for what `ssl_error` asks, or with the
// error that ends the wait.
bool WaitFor(const std::shared_ptr<State>& st, int ssl_error, Done fn) {
  if (ssl_error != SSL_ERROR_WANT_READ && ssl_error != SSL_ERROR_WANT_WRITE) return false;
  ERR_clear_error();
  auto kind = ssl_error == SSL_ERROR_WANT_READ ? tcp::socket::wait_read : tcp::socket::wait_write;
  st->socket.async_wait(kind, std::move(fn));
  return true;
}

void HandshakeStep(const std::shared_ptr<State>& st, Done handler) {
  if (st->closed) {
    Defer(*st, [handler = std::move(handler)] { handler(asio::error::operation_aborted); });
    return;
  }
  ERR_clear_error();
  int r = SSL_do_handshake(st->ssl);
  if (r == 1) {
    Send(st, std::move(handler));
    return;
  }
  int e = SSL_get_error(st->ssl, r);
  if (e == SSL_ERROR_WANT_READ) {
    // Our flight first (ServerHello and the rest), then the client's answer.
    Send(st, [st, handler = std::move(handler)](const ErrorCode& ec) mutable {
      if (ec) {
        handler(ec);
        return;
      }
      WaitFor(st, SSL_ERROR_WANT_READ, [st, handler = std::move(handler)](const ErrorCode& ec) {
        if (ec) {
          handler(ec);
          return;
        }
        HandshakeStep(st, handler);
      });
    });
    return;
  }
  ErrorCode failure = FailureOf(e);
  // The alert, if OpenSSL wrote one, goes out before the handler hears.
  Send(st, [handler = std::move(handler), failure](const ErrorCode&) { handler(failure); });
}

// `got` bytes of `buffer` are filled already; `first` tells that the step
// runs inside the initiating call.
void ReadStep(const std::shared_ptr<State>& st, asio::mutable_buffer buffer, size_t got,
              IoHandler handler, bool first) {
  auto finish = [&](ErrorCode ec, size_t n) {
    SendAside(st);
    if (first) {
      Defer(*st, [handler = std::move(handler), ec, n] { handler(ec, n); });
    } else {
      handler(ec, n);
    }
  };
  if (st->closed) {
    finish(asio::error::operation_aborted, 0);
    return;
  }
  // Reading far ahead pays for a large buffer only: OpenSSL allocates it
  // for each burst of reads (and frees it once drained), so a caller asking
  // for little (a request head, HTTP/2 frames) gets the usual one.
  SSL_set_default_read_buffer_len(st->ssl, buffer.size() >= kTlsReadAhead ? kTlsReadAhead : 0);
  char* data = static_cast<char*>(buffer.data());
  while (got < buffer.size()) {
    ERR_clear_error();
    size_t n = 0;
    int r = SSL_read_ex(st->ssl, data + got, buffer.size() - got, &n);
    if (r == 1) {
      got += n;
      // Records already read from the socket are decrypted now; the socket
      // is not asked again, which would cost a system call for nothing.
      if (!SSL_has_pending(st->ssl)) break;
      continue;
    }
    int e = SSL_get_error(st->ssl, r);
    if (got > 0) break;  // the failure, if any, shows on the next read
    SendAside(st);
    auto again = [st, buffer, handler](const ErrorCode& ec) mutable {
      if (ec) {
        handler(ec, 0);
        return;
      }
      ReadStep(st, buffer, 0, std::move(handler), false);
    };
    if (WaitFor(st, e, std::move(again))) return;
    finish(FailureOf(e), 0);
    return;
  }
  ERR_clear_error();
  finish(ErrorCode(), got);
}

void WriteStep(const std::shared_ptr<State>& st, asio::const_buffer buffer, IoHandler handler,
               bool first) {
  auto fail = [&](ErrorCode ec) {
    if (first) {
      Defer(*st, [handler = std::move(handler), ec] { handler(ec, 0); });
    } else {
      handler(ec, 0);
    }
  };
  if (st->closed) {
    fail(asio::error::operation_aborted);
    return;
  }
  const size_t size = buffer.size();
  if (size > 0) {
    ERR_clear_error();
    size_t n = 0;
    // The write BIO takes everything, so the whole buffer is encrypted in
    // one call, record after record, into State::gathered.
    int r = SSL_write_ex(st->ssl, buffer.data(), size, &n);
    if (r != 1) {
      int e = SSL_get_error(st->ssl, r);
      auto again = [st, buffer, handler](const ErrorCode& ec) mutable {
        if (ec) {
          handler(ec, 0);
          return;
        }
        WriteStep(st, buffer, std::move(handler), false);
      };
      if (WaitFor(st, e, std::move(again))) return;
      fail(FailureOf(e));
      return;
    }
  }
  Send(st, [handler = std::move(handler), size](const ErrorCode& ec) {
    handler(ec, ec ? 0 : size);
  });
}

}  // namespace

Expected<std::unique_ptr<TlsTransport>> TlsTransport::New(tcp::socket socket, SSL_CTX* ctx) {
  ErrorCode ec;
  socket.non_blocking(true, ec);  // OpenSSL reads the socket itself
  if (ec) return Unexpected("tls: non-blocking socket: " + ec.message());
  auto st = std::make_shared<State>(std::move(socket));
  st->ssl = SSL_new(ctx);
  if (st->ssl == nullptr) return Unexpected(tls::OpenSslError("tls: new stream"));
  BIO* read_bio = BIO_new_socket(st->socket.native_handle(), BIO_NOCLOSE);
  const BIO_METHOD* gather = GatherMethod();
  BIO* write_bio = tls::NewCallbackBio(gather, st.get());
  if (read_bio == nullptr || write_bio == nullptr) {
    BIO_free(read_bio);
    BIO_free(write_bio);
    return Unexpected(tls::OpenSslError("tls: new stream"));
  }
  SSL_set_bio(st->ssl, read_bio, write_bio);
  SSL_set_accept_state(st->ssl);
  // Take every record the kernel holds in one read (see ReadStep).
  SSL_set_read_ahead(st->ssl, 1);
  return std::unique_ptr<TlsTransport>(new TlsTransport(std::move(st)));
}

TlsTransport::TlsTransport(std::shared_ptr<State> state) : state_(std::move(state)) {}

TlsTransport::~TlsTransport() { Close(); }

SSL* TlsTransport::Ssl() { return state_->ssl; }
tcp::socket& TlsTransport::Socket() { return state_->socket; }

void TlsTransport::AsyncHandshake(std::function<void(const ErrorCode&)> handler) {
  HandshakeStep(state_, std::move(handler));
}

void TlsTransport::AsyncReadSome(asio::mutable_buffer buffer, IoHandler handler) {
  ReadStep(state_, buffer, 0, std::move(handler), true);
}

void TlsTransport::AsyncWrite(asio::const_buffer buffer, IoHandler handler) {
  WriteStep(state_, buffer, std::move(handler), true);
}

void TlsTransport::ReleaseBuffers() {
  State& st = *state_;
  if (st.sending) return;
  if (st.gathered.empty() && st.gathered.capacity() > kKeptBuffer) std::string().swap(st.gathered);
  if (st.wire.capacity() > kKeptBuffer) std::string().swap(st.wire);
}

void TlsTransport::Close() {
  State& st = *state_;
  if (st.closed) return;
  st.closed = true;
  ErrorCode ignored;
  st.socket.shutdown(tcp::socket::shutdown_both, ignored);
  st.socket.close(ignored);
  // Pending waits and sends end with operation_aborted; a write waiting
  // behind a send is told here, from a handler the context owns.
  if (Done waiting = std::exchange(st.after_send, nullptr)) {
    Defer(st, [waiting = std::move(waiting)] { waiting(asio::error::operation_aborted); });
  }
}

}  // namespace qel::http::detail
