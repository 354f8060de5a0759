// The server: the listener, the TLS handshake and protocol choice, and the
// graceful stop. The connection types are in http1_connection.cc and
// http2_connection.cc.
#include "net/http/server.h"

#include <openssl/ssl.h>
#include <pthread.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <ctime>
#include <future>
#include <thread>

#include "foundation/log/log.h"
#include "foundation/text/format.h"
#include "net/http/server_core.h"
#include "net/http/status_text.h"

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

void TlsTransport::AsyncReadSome(asio::mutable_buffer buffer, IoHandler handler) {
  stream_.async_read_some(buffer, std::move(handler));
}
void TlsTransport::AsyncWrite(asio::const_buffer buffer, IoHandler handler) {
  asio::async_write(stream_, buffer, std::move(handler));
}
void TlsTransport::Close() {
  ErrorCode ec;
  stream_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
  stream_.next_layer().close(ec);
}

std::shared_ptr<Exchange> ServerCore::NewExchange() {
  {
    std::lock_guard lock(mu);
    ++active;
  }
  return std::make_shared<Exchange>(options.body_buffer, ctx, [this] {
    std::lock_guard lock(mu);
    if (--active == 0) cv.notify_all();
  });
}

bool ServerCore::Dispatch(std::shared_ptr<Exchange> exchange) {
  return pool->TrySubmit([this, exchange = std::move(exchange)] { exchange->RunHandler(handler); });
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
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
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

}  // namespace

struct Server::Impl {
  detail::ServerCore core;
  std::optional<asio::ssl::context> ssl;
  std::optional<tcp::acceptor> acceptor;
  std::thread io_thread;
  uint16_t port = 0;
  bool stopped = false;

  void Accept() {
    acceptor->async_accept([this](const ErrorCode& ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
      if (!ec) OnAccepted(std::move(socket));
      Accept();
    });
  }

  void OnAccepted(tcp::socket socket) {
    if (core.stopping || core.connections.size() >= core.options.max_connections) {
      ErrorCode ignored;
      socket.close(ignored);
      return;
    }
    ErrorCode ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    detail::PeerInfo peer{RemoteAddress(socket), ""};
    if (ssl) {
      Handshake(std::make_unique<detail::TlsTransport>(std::move(socket), *ssl), std::move(peer));
    } else {
      Sniff(std::make_unique<detail::TcpTransport>(std::move(socket)), std::move(peer));
    }
  }

  // The TLS handshake, bounded by io_timeout, then the protocol ALPN chose.
  void Handshake(std::unique_ptr<detail::TlsTransport> t, detail::PeerInfo peer) {
    auto timer = std::make_shared<asio::steady_timer>(core.io, core.options.io_timeout);
    auto owned = std::make_shared<std::unique_ptr<detail::TlsTransport>>(std::move(t));
    timer->async_wait([owned](const ErrorCode& ec) {
      // Still ours (the handshake has not finished): give up on it.
      if (!ec && *owned) (*owned)->Close();
    });
    (*owned)->Stream().async_handshake(
        asio::ssl::stream_base::server,
        [this, owned, timer, peer = std::move(peer)](const ErrorCode& ec) mutable {
          timer->cancel();
          if (ec || core.stopping) {
            (*owned)->Close();
            return;
          }
          SSL* s = (*owned)->Ssl();
          std::string alpn = tls::NegotiatedProtocol(s);
          peer.common_name = tls::PeerCommonName(s);
          bool h2 = alpn == "h2" || (alpn.empty() && !core.options.http1);
          std::shared_ptr<detail::Connection> conn =
              h2 ? detail::NewHttp2Connection(core, std::move(*owned), std::move(peer))
                 : detail::NewHttp1Connection(core, std::move(*owned), std::move(peer));
          conn->Start("");
        });
  }

  // Plain TCP: HTTP/1.1, or h2c when the connection opens with the HTTP/2
  // preface (when both are served).
  void Sniff(std::unique_ptr<detail::TcpTransport> t, detail::PeerInfo peer) {
    if (!core.options.http2 || !core.options.http1) {
      auto conn = core.options.http2
                      ? detail::NewHttp2Connection(core, std::move(t), std::move(peer))
                      : detail::NewHttp1Connection(core, std::move(t), std::move(peer));
      conn->Start("");
      return;
    }
    auto state = std::make_shared<SniffState>();
    state->t = std::move(t);
    state->peer = std::move(peer);
    state->timer = std::make_unique<asio::steady_timer>(core.io, core.options.io_timeout);
    state->timer->async_wait([state](const ErrorCode& ec) {
      if (!ec && state->t) state->t->Close();
    });
    SniffMore(state);
  }

  struct SniffState {
    std::unique_ptr<detail::TcpTransport> t;
    detail::PeerInfo peer;
    std::unique_ptr<asio::steady_timer> timer;
    std::string got;
    char buf[64];
  };

  void SniffMore(std::shared_ptr<SniffState> state) {
    state->t->AsyncReadSome(asio::buffer(state->buf), [this, state](const ErrorCode& ec, size_t n) {
      if (ec || core.stopping) {
        state->t->Close();
        state->timer->cancel();
        return;
      }
      state->got.append(state->buf, n);
      size_t k = std::min(state->got.size(), kHttp2Preface.size());
      bool maybe_h2 = state->got.compare(0, k, kHttp2Preface.substr(0, k)) == 0;
      if (maybe_h2 && state->got.size() < kHttp2Preface.size()) {
        SniffMore(state);
        return;
      }
      state->timer->cancel();
      auto conn = maybe_h2 ? detail::NewHttp2Connection(core, std::move(state->t), state->peer)
                           : detail::NewHttp1Connection(core, std::move(state->t), state->peer);
      conn->Start(std::move(state->got));
    });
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
    // Asio's context takes its own reference on the OpenSSL context.
    SSL_CTX_up_ref(ctx->get());
    impl->ssl.emplace(ctx->get());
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
    return Unexpected(text::Errorf("listen tcp %s:%d: %s", core.options.address,
                                   core.options.port, ec.message()));
  }
  impl->port = impl->acceptor->local_endpoint().port();
  core.pool = std::make_unique<WorkerPool>(core.options.name + "-w", core.options.workers,
                                           core.options.queue_limit);
  impl->Accept();
  Impl* raw = impl.get();
  impl->io_thread = std::thread([raw] {
    std::string name = (raw->core.options.name + "-io").substr(0, 15);
    pthread_setname_np(pthread_self(), name.c_str());
    auto guard = asio::make_work_guard(raw->core.io);
    raw->core.io.run();
  });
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
  core.pool->Stop();
  core.io.stop();
  if (impl.io_thread.joinable()) impl.io_thread.join();
  if (unfinished > 0) {
    return Unexpected(text::Errorf("http: server stopped with %d requests unfinished: %w",
                                   unfinished, runtime::kDeadlineExceeded));
  }
  return Ok();
}

}  // namespace qel::http
