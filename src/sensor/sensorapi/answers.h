// The answers every part of the sensor API writes the same way: the JSON
// success body, and the plain-text refusals (authentication, the local API's
// guards, the router's 404 and 405).
//
// Functions only; call them before anything else was written to `w`.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include <tuple>

#include "foundation/json/encode.h"
#include "foundation/json/fields.h"
#include "sensor/sensorapi/request.h"

namespace qel::sensorapi {

inline constexpr std::string_view kNotFoundMessage = "404 page not found";
inline constexpr std::string_view kMethodNotAllowedMessage = "Method Not Allowed";

// A plain-text error: `status`, "Content-Type: text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", then `message` and a line feed. Any
// "Content-Length" a middleware set is dropped (the body is new).
void WritePlainError(Response& w, int status, std::string_view message);

// The error body of a failed handler: {"message":...}.
struct ErrorBody {
  std::string Message;
  static constexpr auto kJsonFields = std::tuple{json::Field("message", &ErrorBody::Message)};
};

// The JSON error body with `status` (Content-Type "application/json").
void WriteError(Response& w, int status, std::string_view message);

// An already encoded JSON text as the 200 answer: Content-Type
// "application/json", the text and a line feed.
void WriteJsonText(Response& w, std::string_view json_text);

// {"status":"ok"}, the answer of the action routes.
void WriteStatusOk(Response& w);

// 404 "404 page not found".
void NotFound(Response& w);

// 405 "Method Not Allowed", with "Allow" listing `allowed` (", "-separated).
void MethodNotAllowed(Response& w, std::span<const std::string> allowed);

// A success body: "Content-Type: application/json", status 200, then the
// value's JSON ("<", ">" and "&" escaped as \u003c \u003e \u0026) and a line
// feed. A value that fails to encode (NaN) leaves the body empty: the status
// is already out, and the failure is not reported.
template <class T>
void WriteJson(Response& w, const T& value) {
  auto body = json::Marshal(value);
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  if (!body) return;
  body->push_back('\n');
  (void)w.Write(*body);
}

}  // namespace qel::sensorapi
