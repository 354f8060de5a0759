/*
 * Runs an HTTP server over TLS that demands client certificates, answers from fixed routes and
 * prefix handlers, and records what it was asked. Each request becomes a CloudRequest, is matched
 * and stored under mu_, and is answered after that lock is released, so a handler may block.
 * BrokerFarlink adds handlers that relay offers and candidates between two peers as published
 * commands; a posted answer wakes the offer waiting for it. Those sessions have their own lock,
 * farlink_mu_.
 */
#include "support/fake_cloud.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "foundation/json/writer.h"
#include "net/http/server.h"
#include "net/tls/context.h"

namespace qel::testing {

namespace {
// A constructor cannot return an error, so a failed setup stops the test process with the reason
// on stderr.
[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "fake cloud: %s\n", why.c_str());
  std::abort();
}
std::string Lower(std::string s) {
  // tolower is undefined for negative values other than EOF, which a plain char can hold for
  // non-ASCII bytes; hence the cast to unsigned char.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
}  // namespace

// The server stores names in lower case and the comparison is exact, so ask for "content-type",
// not "Content-Type". Of repeated headers the first wins, and `present` tells an empty value from
// a missing header.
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
  spec.ip_addresses = fake_options.ip_addresses;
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
  options.address = fake_options.listen_address;
  options.http1 = fake_options.http1;
  options.http2 = fake_options.http2;
  options.workers = 4;
  options.tls = tls::ServerSettings{
      .certificate = tls::FromSource(std::make_shared<tls::CertificateSource>(*cert)),
      .min_version = tls::MinVersion::kTls13,
      .client_auth = tls::ClientAuth::kRequire,
      .client_roots = *roots};
  // The handler captures `this`, so the server has to stop before the object's members go; the
  // destructor sees to that.
  auto server = http::Server::Start(
      std::move(options), [this](http::ServerRequest& req, http::ResponseWriter& resp) {
        CloudRequest seen;
        seen.method = req.method;
        auto q = req.target.find('?');
        // For "/a?x=1" the path is "/a" and the query "x=1". Without a question mark q is npos,
        // and substr keeps the whole target.
        seen.path = req.target.substr(0, q);
        if (q != std::string::npos) seen.query = req.target.substr(q + 1);
        seen.proto = req.proto;
        seen.peer_common_name = req.peer_common_name;
        for (const auto& field : req.header.Fields()) {
          seen.headers.emplace_back(Lower(field.first), field.second);
        }
        // The limit is 16 MiB (16,777,216 bytes). When reading fails the body stays empty, yet the
        // request is still recorded and answered.
        if (auto body = req.ReadAll(16 << 20)) seen.body = std::move(*body);
        CloudReply reply{.status = 404, .body = "404 page not found\n"};
        Handler handler;
        {
          std::lock_guard lock(mu_);
          if (auto it = routes_.find({seen.method, seen.path}); it != routes_.end()) {
            reply = it->second;
          } else {
            // Reached only without an exact route. The loop does not stop at a match, so the
            // prefix registered last wins: "/a/" followed by "/a/b/" sends "/a/b/c" to the second,
            // while the reverse order sends it to "/a/".
            for (const auto& [key, h] : prefix_handlers_) {
              if (key.first == seen.method && seen.path.starts_with(key.second)) handler = h;
            }
          }
          // Recorded before the reply goes out, so a client that has its answer will find its
          // request in Requests().
          requests_.push_back(seen);
        }
        if (handler) reply = handler(seen);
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

std::string FakeCloud::Host() const { return HostAt("127.0.0.1"); }

std::string FakeCloud::HostAt(const std::string& address) const {
  return address + ":" + std::to_string(server_->Port());
}

void FakeCloud::Route(const std::string& method, const std::string& path, CloudReply reply) {
  std::lock_guard lock(mu_);
  // Replaces an earlier reply for the same method and path, so a test can change an answer while
  // the server runs.
  routes_[{method, path}] = std::move(reply);
}

void FakeCloud::HandlePrefix(const std::string& method, const std::string& prefix,
                             Handler handler) {
  std::lock_guard lock(mu_);
  prefix_handlers_.emplace_back(std::make_pair(method, prefix), std::move(handler));
}

namespace {
std::string Quoted(std::string_view text) {
  std::string out;
  json::Writer::AppendString(out, text);
  return out;
}
std::string TrimNewline(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}
// A command as the cloud publishes it; `data` holds (key, text) pairs.
std::string CommandJson(const std::string& id, const std::string& name,
                        const std::vector<std::pair<std::string, std::string>>& data) {
  // With id "cmd-2", name "n" and one pair (requestId, req-1) this gives
  // {"id":"cmd-2","name":"n","version":1,"additionalData":{"requestId":"req-1"}}. Values are
  // always written as strings, even when they hold JSON themselves.
  std::string out = "{\"id\":" + Quoted(id) + ",\"name\":" + Quoted(name) +
                    ",\"version\":1,\"additionalData\":{";
  for (size_t i = 0; i < data.size(); ++i) {
    if (i) out += ',';
    out += Quoted(data[i].first) + ":" + Quoted(data[i].second);
  }
  return out + "}}";
}
}  // namespace

void FakeCloud::BrokerFarlink(FarlinkBrokering brokering) {
  {
    // The settings are stored before the handlers are registered, so the first request routed here
    // already finds them.
    std::lock_guard lock(farlink_mu_);
    farlink_ = std::move(brokering);
  }
  auto route = [this](const CloudRequest& r) { return FarlinkRoute(r); };
  HandlePrefix("POST", "/api/v2/farlink/request/", route);
  HandlePrefix("POST", "/api/v1/farlink/", route);
}

// Serves both prefixes: the first opens a session, the second acts on one by id. farlink_mu_ is
// held throughout, except while publishing and while an offer waits.
CloudReply FakeCloud::FarlinkRoute(const CloudRequest& request) {
  static const std::string kRequest = "/api/v2/farlink/request/";
  static const std::string kSession = "/api/v1/farlink/";
  std::unique_lock lock(farlink_mu_);
  if (request.path.starts_with(kRequest)) {
    // Sessions and commands share one counter, so "req-1" may be followed by "cmd-2". The source
    // is the caller's certificate name, the target the rest of the path.
    const std::string id = "req-" + std::to_string(++farlink_counter_);
    farlink_sessions_[id] = {request.peer_common_name, request.path.substr(kRequest.size()), {}};
    // The configuration is inserted unquoted and must therefore be valid JSON; the offer command
    // below carries the same text as a quoted string.
    return CloudReply{.status = 200,
                      .body = "{\"requestId\":" + Quoted(id) + ",\"configuration\":" +
                              farlink_.configuration + ",\"targetSupportsTrickleIce\":" +
                              (farlink_.trickle ? "true" : "false") + "}",
                      .content_type = "application/json"};
  }
  // For "/api/v1/farlink/req-1/offer" the rest is "req-1/offer", giving id "req-1" and action
  // "offer".
  const std::string rest = request.path.substr(kSession.size());
  const auto slash = rest.find('/');
  if (slash == std::string::npos) return CloudReply{.status = 404};
  const std::string id = rest.substr(0, slash);
  const std::string action = rest.substr(slash + 1);
  auto it = farlink_sessions_.find(id);
  if (it == farlink_sessions_.end()) return CloudReply{.status = 404};
  FarlinkSession& session = it->second;
  const std::string command_id = "cmd-" + std::to_string(++farlink_counter_);
  if (action == "answer") {
    session.answer = TrimNewline(request.body);
    // Offers of different sessions share this condition variable, so all are woken and each checks
    // its own answer.
    farlink_changed_.notify_all();
    return CloudReply{.status = 200};
  }
  if (action == "candidate") {
    // A candidate goes to the other side: from the source to the target, and from anyone else to
    // the source.
    const std::string& to =
        request.peer_common_name == session.source ? session.target : session.source;
    auto publish = farlink_.publish;
    lock.unlock();
    bool sent = publish(to + "/commands",
                        CommandJson(command_id, "farlinkCandidate",
                                    {{"requestId", id}, {"candidate", TrimNewline(request.body)}}));
    return CloudReply{.status = sent ? 200 : 502};
  }
  if (action == "offer") {
    auto publish = farlink_.publish;
    const std::string target = session.target;
    const std::string command =
        CommandJson(command_id, "farlinkRequest",
                    {{"requestId", id},
                     {"offer", TrimNewline(request.body)},
                     {"sourceQel", session.source},
                     {"configuration", farlink_.configuration}});
    // The target's answer arrives as another request that needs this lock, perhaps before publish
    // returns. The predicate below then finds it already set, so no wake-up is lost.
    lock.unlock();
    if (!publish(target + "/commands", command)) return CloudReply{.status = 502};
    lock.lock();
    auto& waiting = farlink_sessions_[id];
    // Waiting releases the lock, so the answer can be stored; if none comes within answer_wait the
    // offer ends with 504.
    if (!farlink_changed_.wait_for(lock, farlink_.answer_wait,
                                   [&] { return waiting.answer.has_value(); })) {
      return CloudReply{.status = 504};
    }
    return CloudReply{.status = 200, .body = *waiting.answer, .content_type = "application/json"};
  }
  return CloudReply{.status = 404};
}

std::vector<CloudRequest> FakeCloud::Requests() const {
  std::lock_guard lock(mu_);
  // The copy is made under the lock, so the caller can go through it while new requests arrive.
  return requests_;
}

void FakeCloud::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

}  // namespace qel::testing
