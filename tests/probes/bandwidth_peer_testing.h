// Speed-test peers for the bandwidth testers' tests: our own HTTPS server on
// 127.0.0.1 serving the measurement server's "/__down" and "/__up" handlers
// under "/ok", and servers that misbehave under other prefixes:
//   /stall/__down   sends half of the asked bytes, then nothing until the
//                   client goes away
//   /stallhead/__down  sends nothing at all until the client goes away
//   /trickle/__down sends half of the asked bytes, then a byte every 50 ms
//   /short/__down   announces the asked length, sends half and ends
//   /halfsize/__down   announces and sends half of the asked bytes
//   /status/...     answers 503
//   /digest/...     reads the whole body and answers "<length> <FNV-1a 64>"
//   /cookie/__down  sets a cookie and counts the requests that carry it back
// Every request's method, protocol and headers are recorded.
#pragma once

#include <atomic>
#include <functional>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/http/server.h"
#include "support/test_ca.h"

namespace qel::bandwidth::testing {

struct SeenRequest {
  std::string method, target, proto;
  http::Header header;
};

class SpeedPeer {
 public:
  // Serves `chain_pem`/`key_pem` on 127.0.0.1 (an ephemeral port) on
  // `address`; plain HTTP when the chain is empty.
  SpeedPeer(const std::string& chain_pem, const std::string& key_pem,
            const std::string& address = "127.0.0.1");
  ~SpeedPeer();

  bool ok() const { return server_ != nullptr; }
  uint16_t port() const;
  // "https://<host>:<port><prefix>"
  std::string Url(const std::string& host, const std::string& prefix) const;
  std::vector<SeenRequest> Seen() const;
  size_t ActiveRequests() const;
  // Requests whose stalling has begun (the bytes before the stall are out).
  int stalled() const { return stalled_.load(); }
  int cookies_returned() const { return cookies_returned_.load(); }

 private:
  void Handle(http::ServerRequest& r, http::ResponseWriter& w);

  std::unique_ptr<http::Server> server_;
  mutable std::mutex mu_;
  std::vector<SeenRequest> seen_;
  std::atomic<int> stalled_{0};
  std::atomic<int> cookies_returned_{0};
};

// A plain-TCP HTTP/1.1 peer on 127.0.0.1 that answers each connection's
// first request with a head announcing `announced` bytes, sends `sent`
// bytes and closes the connection; or, with `reset`, resets each connection
// (RST) as soon as a request's head is in.
//
// Or, with a scripted `answer`, writes those bytes as the answer to each of
// the first `answers_per_connection` requests of a connection and then
// closes it (an answer whose framing the peer gets wrong shows how the
// client copes).
class CuttingPeer {
 public:
  CuttingPeer(size_t announced, size_t sent, bool reset = false);
  CuttingPeer(std::string answer, int answers_per_connection);
  ~CuttingPeer();
  int connections() const { return connections_.load(); }
  uint16_t port() const { return port_; }

 private:
  void Serve(std::function<bool(int fd)> answer_one);

  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace qel::bandwidth::testing
