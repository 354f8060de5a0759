// The MCP endpoint's JSON-RPC 2.0 records, its dataset table and the four
// answer writers, without I/O: an answer is a status, a content type and a
// body for the route to send.
//
// Answers: results and JSON-RPC errors are status 200 "application/json",
// the response object and a line feed; objects inside a result are written
// with their keys in ascending order (they are Values). Tool failures are
// results with "isError" true, not JSON-RPC errors.
//
// Pure functions and plain records; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "foundation/errors/error.h"
#include "foundation/json/fields.h"
#include "foundation/value/value.h"

namespace qel::json {
class Writer;
}

namespace qel::sensorapi {

inline constexpr std::string_view kMcpProtocolVersion = "2025-03-26";

// JSON-RPC error codes.
inline constexpr int64_t kMcpParseError = -32700;
inline constexpr int64_t kMcpInvalidRequest = -32600;
inline constexpr int64_t kMcpMethodNotFound = -32601;
inline constexpr int64_t kMcpInvalidParams = -32602;
inline constexpr int64_t kMcpInternalError = -32603;

// A member kept as the JSON the request gave (Go's json.RawMessage): present
// whenever its key appeared, even with null. Numbers are written back with
// their literal ("1.50" stays "1.50"); an absent one is written as null.
struct McpRawJson {
  bool present = false;
  Value value;

  void WriteJson(json::Writer& w) const;
  Status ReadJson(const Value& v);
  bool IsJsonEmpty() const { return !present; }
};

struct McpRequest {
  std::string JSONRPC;
  McpRawJson ID;
  std::string Method;
  McpRawJson Params;

  static constexpr auto kJsonFields = std::tuple{
      json::Field("jsonrpc", &McpRequest::JSONRPC),
      json::Field("id", &McpRequest::ID, json::kOmitEmpty),
      json::Field("method", &McpRequest::Method),
      json::Field("params", &McpRequest::Params, json::kOmitEmpty),
  };
};

struct McpRPCError {
  int64_t Code = 0;
  std::string Message;

  static constexpr auto kJsonFields = std::tuple{
      json::Field("code", &McpRPCError::Code),
      json::Field("message", &McpRPCError::Message),
  };
};

struct McpResponse {
  std::string JSONRPC = "2.0";
  McpRawJson ID;  // null when the request had none
  Value Result;   // null: left out
  std::optional<McpRPCError> Error;

  static constexpr auto kJsonFields = std::tuple{
      json::Field("jsonrpc", &McpResponse::JSONRPC),
      json::Field("id", &McpResponse::ID),
      json::Field("result", &McpResponse::Result, json::kOmitEmpty),
      json::Field("error", &McpResponse::Error, json::kOmitEmpty),
  };
};

struct McpToolCallParams {
  std::string Name;
  std::map<std::string, Value> Arguments;

  static constexpr auto kJsonFields = std::tuple{
      json::Field("name", &McpToolCallParams::Name),
      json::Field("arguments", &McpToolCallParams::Arguments),
  };
};

struct DatasetInfo {
  std::string Key;
  std::string Tool;
  int64_t IntervalS = 0;
  int64_t HistoryMinutes = 0;

  static constexpr auto kJsonFields = std::tuple{
      json::Field("key", &DatasetInfo::Key),
      json::Field("tool", &DatasetInfo::Tool),
      json::Field("interval_s", &DatasetInfo::IntervalS),
      json::Field("history_minutes", &DatasetInfo::HistoryMinutes),
  };
  friend bool operator==(const DatasetInfo&, const DatasetInfo&) = default;
};

// The key with its interval and history from the key's ending ("_1s", "_1m",
// "_30m": interval 1, 60, 1800 s, history capacity × interval / 60 minutes,
// truncated; anything else: 0 and 1440). `capacity` is the record buffer's
// capacity in batches. Tool is left empty.
DatasetInfo DatasetInfoForKey(std::string_view key, int64_t capacity);

// The query tool that reads the dataset `key` (by its prefix), or empty.
std::string ToolForDatasetKey(std::string_view key);

// One answer for the route to send. `body` is empty for none.
struct McpAnswer {
  int status = 200;
  // "application/json"; "text/plain" for the plain-text refusals (the route
  // writes them in the API's plain form); empty with no body.
  std::string content_type;
  std::string body;
  // The message to log when sending fails ("mcp: failed to write result" or
  // "... error"); empty for answers that are not JSON-RPC responses.
  std::string_view write_failure;

  bool IsPlain() const { return content_type == "text/plain"; }
};

// A plain-text refusal: `status`, the message (the route adds the line feed).
McpAnswer McpPlain(int status, std::string_view message);
// 202 with no body (a notification).
McpAnswer McpAccepted();

// The response {"jsonrpc":"2.0","id":id,"result":result}.
McpAnswer WriteMCPResult(const McpRawJson& id, Value result);
// The response with "error" {code, message} and no result.
McpAnswer WriteMCPError(const McpRawJson& id, int64_t code, std::string message);
// The result {"content":[{"type":"text","text":json_text}]}, where
// `json_text` is the value's encoding; an encoding failure gives error
// -32603 "failed to encode result".
McpAnswer WriteMCPContent(const McpRawJson& id, const Expected<std::string>& json_text);
// The result {"content":[{"type":"text","text":message}],"isError":true}.
McpAnswer WriteMCPToolError(const McpRawJson& id, std::string message);

}  // namespace qel::sensorapi
