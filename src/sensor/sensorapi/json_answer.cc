/*
 * Writes whole answers in a fixed order: headers first, then the status, then the body in a single
 * Write with its line feed.
 */
#include "sensor/sensorapi/json_answer.h"

namespace qel::sensorapi {

void WriteJsonText(Response& w, std::string_view json_text) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  std::string body(json_text);
  body.push_back('\n');
  (void)w.Write(body);
}

void WriteError(Response& w, int status, std::string_view message) {
  ErrorBody body{std::string(message)};
  auto text = json::Marshal(body);
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  // When encoding fails, the status still goes out, with an empty body. WriteJson reports its own
  // failures through WriteError, so calling back into it here could recurse.
  if (text) {
    text->push_back('\n');
    (void)w.Write(*text);
  }
}

void WritePlainError(Response& w, int status, std::string_view message) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body.push_back('\n');
  (void)w.Write(body);
}

void WriteStatusOk(Response& w) { WriteJsonText(w, R"({"status":"ok"})"); }

}  // namespace qel::sensorapi
