// The HTTP/3 server on its UDP socket: the engine run on a loop thread,
// handlers on the engine's pool, and the graceful stop.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>

#include "foundation/runtime/context.h"
#include "foundation/text/format.h"
#include "net/quic/server.h"
#include "net/quic/udp_loop.h"

namespace qel::quic {

// Binds a UDP socket, runs the engine on a loop thread over it, and takes both down in a fixed
// order. Listen ties the two together through this state: datagrams and ticks go from the loop to
// the engine, packets and posted work go back. Close stops at once, while Stop first gives running
// requests until a deadline. Both hold stop_mu throughout, so a second caller waits for the first
// and then finds nothing to do.
struct Server::State {
  std::unique_ptr<ServerEngine> engine;
  // Declared after the engine and so destroyed before it, because the loop's handlers call into
  // the engine.
  std::unique_ptr<UdpLoop> loop;
  sockaddr_storage local{};
  socklen_t local_len = 0;
  // Drops datagrams in both directions while the engine's timers keep running.
  std::atomic<bool> silent{false};
  std::mutex stop_mu;
  bool stopped = false;  // guarded by stop_mu
};

Expected<std::unique_ptr<Server>> Server::Listen(std::string_view address, ServerConfig config) {
  std::string addr(address);
  // The last colon, since an IPv6 host has its own: "[::1]:4433" gives host "::1" and port 4433.
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return Unexpected("address " + addr + ": missing port in address");
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  int port = std::atoi(addr.c_str() + colon + 1);
  auto s = std::make_unique<State>();
  int family = host.find(':') != std::string::npos ? AF_INET6 : AF_INET;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&s->local);
    a->sin_family = AF_INET;
    a->sin_port = htons(uint16_t(port));
    // Takes numeric addresses only; a host name or an empty host is refused, not looked up.
    if (inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) return Unexpected("bad address " + addr);
    s->local_len = sizeof(sockaddr_in);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&s->local);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(uint16_t(port));
    if (inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) return Unexpected("bad address " + addr);
    s->local_len = sizeof(sockaddr_in6);
  }
  int fd = socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Unexpected(std::string("socket: ") + std::strerror(errno));
  if (bind(fd, reinterpret_cast<sockaddr*>(&s->local), s->local_len) != 0) {
    // The message is built before close, which may change errno.
    Error err(std::string("listen udp ") + addr + ": " + std::strerror(errno));
    close(fd);
    return Unexpected(err);
  }
  // Reads back the bound address, so that port 0 becomes the port the kernel chose.
  getsockname(fd, reinterpret_cast<sockaddr*>(&s->local), &s->local_len);
  // Stays valid when `s` moves into the server, as the State itself does not move. The callbacks
  // look up st->loop when called, so none may run before the loop is set below.
  State* st = s.get();
  // The loop outlives the workers (they are joined first), so a worker may
  // post to it through `st`.
  auto engine = ServerEngine::New(
      config,
      [st](const uint8_t* d, size_t n, const sockaddr* to, socklen_t tl) {
        if (!st->silent) st->loop->Send(d, n, to, tl);
      },
      [st](std::function<void()> fn) { return st->loop->Post(std::move(fn)); });
  if (!engine) {
    close(fd);
    return Unexpected(engine.error());
  }
  s->engine = std::move(*engine);
  UdpLoop::Handlers h;
  h.on_datagram = [st](const uint8_t* d, size_t n, const sockaddr_storage& from, socklen_t fl,
                       std::chrono::steady_clock::time_point arrived_at) {
    if (st->silent) return;
    st->engine->OnDatagram(d, n, reinterpret_cast<sockaddr*>(&st->local), st->local_len,
                           reinterpret_cast<const sockaddr*>(&from), fl, arrived_at);
  };
  h.on_tick = [st] { return st->engine->Tick(); };
  // The loop owns the descriptor from here on, so the failure below needs no close.
  s->loop = std::make_unique<UdpLoop>("quic-server", fd, std::move(h));
  if (auto r = s->loop->Start(); !r) return Unexpected(r.error());
  std::unique_ptr<Server> server(new Server());
  server->port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&s->local)->sin_port
                                          : reinterpret_cast<sockaddr_in6*>(&s->local)->sin6_port);
  server->s_ = std::move(s);
  return server;
}

Server::~Server() { Close(); }

void Server::SetSilent(bool silent) { s_->silent = silent; }

void Server::Close() {
  if (!s_) return;
  std::lock_guard lock(s_->stop_mu);
  if (s_->stopped || !s_->loop) return;
  s_->stopped = true;
  // Handlers stop waiting, the workers go, and only then the loop they post to.
  s_->engine->StopWorkers();
  s_->loop->Stop();
  s_->loop.reset();
}

Status Server::Stop(std::chrono::nanoseconds deadline) {
  std::lock_guard lock(s_->stop_mu);
  if (s_->stopped || !s_->loop) return Ok();
  s_->stopped = true;
  State* st = s_.get();
  st->loop->Post([st] { st->engine->BeginStop(); });
  // Blocks the calling thread while the loop keeps serving, so Stop must not be called on the loop
  // thread.
  const size_t unfinished = st->engine->WaitIdle(deadline);
  // The rest is cut: aborted, and every client told with CONNECTION_CLOSE.
  std::promise<void> closed;
  // The task refers to a promise on this stack, so an accepted post must be waited for. A refused
  // one will never run, and waiting for it would hang.
  if (st->loop->Post([st, &closed] {
        st->engine->CloseAll(true);
        closed.set_value();
      })) {
    closed.get_future().wait();
  }
  st->engine->StopWorkers();
  st->loop->Stop();
  st->loop.reset();
  // The server is down either way; the error only reports the requests that missed the deadline.
  if (unfinished > 0) {
    return Unexpected(text::Errorf("quic: server stopped with %d requests unfinished: %w",
                                   unfinished, runtime::kDeadlineExceeded));
  }
  return Ok();
}

// The engine outlives the loop, so this still answers after a stop.
size_t Server::ActiveRequests() const { return s_->engine->ActiveRequests(); }

}  // namespace qel::quic
