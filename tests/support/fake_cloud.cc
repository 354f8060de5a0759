#include "support/fake_cloud.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "net/http/server.h"
#include "net/tls/context.h"

namespace qel::testing {

namespace {
[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "fake cloud: %s\n", why.c_str());
  std::abort();
}
std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
}  // namespace

std::string CloudRequest::Header(const std::string& name, bool* present) const {
  for (const auto& [k, v] : headers) {
    if (k == name) {
      if (present) *present = true;
      return v;
    }
  }
  if (present) *present = false;
  return "";
}

FakeCloud::FakeCloud(TestCa& ca, FakeCloudOptions fake_options) {
  LeafSpec spec;
  spec.common_name = "127.0.0.1";
  spec.ip_addresses = {"127.0.0.1"};
  IssuedLeaf leaf = fake_options.client_only_certificate ? ca.IssueClient(spec, "fake-cloud")
                                                         : ca.IssueServer(spec, "fake-cloud");
  auto cert = tls::Certificate::FromPem(leaf.chain_pem, leaf.key_pem);
  if (!cert) Die(cert.error().Message());
  auto roots = tls::CaPool::FromPem(ca.RootPem());
  if (!roots) Die(roots.error().Message());
  if (!fake_options.extra_client_roots_pem.empty()) {
    if (auto st = roots->AddPem(fake_options.extra_client_roots_pem); !st) {
      Die(st.error().Message());
    }
  }

  http::ServerOptions options;
  options.name = "fake-cloud";
  options.http1 = fake_options.http1;
  options.http2 = fake_options.http2;
  options.workers = 4;
  options.tls = tls::ServerSettings{
      .certificate = tls::FromSource(std::make_shared<tls::CertificateSource>(*cert)),
      .min_version = tls::MinVersion::kTls13,
      .client_auth = tls::ClientAuth::kRequire,
      .client_roots = *roots};
  auto server = http::Server::Start(
      std::move(options), [this](http::ServerRequest& req, http::ResponseWriter& resp) {
        CloudRequest seen;
        seen.method = req.method;
        auto q = req.target.find('?');
        seen.path = req.target.substr(0, q);
        if (q != std::string::npos) seen.query = req.target.substr(q + 1);
        seen.proto = req.proto;
        seen.peer_common_name = req.peer_common_name;
        for (const auto& field : req.header.Fields()) {
          seen.headers.emplace_back(Lower(field.first), field.second);
        }
        if (auto body = req.ReadAll(16 << 20)) seen.body = std::move(*body);
        CloudReply reply{.status = 404, .body = "404 page not found\n"};
        {
          std::lock_guard lock(mu_);
          if (auto it = routes_.find({seen.method, seen.path}); it != routes_.end()) {
            reply = it->second;
          }
          requests_.push_back(std::move(seen));
        }
        if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
        if (!reply.content_type.empty()) resp.header().Set("Content-Type", reply.content_type);
        resp.WriteHeader(reply.status);
        if (!reply.body.empty()) (void)resp.Write(reply.body);
      });
  if (!server) Die(server.error().Message());
  server_ = std::move(*server);
}

FakeCloud::~FakeCloud() {
  if (server_) (void)server_->Stop(std::chrono::seconds(2));
}

std::string FakeCloud::Host() const { return "127.0.0.1:" + std::to_string(server_->Port()); }

void FakeCloud::Route(const std::string& method, const std::string& path, CloudReply reply) {
  std::lock_guard lock(mu_);
  routes_[{method, path}] = std::move(reply);
}

std::vector<CloudRequest> FakeCloud::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeCloud::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

}  // namespace qel::testing
