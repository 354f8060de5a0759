/*
 * Turns one HTTP request carrying JSON-RPC into one answer. HandleMCP applies the checks in a
 * fixed order and then dispatches on the method name; "tools/call" goes on to HandleMCPToolCall,
 * which answers with the summary, the dataset listing or, through HandleMCPQueryDataset, records.
 * A null section pointer stands for a request from outside the local API, and the pointer is
 * handed down so that listing and querying apply the same dataset limits. Malformed or unknown
 * requests become JSON-RPC errors, while a failure inside a tool becomes a tool error. The server
 * object holds only the parsed tool list and the data interface.
 */
#include "sensor/sensorapi/mcp_server.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "foundation/json/decode.h"
#include "foundation/json/encode.h"
#include "foundation/text/format.h"
#include "sensor/sensorapi/mcp_texts.h"

namespace qel::sensorapi {
namespace {

// Each name is "query_" plus a dataset family. HandleMCPToolCall cuts off the prefix and demands
// that the dataset key begin with the rest, so the spelling here decides which datasets a tool
// accepts.
constexpr std::array<std::string_view, 8> kQueryTools = {
    "query_responsiveness", "query_scores",    "query_speed",       "query_system_telemetry",
    "query_wifi_link",      "query_digest",    "query_reliability", "query_web_responsiveness",
};
// Counted in batches, like the argument of LastRecords. The reference text tells agents the same
// number, so the two must change together.
constexpr int64_t kDefaultLimit = 60;

struct ResourceReadParams {
  std::string URI;
  static constexpr auto kJsonFields = std::tuple{json::Field("uri", &ResourceReadParams::URI)};
};

// Returns a view into `s`, so the underlying text must outlive the result. For "\nabc\n" the first
// kept index is 1 and the last is 3, which gives a length of 3 - 1 + 1 = 3. Text of white space
// alone gives an empty view.
std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t start = s.find_first_not_of(kSpace);
  if (start == std::string_view::npos) return {};
  return s.substr(start, s.find_last_not_of(kSpace) - start + 1);
}

bool Listed(const config::DataAPI& section, std::string_view key) {
  return std::find(section.Datasets.begin(), section.Datasets.end(), key) != section.Datasets.end();
}

// The records as a JSON array; a record list that was never filled (an
// unmasked empty read) is null. Fails on a record that does not encode.
Expected<std::string> EncodeRecords(const std::vector<datasets::RecordPtr>& records, bool null_if_empty) {
  if (records.empty()) return std::string(null_if_empty ? "null" : "[]");
  std::string out = "[";
  for (const auto& record : records) {
    // The opening bracket alone makes the size 1, so the first record gets no comma and later ones
    // do.
    if (out.size() > 1) out.push_back(',');
    if (Status st = record->AppendEncoded(out); !st) return Unexpected(st.error());
  }
  out.push_back(']');
  return out;
}

Value InitializeResult() {
  return Value{
      {"protocolVersion", kMcpProtocolVersion},
      {"capabilities", Value{{"tools", Value(Value::Object{})}, {"resources", Value(Value::Object{})}}},
      {"serverInfo", Value{{"name", "qel"}, {"version", "1.0"}}},
      {"instructions", Trim(kMcpInstructions)},
  };
}

Value ResourceList() {
  Value::Array resources;
  for (const McpResourceText& r : kMcpResources) {
    resources.push_back(Value{{"uri", r.uri},
                              {"name", r.name},
                              {"description", r.description},
                              {"mimeType", kMcpResourceMimeType}});
  }
  return Value{{"resources", Value(std::move(resources))}};
}

}  // namespace

// Decoding into a vector of maps is what enforces the shape, an array whose elements are objects.
// The maps also provide the sorted keys.
Expected<Value> ParseMcpToolList(std::string_view tools_json) {
  std::vector<std::map<std::string, Value>> tools;
  if (Status st = json::Unmarshal(tools_json, tools); !st) {
    return Unexpected(Error(text::Sprintf("mcp/tools.json is invalid: %v", st.error())));
  }
  // Built afresh, so that every object writes its keys in sorted order.
  return Value(tools);
}

Expected<std::shared_ptr<const McpServer>> McpServer::New(std::string_view tools_json,
                                                          std::shared_ptr<McpData> data) {
  auto tools = ParseMcpToolList(tools_json);
  if (!tools) return Unexpected(tools.error());
  // The constructor is private, which std::make_shared could not call, so the object is created
  // with new inside this member.
  return std::shared_ptr<const McpServer>(new McpServer(std::move(*tools), std::move(data)));
}

McpAnswer McpServer::HandleMCP(const McpCall& call) const {
  if (!call.content_type.starts_with("application/json")) {
    return McpPlain(415, "Unsupported Media Type");
  }
  // Points into `call`, which outlives the handling because everything below runs before this
  // method returns.
  const config::DataAPI* section = call.local_api ? &*call.local_api : nullptr;
  // Used for failures that come before the request's own id is known.
  const McpRawJson no_id;
  if (!call.body) return WriteMCPError(no_id, kMcpParseError, "parse error");
  McpRequest req;
  if (!json::Unmarshal(*call.body, req)) return WriteMCPError(no_id, kMcpParseError, "parse error");
  // Comes before the test for a missing id, so a notification with a wrong version gets this error
  // and not a 202.
  if (req.JSONRPC != "2.0") return WriteMCPError(req.ID, kMcpInvalidRequest, "invalid jsonrpc version");
  // Returning here means that a notification runs no method: a "tools/call" without an id never
  // reaches the data.
  if (!req.ID.present) return McpAccepted();
  // "initialize" is exempt because that is where client and server settle the version. A client
  // that sends no version header is accepted.
  if (req.Method != "initialize" && !call.protocol_version.empty() &&
      call.protocol_version != kMcpProtocolVersion) {
    return McpPlain(400, "unsupported protocol version");
  }

  if (req.Method == "initialize") return WriteMCPResult(req.ID, InitializeResult());
  if (req.Method == "ping") return WriteMCPResult(req.ID, Value(Value::Object{}));
  if (req.Method == "tools/list") return WriteMCPResult(req.ID, Value{{"tools", tools_}});
  if (req.Method == "tools/call") return HandleMCPToolCall(section, req.ID, req.Params);
  if (req.Method == "resources/list") return WriteMCPResult(req.ID, ResourceList());
  if (req.Method == "resources/read") return ReadResource(req.ID, req.Params);
  return WriteMCPError(req.ID, kMcpMethodNotFound, "method not found: " + req.Method);
}

McpAnswer McpServer::ReadResource(const McpRawJson& id, const McpRawJson& params) const {
  ResourceReadParams p;
  // Absent params, params that do not decode and an empty uri all get the same answer.
  if (!params.present || !json::Decode(params.value, p) || p.URI.empty()) {
    return WriteMCPError(id, kMcpInvalidParams, "uri is required");
  }
  for (const McpResourceText& r : kMcpResources) {
    if (r.uri != p.URI) continue;
    Value content{{"uri", r.uri}, {"mimeType", kMcpResourceMimeType}, {"text", Trim(r.text)}};
    return WriteMCPResult(id, Value{{"contents", Value(Value::Array{std::move(content)})}});
  }
  return WriteMCPError(id, kMcpInvalidParams, "unknown resource: " + p.URI);
}

McpAnswer McpServer::HandleMCPToolCall(const config::DataAPI* section, const McpRawJson& id,
                                       const McpRawJson& params) const {
  McpToolCallParams p;
  if (!params.present || !json::Decode(params.value, p)) {
    return WriteMCPError(id, kMcpInvalidParams, "invalid params");
  }
  if (p.Name == "get_summary") {
    auto summary = data_->GetQelSummary();
    if (!summary) return WriteMCPToolError(id, summary.error().Message());
    return WriteMCPContent(id, json::Marshal(*summary));
  }
  if (p.Name == "list_datasets") return ListDatasets(id, section);
  if (std::find(kQueryTools.begin(), kQueryTools.end(), p.Name) != kQueryTools.end()) {
    std::string dataset;
    // A missing or non-string argument leaves `dataset` empty. No family is empty, so the prefix
    // test below then refuses it with a tool error.
    if (auto it = p.Arguments.find("dataset"); it != p.Arguments.end() && it->second.IsString()) {
      dataset = it->second.AsString();
    }
    // "query_speed" leaves "speed", which accepts "speed_results" but not
    // "web_responsiveness_results". The view points into p.Name, which lives until the method
    // returns.
    const std::string_view family = std::string_view(p.Name).substr(std::string_view("query_").size());
    if (!dataset.starts_with(family)) {
      return WriteMCPToolError(id, text::Sprintf("dataset %q is not valid for tool %s", dataset, p.Name));
    }
    return HandleMCPQueryDataset(id, dataset, p.Arguments, section);
  }
  return WriteMCPError(id, kMcpMethodNotFound, "unknown tool: " + p.Name);
}

McpAnswer McpServer::ListDatasets(const McpRawJson& id, const config::DataAPI* section) const {
  std::vector<std::string> keys;
  // With a section the configured keys are listed in their configured order, without asking the
  // store for its names; an empty configured list gives an empty listing.
  if (section != nullptr) {
    keys = section->Datasets;
  } else {
    auto names = data_->DatasetNames();
    if (!names) return WriteMCPToolError(id, names.error().Message());
    keys = std::move(*names);
  }
  std::vector<DatasetInfo> infos;
  infos.reserve(keys.size());
  for (const std::string& key : keys) {
    DatasetInfo info = DatasetInfoForKey(key, data_->BufferCapacity(key));
    info.Tool = ToolForDatasetKey(key);
    infos.push_back(std::move(info));
  }
  return WriteMCPContent(id, json::Marshal(infos));
}

McpAnswer McpServer::HandleMCPQueryDataset(const McpRawJson& id, const std::string& dataset,
                                           const std::map<std::string, Value>& arguments,
                                           const config::DataAPI* section) const {
  // Tested before any read. The wording equals the one LastRecords gives for a dataset without a
  // buffer.
  if (section != nullptr && !Listed(*section, dataset)) {
    return WriteMCPToolError(id, "dataset not found: " + dataset);
  }
  // A negative capacity is raised to 0, since it would turn into a huge count when converted to
  // size_t below.
  const int64_t capacity = std::max(data_->BufferCapacity(dataset), 0);
  // A number of at least 1, cut towards zero; compared as a double first so
  // that a huge limit means the whole buffer rather than an overflow.
  double limit = kDefaultLimit;
  if (auto it = arguments.find("limit"); it != arguments.end() && it->second.IsNumber()) {
    // 2.9 becomes 2, while 0.5, negative numbers and NaN fail the comparison and keep the default.
    if (const double l = it->second.NumberAsDouble(); l >= 1) limit = std::trunc(l);
  }
  // With a capacity of 300, a limit of 1e300 gives 300 and a limit of 12 gives 12. The conversion
  // to int64_t runs only for a limit below the capacity, so it cannot overflow.
  const auto n = static_cast<size_t>(limit >= static_cast<double>(capacity) ? capacity
                                                                            : static_cast<int64_t>(limit));
  auto records = data_->LastRecords(dataset, n);
  if (!records) return WriteMCPToolError(id, records.error().Message());
  // Masking builds a second list from what Anonymize returns and leaves the list that was read as
  // it is. An empty result is encoded as "[]" here but as "null" on the unmasked path, which is
  // what the flag of EncodeRecords selects.
  if (section != nullptr && !section->Identifiable) {
    std::vector<datasets::RecordPtr> masked;
    masked.reserve(records->size());
    for (const auto& r : *records) masked.push_back(r->Anonymize());
    return WriteMCPContent(id, EncodeRecords(masked, false));
  }
  return WriteMCPContent(id, EncodeRecords(*records, true));
}

}  // namespace qel::sensorapi
