// The server: the listener, the TLS handshake and protocol choice, and the
// graceful stop. The connection types are in http1_connection.cc and
// http2_connection.cc.
#include "net/http/server.h"

#include <openssl/ssl.h>
#include <pthread.h>
#include <sys/resource.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <algorithm>
#include <future>
#include <thread>

#include "foundation/async/task_group.h"
#include "foundation/calendar/calendar.h"
#include "foundation/log/log.h"
#include "foundation/text/format.h"
#include "net/http/server_core.h"
#include "net/http/status_text.h"
#include "net/http/tls_transport.h"

namespace qel::http {

namespace detail {

void TcpTransport::AsyncReadSome(asio::mutable_buffer buffer, IoHandler handler) {
  socket_.async_read_some(buffer, std::move(handler));
}
void TcpTransport::AsyncWrite(asio::const_buffer buffer, IoHandler handler) {
  asio::async_write(socket_, buffer, std::move(handler));
}
void TcpTransport::Close() {
  ErrorCode ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

std::shared_ptr<Exchange> ServerCore::NewExchange() {
  {
    std::lock_guard lock(mu);
    ++active;
  }
  return std::make_shared<Exchange>(
      options.body_buffer, ctx,
      [this] {
        std::lock_guard lock(mu);
        if (--active == 0) cv.notify_all();
      },
      output_budget);
}

bool ServerCore::AnswerInline(Exchange& exchange, bool body_complete) {
  if (!body_complete || !options.never_blocks) return false;
  try {
    if (!options.never_blocks(exchange.Request())) return false;
  } catch (const std::exception& e) {
    log::Error("http server: never_blocks failed", {{"error", e.what()}});
    return false;
  }
  exchange.RunInline(handler);
  return true;
}

bool ServerCore::Dispatch(std::shared_ptr<Exchange> exchange) {
  return pool->TrySubmit([this, exchange = std::move(exchange)] { exchange->RunHandler(handler); });
}

void ServerCore::QueueWake(std::weak_ptr<Connection> conn, int32_t id,
                           std::shared_ptr<std::atomic<bool>> pending) {
  bool first = false;
  {
    std::lock_guard lock(wake_mu);
    first = wakes.empty();
    wakes.push_back({std::move(conn), id, std::move(pending)});
  }
  if (first) asio::post(io, [this] { RunWakes(); });  // later ones ride along
}

void ServerCore::RunWakes() {
  // The two lists trade places, each keeping its storage: a round allocates
  // nothing once they have grown to the usual burst.
  {
    std::lock_guard lock(wake_mu);
    wakes_running.swap(wakes);
  }
  for (QueuedWake& w : wakes_running) {
    w.pending->store(false);
    auto c = w.conn.lock();
    if (!c) continue;
    c->OnWake(w.id);
    if (std::find(wakes_touched.begin(), wakes_touched.end(), c) == wakes_touched.end()) {
      wakes_touched.push_back(std::move(c));
    }
  }
  wakes_running.clear();
  for (auto& c : wakes_touched) c->AfterWakes();
  wakes_touched.clear();
}

std::function<void()> MakeWake(ServerCore& core, std::weak_ptr<Connection> conn,
                               std::function<void(Connection&)> fn) {
  auto pending = std::make_shared<std::atomic<bool>>(false);
  return [&io = core.io, conn = std::move(conn), fn = std::move(fn), pending] {
    if (pending->exchange(true)) return;  // a wake is on its way already
    asio::post(io, [conn, fn, pending] {
      pending->store(false);
      if (auto c = conn.lock()) fn(*c);
    });
  };
}

std::string CannedHttp1Response(int status) {
  std::string body = StatusLine(status);
  return "HTTP/1.1 " + StatusLine(status) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string HttpDate() {
  // Made once a second per thread, not per response.
  thread_local int64_t cached_second = -1;
  thread_local std::string cached;
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  if (now != cached_second) {
    cached = calendar::HttpDate(now);
    cached_second = now;
  }
  return cached;
}

}  // namespace detail

using detail::asio::ip::tcp;
namespace asio = detail::asio;
using detail::ErrorCode;

namespace {

constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

std::string RemoteAddress(tcp::socket& s) {
  ErrorCode ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return "";
  std::string host = ep.address().to_string();
  if (ep.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}


// A socket before it has a protocol: waiting for its first bytes (a TLS
// stream costs tens of KiB, so it is made only once the client speaks), then
// the TLS handshake or the HTTP/2 preface sniff, all within head_timeout.
// Registered with the connections, so that it counts toward the limit and,
// having sent no request yet, is among the first to make room for others.
class Prelude : public detail::Connection {
 public:
  Prelude(detail::ServerCore& core, SSL_CTX* ssl, tcp::socket socket,
          detail::PeerInfo peer)
      : core_(core),
        ssl_(ssl),
        socket_(std::move(socket)),
        peer_(std::move(peer)),
        timer_(core.io),
        since_(std::chrono::steady_clock::now()) {}

  void Start(std::string) override {
    timer_.expires_after(core_.options.head_timeout);
    timer_.async_wait([weak = weak_from_this()](const ErrorCode& ec) {
      if (ec) return;
      if (auto c = weak.lock()) c->Close();
    });
    if (ssl_ == nullptr && !(core_.options.http1 && core_.options.http2)) {
      // One protocol only: nothing to choose.
      HandOver(core_.options.http2, std::make_unique<detail::TcpTransport>(std::move(socket_)), "");
      return;
    }
    socket_.async_wait(tcp::socket::wait_read, [self = Self()](const ErrorCode& ec) {
      if (self->closed_) return;
      if (ec || self->core_.stopping) {
        self->Close();
        return;
      }
      if (self->ssl_ != nullptr) {
        self->Handshake();
      } else {
        self->tcp_ = std::make_unique<detail::TcpTransport>(std::move(self->socket_));
        self->SniffMore();
      }
    });
  }

  void Shutdown() override { Close(); }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    auto self = shared_from_this();  // the registry may hold the last reference
    core_.connections.erase(this);
    timer_.cancel();
    if (tls_) tls_->Close();
    if (tcp_) tcp_->Close();
    ErrorCode ignored;
    socket_.close(ignored);
  }

  std::optional<std::chrono::steady_clock::time_point> IdleSince() const override {
    if (closed_) return std::nullopt;
    return since_;
  }

 private:
  std::shared_ptr<Prelude> Self() { return std::static_pointer_cast<Prelude>(shared_from_this()); }

  void Handshake() {
    auto tls = detail::TlsTransport::New(std::move(socket_), ssl_);
    if (!tls) {
      log::Warn("http server: TLS stream", {{"error", tls.error()}});
      Close();
      return;
    }
    tls_ = std::move(*tls);
    tls_->AsyncHandshake([self = Self()](const ErrorCode& ec) {
      if (self->closed_) return;
      if (ec || self->core_.stopping) {
        self->Close();
        return;
      }
      SSL* s = self->tls_->Ssl();
      std::string alpn = tls::NegotiatedProtocol(s);
      self->peer_.common_name = tls::PeerCommonName(s);
      self->peer_.tls = true;
      self->peer_.verified_peer = tls::PeerVerified(s);
      bool h2 = alpn == "h2" || (alpn.empty() && !self->core_.options.http1);
      self->HandOver(h2, std::move(self->tls_), "");
    });
  }

  // Plain TCP with both protocols: h2c when the connection opens with the
  // HTTP/2 preface, HTTP/1.1 otherwise.
  void SniffMore() {
    tcp_->AsyncReadSome(asio::buffer(buf_), [self = Self()](const ErrorCode& ec, size_t n) {
      if (self->closed_) return;
      if (ec || self->core_.stopping) {
        self->Close();
        return;
      }
      self->got_.append(self->buf_, n);
      size_t k = std::min(self->got_.size(), kHttp2Preface.size());
      bool maybe_h2 = self->got_.compare(0, k, kHttp2Preface.substr(0, k)) == 0;
      if (maybe_h2 && self->got_.size() < kHttp2Preface.size()) {
        self->SniffMore();
        return;
      }
      self->HandOver(maybe_h2, std::move(self->tcp_), std::move(self->got_));
    });
  }

  // Leaves the registry to the connection that serves the protocol.
  void HandOver(bool h2, std::unique_ptr<detail::Transport> t, std::string initial) {
    closed_ = true;
    auto self = shared_from_this();
    core_.connections.erase(this);
    timer_.cancel();
    auto conn = h2 ? detail::NewHttp2Connection(core_, std::move(t), std::move(peer_))
                   : detail::NewHttp1Connection(core_, std::move(t), std::move(peer_));
    conn->Start(std::move(initial));
  }

  detail::ServerCore& core_;
  SSL_CTX* ssl_;
  tcp::socket socket_;
  detail::PeerInfo peer_;
  asio::steady_timer timer_;
  std::chrono::steady_clock::time_point since_;
  std::unique_ptr<detail::TlsTransport> tls_;
  std::unique_ptr<detail::TcpTransport> tcp_;
  std::string got_;
  char buf_[64];
  bool closed_ = false;
};

// The open sockets a server may hold: its own limit, kept below the process's
// descriptor limit with room for the rest of the process.
size_t ConnectionLimit(size_t configured) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return configured;
  size_t fds = static_cast<size_t>(rl.rlim_cur);
  size_t reserve = std::max<size_t>(64, fds / 8);
  size_t room = fds > 2 * reserve ? fds - reserve : fds / 2;
  return std::max<size_t>(1, std::min(configured, room));
}

bool OutOfDescriptors(const ErrorCode& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

}  // namespace

struct Server::Impl {
  detail::ServerCore core;
  std::shared_ptr<ssl_ctx_st> ssl;  // null for plain TCP
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> accept_pause;
  async::TaskGroup tasks{"http"};
  uint16_t port = 0;
  bool stopped = false;

  void Accept() {
    acceptor->async_accept([this](const ErrorCode& ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
      if (OutOfDescriptors(ec)) {
        // Retrying at once would spin on the same error: make room, and
        // pause a moment before accepting again.
        CloseIdlest();
        accept_pause->expires_after(std::chrono::milliseconds(50));
        accept_pause->async_wait([this](const ErrorCode& wait_ec) {
          if (!wait_ec && acceptor->is_open()) Accept();
        });
        return;
      }
      if (!ec) OnAccepted(std::move(socket));
      Accept();
    });
  }

  // Closes the connection idle the longest; false when none is idle.
  bool CloseIdlest() {
    std::shared_ptr<detail::Connection> idlest;
    std::chrono::steady_clock::time_point oldest = std::chrono::steady_clock::time_point::max();
    for (const auto& [raw, c] : core.connections) {
      auto since = c->IdleSince();
      if (since && *since < oldest) {
        oldest = *since;
        idlest = c;
      }
    }
    if (!idlest) return false;
    idlest->Close();
    return true;
  }

  void OnAccepted(tcp::socket socket) {
    ErrorCode ignored;
    if (core.stopping ||
        (core.connections.size() >= core.connection_limit && !CloseIdlest())) {
      socket.close(ignored);
      return;
    }
    socket.set_option(tcp::no_delay(true), ignored);
    detail::PeerInfo peer{RemoteAddress(socket), ""};
    auto prelude = std::make_shared<Prelude>(core, ssl.get(), std::move(socket),
                                             std::move(peer));
    core.connections.emplace(prelude.get(), prelude);
    prelude->Start("");
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Expected<std::unique_ptr<Server>> Server::Start(ServerOptions options, Handler handler) {
  if (!handler) return Unexpected("http: server without a handler");
  if (!options.http1 && !options.http2) return Unexpected("http: server with no protocol");
  auto impl = std::make_unique<Impl>();
  detail::ServerCore& core = impl->core;
  if (options.tls) {
    tls::ServerSettings settings = *options.tls;
    settings.alpn.clear();
    if (options.http2) settings.alpn.push_back("h2");
    if (options.http1) settings.alpn.push_back("http/1.1");
    auto ctx = tls::NewServerContext(std::move(settings));
    if (!ctx) return Unexpected(Error::Wrap("http: server TLS", ctx.error()));
    impl->ssl = std::move(*ctx);
  }
  core.options = std::move(options);
  core.handler = std::move(handler);
  std::tie(core.ctx, core.cancel) = runtime::WithCancel(runtime::Background());

  ErrorCode ec;
  auto address = asio::ip::make_address(core.options.address, ec);
  if (ec) return Unexpected(text::Errorf("http: bad listen address %q", core.options.address));
  tcp::endpoint endpoint(address, core.options.port);
  impl->acceptor.emplace(core.io);
  impl->acceptor->open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor->bind(endpoint, ec);
  if (!ec) impl->acceptor->listen(4096, ec);
  if (ec) {
    // An IPv6 address goes in brackets, as in every host:port text.
    std::string host = core.options.address.find(':') != std::string::npos
                           ? "[" + core.options.address + "]"
                           : core.options.address;
    return Unexpected(text::Errorf("listen tcp %s:%d: %s", host, core.options.port, ec.message()));
  }
  impl->port = impl->acceptor->local_endpoint().port();
  core.connection_limit = ConnectionLimit(core.options.max_connections);
  core.output_budget = std::make_shared<detail::OutputBudget>(core.options.max_buffered_output);
  core.pool = std::make_unique<runtime::Executor>(runtime::Executor::Options{
      .threads = std::max<size_t>(core.options.workers, 1),
      .queue_capacity = std::max<size_t>(core.options.queue_limit, 1),
      .name = core.options.name + "-w"});
  impl->accept_pause.emplace(core.io);
  impl->Accept();
  Impl* raw = impl.get();
  // Held before the task starts, so that io.run() cannot return early.
  auto guard = std::make_shared<decltype(asio::make_work_guard(core.io))>(
      asio::make_work_guard(core.io));
  // The handler hears of a thread that could not start (at once, on this
  // thread) or of an exception escaping the loop (later, on the loop's).
  struct Failure {
    std::mutex mu;
    std::optional<Error> error;
  };
  auto failure = std::make_shared<Failure>();
  impl->tasks.Run(
      core.options.name + "-io",
      [raw, guard] {
        raw->core.io.run();
        return Ok();
      },
      [failure, name = core.options.name](const Error& e) {
        log::Error("http server: network thread failed", {{"server", name}, {"error", e}});
        std::lock_guard lock(failure->mu);
        failure->error = e;
      });
  {
    std::lock_guard lock(failure->mu);
    if (failure->error) {
      core.pool->Shutdown();
      return Unexpected(Error::Wrap("http server", *failure->error));
    }
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() { (void)Stop(std::chrono::nanoseconds(0)); }

uint16_t Server::Port() const { return impl_->port; }

size_t Server::ActiveRequests() const {
  std::lock_guard lock(impl_->core.mu);
  return impl_->core.active;
}

Status Server::Stop(std::chrono::nanoseconds deadline) {
  Impl& impl = *impl_;
  detail::ServerCore& core = impl.core;
  if (impl.stopped) return Ok();
  impl.stopped = true;

  // Stop accepting; ask every connection to finish what it has.
  asio::post(core.io, [&impl] {
    impl.core.stopping = true;
    ErrorCode ignored;
    impl.acceptor->close(ignored);
    std::vector<std::shared_ptr<detail::Connection>> conns;
    for (auto& [raw, c] : impl.core.connections) conns.push_back(c);
    for (auto& c : conns) c->Shutdown();
  });
  size_t unfinished = 0;
  {
    std::unique_lock lock(core.mu);
    core.cv.wait_for(lock, deadline, [&] { return core.active == 0; });
    unfinished = core.active;
  }

  // End whatever is left: connections close, exchanges abort (their contexts
  // end and their handlers see failures), and only then the server's own
  // context, so that no response of a cut-short request slips out.
  std::promise<void> closed;
  asio::post(core.io, [&impl, &closed] {
    std::vector<std::shared_ptr<detail::Connection>> conns;
    for (auto& [raw, c] : impl.core.connections) conns.push_back(c);
    for (auto& c : conns) c->Close();
    closed.set_value();
  });
  closed.get_future().wait();
  core.cancel();
  // Handlers see their requests end; the pool lets the queued ones (aborted,
  // so they return at once) through and joins its workers.
  core.pool->Shutdown();
  core.io.stop();
  async::StopReport report = impl.tasks.Stop();
  if (!report.Ok()) {
    log::Warn("http server: network thread did not stop in time",
              {{"server", core.options.name},
               {"tasks", static_cast<int64_t>(report.unfinished.size())}});
    // The network thread uses the server's state: it must not go first.
    while (!impl.tasks.Wait(std::chrono::seconds(1))) {
    }
  }
  if (unfinished > 0) {
    return Unexpected(text::Errorf("http: server stopped with %d requests unfinished: %w",
                                   unfinished, runtime::kDeadlineExceeded));
  }
  return Ok();
}

}  // namespace qel::http
