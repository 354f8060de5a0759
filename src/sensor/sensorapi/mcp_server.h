// The MCP endpoint's protocol: one JSON-RPC 2.0 request in, one answer out,
// over a small interface to the sensor's data. No I/O and no state between
// requests (no session; "initialize" is not required first).
//
// A request is checked in this order: the Content-Type must begin with
// "application/json" (else 415 "Unsupported Media Type", plain text); the
// body must be one JSON request object within the size limit (else -32700
// "parse error", id null); "jsonrpc" must be "2.0" (else -32600); a request
// without "id" is a notification and gets 202 with no body, whatever its
// method; except for "initialize", an MCP-Protocol-Version other than
// kMcpProtocolVersion is refused with 400 "unsupported protocol version"
// (plain text). Then the method: "initialize", "ping", "tools/list",
// "tools/call", "resources/list", "resources/read"; others -32601. Batches
// (JSON arrays) are parse errors.
//
// Through the local API the tools see the local API's dataset section: only
// its listed datasets are listed and read, and records are masked unless the
// section marks them identifiable. Elsewhere every dataset of the store is
// listed and records leave unmasked. The summary is never masked.
//
// Threads: a McpServer is read-only after New; HandleMCP may run on many
// request threads at once as long as the McpData is safe for concurrent use.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors/error.h"
#include "foundation/value/value.h"
#include "records/datasets/kinds/record.h"
#include "sensor/sensorapi/mcp_protocol.h"
#include "shared/config/config_data.h"
#include "store/qelstore/summary.h"

namespace qel::sensorapi {

// What the tools read; the store in the sensor, fakes in tests. Every call
// may come from many threads at once.
class McpData {
 public:
  virtual ~McpData() = default;
  virtual Expected<qelstore::QelSummary> GetQelSummary() = 0;
  // The store catalogue's dataset keys, in no fixed order.
  virtual Expected<std::vector<std::string>> DatasetNames() = 0;
  // The dataset's record buffer capacity in batches (300 without a buffer).
  virtual int BufferCapacity(const std::string& key) = 0;
  // The records of the newest `n` batches, oldest first; "dataset not
  // found: <key>" without a buffer.
  virtual Expected<std::vector<datasets::RecordPtr>> LastRecords(const std::string& key,
                                                                 std::size_t n) = 0;
};

// One HTTP request as the protocol needs it.
struct McpCall {
  // The Content-Type header.
  std::string content_type;
  // The MCP-Protocol-Version header; empty when absent.
  std::string protocol_version;
  // The whole body, or why it could not be read (over the size limit).
  Expected<std::string> body = std::string();
  // The local API's dataset section when the request came through the local
  // API; none elsewhere.
  std::optional<config::DataAPI> local_api;
};

// Parses the tool list document (a JSON array of objects); fails with
// "mcp/tools.json is invalid: <the JSON error>".
Expected<Value> ParseMcpToolList(std::string_view tools_json);

class McpServer {
 public:
  // Fails as ParseMcpToolList. `data` is required.
  static Expected<std::shared_ptr<const McpServer>> New(std::string_view tools_json,
                                                        std::shared_ptr<McpData> data);

  McpAnswer HandleMCP(const McpCall& call) const;

  // "tools/call": `section` is the local API section or null.
  McpAnswer HandleMCPToolCall(const config::DataAPI* section, const McpRawJson& id,
                              const McpRawJson& params) const;
  // The body of the eight query tools, for a dataset already checked
  // against the tool.
  McpAnswer HandleMCPQueryDataset(const McpRawJson& id, const std::string& dataset,
                                  const std::map<std::string, Value>& arguments,
                                  const config::DataAPI* section) const;

  // The parsed tool list.
  const Value& Tools() const { return tools_; }

 private:
  McpServer(Value tools, std::shared_ptr<McpData> data)
      : tools_(std::move(tools)), data_(std::move(data)) {}

  McpAnswer ListDatasets(const McpRawJson& id, const config::DataAPI* section) const;
  McpAnswer ReadResource(const McpRawJson& id, const McpRawJson& params) const;

  const Value tools_;
  const std::shared_ptr<McpData> data_;
};

}  // namespace qel::sensorapi
