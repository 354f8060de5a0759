/*
 * Runs TLS over a non-blocking TCP socket and times when requests leave and replies arrive. Dial
 * resolves, connects and shakes hands; WriteAll and ReadSome then carry the data, and DrainIdle
 * tells whether an idle connection can be used again. OpenSSL reaches the socket through a custom
 * BIO whose callbacks record send and receive stamps in SocketBIOData, which WriteAll and ReadSome
 * pass on. In Dial, WriteAll and ReadSome, an SSL call that cannot proceed goes through WaitForSSL
 * and is repeated once the socket is ready.
 */
#include "probes/anyping/pingers/tls_conn.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <cstring>
#include <optional>

#include "foundation/text/format.h"
#include "net/tls/callback_bio.h"
#include "net/tls/context.h"
#include "probes/anyping/pinger.h"

namespace qel::anyping::detail {
namespace {

std::string OpenSSLError(std::string_view what) {
  // The oldest queued error gives the text and the rest are dropped below, since leftovers in the
  // thread's queue would mislead a later SSL_get_error.
  unsigned long e = ERR_get_error();
  std::string msg(what);
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    msg += ": ";
    msg += buf;
  }
  ERR_clear_error();
  return msg;
}

// What the socket BIO works on: the descriptor, and when bytes last went to
// the kernel.
struct SocketBIOData {
  int fd = -1;
  SendStamp last_send_at{};
  // The kernel's receive stamp of the first bytes read since it was last
  // cleared (0: none yet).
  int64_t first_rx_kernel_ns = 0;
};

// A socket BIO that never raises SIGPIPE: a peer that closed the connection
// must fail the write, not end the process. It notes the time just before
// each send, the start of a round trip once the last request bytes go out.
int SocketWrite(BIO* bio, const char* data, int len) {
  auto* d = static_cast<SocketBIOData*>(BIO_get_data(bio));
  int fd = d->fd;
  BIO_clear_retry_flags(bio);
  d->last_send_at = StampNow();
  ssize_t n = send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
  // The retry flag makes SSL_get_error report a wait instead of a failure, so WaitForSSL polls and
  // the call is repeated.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    BIO_set_retry_write(bio);
  }
  return static_cast<int>(n);
}

int SocketRead(BIO* bio, char* data, int len) {
  auto* d = static_cast<SocketBIOData*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  iovec iov{data, static_cast<size_t>(len)};
  // The kernel's receive stamp arrives as control data, which recvmsg delivers and a plain read
  // would lose.
  alignas(cmsghdr) char control[64];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = recvmsg(d->fd, &msg, 0);
  // Only the first bytes since WriteAll cleared the field are stamped; later reads of a long reply
  // must not move it.
  if (n > 0 && d->first_rx_kernel_ns == 0) d->first_rx_kernel_ns = KernelReceiveStamp(msg);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    BIO_set_retry_read(bio);
  }
  return static_cast<int>(n);
}

BIO* NewSocketBIO(SocketBIOData* data) {
  // The method table is made on the first call and shared by later connections, while data belongs
  // to one connection and must outlive its BIO.
  static BIO_METHOD* method = tls::NewCallbackBioMethod({"qel socket", SocketWrite, SocketRead});
  return tls::NewCallbackBio(method, data);
}

}  // namespace

struct TLSConn::State {
  int fd = -1;
  SocketBIOData bio_data;  // the BIO's view of fd; outlives ssl
  SSL* ssl = nullptr;

  ~State() {
    // SSL_free also frees the BIO, which still points to bio_data; that member is destroyed only
    // after this body ends.
    if (ssl != nullptr) SSL_free(ssl);
    if (fd >= 0) close(fd);
  }
};

namespace {

// Waits for what an SSL call asked for; false when it failed for good.
Status WaitForSSL(const ContextWaker& waker, int fd, SSL* ssl, int rc, SteadyTime deadline,
                  std::string_view op) {
  // rc must come from the SSL call just made on this thread, with no other OpenSSL call between,
  // as SSL_get_error also reads the thread's error queue.
  int err = SSL_get_error(ssl, rc);
  if (err == SSL_ERROR_WANT_READ) return WaitFd(waker, fd, POLLIN, deadline);
  if (err == SSL_ERROR_WANT_WRITE) return WaitFd(waker, fd, POLLOUT, deadline);
  if (err == SSL_ERROR_ZERO_RETURN) return Unexpected("EOF");
  if (err == SSL_ERROR_SYSCALL) {
    // Saved first, because a later call may change errno.
    int e = errno;
    ERR_clear_error();
    if (e == 0) return Unexpected("EOF");
    return Unexpected(ErrnoError(op, e));
  }
  return Unexpected(OpenSSLError(op));
}

}  // namespace

TLSConn::~TLSConn() = default;

struct TLSClient::Impl {
  TLSConfig config;
  std::mutex mu;
  std::shared_ptr<SSL_CTX> ctx;  // guarded by mu; made on the first dial

  // The returned pointer is kept alive by this Impl. A failure stores nothing, so the next dial
  // tries again.
  Expected<SSL_CTX*> Context() {
    std::lock_guard lock(mu);
    if (ctx != nullptr) return ctx.get();
    tls::ClientSettings settings;
    settings.min_version = tls::MinVersion::kTls12;
    settings.alpn = {"http/1.1"};
    settings.verify = !config.skip_verify;
    if (config.additional_roots) settings.additional_roots = *config.additional_roots;
    settings.host = config.server_name;
    auto made = tls::NewClientContext(settings);
    if (!made) return Unexpected(made.error());
    ctx = *made;
    return ctx.get();
  }
};

TLSClient::TLSClient(TLSConfig config) : impl_(std::make_unique<Impl>()) {
  impl_->config = std::move(config);
}

TLSClient::~TLSClient() = default;

Expected<std::unique_ptr<TLSConn>> TLSClient::Dial(const ContextWaker& waker,
                                                   std::string_view host, std::string_view port,
                                                   SteadyTime deadline) {
  const TLSConfig& config = impl_->config;
  Expected<SSL_CTX*> ssl_ctx = impl_->Context();
  if (!ssl_ctx) return Unexpected(ssl_ctx.error());
  // From here on an early return destroys conn, and State's destructor frees the SSL object and
  // closes the socket, as far as they exist.
  std::unique_ptr<TLSConn> conn(new TLSConn());
  conn->s_ = std::make_unique<TLSConn::State>();
  TLSConn::State& s = *conn->s_;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string h(host), p(port);
  int rc = getaddrinfo(h.c_str(), p.c_str(), &hints, &res);
  if (rc != 0) return Unexpected(text::Errorf("dial tcp: lookup %s: %s", h, gai_strerror(rc)));
  sockaddr_storage addr{};
  socklen_t addr_len = static_cast<socklen_t>(res->ai_addrlen);
  std::memcpy(&addr, res->ai_addr, res->ai_addrlen);
  int family = res->ai_family;
  freeaddrinfo(res);

  s.fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s.fd < 0) return Unexpected(ErrnoError("socket", errno));
  std::string address = h.find(':') != std::string::npos ? "[" + h + "]:" + p : h + ":" + p;
  // The hook runs before connect, so it can still bind the socket or set options that must precede
  // the connection.
  if (config.control) {
    if (Status st = config.control(family == AF_INET ? "tcp4" : "tcp6", address, s.fd); !st) {
      return Unexpected(st.error());
    }
  }
  if (connect(s.fd, reinterpret_cast<sockaddr*>(&addr), addr_len) != 0) {
    if (errno != EINPROGRESS) return Unexpected(ErrnoError("dial tcp " + address, errno));
    if (Status st = WaitFd(waker, s.fd, POLLOUT, deadline); !st) return Unexpected(st.error());
    // Writable means only that the attempt has ended; SO_ERROR tells whether it succeeded.
    int soerr = 0;
    socklen_t len = sizeof soerr;
    getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) return Unexpected(ErrnoError("dial tcp " + address, soerr));
  }
  int one = 1;
  // Small writes go out at once; Nagle's algorithm could hold them back and lengthen the measured
  // time.
  setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Asks the kernel for the receive stamps that SocketRead looks for.
  setsockopt(s.fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);

  s.ssl = SSL_new(*ssl_ctx);
  if (s.ssl == nullptr) return Unexpected(OpenSSLError("tls"));
  SSL_set_app_data(s.ssl, &s);
  s.bio_data.fd = s.fd;
  BIO* bio = NewSocketBIO(&s.bio_data);
  if (bio == nullptr) return Unexpected(OpenSSLError("tls"));
  // The SSL object now owns the BIO; one reference covers both directions when they are the same.
  SSL_set_bio(s.ssl, bio, bio);
  if (Status st = tls::SetServerName(s.ssl, config.server_name); !st) return Unexpected(st.error());
  (void)tls::TakeVerifyFailure();  // nothing left over from an earlier handshake here
  for (;;) {
    int r = SSL_connect(s.ssl);
    if (r == 1) break;
    Status st = WaitForSSL(waker, s.fd, s.ssl, r, deadline, "tls handshake");
    if (!st) {
      // The most specific reason wins: the recorded verify failure, then OpenSSL's verify result,
      // then the general error.
      if (std::string why = tls::TakeVerifyFailure(); !why.empty()) return Unexpected(why);
      long vr = SSL_get_verify_result(s.ssl);
      if (vr != X509_V_OK && !config.skip_verify) {
        return Unexpected(std::string("tls: failed to verify certificate: x509: ") +
                          X509_verify_cert_error_string(vr));
      }
      return Unexpected(st.error());
    }
  }
  return conn;
}

Status TLSConn::WriteAll(const ContextWaker& waker, std::string_view data, SteadyTime deadline,
                         SendStamp* last_send_at) {
  size_t done = 0;
  while (done < data.size()) {
    size_t written = 0;
    // After a wait the call is repeated with the same pointer and length, as OpenSSL requires by
    // default; done moves only on success.
    int r = SSL_write_ex(s_->ssl, data.data() + done, data.size() - done, &written);
    if (r == 1) {
      done += written;
      continue;
    }
    if (Status st = WaitForSSL(waker, s_->fd, s_->ssl, r, deadline, "write"); !st) return st;
  }
  if (last_send_at != nullptr) *last_send_at = s_->bio_data.last_send_at;
  s_->bio_data.first_rx_kernel_ns = 0;  // what the peer sends now answers this
  return Ok();
}

Status TLSConn::ReadSome(const ContextWaker& waker, std::string& out, SteadyTime deadline,
                         SteadyTime* first_byte_at, int64_t* first_byte_kernel_ns) {
  char buf[16384];
  // Bytes already buffered take the time of entry; otherwise the clock is read after each wait and
  // before SSL_read_ex, so decryption is not counted.
  SteadyTime readable_at = std::chrono::steady_clock::now();
  for (;;) {
    size_t got = 0;
    int r = SSL_read_ex(s_->ssl, buf, sizeof buf, &got);
    if (r == 1) {
      out.append(buf, got);
      if (first_byte_at != nullptr) *first_byte_at = readable_at;
      if (first_byte_kernel_ns != nullptr) *first_byte_kernel_ns = s_->bio_data.first_rx_kernel_ns;
      return Ok();
    }
    if (Status st = WaitForSSL(waker, s_->fd, s_->ssl, r, deadline, "read"); !st) return st;
    readable_at = std::chrono::steady_clock::now();
  }
}

bool TLSConn::DrainIdle() {
  pollfd p{s_->fd, POLLIN | POLLRDHUP, 0};
  if (poll(&p, 1, 0) <= 0) return true;  // nothing arrived while idle
  // Hang-up is tested before any data is read, so pending bytes cannot hide a closed peer.
  if ((p.revents & (POLLERR | POLLHUP | POLLRDHUP)) != 0) return false;
  for (;;) {
    char buf[1024];
    size_t got = 0;
    int r = SSL_read_ex(s_->ssl, buf, sizeof buf, &got);
    if (r == 1) return false;  // data nobody asked for
    int err = SSL_get_error(s_->ssl, r);
    ERR_clear_error();
    // Input without application data, such as a TLS 1.3 session ticket, has been consumed and
    // leaves the connection usable.
    if (err == SSL_ERROR_WANT_READ) return true;
    return false;
  }
}

}  // namespace qel::anyping::detail
