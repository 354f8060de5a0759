// The sensor API's view of one request and its answer, shared by the
// listeners, the middleware and the route handlers.
//
// The API is served three ways: by the network listeners (HTTPS, HTTP/3, the
// plain local API), and in-process, for requests that remote sessions hand
// to the route table with no socket at all. `Request` and `Response` are
// therefore the API's own types, not the HTTP server's: a listener adapts
// `http::ServerRequest`/`http::ResponseWriter` to them, and the in-process
// caller fills them itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/errors/error.h"
#include "foundation/runtime/context.h"
#include "net/http/header.h"

namespace qel::sensorapi {

// The role of a request; a higher role satisfies a lower requirement.
enum class RoleType : int { kNone = 0, kMember = 1, kAdmin = 2 };

// How a request authenticated: "unknown" (no usable token), "short", "long",
// "local" (an in-process local request).
enum class UserAuthType { kUnknown, kShort, kLong, kLocal };
std::string_view ToString(UserAuthType type);

// Who the caller is, as authentication worked it out for the handlers.
struct SensorAuth {
  RoleType role = RoleType::kNone;
  UserAuthType auth_type = UserAuthType::kUnknown;
  // The "Authorization" header without a leading "Bearer "; empty when absent.
  std::string token;
};

// One request. The body is read through `ReadBody`/`ReadAll`, which the
// listener (or in-process caller) backs; handlers run on worker threads and
// may block there.
struct Request {
  std::string method;
  std::string target;          // path and query, as sent
  std::string authority;       // Host or :authority
  std::string proto;           // "HTTP/1.1", "HTTP/2.0", "HTTP/3.0"
  std::string remote_address;  // "ip:port"; empty for in-process requests
  http::Header header;
  // Subject common name of the client's verified certificate; empty without.
  std::string peer_common_name;
  // Came over TLS; the client presented a certificate whose chain verified.
  bool tls = false;
  bool peer_certificate_verified = false;
  // Set only by Server::Handler() for requests handed over in-process; the
  // in-process origin headers count only then, whatever the caller filled in.
  bool in_process = false;
  // The body length the client announced, when it did.
  std::optional<uint64_t> content_length;
  // The listener answers it on its network thread (ServerOptions::
  // answers_at_once picked it): the chain must not wait on anything.
  bool must_not_block = false;
  // Done when the caller is gone or the server gave up on the request.
  const runtime::Context* context = nullptr;
  // Reads up to out.size() body bytes; 0 at the end. Absent: no body.
  std::function<Expected<size_t>(std::span<char>)> read_body;

  // Set by the middleware on the way in (the request's context keys).
  bool local_api = false;          // arrived on the local API listener
  std::optional<SensorAuth> auth;  // set by authentication
  // Set by the router: the path's wildcard values ("{key}" -> "key"),
  // unescaped, in pattern order.
  std::vector<std::pair<std::string, std::string>> path_values;

  std::string_view Path() const;   // `target` up to '?'
  std::string_view Query() const;  // after '?', empty when none
  // The router's value of the wildcard `name`; empty when the route has none.
  std::string_view PathValue(std::string_view name) const;
  // The whole body; "http: request body too large" beyond `limit`.
  Expected<std::string> ReadAll(size_t limit);
};

// The answer as a handler makes it; same rules as http::ResponseWriter
// (status and header before the first Write). Middleware wrap it (gzip).
class Response {
 public:
  virtual ~Response() = default;
  virtual http::Header& header() = 0;
  virtual void WriteHeader(int status_code) = 0;
  virtual Status Write(std::string_view data) = 0;
  virtual void Flush() = 0;
};

using HandlerFunc = std::function<void(Request&, Response&)>;
// A function from a handler to a handler.
using Middleware = std::function<HandlerFunc(HandlerFunc)>;

// Applies `middlewares` to `handler`, the first listed innermost.
HandlerFunc CombineMiddlewares(HandlerFunc handler, std::span<const Middleware> middlewares);

}  // namespace qel::sensorapi
