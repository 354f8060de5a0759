// The server's internals shared by its connection types. Includes Asio: only
// the server's own .cc files include this header.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/runtime/context.h"
#include "net/http/exchange.h"
#include "net/http/server.h"
#include "net/http/transport.h"
#include "foundation/runtime/executor.h"

namespace qel::http::detail {

class TcpTransport : public Transport {
 public:
  explicit TcpTransport(tcp::socket socket) : socket_(std::move(socket)) {}
  void AsyncReadSome(asio::mutable_buffer buffer, IoHandler handler) override;
  void AsyncWrite(asio::const_buffer buffer, IoHandler handler) override;
  void Close() override;
  tcp::socket& Socket() override { return socket_; }

 private:
  tcp::socket socket_;
};

// What a connection knows about its peer.
struct PeerInfo {
  std::string remote_address;
  std::string common_name;
  bool tls = false;            // the connection runs over TLS
  bool verified_peer = false;  // the peer presented a certificate that verified
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  virtual ~Connection() = default;
  // Starts serving; `initial` holds bytes already read from the peer.
  virtual void Start(std::string initial) = 0;
  // Graceful stop: finish what is in flight, accept no more requests.
  virtual void Shutdown() = 0;
  // Ends the connection at once, aborting its exchanges.
  virtual void Close() = 0;
  // Since when the connection has been idle between requests (nothing read,
  // nothing running, nothing to write); nullopt when busy.
  virtual std::optional<std::chrono::steady_clock::time_point> IdleSince() const = 0;
  // A handler of stream `id` has something for the network side (see
  // ServerCore::QueueWake); AfterWakes follows once the round's wakes ran.
  virtual void OnWake(int32_t /*id*/) {}
  virtual void AfterWakes() {}
};

// State shared by the server and its connections.
struct ServerCore {
  ServerOptions options;
  Handler handler;
  runtime::Context ctx;  // cancelled when the server gives up on requests
  runtime::CancelFunc cancel;
  // Runs the handlers: a bounded number at once, a bounded queue behind them.
  std::unique_ptr<runtime::Executor> pool;
  // Open sockets allowed (core.connections counts them all).
  size_t connection_limit = 0;
  // Response bytes buffered across every exchange.
  std::shared_ptr<OutputBudget> output_budget;

  // Exchanges alive (from a request's arrival until its response is written
  // and its handler has returned); Stop waits for this to reach zero.
  std::mutex mu;
  std::condition_variable cv;
  size_t active = 0;

  // Network thread only. Owns the open sockets, from accept to close (those
  // still choosing a protocol included): a connection waiting for its
  // handlers has no I/O outstanding to keep it alive. Close removes it.
  std::unordered_map<Connection*, std::shared_ptr<Connection>> connections;
  bool stopping = false;

  struct QueuedWake {
    std::weak_ptr<Connection> conn;
    int32_t id = 0;
    std::shared_ptr<std::atomic<bool>> pending;
  };
  std::mutex wake_mu;
  std::vector<QueuedWake> wakes;  // guarded by wake_mu
  void RunWakes();                // network thread
  // Network thread only: the round being run, and the connections it woke.
  std::vector<QueuedWake> wakes_running;
  std::vector<std::shared_ptr<Connection>> wakes_touched;

  // Last, so that it goes first: its pending handlers hold connections, whose
  // destructors use the members above.
  asio::io_context io{1};

  // Gathers a handler's wake for the network thread: a burst of them, from
  // any number of connections, costs one post. `pending` is the exchange's
  // own flag, set by the caller, cleared before its OnWake runs. Any thread.
  void QueueWake(std::weak_ptr<Connection> conn, int32_t id,
                 std::shared_ptr<std::atomic<bool>> pending);

  // A new exchange counted in `active`.
  std::shared_ptr<Exchange> NewExchange();
  // Answers `exchange` at once on this (the network) thread when the options
  // say its handler never blocks and its body is all in (EndBody called):
  // true, and the response is complete on return. False: it is for the pool.
  bool AnswerInline(Exchange& exchange, bool body_complete);
  // Hands `exchange` to a worker; false when the pool's queue is full.
  bool Dispatch(std::shared_ptr<Exchange> exchange);
};

// A wake function for an exchange: runs `fn` on the network thread for the
// connection `conn`, with repeated wakes before it runs folded into one.
std::function<void()> MakeWake(ServerCore& core, std::weak_ptr<Connection> conn,
                               std::function<void(Connection&)> fn);

// The connection types, registered in core.connections.
std::shared_ptr<Connection> NewHttp1Connection(ServerCore& core, std::unique_ptr<Transport> t,
                                               PeerInfo peer);
std::shared_ptr<Connection> NewHttp2Connection(ServerCore& core, std::unique_ptr<Transport> t,
                                               PeerInfo peer);

// The canned response for a request the server refuses before any handler
// runs ("400 Bad Request" and the like), Go's form, closing the connection.
std::string CannedHttp1Response(int status);

// The Date header's value for now (IMF-fixdate).
std::string HttpDate();

}  // namespace qel::http::detail
