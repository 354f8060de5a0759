// The HTTP side of a fake cloud for tests: our HTTP server on loopback with a
// test CA's server certificate for 127.0.0.1, TLS 1.3, and client
// certificates required from the same CA (or from extra issuers). Each route
// (method and path) is scripted with a status, a body and a delay; every
// request is recorded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
  // Where the server listens, and the addresses its certificate names
  // (a peer in another network namespace reaches "0.0.0.0" by a link's
  // address, which must then be among them).
  std::string listen_address = "127.0.0.1";
  std::vector<std::string> ip_addresses = {"127.0.0.1"};
};

// How the fake cloud brokers farlink sessions between sensors: it sends
// commands to a sensor by publishing on "<sensor id>/commands" through
// `publish` (the fake broker's cloud client), hands out `configuration`
// (RTCConfiguration JSON) with every session, and waits up to `answer_wait`
// for the target's answer to an offer.
struct FarlinkBrokering {
  std::function<bool(const std::string& topic, const std::string& payload)> publish;
  std::string configuration = R"({"iceServers":[]})";
  bool trickle = true;
  std::chrono::milliseconds answer_wait{10000};
};

class FakeCloud {
 public:
  // Starts serving on the options' address. Aborts the test program on failure.
  explicit FakeCloud(TestCa& ca, FakeCloudOptions options = {});
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  // "127.0.0.1:<port>" (also served with listen_address "0.0.0.0").
  std::string Host() const;
  // "<address>:<port>": the host as a peer reaches it by `address`.
  std::string HostAt(const std::string& address) const;
  // The reply to `method` on `path` (escaped, without query) from now on;
  // unscripted routes answer 404.
  void Route(const std::string& method, const std::string& path, CloudReply reply);
  // The reply to `method` on every path that begins with `prefix` and has
  // no route of its own, computed per request (on a server worker; it may
  // block briefly).
  using Handler = std::function<CloudReply(const CloudRequest&)>;
  void HandlePrefix(const std::string& method, const std::string& prefix, Handler handler);
  std::vector<CloudRequest> Requests() const;
  void ClearRequests();

  // Brokers farlink sessions from now on, as the cloud does: a session
  // request (by the requesting sensor, whose certificate's common name is
  // its id) gets a fresh request id; an offer reaches the target as a
  // "farlinkRequest" command and is answered with the target's posted
  // answer (504 when none comes in time); a candidate posted by either side
  // reaches the other as a "farlinkCandidate" command. Unknown request ids
  // answer 404.
  void BrokerFarlink(FarlinkBrokering brokering);

 private:
  struct FarlinkSession {
    std::string source;
    std::string target;
    std::optional<std::string> answer;
  };
  CloudReply FarlinkRoute(const CloudRequest& request);
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, CloudReply> routes_;
  std::vector<std::pair<std::pair<std::string, std::string>, Handler>> prefix_handlers_;
  std::mutex farlink_mu_;
  std::condition_variable farlink_changed_;
  FarlinkBrokering farlink_;
  std::map<std::string, FarlinkSession> farlink_sessions_;
  int farlink_counter_ = 0;
  std::vector<CloudRequest> requests_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace qel::testing
