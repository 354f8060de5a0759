// An OpenID identity service for login tests: discovery, device
// authorization (RFC 8628), the token endpoint, introspection and revocation,
// every endpoint on one loopback HTTP server of our own. Token answers are
// taken from a script, the last one repeating.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/http/server.h"

namespace qel::testing {

// One scripted HTTP reply; the server sends `body` labelled as JSON whatever it holds.
struct Answer {
  int status = 200;
  std::string body;
};

// An unsigned-looking JWT whose claims are `claims` (the command line reads
// the claims of ID tokens; it does not verify them).
inline std::string Jwt(const std::string& claims) {
  // The middle part is base64url without padding, as JWTs need. For the claims "{}" the bytes 0x7b
  // 0x7d split into 30, 55 and a four-bit rest, which gives "e30".
  return "eyJhbGciOiJFUzI1NiJ9." + [&] {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    size_t i = 0;
    uint32_t bits = 0;
    int count = 0;
    for (; i < claims.size(); ++i) {
      // Old bits may fall off the top of the 32-bit value: at most 4 are still unwritten here, so
      // 12 bits are enough.
      bits = (bits << 8) | static_cast<unsigned char>(claims[i]);
      count += 8;
      while (count >= 6) {
        count -= 6;
        out += kAlphabet[(bits >> count) & 63];
      }
    }
    // The last 2 or 4 bits are filled up with zeros on the right. In the "{}" example 1101 becomes
    // 110100, which is 52 and encodes as '0'. A claims length divisible by three leaves nothing
    // over.
    if (count > 0) out += kAlphabet[(bits << (6 - count)) & 63];
    return out;
  }() + ".c2ln";
}

class IdentityServer {
 public:
  IdentityServer() {
    http::ServerOptions options;
    options.name = "idp";
    auto server = http::Server::Start(options, [this](http::ServerRequest& request,
                                                      http::ResponseWriter& response) {
      // A body that cannot be read counts as empty, so the request is still recorded and answered.
      std::string body = request.ReadAll(1 << 16).value_or("");
      Answer answer = Handle(request.method, std::string(request.Path()), body);
      response.header().Set("Content-Type", "application/json");
      response.WriteHeader(answer.status);
      (void)response.Write(answer.body);
    });
    EXPECT_TRUE(server);
    server_ = std::move(*server);
  }
  // Stopped here, in the destructor body, because server_ is the first member and so is destroyed
  // last, while its handler uses the mutex, answers and bodies declared after it.
  ~IdentityServer() { (void)server_->Stop(std::chrono::seconds(5)); }

  // Has to stay equal to the "issuer" value that Handle puts into the discovery document, since
  // OpenID clients compare the two.
  std::string Issuer() const { return Base() + "/oidc"; }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }

  void SetTokenAnswers(std::deque<Answer> answers) {
    std::lock_guard lock(mu_);
    token_answers_ = std::move(answers);
  }
  void SetDeviceAnswer(Answer answer) {
    std::lock_guard lock(mu_);
    device_answer_ = std::move(answer);
  }
  void SetIntrospection(Answer answer) {
    std::lock_guard lock(mu_);
    introspection_ = std::move(answer);
  }
  void SetRevocationStatus(int status) {
    std::lock_guard lock(mu_);
    revocation_status_ = status;
  }
  void DropIntrospectionEndpoint() {
    std::lock_guard lock(mu_);
    // Only the discovery document changes; a request sent straight to the introspection path is
    // still answered.
    with_introspection_ = false;
  }
  // Form bodies received per path.
  std::vector<std::string> Bodies(const std::string& path) const {
    std::lock_guard lock(mu_);
    auto it = bodies_.find(path);
    return it == bodies_.end() ? std::vector<std::string>{} : it->second;
  }
  int Requests(const std::string& path) const { return static_cast<int>(Bodies(path).size()); }

 private:
  Answer Handle(const std::string& method, const std::string& path, const std::string& body) {
    std::lock_guard lock(mu_);
    // Recorded before routing, whatever the method, so Bodies and Requests also cover discovery,
    // failed answers and unknown paths. A request without a body adds an empty string.
    bodies_[path].push_back(body);
    if (path == "/oidc/.well-known/openid-configuration") {
      // The object is left open so that the optional endpoint can be added before the closing
      // brace.
      std::string doc = R"({"issuer":")" + Base() + R"(/oidc","device_authorization_endpoint":")" +
                        Base() + R"(/oidc/device","token_endpoint":")" + Base() +
                        R"(/oidc/token","revocation_endpoint":")" + Base() + R"(/oidc/revoke")";
      if (with_introspection_) doc += R"(,"introspection_endpoint":")" + Base() + R"(/oidc/introspect")";
      return {200, doc + "}"};
    }
    if (path == "/oidc/device") return device_answer_;
    if (path == "/oidc/token") {
      if (token_answers_.empty()) return {500, "{}"};
      Answer a = token_answers_.front();
      // The last answer is never removed. With the script {pending, granted}, the first poll gets
      // pending and each later one gets granted.
      if (token_answers_.size() > 1) token_answers_.pop_front();
      return a;
    }
    if (path == "/oidc/introspect") return introspection_;
    if (path == "/oidc/revoke") return {revocation_status_, ""};
    return {404, R"({"error":"not_found"})"};
  }

  std::unique_ptr<http::Server> server_;
  mutable std::mutex mu_;
  std::deque<Answer> token_answers_;
  Answer device_answer_{200, R"({"device_code":"dev-1","user_code":"WXYZ-1234",)"
                             R"("verification_uri":"https://id.example.test/device",)"
                             R"("verification_uri_complete":"https://id.example.test/device?code=WXYZ-1234"})"};
  Answer introspection_{200, R"({"active":true,"exp":1893456000})"};
  int revocation_status_ = 200;
  bool with_introspection_ = true;
  std::map<std::string, std::vector<std::string>> bodies_;
};

}  // namespace qel::testing
