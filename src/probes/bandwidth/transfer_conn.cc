#include "probes/bandwidth/transfer_conn.h"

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

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>

#include "foundation/text/format.h"
#include "net/http/client.h"
#include "net/tls/callback_bio.h"
#include "net/tls/context.h"

namespace qel::bandwidth {

namespace {
// The longest a read waits for its low-water mark.
constexpr int kLowWaterWaitMs = 10;
// The least time over which a send rate is measured.
constexpr std::chrono::milliseconds kRateWindow{50};
}  // namespace

const Error kErrPeerAnswered("the peer answered before the request was sent");

namespace {

// The system's text for an errno value, as Go's errors print it (lower case).
std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace

size_t NotSentMark(size_t sent, std::chrono::nanoseconds elapsed, size_t floor) {
  if (elapsed.count() <= 0) return floor;
  const double per_time = static_cast<double>(sent) / static_cast<double>(elapsed.count()) *
                          static_cast<double>(std::chrono::nanoseconds(kNotSentTime).count());
  const size_t mark = per_time < static_cast<double>(kMaxNotSentLowWater)
                          ? static_cast<size_t>(per_time)
                          : kMaxNotSentLowWater;
  return std::max(floor, mark);
}

Error SocketError(std::string_view op, int err) {
  std::string message = std::string(op) + ": " + ErrnoText(err);
  if (err == ECONNRESET || err == EPIPE) return Error(message, http::kErrConnectionReset);
  return Error(message);
}

namespace {

// Waits until `fd` reports one of `events` or the request's context ends
// (its error). Returns the events seen.
// With `timeout_ms` of 0 or more, returns 0 once that much time passed
// without the events.
Expected<short> Wait(const Waker& waker, int fd, short events, int timeout_ms = -1) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (auto e = waker.context().Err()) return Unexpected(*e);
    pollfd fds[2] = {{fd, events, 0}, {waker.fd(), POLLIN, 0}};
    // Without a waker descriptor the context is looked at every 100 ms.
    int wait_ms = waker.fd() >= 0 ? -1 : 100;
    if (timeout_ms >= 0) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return short{0};
      wait_ms = wait_ms < 0 ? static_cast<int>(left.count())
                            : std::min(wait_ms, static_cast<int>(left.count()));
    }
    int n = poll(fds, waker.fd() >= 0 ? 2 : 1, wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(SocketError("poll", errno));
    }
    if (fds[0].revents != 0) return fds[0].revents;
  }
}

std::string OpenSSLReason() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(e);
  return reason != nullptr ? reason : "error " + std::to_string(e);
}

}  // namespace

// ---- Connection state and its BIO ------------------------------------------

struct TransferConn::State {
  int fd = -1;
  SSL* ssl = nullptr;
  // TLS bytes the BIO took that are not yet handed to the socket; `sending`
  // holds those on their way (the BIO may add to `out` meanwhile).
  std::string out;
  std::string sending;
  // Application data read while writing (an early answer), read first.
  std::string early;
  size_t early_at = 0;
  int read_low_water = 1;
  // The unsent-bytes mark: the dialled value (0: none, left to the system)
  // and the one set now, raised with the send rate measured over windows
  // of at least kRateWindow.
  size_t not_sent_floor = 0;
  size_t not_sent_mark = 0;
  std::chrono::steady_clock::time_point rate_since{};
  size_t sent_since = 0;
  void NoteSent(size_t bytes);
  // TCP_CORK is set: part-filled segments wait for more bytes.
  bool corked = false;
  // Sets or clears TCP_CORK when `cork` differs from the socket's state;
  // clearing it sends what was held. A refusal leaves segments going out
  // as they fill: more packets, never wrong.
  void Cork(bool cork) {
    if (cork == corked) return;
    int value = cork ? 1 : 0;
    if (setsockopt(fd, IPPROTO_TCP, TCP_CORK, &value, sizeof value) == 0) corked = cork;
  }
  // Waits for bytes to read: with a raised low-water mark, no longer than
  // kLowWaterWait, after which the mark drops to 1 until it is raised again,
  // so a sender that slows down never holds back the bytes already in.
  Status WaitReadable(const Waker& waker);
  // TLS bytes received and not yet taken by OpenSSL: one receive call takes
  // up to a chunk, and OpenSSL reads each record from here. (OpenSSL's own
  // read-ahead moves the rest of its buffer to the front at every record,
  // which costs more than the receive calls it saves once the buffer is
  // large.)
  std::unique_ptr<char[]> in;
  size_t in_at = 0, in_end = 0;

  ~State() {
    if (ssl != nullptr) SSL_free(ssl);
    if (fd >= 0) close(fd);
  }

  // Hands `bytes` to the socket, waiting for room as needed. With
  // `watch_reads`, application data from the peer stops it first; with
  // `more`, a part-filled last segment may wait for the next bytes.
  Status Send(const Waker& waker, std::string_view bytes, bool watch_reads, bool more = false);
  // Sends what the BIO gathered.
  Status FlushTls(const Waker& waker, bool watch_reads, bool more = false) {
    while (!out.empty()) {
      out.swap(sending);
      Status st = Send(waker, sending, watch_reads, more);
      sending.clear();
      if (!st) return st;
    }
    return Ok();
  }
  // Takes application data that arrived, without waiting, into `early`.
  // True when some did (or the peer closed or failed: the reader sees it).
  bool PeerSentData();
};

namespace {

int BioWrite(BIO* bio, const char* data, int len) {
  auto* s = static_cast<TransferConn::State*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  s->out.append(data, static_cast<size_t>(len));
  return len;
}

int BioRead(BIO* bio, char* data, int len) {
  auto* s = static_cast<TransferConn::State*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (s->in_at == s->in_end) {
    ssize_t n = recv(s->fd, s->in.get(), kTransferChunk, 0);
    if (n <= 0) {
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        BIO_set_retry_read(bio);
      }
      return static_cast<int>(n);
    }
    s->in_at = 0;
    s->in_end = static_cast<size_t>(n);
  }
  size_t k = std::min(static_cast<size_t>(len), s->in_end - s->in_at);
  std::memcpy(data, s->in.get() + s->in_at, k);
  s->in_at += k;
  return static_cast<int>(k);
}

BIO* NewBio(TransferConn::State* s) {
  static BIO_METHOD* method = tls::NewCallbackBioMethod({"qel transfer", BioWrite, BioRead});
  return tls::NewCallbackBio(method, s);
}

}  // namespace

Status TransferConn::State::Send(const Waker& waker, std::string_view bytes, bool watch_reads,
                                 bool more) {
  // Corked while more follows, so that neither a write's last part-filled
  // segment nor one sent when an acknowledgement makes room goes out small
  // (TCP_NODELAY sends those at once otherwise); uncorked after the last
  // bytes, which sends them.
  if (more) Cork(true);
  size_t at = 0;
  while (at < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n > 0) {
      at += static_cast<size_t>(n);
      NoteSent(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return Unexpected(SocketError("write", errno));
    }
    Expected<short> ev = Wait(waker, fd, static_cast<short>(POLLOUT | (watch_reads ? POLLIN : 0)));
    if (!ev) return Unexpected(ev.error());
    if (watch_reads && (*ev & POLLIN) != 0 && (*ev & POLLOUT) == 0 && PeerSentData()) {
      return Unexpected(kErrPeerAnswered);
    }
  }
  if (!more) Cork(false);
  return Ok();
}

void TransferConn::State::NoteSent(size_t bytes) {
  if (not_sent_floor == 0) return;
  sent_since += bytes;
  auto now = std::chrono::steady_clock::now();
  auto elapsed = now - rate_since;
  if (elapsed < kRateWindow) return;
  // The window's rate (its idle time included, which only lowers it). The
  // mark moves only by a quarter or more.
  const size_t target = NotSentMark(sent_since, elapsed, not_sent_floor);
  rate_since = now;
  sent_since = 0;
  if (target * 4 < not_sent_mark * 3 || target * 4 > not_sent_mark * 5) {
    int value = static_cast<int>(target);
    // A refusal keeps the mark as it was: more wake-ups, never wrong.
    if (setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &value, sizeof value) == 0) {
      not_sent_mark = target;
    }
  }
}

Status TransferConn::State::WaitReadable(const Waker& waker) {
  Expected<short> ev = Wait(waker, fd, POLLIN, read_low_water > 1 ? kLowWaterWaitMs : -1);
  if (!ev) return Unexpected(ev.error());
  if (*ev == 0) {
    int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one) == 0) read_low_water = 1;
  }
  return Ok();
}

bool TransferConn::State::PeerSentData() {
  char buf[16384];
  if (ssl == nullptr) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) early.append(buf, static_cast<size_t>(n));
    return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }
  size_t got = 0;
  int r = SSL_read_ex(ssl, buf, sizeof buf, &got);
  if (r == 1) {
    early.append(buf, got);
    return true;
  }
  int err = SSL_get_error(ssl, r);
  if (err == SSL_ERROR_WANT_READ) return false;  // only TLS messages (tickets)
  return true;  // closed or failed: the reader will say how
}

// ---- TransferConn -----------------------------------------------------------

TransferConn::TransferConn() : s_(std::make_unique<State>()) {}
TransferConn::~TransferConn() = default;

Expected<std::unique_ptr<TransferConn>> TransferConn::Dial(const Waker& waker,
                                                           const std::string& host,
                                                           const std::string& port,
                                                           const DialOptions& options) {
  std::unique_ptr<TransferConn> conn(new TransferConn());
  State& s = *conn->s_;
  const std::string address =
      host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return Unexpected(text::Errorf("dial tcp: lookup %s: %s", host, gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(res, freeaddrinfo);
  // Each address in the system's order until one connects; the last
  // failure stands.
  Error failure("dial tcp " + address + ": no address");
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    if (s.fd >= 0) close(s.fd);
    s.fd = socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s.fd < 0) return Unexpected(SocketError("socket", errno));
    if (options.control) {
      if (Status st = options.control(a->ai_family == AF_INET ? "tcp4" : "tcp6", address, s.fd);
          !st) {
        return Unexpected(st.error());
      }
    }
    int err = 0;
    if (connect(s.fd, a->ai_addr, a->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        Expected<short> ev = Wait(waker, s.fd, POLLOUT);
        if (!ev) return Unexpected(ev.error());
        socklen_t len = sizeof err;
        getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      }
    }
    if (err == 0) break;
    failure = text::Errorf("dial tcp %s: connect: %s", address, ErrnoText(err));
    close(s.fd);
    s.fd = -1;
  }
  if (s.fd < 0) return Unexpected(failure);
  int one = 1;
  setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (options.not_sent_low_water > 0) {
    int value = static_cast<int>(std::min(options.not_sent_low_water, kMaxNotSentLowWater));
    if (setsockopt(s.fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &value, sizeof value) == 0) {
      s.not_sent_floor = s.not_sent_mark = static_cast<size_t>(value);
      s.rate_since = std::chrono::steady_clock::now();
    }
  }
  if (!options.tls) return conn;

  s.ssl = SSL_new(options.tls.get());
  if (s.ssl == nullptr) return Unexpected("tls: " + OpenSSLReason());
  BIO* bio = NewBio(&s);
  if (bio == nullptr) return Unexpected("tls: " + OpenSSLReason());
  SSL_set_bio(s.ssl, bio, bio);
  s.in = std::make_unique_for_overwrite<char[]>(kTransferChunk);
  if (Status st = tls::SetServerName(s.ssl, options.server_name); !st) return Unexpected(st.error());
  if (options.session) SSL_set_session(s.ssl, options.session.get());
  (void)tls::TakeVerifyFailure();  // nothing left over from an earlier handshake here
  for (;;) {
    int r = SSL_connect(s.ssl);
    Status sent = s.FlushTls(waker, false);
    if (r == 1 && sent) break;
    Status st = sent;
    if (st && SSL_get_error(s.ssl, r) == SSL_ERROR_WANT_READ) {
      Expected<short> ev = Wait(waker, s.fd, POLLIN);
      if (ev) continue;
      st = Unexpected(ev.error());
    } else if (st) {
      int err = SSL_get_error(s.ssl, r);
      int e = errno;
      if (std::string why = tls::TakeVerifyFailure(); !why.empty()) return Unexpected(why);
      long vr = SSL_get_verify_result(s.ssl);
      if (vr != X509_V_OK) {
        ERR_clear_error();
        return Unexpected(std::string("tls: failed to verify certificate: x509: ") +
                          X509_verify_cert_error_string(vr));
      }
      if (err == SSL_ERROR_SYSCALL && e != 0) {
        ERR_clear_error();
        return Unexpected(Error("tls: handshake failed: " + SocketError("read", e).Message(),
                                SocketError("read", e)));
      }
      return Unexpected("tls: handshake failed: " +
                        (err == SSL_ERROR_SYSCALL ? std::string("EOF") : OpenSSLReason()));
    }
    return Unexpected(st.error());
  }
  return conn;
}

Status TransferConn::Write(const Waker& waker, std::string_view data, bool watch_reads,
                           bool more) {
  State& s = *s_;
  if (s.ssl == nullptr) return s.Send(waker, data, watch_reads, more);
  while (!data.empty()) {
    size_t piece = std::min(data.size(), kTransferChunk);
    size_t written = 0;
    if (SSL_write_ex(s.ssl, data.data(), piece, &written) != 1) {
      return Unexpected("tls: write: " + OpenSSLReason());
    }
    data.remove_prefix(written);
    if (Status st = s.FlushTls(waker, watch_reads, more || !data.empty()); !st) return st;
  }
  return Ok();
}

Expected<size_t> TransferConn::Read(const Waker& waker, std::span<char> out) {
  State& s = *s_;
  if (s.early_at < s.early.size()) {
    size_t n = std::min(out.size(), s.early.size() - s.early_at);
    std::memcpy(out.data(), s.early.data() + s.early_at, n);
    s.early_at += n;
    if (s.early_at == s.early.size()) {
      s.early.clear();
      s.early_at = 0;
    }
    return n;
  }
  if (s.ssl == nullptr) {
    for (;;) {
      ssize_t n = recv(s.fd, out.data(), out.size(), 0);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return Unexpected(SocketError("read", errno));
      }
      if (Status st = s.WaitReadable(waker); !st) return Unexpected(st.error());
    }
  }
  size_t total = 0;
  while (total < out.size()) {
    size_t got = 0;
    int r = SSL_read_ex(s.ssl, out.data() + total, out.size() - total, &got);
    if (r == 1) {
      total += got;
      continue;
    }
    int err = SSL_get_error(s.ssl, r);
    int e = errno;
    if (err == SSL_ERROR_WANT_READ) {
      if (total > 0) break;
      if (Status st = s.FlushTls(waker, false); !st) return Unexpected(st.error());
      if (Status st = s.WaitReadable(waker); !st) return Unexpected(st.error());
      continue;
    }
    if (total > 0) break;  // the end or the failure shows on the next read
    if (err == SSL_ERROR_ZERO_RETURN) return size_t{0};
    if (err == SSL_ERROR_SYSCALL) {
      ERR_clear_error();
      if (e == 0) return size_t{0};  // closed without close_notify
      return Unexpected(SocketError("read", e));
    }
    return Unexpected("local error: tls: " + OpenSSLReason());
  }
  // Anything OpenSSL wrote meanwhile (a key update's answer) goes out now.
  if (Status st = s.FlushTls(waker, false); !st) return Unexpected(st.error());
  return total;
}

void TransferConn::SetReadLowWater(size_t bytes) {
  int value = static_cast<int>(std::clamp<size_t>(bytes, 1, kTransferChunk));
  if (value == s_->read_low_water) return;
  // A refusal leaves reads waking for any bytes: slower, never wrong.
  if (setsockopt(s_->fd, SOL_SOCKET, SO_RCVLOWAT, &value, sizeof value) == 0) {
    s_->read_low_water = value;
  }
}

bool TransferConn::ReusableWhenIdle() {
  State& s = *s_;
  if (s.early_at < s.early.size() || s.in_at < s.in_end) return false;
  pollfd p{s.fd, POLLIN | POLLRDHUP, 0};
  if (poll(&p, 1, 0) <= 0) return true;  // nothing arrived while idle
  if ((p.revents & (POLLERR | POLLHUP | POLLRDHUP)) != 0) return false;
  if (s.ssl == nullptr) return false;  // bytes nobody asked for
  return !s.PeerSentData() && s.out.empty();
}

std::shared_ptr<ssl_session_st> TransferConn::Session() const {
  if (s_->ssl == nullptr) return nullptr;
  SSL_SESSION* session = SSL_get1_session(s_->ssl);
  if (session == nullptr) return nullptr;
  if (SSL_SESSION_is_resumable(session) != 1) {
    SSL_SESSION_free(session);
    return nullptr;
  }
  return std::shared_ptr<ssl_session_st>(session, SSL_SESSION_free);
}

std::string TransferConn::Cipher() const {
  if (s_->ssl == nullptr) return "";
  const char* name = SSL_get_cipher_name(s_->ssl);
  return name != nullptr ? name : "";
}

size_t TransferConn::NotSentLowWater() const { return s_->not_sent_mark; }

bool TransferConn::Corked() const {
  int value = 0;
  socklen_t len = sizeof value;
  return getsockopt(s_->fd, IPPROTO_TCP, TCP_CORK, &value, &len) == 0 && value != 0;
}

bool TransferConn::Resumed() const { return s_->ssl != nullptr && SSL_session_reused(s_->ssl) == 1; }

}  // namespace qel::bandwidth
