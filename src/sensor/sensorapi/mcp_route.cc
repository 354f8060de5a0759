/*
 * Connects the MCP server to the HTTP route and to the sensor's store. McpHandler gathers headers,
 * body and, on the local API, the datasets section into an McpCall, and Send writes the answer the
 * server returns. StoreData passes the tools' reads on to the store. NewMcpHandler assembles these
 * once, while configuration is read again for each local request.
 */
#include "sensor/sensorapi/mcp_route.h"

#include <utility>

#include "foundation/json/input_limits.h"
#include "foundation/log/log.h"
#include "sensor/qel/qel.h"
#include "sensor/sensorapi/answers.h"
#include "sensor/sensorapi/mcp_texts.h"
#include "store/qelstore/qel_store.h"

namespace qel::sensorapi {
namespace {

// Keeps a reference to the core and asks it for the store on each call, so the core must outlive
// this object.
class StoreData final : public McpData {
 public:
  explicit StoreData(const sensor::Qel& qel) : qel_(qel) {}

  Expected<qelstore::QelSummary> GetQelSummary() override { return qel_.Store()->GetQelSummary(); }
  Expected<std::vector<std::string>> DatasetNames() override {
    return qel_.Store()->Catalog().DatasetNames();
  }
  int BufferCapacity(const std::string& key) override { return qel_.Store()->BufferCapacity(key); }
  Expected<std::vector<datasets::RecordPtr>> LastRecords(const std::string& key, std::size_t n) override {
    return qel_.Store()->LastRecords(key, n);
  }

 private:
  const sensor::Qel& qel_;
};

void Send(Response& w, const McpAnswer& answer) {
  if (answer.IsPlain()) {
    WritePlainError(w, answer.status, answer.body);
    return;
  }
  // Headers must be set before WriteHeader sends them. An answer without a body, such as the 202,
  // has no content type to set.
  if (!answer.content_type.empty()) w.header().Set("Content-Type", answer.content_type);
  w.WriteHeader(answer.status);
  if (answer.body.empty()) return;
  if (Status st = w.Write(answer.body); !st && !answer.write_failure.empty()) {
    log::Error(answer.write_failure, {{"err", st.error()}});
  }
}

}  // namespace

std::optional<config::DataAPI> McpLocalSection(bool local_api,
                                               const std::optional<config::Datasets>& datasets) {
  // No value and an empty section mean different things: nullopt marks a request from outside the
  // local API, while an empty DataAPI is a local one with nothing configured.
  if (!local_api) return std::nullopt;
  if (!datasets) return config::DataAPI{};
  return datasets->API;
}

HandlerFunc McpHandler(std::shared_ptr<const McpServer> server,
                       std::function<std::optional<config::Datasets>()> datasets) {
  return [server = std::move(server), datasets = std::move(datasets)](Request& r, Response& w) {
    McpCall call;
    call.content_type = r.header.Get("Content-Type");
    call.protocol_version = r.header.Get("MCP-Protocol-Version");
    // The body is read only for a request the media type lets through.
    if (call.content_type.starts_with("application/json")) {
      call.body = r.ReadAll(json::kMaxMcpRequestBytes);
    }
    // A null `datasets` function gives the empty section, not nullopt, so the request remains
    // marked as local.
    if (r.local_api) call.local_api = McpLocalSection(true, datasets ? datasets() : std::nullopt);
    Send(w, server->HandleMCP(call));
  };
}

std::shared_ptr<McpData> StoreMcpData(const sensor::Qel& qel) { return std::make_shared<StoreData>(qel); }

Expected<HandlerFunc> NewMcpHandler(const sensor::Qel& qel) {
  auto server = McpServer::New(kMcpToolsJson, StoreMcpData(qel));
  if (!server) return Unexpected(server.error());
  // Captures the core by reference and reads its configuration at call time, so a later
  // configuration applies without rebuilding the handler.
  return McpHandler(std::move(*server), [&qel]() -> std::optional<config::Datasets> {
    const auto& config = qel.Config();
    if (!config) return std::nullopt;
    return config->Datasets();
  });
}

}  // namespace qel::sensorapi
