// The answers every handler shares: the JSON answer (status 200, escaped
// "<", ">" and "&", a trailing line feed), the JSON error body {"message":...}
// and the plain-text refusal ("text/plain; charset=utf-8", nosniff, the
// message and a line feed).
//
// The writes are best effort: a client that went away is not reported (the
// status has gone out by then, nothing can be said any more).
// Any thread; each call writes one whole answer to `w`.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "foundation/json/encode.h"
#include "foundation/json/fields.h"
#include "sensor/sensorapi/request.h"

namespace qel::sensorapi {

// The error body of a failed handler.
struct ErrorBody {
  std::string Message;
  static constexpr auto kJsonFields = std::tuple{json::Field("message", &ErrorBody::Message)};
};

// Writes an already encoded JSON text as the 200 answer: Content-Type
// "application/json", the text and "\n".
void WriteJsonText(Response& w, std::string_view json_text);

// The JSON answer of `value`. A value that cannot be encoded (a NaN) gives
// 500 with the encoder's error as the JSON error body.
template <class T>
void WriteJson(Response& w, const T& value);

// The JSON error body with `status` (Content-Type "application/json").
void WriteError(Response& w, int status, std::string_view message);

// The plain-text refusal, as the router's and the middleware's answers.
void WritePlainError(Response& w, int status, std::string_view message);

// {"status":"ok"}, the answer of the action routes.
void WriteStatusOk(Response& w);

template <class T>
void WriteJson(Response& w, const T& value) {
  auto text = json::Marshal(value);
  if (!text) {
    WriteError(w, 500, text.error().Message());
    return;
  }
  WriteJsonText(w, *text);
}

}  // namespace qel::sensorapi
