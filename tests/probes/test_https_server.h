// A tiny HTTPS/1.1 server on loopback that answers every request with a set
// status after a set delay, counting the connections it accepts. Its
// certificate comes from the tests' certificate authority (support/test_ca.h).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/test_ca.h"

namespace qel::anyping::testing {

class TestHTTPSServer {
 public:
  // Listens on 127.0.0.1 (an ephemeral port) with `leaf`, sending the
  // intermediate along unless `send_intermediate` is false (a server that
  // presents its leaf alone).
  explicit TestHTTPSServer(const qel::testing::IssuedLeaf& leaf, bool send_intermediate = true);
  ~TestHTTPSServer();

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  void SetStatus(int status) { status_ = status; }
  void SetDelay(std::chrono::milliseconds d) { delay_ms_ = static_cast<int>(d.count()); }
  int accepted() const { return accepted_.load(); }
  int requests() const { return requests_.load(); }
  // Connections that have ended (either side closed).
  int closed() const { return closed_.load(); }

 private:
  void Serve();

  struct State;
  std::unique_ptr<State> s_;
  int port_ = 0;
  std::atomic<int> status_{404};
  std::atomic<int> delay_ms_{0};
  std::atomic<int> accepted_{0};
  std::atomic<int> requests_{0};
  std::atomic<int> closed_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace qel::anyping::testing
