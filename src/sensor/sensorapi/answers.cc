/*
 * Builds the API's plain-text and JSON answers, each in the order headers, status, body, because
 * headers must be set before the status goes out. The fixed answers add only their status or text
 * and leave the writing to the two general writers.
 */
#include "sensor/sensorapi/answers.h"

namespace qel::sensorapi {

void WritePlainError(Response& w, int status, std::string_view message) {
  http::Header& h = w.header();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body.push_back('\n');
  (void)w.Write(body);
}

void NotFound(Response& w) { WritePlainError(w, 404, kNotFoundMessage); }

void MethodNotAllowed(Response& w, std::span<const std::string> allowed) {
  std::string list;
  for (const std::string& method : allowed) {
    if (!list.empty()) list += ", ";
    list += method;
  }
  // {"GET","POST"} gives "GET, POST"; an empty list sets no "Allow" at all.
  if (!list.empty()) w.header().Set("Allow", list);
  WritePlainError(w, 405, kMethodNotAllowedMessage);
}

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
  // If encoding failed, the caller still gets the intended status, with an empty body.
  if (text) {
    text->push_back('\n');
    (void)w.Write(*text);
  }
}

void WriteStatusOk(Response& w) { WriteJsonText(w, R"({"status":"ok"})"); }

}  // namespace qel::sensorapi
