// Speed-test servers for the speed test's tests: our measurement server
// (with a device certificate from a test CA), an HTTPS server that answers
// 503 to everything, and a silent server that takes connections and never
// says a word. Each runs on the address given (the caller's network
// namespace at construction) and stops when dropped.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "foundation/async/task_group.h"
#include "net/http/server.h"
#include "net/tls/certificate.h"
#include "probes/measureserver/server.h"
#include "support/eventually.h"
#include "support/free_port.h"
#include "support/test_ca.h"

namespace qel::collectors::bandwidth::testing {

using qel::testing::FreeTcpUdpPort;

inline std::shared_ptr<const tls::Certificate> ServerCertificate(qel::testing::TestCa& ca,
                                                                 const std::string& address) {
  auto leaf = ca.IssueServer({address, {"localhost"}, {address}}, "speed-" + address);
  auto cert = tls::Certificate::FromPem(leaf.chain_pem, leaf.key_pem);
  return cert ? *cert : nullptr;
}

// Our measurement server ("/__down", "/__up") on `address`.
class MeasureServerPeer {
 public:
  MeasureServerPeer(qel::testing::TestCa& ca, const std::string& address = "127.0.0.1")
      : address_(address), group_("measure-peer") {
    measureserver::ServerConfig config;
    config.ListenAddress = address;
    config.ServerPoP = "tst1";
    server_ = std::make_unique<measureserver::Server>(std::move(config));
    server_->SetPKICert(ServerCertificate(ca, address));
    port_ = FreeTcpUdpPort(address);
    group_.Run("serve", [this]() -> Status { return server_->Start(group_.Context(), port_); });
    ok_ = qel::testing::Eventually([&] { return server_->Listening() || server_->Done().IsDone(); }) &&
          server_->Listening();
  }
  ~MeasureServerPeer() {
    group_.StopAndWait(std::chrono::seconds(10));
    server_.reset();
  }
  bool ok() const { return ok_; }
  // "https://<address>:<port>/"
  std::string Url() const { return "https://" + address_ + ":" + std::to_string(port_) + "/"; }

 private:
  std::string address_;
  uint16_t port_ = 0;
  bool ok_ = false;
  std::unique_ptr<measureserver::Server> server_;
  async::TaskGroup group_;
};

// An HTTPS server on `address` answering every request with 503.
class UnavailablePeer {
 public:
  UnavailablePeer(qel::testing::TestCa& ca, const std::string& address = "127.0.0.1") : address_(address) {
    http::ServerOptions o;
    o.address = address;
    o.http2 = false;
    o.name = "unavailable";
    auto cert = ServerCertificate(ca, address);
    if (!cert) return;
    o.tls = tls::ServerSettings{.certificate = tls::FromSource(std::make_shared<tls::CertificateSource>(cert)),
                                .alpn = {"http/1.1"}};
    auto server = http::Server::Start(std::move(o), [this](http::ServerRequest&, http::ResponseWriter& w) {
      requests_.fetch_add(1);
      w.WriteHeader(503);
      (void)w.Write("unavailable");
    });
    if (server) server_ = std::move(*server);
  }
  ~UnavailablePeer() {
    if (server_) (void)server_->Stop(std::chrono::seconds(2));
  }
  bool ok() const { return server_ != nullptr; }
  int requests() const { return requests_.load(); }
  std::string Url() const { return "https://" + address_ + ":" + std::to_string(server_->Port()) + "/"; }

 private:
  std::string address_;
  std::atomic<int> requests_{0};
  std::unique_ptr<http::Server> server_;
};

// A TCP listener on `address` that never accepts: connections complete in
// its backlog and then hear nothing.
class SilentPeer {
 public:
  explicit SilentPeer(const std::string& address = "127.0.0.1") : address_(address) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 64) != 0) return;
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentPeer() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return port_ != 0; }
  std::string Url() const { return "https://" + address_ + ":" + std::to_string(port_) + "/"; }

 private:
  std::string address_;
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace qel::collectors::bandwidth::testing
