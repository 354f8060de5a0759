// Fuzz target: the MCP endpoint's request handling on arbitrary bodies. The
// first byte picks the call's shape (bit 0: through the local API; bit 1:
// its section marks records identifiable; bit 2: a foreign protocol
// version; bit 3: a media type with a character set); the rest is the body.
// Every input must give one of the endpoint's answers, never crash: a JSON
// response object with "jsonrpc" "2.0" and exactly one of "result" and
// "error", then a line feed; 202 with no body; or a plain 400.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json/parse.h"
#include "records/datasets/kinds/dimensions.h"
#include "records/datasets/kinds/event_records.h"
#include "sensor/sensorapi/mcp_server.h"

namespace fuzz {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

class Data final : public qel::sensorapi::McpData {
 public:
  qel::Expected<qel::qelstore::QelSummary> GetQelSummary() override { return qel::qelstore::QelSummary{}; }
  qel::Expected<std::vector<std::string>> DatasetNames() override {
    return std::vector<std::string>{"scores_1m", "qelring_1m", "speed_results"};
  }
  int BufferCapacity(const std::string& key) override { return key == "scores_1m" ? 60 : 300; }
  qel::Expected<std::vector<qel::datasets::RecordPtr>> LastRecords(const std::string& key,
                                                                   std::size_t n) override {
    if (key != "scores_1m" && key != "speed_results") return qel::Unexpected(qel::Error("dataset not found: " + key));
    Check(n <= 300);
    auto dims = std::make_shared<qel::datasets::Dimensions>();
    dims->Location.PublicIP = "192.0.2.1";
    auto r = std::make_shared<qel::datasets::QelringRecord>();
    r->Dims = dims;
    r->Latency = 10;
    std::vector<qel::datasets::RecordPtr> out;
    for (std::size_t i = 0; i < n && i < 3; ++i) out.push_back(r);
    return out;
  }
};

constexpr std::string_view kTools =
    R"([{"name":"get_summary","description":"d","inputSchema":{"type":"object"},)"
    R"("annotations":{"readOnlyHint":true,"openWorldHint":false}}])";

const qel::sensorapi::McpServer& Server() {
  static const auto server = *qel::sensorapi::McpServer::New(kTools, std::make_shared<Data>());
  return *server;
}

}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  qel::sensorapi::McpCall call;
  call.content_type = (flags & 8) != 0 ? "application/json; charset=utf-8" : "application/json";
  call.protocol_version = (flags & 4) != 0 ? "2024-11-05" : "";
  call.body = std::string(reinterpret_cast<const char*>(data + 1), size - 1);
  if ((flags & 1) != 0) {
    qel::config::DataAPI section;
    section.Datasets = {"scores_1m", "wifi_link_1s"};
    section.Identifiable = (flags & 2) != 0;
    call.local_api = section;
  }
  const qel::sensorapi::McpAnswer answer = fuzz::Server().HandleMCP(call);
  switch (answer.status) {
    case 202:
      fuzz::Check(answer.body.empty());
      break;
    case 400:
      fuzz::Check((flags & 4) != 0 && answer.IsPlain());
      break;
    case 200: {
      fuzz::Check(!answer.body.empty() && answer.body.back() == '\n');
      auto v = qel::json::Parse(answer.body);
      fuzz::Check(v.has_value() && v->IsObject());
      const qel::Value* version = v->Find("jsonrpc");
      fuzz::Check(version != nullptr && version->IsString() && version->AsString() == "2.0");
      fuzz::Check(v->Find("id") != nullptr);
      fuzz::Check((v->Find("result") != nullptr) != (v->Find("error") != nullptr));
      // Records leave masked through the local API unless identifiable (an
      // input that could spell the address itself is echoed in messages).
      const std::string& input = *call.body;
      if ((flags & 3) == 1 && input.find('\\') == std::string::npos && input.find("192") == std::string::npos) {
        fuzz::Check(answer.body.find("192.0.2.1") == std::string::npos);
      }
      break;
    }
    default:
      fuzz::Check(false);
  }
  return 0;
}
