/*
 * Runs local HTTP servers that act as the far end of bandwidth transfers in tests, some well
 * behaved and some failing in a chosen way. SpeedPeer records each request under a mutex, then
 * picks a real measurement handler or a scripted fault by path prefix. CuttingPeer works on raw
 * sockets: its constructors give Serve a callback that answers one request and says whether the
 * connection stays open, and one background thread runs it. Counters read by the tests are atomic.
 */
#include "probes/bandwidth_peer_testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <stdexcept>

#include "probes/measureserver/random_payload.h"
#include "probes/measureserver/speed_handlers.h"

namespace qel::bandwidth::testing {

using namespace std::chrono_literals;

SpeedPeer::SpeedPeer(const std::string& chain_pem, const std::string& key_pem,
                     const std::string& address) {
  http::ServerOptions o;
  o.address = address;
  o.http2 = false;
  o.name = "speedpeer";
  if (!chain_pem.empty()) {
    auto cert = tls::Certificate::FromPem(chain_pem, key_pem);
    // A certificate that does not parse leaves server_ null, as a failed Start does; ok() is then
    // false and port() gives 0.
    if (!cert) return;
    o.tls = tls::ServerSettings{
        .certificate = tls::FromSource(std::make_shared<tls::CertificateSource>(*cert)),
        .alpn = {"http/1.1"}};
  }
  auto server = http::Server::Start(
      std::move(o), [this](http::ServerRequest& r, http::ResponseWriter& w) { Handle(r, w); });
  if (server) server_ = std::move(*server);
}

SpeedPeer::~SpeedPeer() {
  // Handlers use mu_ and seen_, which are destroyed before server_ because members go in reverse
  // order; hence the explicit stop here.
  if (server_) (void)server_->Stop(2s);
}

uint16_t SpeedPeer::port() const { return server_ ? server_->Port() : 0; }

std::string SpeedPeer::Url(const std::string& host, const std::string& prefix) const {
  return "https://" + host + ":" + std::to_string(port()) + prefix;
}

std::vector<SeenRequest> SpeedPeer::Seen() const {
  std::lock_guard lock(mu_);
  return seen_;
}

size_t SpeedPeer::ActiveRequests() const { return server_ ? server_->ActiveRequests() : 0; }

namespace {

// Writes `n` payload bytes.
bool WritePayload(http::ResponseWriter& w, int64_t n) {
  std::string_view payload = measureserver::RandomPayload();
  while (n > 0) {
    // 150000 bytes go out as 65536, 65536 and 18928. Each piece starts at the front of the payload
    // again, so the body repeats.
    size_t k = static_cast<size_t>(std::min<int64_t>(n, 64 * 1024));
    if (!w.Write(payload.substr(0, k))) return false;
    n -= static_cast<int64_t>(k);
  }
  return true;
}

}  // namespace

void SpeedPeer::Handle(http::ServerRequest& r, http::ResponseWriter& w) {
  {
    std::lock_guard lock(mu_);
    // Recorded before any answer, so a client that has its response finds the request in Seen().
    // The lock ends with this block, or a stalling handler would block Seen().
    seen_.push_back({r.method, r.target, r.proto, r.header});
  }
  std::string_view path = r.Path();
  auto strip = [&](std::string_view prefix) {
    if (!path.starts_with(prefix)) return false;
    path.remove_prefix(prefix.size());
    return true;
  };
  if (strip("/ok")) {
    w.header().Set("X-Qel-Server-PoP", " tst1 ");
    if (path == "/__down") return measureserver::MeasureDownloadHandler(r, w);
    if (path == "/__up") return measureserver::MeasureUploadHandler(r, w);
    return measureserver::WriteTextError(w, "not found", 404);
  }
  if (strip("/status")) {
    (void)r.ReadAll(1 << 30);
    return measureserver::WriteTextError(w, "overloaded", 503);
  }
  if (strip("/digest")) {
    // "<length> <FNV-1a 64 of the body>": what arrived, byte for byte.
    uint64_t hash = 14695981039346656037ull, length = 0;
    std::string buf(64 * 1024, '\0');
    for (;;) {
      Expected<size_t> n = r.Read(buf);
      if (!n) return measureserver::WriteTextError(w, n.error().Message(), 400);
      if (*n == 0) break;
      length += *n;
      // The hash runs on across reads, so how the body was split does not matter. An empty body
      // answers "0 14695981039346656037".
      for (size_t i = 0; i < *n; ++i)
        hash = (hash ^ static_cast<unsigned char>(buf[i])) * 1099511628211ull;
    }
    std::string answer = std::to_string(length) + " " + std::to_string(hash);
    w.header().Set("Content-Length", std::to_string(answer.size()));
    (void)w.Write(answer);
    return;
  }
  // Parsed only now, since /status and /digest need no byte count. From here a failed parse gives
  // 400, even for /stallhead, which ignores the number.
  auto bytes = measureserver::ParseBytesParam(r.target);
  if (!bytes) return measureserver::WriteTextError(w, bytes.error().Message(), 400);
  if (strip("/cookie")) {
    if (r.header.Get("Cookie") == "peer=seen") ++cookies_returned_;
    w.header().Add("Set-Cookie", "peer=seen; Path=/");
    w.header().Set("Content-Length", std::to_string(*bytes));
    WritePayload(w, *bytes);
    return;
  }
  if (strip("/halfsize")) {
    w.header().Set("Content-Length", std::to_string(*bytes / 2));
    WritePayload(w, *bytes / 2);
    return;
  }
  if (strip("/short")) {
    w.header().Set("Content-Length", std::to_string(*bytes));
    WritePayload(w, *bytes / 2);
    w.Flush();
    // Escaping the handler resets the response: the connection closes before
    // the announced length.
    throw std::runtime_error("cut short");
  }
  if (strip("/trickle")) {
    w.header().Set("Content-Length", std::to_string(*bytes));
    WritePayload(w, *bytes / 2);
    w.Flush();
    ++stalled_;
    // A byte now and then, so that the handler sees the client go.
    for (int i = 0; i < 600 && w.Write("x"); ++i) {
      w.Flush();
      if (r.Context().WaitFor(50ms)) break;
    }
    return;
  }
  // Must be tested before /stall, which is a prefix of it and would send half a body.
  if (strip("/stallhead")) {
    ++stalled_;
    r.Context().WaitFor(30s);
    return;
  }
  if (strip("/stall")) {
    w.header().Set("Content-Length", std::to_string(*bytes));
    WritePayload(w, *bytes / 2);
    w.Flush();
    ++stalled_;
    r.Context().WaitFor(30s);
    return;
  }
  measureserver::WriteTextError(w, "not found", 404);
}

namespace {

// Reads one request head from `c`; false when the client went or sent none.
bool ReadRequestHead(int c) {
  std::string request;
  char buf[1];
  // A byte at a time, so that nothing of a following request is taken.
  while (request.find("\r\n\r\n") == std::string::npos) {
    // The 5 s limit applies to each byte, not the whole head. stop_ is not looked at meanwhile, so
    // the destructor can wait that long on an idle connection.
    pollfd q{c, POLLIN, 0};
    if (poll(&q, 1, 5000) <= 0) return false;
    ssize_t n = read(c, buf, sizeof buf);
    if (n <= 0) return false;
    request.append(buf, static_cast<size_t>(n));
  }
  return true;
}

bool WriteAll(int c, std::string_view out) {
  size_t off = 0;
  while (off < out.size()) {
    ssize_t n = write(c, out.data() + off, out.size() - off);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

CuttingPeer::CuttingPeer(size_t announced, size_t sent, bool reset) {
  Serve([announced, sent, reset](int c) {
    if (reset) {
      linger l{1, 0};  // close with RST
      // Takes effect at close(c) in Serve, which returning false leads to.
      setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      return false;
    }
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
        std::to_string(announced) + "\r\n\r\n";
    WriteAll(c, head + std::string(measureserver::RandomPayload().substr(0, sent)));
    return false;
  });
}

CuttingPeer::CuttingPeer(std::string answer, int answers_per_connection) {
  auto answered = std::make_shared<std::map<int, int>>();
  Serve([answer = std::move(answer), answers_per_connection, answered](int c) {
    // With a limit of 2, the first answer gives 1 < 2 and keeps the connection; the second gives 2
    // < 2 and closes it. A failed write closes it too.
    return WriteAll(c, answer) && ++(*answered)[c] < answers_per_connection;
  });
}

void CuttingPeer::Serve(std::function<bool(int fd)> answer_one) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listener_, 8) != 0) {
    return;
  }
  socklen_t len = sizeof a;
  // The bind asked for port 0, so the port the kernel chose must be read back.
  getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // One connection at a time, each answered until `answer_one` says to
  // close it.
  thread_ = std::thread([this, answer_one = std::move(answer_one)] {
    while (!stop_.load()) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      bool counted = false;
      while (!stop_.load() && ReadRequestHead(c)) {
        // Counted once per connection, when its first full head is in and before the answer, so a
        // client holding an answer is already included.
        if (!counted) ++connections_;
        counted = true;
        if (!answer_one(c)) break;
      }
      close(c);
    }
  });
}

CuttingPeer::~CuttingPeer() {
  stop_ = true;
  // The thread polls and accepts on listener_, so the descriptor is closed only after the join. If
  // Serve gave up early there is no thread to join.
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) close(listener_);
}

}  // namespace qel::bandwidth::testing
