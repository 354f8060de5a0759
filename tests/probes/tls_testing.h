// Certificates made in the test (an EC P-256 CA and leaves it signs) and a
// tiny HTTPS/1.1 server on loopback that answers every request with a set
// status after a set delay, counting the connections it accepts.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qel::anyping::testing {

struct TestCert {
  std::string cert_pem;
  std::string key_pem;
};

// A self-signed CA named `common_name`.
TestCert MakeCA(const std::string& common_name);
// A server leaf signed by `ca`, with the given DNS names and IP addresses in
// its subject alternative names (none: a certificate that names no host).
TestCert MakeLeaf(const TestCert& ca, const std::vector<std::string>& dns_names,
                  const std::vector<std::string>& ips);
// A DER encoding of a PEM certificate.
std::string PEMToDER(const std::string& pem);

class TestHTTPSServer {
 public:
  // Listens on 127.0.0.1 (an ephemeral port) with `leaf` (and `ca` sent as
  // the chain's second certificate when given).
  TestHTTPSServer(const TestCert& leaf, const TestCert* chain = nullptr);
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
