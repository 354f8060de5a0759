// Driving the sensor API's router in-process: a request builder, an answer
// that records what a handler wrote, and an authentication stand-in that
// grants a fixed caller (the real middleware is built and tested beside the
// listeners; here it only has to enforce the route's requirements).
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "sensor/sensorapi/answers.h"
#include "sensor/sensorapi/request.h"
#include "sensor/sensorapi/routes.h"

namespace qel::sensorapi::testing {

class RecordedResponse final : public Response {
 public:
  http::Header& header() override { return header_; }
  void WriteHeader(int status_code) override {
    if (status == 0) status = status_code;
  }
  Status Write(std::string_view data) override {
    if (status == 0) status = 200;
    body.append(data);
    return Ok();
  }
  void Flush() override {}

  int Code() const { return status == 0 ? 200 : status; }
  std::string Header(std::string_view name) const { return header_.Get(name); }

  int status = 0;
  std::string body;

 private:
  http::Header header_;
};

// Who calls: a network client without a usable token, with a token of a
// member or an admin, or an in-process local caller (admin, no address).
enum class Caller { kNetwork, kMember, kAdmin, kLocal };

inline Request MakeRequest(Caller caller, std::string method, std::string target,
                           std::string body = "") {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.proto = "HTTP/2.0";
  if (caller != Caller::kLocal) r.remote_address = "127.0.0.1:40000";
  if (!body.empty()) {
    auto rest = std::make_shared<std::string>(std::move(body));
    r.read_body = [rest](std::span<char> out) -> Expected<size_t> {
      size_t n = std::min(out.size(), rest->size());
      std::copy_n(rest->data(), n, out.data());
      rest->erase(0, n);
      return n;
    };
  }
  return r;
}

// The route's requirements enforced for a fixed caller, with the answers of
// the real middleware.
inline AuthWrapper StubAuth(Caller caller) {
  return [caller](const AuthRequirements& req) -> Middleware {
    return [caller, req](HandlerFunc next) -> HandlerFunc {
      return [caller, req, next](Request& r, Response& w) {
        if (req.local_only && caller != Caller::kLocal) {
          WritePlainError(w, 401, "Access restricted to local requests only");
          return;
        }
        SensorAuth auth;
        switch (caller) {
          case Caller::kNetwork: break;
          case Caller::kMember: auth = {RoleType::kMember, UserAuthType::kLong, "member-token"}; break;
          case Caller::kAdmin: auth = {RoleType::kAdmin, UserAuthType::kLong, "admin-token"}; break;
          case Caller::kLocal: auth = {RoleType::kAdmin, UserAuthType::kLocal, ""}; break;
        }
        r.auth = auth;
        if (req.required_role != RoleType::kNone && auth.role < req.required_role) {
          WritePlainError(w, 403, "Insufficient permissions");
          return;
        }
        next(r, w);
      };
    };
  };
}

}  // namespace qel::sensorapi::testing
