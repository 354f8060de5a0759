// The HTTP side of a fake cloud for tests: our HTTP server on loopback with a
// test CA's server certificate for 127.0.0.1, TLS 1.3, and client
// certificates required from the same CA (or from extra issuers). Each route
// (method and path) is scripted with a status, a body and a delay; every
// request is recorded.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/test_ca.h"

namespace qel::http {
class Server;
}

namespace qel::testing {

// What the fake saw of one request.
struct CloudRequest {
  std::string method;
  std::string path;   // as sent, still escaped
  std::string query;  // raw, without "?"
  std::string proto;  // "HTTP/2.0"
  std::string peer_common_name;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, names lower case
  std::string body;
  // The value of header `name` (lower case), or "" when absent; `present`
  // tells the two apart.
  std::string Header(const std::string& name, bool* present = nullptr) const;
};

struct CloudReply {
  int status = 200;
  std::string body;
  std::string content_type;
  std::chrono::milliseconds delay{0};  // real time, before answering
};

struct FakeCloudOptions {
  bool http1 = false;  // serve HTTP/1.1 (only, when http2 is off)
  bool http2 = true;
  // PEM of further issuers whose client certificates are accepted (the
  // certificate service's issuer, FakePki::IssuerPem).
  std::string extra_client_roots_pem;
  // Serve with a certificate issued for client authentication only (a
  // certificate the device must refuse from a server).
  bool client_only_certificate = false;
};

class FakeCloud {
 public:
  // Starts serving on 127.0.0.1. Aborts the test program on failure.
  explicit FakeCloud(TestCa& ca, FakeCloudOptions options = {});
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  // "127.0.0.1:<port>".
  std::string Host() const;
  // The reply to `method` on `path` (escaped, without query) from now on;
  // unscripted routes answer 404.
  void Route(const std::string& method, const std::string& path, CloudReply reply);
  std::vector<CloudRequest> Requests() const;
  void ClearRequests();

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, CloudReply> routes_;
  std::vector<CloudRequest> requests_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace qel::testing
