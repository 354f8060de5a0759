/*
 * Builds the endpoint's answers as plain records and maps dataset keys to their interval, history
 * and query tool. The JSON-RPC writers all end in Respond, which encodes the response and attaches
 * the text to log if sending fails. WriteMCPContent and WriteMCPToolError first wrap their text as
 * a content list and go through WriteMCPResult. McpRawJson carries the request's id into the
 * response.
 */
#include "sensor/sensorapi/mcp_protocol.h"

#include <array>
#include <utility>

#include "foundation/json/encode.h"
#include "foundation/json/writer.h"

namespace qel::sensorapi {

void McpRawJson::WriteJson(json::Writer& w) const {
  if (!present) {
    w.Null();
    return;
  }
  // A number keeps the literal it was written with, as a raw message would.
  if (const std::string* literal = value.Literal(); literal != nullptr && value.IsNumber()) {
    w.RawValue(*literal);
    return;
  }
  json::WriteValue(w, value);
}

Status McpRawJson::ReadJson(const Value& v) {
  // Set even when `v` is null, which keeps an explicit null distinct from a missing key.
  present = true;
  value = v;
  return Ok();
}

DatasetInfo DatasetInfoForKey(std::string_view key, int64_t capacity) {
  DatasetInfo info;
  info.Key = std::string(key);
  static constexpr std::array<std::pair<std::string_view, int64_t>, 3> kIntervals = {{
      {"_1s", 1},
      {"_1m", 60},
      {"_30m", 1800},
  }};
  for (const auto& [suffix, interval] : kIntervals) {
    if (key.ends_with(suffix)) {
      info.IntervalS = interval;
      // Multiplying before dividing keeps short intervals from vanishing: "_1s" with capacity 90
      // gives 90 * 1 / 60 = 1 minute, whereas 1 / 60 first would give 0.
      info.HistoryMinutes = capacity * interval / 60;
      return info;
    }
  }
  info.IntervalS = 0;
  info.HistoryMinutes = 1440;
  return info;
}

std::string ToolForDatasetKey(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kTools = {{
      {"responsiveness_", "query_responsiveness"},
      {"scores_", "query_scores"},
      {"speed_", "query_speed"},
      {"wifi_link_", "query_wifi_link"},
      {"digest_", "query_digest"},
      {"reliability_", "query_reliability"},
      {"web_responsiveness_", "query_web_responsiveness"},
      {"system_telemetry_", "query_system_telemetry"},
  }};
  // The order of the table does not matter, since no prefix begins another:
  // "web_responsiveness_1m" does not start with "responsiveness_".
  for (const auto& [prefix, tool] : kTools) {
    if (key.starts_with(prefix)) return std::string(tool);
  }
  return "";
}

McpAnswer McpPlain(int status, std::string_view message) {
  return McpAnswer{status, "text/plain", std::string(message), {}};
}

McpAnswer McpAccepted() { return McpAnswer{202, "", "", {}}; }

namespace {

// The answer keeps `write_failure` as a view, so pass text that outlives it, such as the literals
// used below.
McpAnswer Respond(const McpResponse& response, std::string_view write_failure) {
  McpAnswer answer{200, "application/json", "", write_failure};
  // Only Values and texts: nothing here can fail to encode.
  auto body = json::Marshal(response);
  if (body) answer.body = std::move(*body);
  answer.body.push_back('\n');
  return answer;
}

Value TextContent(std::string text) {
  return Value{{"content", Value(Value::Array{Value{{"type", "text"}, {"text", std::move(text)}}})}};
}

}  // namespace

McpAnswer WriteMCPResult(const McpRawJson& id, Value result) {
  McpResponse response;
  response.ID = id;
  response.Result = std::move(result);
  return Respond(response, "mcp: failed to write result");
}

McpAnswer WriteMCPError(const McpRawJson& id, int64_t code, std::string message) {
  McpResponse response;
  response.ID = id;
  response.Error = McpRPCError{code, std::move(message)};
  return Respond(response, "mcp: failed to write error");
}

McpAnswer WriteMCPContent(const McpRawJson& id, const Expected<std::string>& json_text) {
  // The id is kept, so the client can still match the failure to its request.
  if (!json_text) return WriteMCPError(id, kMcpInternalError, "failed to encode result");
  return WriteMCPResult(id, TextContent(*json_text));
}

McpAnswer WriteMCPToolError(const McpRawJson& id, std::string message) {
  Value result = TextContent(std::move(message));
  result["isError"] = true;
  return WriteMCPResult(id, std::move(result));
}

}  // namespace qel::sensorapi
