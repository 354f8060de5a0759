/*
 * Splits a request's target into path and query, looks up wildcard values, reads the body, and
 * stacks middleware around a handler. The views it returns point into the Request's own strings,
 * so they must not outlive it.
 */
#include "sensor/sensorapi/request.h"

namespace qel::sensorapi {

std::string_view ToString(UserAuthType type) {
  switch (type) {
    case UserAuthType::kShort: return "short";
    case UserAuthType::kLong: return "long";
    case UserAuthType::kLocal: return "local";
    case UserAuthType::kUnknown: break;
  }
  return "unknown";
}

std::string_view Request::Path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

std::string_view Request::Query() const {
  std::string_view t = target;
  size_t q = t.find('?');
  return q == std::string_view::npos ? std::string_view{} : t.substr(q + 1);
}

std::string_view Request::PathValue(std::string_view name) const {
  for (const auto& [key, value] : path_values) {
    if (key == name) return value;
  }
  return {};
}

Expected<std::string> Request::ReadAll(size_t limit) {
  std::string out;
  if (!read_body) return out;
  char buf[16384];
  while (true) {
    auto n = read_body(buf);
    if (!n) return Unexpected(n.error());
    if (*n == 0) return out;
    // Checked before the append, so `out` stays within `limit`: with limit 10 and 8 bytes held, 2
    // more pass and 3 fail.
    if (out.size() + *n > limit) return Unexpected("http: request body too large");
    out.append(buf, *n);
  }
}

HandlerFunc CombineMiddlewares(HandlerFunc handler, std::span<const Middleware> middlewares) {
  // Each turn wraps the result of the last: {A, B} gives B(A(handler)), so B sees the request
  // first.
  for (const Middleware& m : middlewares) handler = m(std::move(handler));
  return handler;
}

}  // namespace qel::sensorapi
