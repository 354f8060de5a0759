// The MCP endpoint's protocol without HTTP: the request checks in their
// order, the JSON-RPC answers and codes, the ten tools over a fake of the
// sensor's data (limits, masking, the local API's dataset list), the two
// resources, and the dataset table.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/json/encode.h"
#include "foundation/json/parse.h"
#include "records/datasets/kinds/dimensions.h"
#include "records/datasets/kinds/event_records.h"
#include "sensor/sensorapi/mcp_route.h"
#include "sensor/sensorapi/mcp_server.h"
#include "sensor/sensorapi/mcp_texts.h"

namespace qel::sensorapi {
namespace {

// This address sits in each record's dimensions and in the summary's tags, so searching an answer
// for it tells whether identifying data got through or was masked.
constexpr char kPublicIP[] = "203.0.113.77";

// Record buffers by key; a key without one has capacity 300 and reads fail
// as the store's do.
class FakeData final : public McpData {
 public:
  // A set summary_error wins over the summary, so a test can turn a working store into a failing
  // one halfway through.
  Expected<qelstore::QelSummary> GetQelSummary() override {
    if (summary_error) return Unexpected(*summary_error);
    return summary;
  }
  Expected<std::vector<std::string>> DatasetNames() override { return names; }
  // The fallback of 300 shows up in expected values: a one-second dataset without an entry here
  // gets a history of 300 * 1 / 60 = 5 minutes.
  int BufferCapacity(const std::string& key) override {
    auto it = capacity.find(key);
    return it == capacity.end() ? 300 : it->second;
  }
  // Gives the newest n records, oldest first. A key that is absent fails, while a key with an
  // empty vector succeeds with no records; the acceptance table relies on that difference.
  Expected<std::vector<datasets::RecordPtr>> LastRecords(const std::string& key, std::size_t n) override {
    {
      // The lock covers only the log of requested counts. The maps are read without it, so a test
      // has to fill them before it makes a call.
      std::lock_guard lock(mu);
      asked.push_back(n);
    }
    auto it = records.find(key);
    if (it == records.end()) return Unexpected(Error("dataset not found: " + key));
    const auto& all = it->second;
    // Cutting n to the size keeps the start iterator inside the vector: with 3 records and n = 2
    // the copy starts at index 1, and with n = 60 it starts at index 0.
    const size_t take = std::min(n, all.size());
    return std::vector<datasets::RecordPtr>(all.end() - static_cast<std::ptrdiff_t>(take), all.end());
  }

  qelstore::QelSummary summary;
  // Empty means the store works; a value makes every summary request fail with it.
  std::optional<Error> summary_error;
  std::vector<std::string> names;
  std::map<std::string, int> capacity;
  std::map<std::string, std::vector<datasets::RecordPtr>> records;
  std::mutex mu;
  // Holds each n as the server passed it, before it is cut to the records present, so the limit
  // rules can be checked with only a few records stored. Reads that fail are logged too.
  std::vector<size_t> asked;
};

// Builds one record that the tests file under speed, digest and reliability keys alike, since the
// fake does not tie a key to a record type. The latency appears as "latency_avg_us" in the encoded
// record, and a NaN loss makes a record that cannot be encoded.
datasets::RecordPtr Qelring(uint32_t latency, double loss = 0) {
  auto dims = std::make_shared<datasets::Dimensions>();
  dims->Location.PublicIP = kPublicIP;
  auto r = std::make_shared<datasets::QelringRecord>();
  r->Dims = dims;
  r->Latency = latency;
  r->PacketLoss = loss;
  r->Count = 1;
  return r;
}

std::string Rpc(std::string_view method, std::string_view params = "", std::string_view id = "1") {
  std::string body = R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":")" + std::string(method) + "\"";
  if (!params.empty()) body += ",\"params\":" + std::string(params);
  return body + "}";
}

// The arguments are raw JSON as well, which lets a case pass a number or another wrong kind. By
// default the call carries an empty object, not a missing member.
std::string ToolCall(std::string_view name, std::string_view arguments = "{}") {
  return Rpc("tools/call", R"({"name":")" + std::string(name) + R"(","arguments":)" + std::string(arguments) + "}");
}

class McpProtocolTest : public ::testing::Test {
 protected:
  // The fixture and the server share one FakeData, so a test may change records, names or errors
  // after the server is built and the next call sees them.
  void SetUp() override {
    data_ = std::make_shared<FakeData>();
    auto server = McpServer::New(kMcpToolsJson, data_);
    ASSERT_TRUE(server.has_value()) << server.error().Message();
    server_ = *server;
  }

  // The defaults stand for a request on the sensor's own port: no local section and no version
  // header. A nullopt section and an engaged but empty one are different cases: the first leaves
  // all data readable, the second hides every dataset.
  McpAnswer Call(std::string body, std::optional<config::DataAPI> local = std::nullopt,
                 std::string protocol_version = "", std::string content_type = "application/json") {
    McpCall call;
    call.content_type = std::move(content_type);
    call.protocol_version = std::move(protocol_version);
    call.body = std::move(body);
    call.local_api = std::move(local);
    return server_->HandleMCP(call);
  }

  // The "text" of a tool answer's content, with whether it is a tool error.
  static std::pair<std::string, bool> ToolText(const McpAnswer& a) {
    auto v = json::Parse(a.body);
    // Each failure below returns a marked text with the whole answer in it and no error flag, so
    // the caller's comparison fails and prints what came back instead of dereferencing null.
    if (!v) return {"<unparsable answer> " + a.body, false};
    const Value* result = v->Find("result");
    // A JSON-RPC error answer has no "result" and ends here, which keeps protocol errors apart
    // from tool errors.
    if (result == nullptr) return {"<no result> " + a.body, false};
    const Value* content = result->Find("content");
    if (content == nullptr || !content->IsArray() || content->size() != 1) return {"<no content> " + a.body, false};
    // Successful answers leave "isError" out, so a missing member counts as false.
    const Value* is_error = result->Find("isError");
    return {content->AsArray()[0].Find("text")->AsString(), is_error != nullptr && is_error->AsBool()};
  }

  std::shared_ptr<FakeData> data_;
  std::shared_ptr<const McpServer> server_;
};

// The empty list is meaningful here: it makes a section that is present yet allows no dataset.
config::DataAPI Section(std::vector<std::string> datasets, bool identifiable = false) {
  config::DataAPI s;
  s.Enabled = true;
  s.Datasets = std::move(datasets);
  s.Identifiable = identifiable;
  return s;
}

// Compares whole bodies, so key order, escaping and the final line feed are all pinned. Every case
// runs against the same server and data, and none changes them.
TEST_F(McpProtocolTest, AcceptanceTable) {
  // The key exists but holds nothing, so queries on it succeed; without this line the two empty
  // buffer cases would get "dataset not found".
  data_->records["scores_1m"] = {};
  struct Case {
    std::string name;
    std::string body;
    std::string protocol_version;
    std::string content_type;
    std::optional<config::DataAPI> local;
    int want_status;
    std::string want_body;  // the whole body; plain answers without their line feed
  };
  // Both id and message are raw JSON: the caller writes the quotes around the message, and passes
  // null as the id when the request had none or could not be parsed.
  auto err = [](std::string id, int code, std::string message) {
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":)" + std::to_string(code) +
           R"(,"message":)" + message + "}}\n";
  };
  // A tool error is a normal result with "isError" set, not a JSON-RPC error member. The id is
  // fixed at 1, the default of Rpc.
  auto tool_error = [](std::string text) {
    return R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":)" + text + R"(,"type":"text"}],"isError":true}})" "\n";
  };
  const std::string json = "application/json";
  // Some cases fix the order of the checks. A bad jsonrpc without an id gets an error and not 202,
  // so that check precedes the notification test; a notification with a foreign version still gets
  // 202, so the version is checked after it. An empty buffer reads "null" when records pass
  // straight through but "[]" when they are masked.
  const std::vector<Case> cases = {
      {"notification of an unknown method", R"({"jsonrpc":"2.0","method":"nope"})", "", json, {}, 202, ""},
      {"notification with a foreign protocol version", R"({"jsonrpc":"2.0","method":"ping"})", "1999-01-01", json,
       {}, 202, ""},
      {"notification with another jsonrpc", R"({"jsonrpc":"1.0","method":"ping"})", "", json, {}, 200,
       err("null", -32600, R"("invalid jsonrpc version")")},
      {"another jsonrpc keeps the id", R"({"jsonrpc":"1.0","id":7,"method":"ping"})", "", json, {}, 200,
       err("7", -32600, R"("invalid jsonrpc version")")},
      {"missing jsonrpc", R"({"id":7,"method":"ping"})", "", json, {}, 200,
       err("7", -32600, R"("invalid jsonrpc version")")},
      {"ping", Rpc("ping"), "", json, {}, 200, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n"},
      {"ping with the current version", Rpc("ping"), "2025-03-26", json, {}, 200,
       "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n"},
      {"ping with an older version", Rpc("ping"), "2024-11-05", json, {}, 400, "unsupported protocol version"},
      {"text id", Rpc("ping", "", R"("a<b")"), "", json, {}, 200,
       "{\"jsonrpc\":\"2.0\",\"id\":\"a\\u003cb\",\"result\":{}}\n"},
      {"number id keeps its literal", Rpc("ping", "", "1.50"), "", json, {}, 200,
       "{\"jsonrpc\":\"2.0\",\"id\":1.50,\"result\":{}}\n"},
      {"null id is a request, not a notification", Rpc("ping", "", "null"), "", json, {}, 200,
       "{\"jsonrpc\":\"2.0\",\"id\":null,\"result\":{}}\n"},
      {"media type with a character set", Rpc("ping"), "", "application/json; charset=utf-8", {}, 200,
       "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n"},
      {"other media type", Rpc("ping"), "", "text/plain", {}, 415, "Unsupported Media Type"},
      {"no media type", Rpc("ping"), "", "", {}, 415, "Unsupported Media Type"},
      {"batch", "[" + Rpc("ping") + "]", "", json, {}, 200, err("null", -32700, R"("parse error")")},
      {"not JSON", "{\"jsonrpc\":", "", json, {}, 200, err("null", -32700, R"("parse error")")},
      {"trailing data", Rpc("ping") + " {}", "", json, {}, 200, err("null", -32700, R"("parse error")")},
      {"jsonrpc of the wrong kind", R"({"jsonrpc":2,"id":1,"method":"ping"})", "", json, {}, 200,
       err("null", -32700, R"("parse error")")},
      {"empty body", "", "", json, {}, 200, err("null", -32700, R"("parse error")")},
      {"unknown method", Rpc("prompts/list"), "", json, {}, 200,
       err("1", -32601, R"("method not found: prompts/list")")},
      {"tool call without params", Rpc("tools/call"), "", json, {}, 200, err("1", -32602, R"("invalid params")")},
      {"tool call with params of the wrong kind", Rpc("tools/call", "[1]"), "", json, {}, 200,
       err("1", -32602, R"("invalid params")")},
      {"tool call with arguments of the wrong kind", Rpc("tools/call", R"({"name":"ping","arguments":3})"), "",
       json, {}, 200, err("1", -32602, R"("invalid params")")},
      {"unknown tool", ToolCall("delete_everything"), "", json, {}, 200,
       err("1", -32601, R"("unknown tool: delete_everything")")},
      {"resource read without params", Rpc("resources/read"), "", json, {}, 200,
       err("1", -32602, R"("uri is required")")},
      {"resource read with an empty uri", Rpc("resources/read", R"({"uri":""})"), "", json, {}, 200,
       err("1", -32602, R"("uri is required")")},
      {"unknown resource", Rpc("resources/read", R"({"uri":"qel://secrets"})"), "", json, {}, 200,
       err("1", -32602, R"("unknown resource: qel://secrets")")},
      {"scores tool on a responsiveness dataset", ToolCall("query_scores", R"({"dataset":"responsiveness_1s"})"), "",
       json, {}, 200, tool_error(R"("dataset \"responsiveness_1s\" is not valid for tool query_scores")")},
      {"responsiveness tool on the web dataset",
       ToolCall("query_responsiveness", R"({"dataset":"web_responsiveness_results"})"), "", json, {}, 200,
       tool_error(R"("dataset \"web_responsiveness_results\" is not valid for tool query_responsiveness")")},
      {"query without a dataset", ToolCall("query_responsiveness"), "", json, {}, 200,
       tool_error(R"("dataset \"\" is not valid for tool query_responsiveness")")},
      {"dataset given as a number", ToolCall("query_speed", R"({"dataset":5})"), "", json, {}, 200,
       tool_error(R"("dataset \"\" is not valid for tool query_speed")")},
      {"dataset without a buffer", ToolCall("query_digest", R"({"dataset":"digest_7d"})"), "", json, {}, 200,
       tool_error(R"("dataset not found: digest_7d")")},
      {"local API with no datasets: list", ToolCall("list_datasets"), "", json, Section({}), 200,
       "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"content\":[{\"text\":\"[]\",\"type\":\"text\"}]}}\n"},
      {"local API with no datasets: query", ToolCall("query_scores", R"({"dataset":"scores_1m"})"), "", json,
       Section({}), 200, tool_error(R"("dataset not found: scores_1m")")},
      {"empty buffer", ToolCall("query_scores", R"({"dataset":"scores_1m"})"), "", json, {}, 200,
       "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"content\":[{\"text\":\"null\",\"type\":\"text\"}]}}\n"},
      {"empty buffer through masking", ToolCall("query_scores", R"({"dataset":"scores_1m"})"), "", json,
       Section({"scores_1m"}), 200,
       "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"content\":[{\"text\":\"[]\",\"type\":\"text\"}]}}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    McpAnswer a = Call(c.body, c.local, c.protocol_version, c.content_type);
    EXPECT_EQ(a.status, c.want_status);
    EXPECT_EQ(a.body, c.want_body);
    // JSON-RPC errors also travel with status 200, so they must carry the JSON media type. The
    // accepted notification has no body and no type, and the 400 and 415 refusals are plain text.
    if (c.want_status == 200) {
      EXPECT_EQ(a.content_type, "application/json");
    } else if (c.want_status == 202) {
      EXPECT_EQ(a.content_type, "");
    } else {
      EXPECT_TRUE(a.IsPlain());
    }
  }
}

// Builds the call by hand because the fixture's Call takes only a string, while this body has to
// be a failed read. No id can be known, so the answer carries null, and the read error's own text
// does not reach the client.
TEST_F(McpProtocolTest, BodyOverTheLimitIsAParseError) {
  McpCall call;
  call.content_type = "application/json";
  call.body = Unexpected(Error("http: request body too large"));
  McpAnswer a = server_->HandleMCP(call);
  EXPECT_EQ(a.body, "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"parse error\"}}\n");
  // The log text for a failed write depends on the kind of answer: error answers use this one,
  // results use "failed to write result".
  EXPECT_EQ(a.write_failure, "mcp: failed to write error");
}

// The header values include one that gets a ping refused with 400, yet initialize must accept them
// all. The version asked for in the params is not echoed either: 1999-01-01 is answered with
// 2025-03-26.
TEST_F(McpProtocolTest, InitializeIgnoresTheVersionHeaderAndSortsKeys) {
  for (std::string version : {"", "2024-11-05", "garbage"}) {
    SCOPED_TRACE(version);
    McpAnswer a = Call(Rpc("initialize", R"({"protocolVersion":"1999-01-01"})"), std::nullopt, version);
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.write_failure, "mcp: failed to write result");
    auto v = json::Parse(a.body);
    ASSERT_TRUE(v.has_value());
    const Value& result = *v->Find("result");
    EXPECT_EQ(result.Find("protocolVersion")->AsString(), "2025-03-26");
    const std::string& instructions = result.Find("instructions")->AsString();
    EXPECT_GT(instructions.size(), 1500u);
    // The cast matters because std::isspace is undefined for negative values, which a plain char
    // can hold for bytes of non-ASCII text.
    EXPECT_FALSE(std::isspace(static_cast<unsigned char>(instructions.front())));
    EXPECT_FALSE(std::isspace(static_cast<unsigned char>(instructions.back())));
    EXPECT_NE(instructions.find("list_datasets"), std::string::npos);
  }
  // The envelope keeps the order jsonrpc, id, result; the sorting applies to what is inside the
  // result. Checking the start and the end pins that order without repeating the long instructions
  // text between them.
  McpAnswer a = Call(Rpc("initialize"));
  // Keys in ascending order at every level.
  EXPECT_TRUE(a.body.starts_with(
      R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"resources":{},"tools":{}},"instructions":")"))
      << a.body;
  EXPECT_TRUE(a.body.ends_with(R"(","protocolVersion":"2025-03-26","serverInfo":{"name":"qel","version":"1.0"}}})"
                               "\n"))
      << a.body;
}

TEST_F(McpProtocolTest, ToolListHasTheTenReadOnlyToolsWithSortedKeys) {
  McpAnswer a = Call(Rpc("tools/list"));
  auto v = json::Parse(a.body);
  ASSERT_TRUE(v.has_value()) << a.body;
  const Value* tools = v->Find("result")->Find("tools");
  ASSERT_NE(tools, nullptr);
  // Collected in answer order, because the comparison after the loop also fixes the order of the
  // tools.
  std::vector<std::string> names;
  for (const Value& t : tools->AsArray()) {
    names.push_back(t.Find("name")->AsString());
    EXPECT_FALSE(t.Find("description")->AsString().empty());
    EXPECT_EQ(*t.Find("annotations"), (Value{{"readOnlyHint", true}, {"openWorldHint", false}}));
    const Value& schema = *t.Find("inputSchema");
    EXPECT_EQ(schema.Find("type")->AsString(), "object");
    // Only the query tools take a dataset and a limit. The default of 60 in the schema has to
    // agree with the server's own fallback, which LimitFallsBackCutsAndCaps checks.
    if (names.back().starts_with("query_")) {
      EXPECT_EQ(*schema.Find("required"), Value(Value::Array{"dataset"})) << names.back();
      EXPECT_EQ(*schema.Find("properties")->Find("limit")->Find("default"), Value(int64_t{60}));
      EXPECT_EQ(*schema.Find("properties")->Find("limit")->Find("minimum"), Value(int64_t{1}));
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"get_summary", "list_datasets", "query_responsiveness", "query_scores",
                                             "query_speed", "query_system_telemetry", "query_wifi_link",
                                             "query_digest", "query_reliability", "query_web_responsiveness"}));
  // The document writes "name" first; the answer sorts every object's keys.
  EXPECT_NE(a.body.find(R"({"annotations":{"openWorldHint":false,"readOnlyHint":true},"description":")"),
            std::string::npos);
}

TEST_F(McpProtocolTest, ResourcesListAndRead) {
  // The whole listing is compared, so any change to a resource's name, description or order has to
  // be made here too.
  McpAnswer list = Call(Rpc("resources/list"));
  EXPECT_EQ(list.body,
            R"({"jsonrpc":"2.0","id":1,"result":{"resources":[)"
            R"({"description":"Diagnostic playbook: lag vs latency interpretation, buffer bloat detection, and hop isolation (router_* vs internet path).","mimeType":"text/markdown","name":"Responsiveness Diagnostics","uri":"qel://diagnostics/responsiveness"},)"
            R"({"description":"Canonical definitions: network_state/network_type enums, dimension-change rules, limit formula, score field formats, get_summary response shape.","mimeType":"text/markdown","name":"Dataset Field Reference","uri":"qel://reference"}]}})"
            "\n");
  struct Case {
    std::string uri;
    std::vector<std::string> must_hold;
  };
  // These are phrases a reader of the resource depends on, not the full text, so the wording
  // around them may change freely.
  const std::vector<Case> cases = {
      {"qel://diagnostics/responsiveness", {"network_state 7, 3 or 5", "network_state 1", "router_"}},
      {"qel://reference",
       {"0=unknown 1=idle 2=content-upload 3=peak-upload 4=content-download 5=peak-download 6=content 7=peak",
        "0=unknown 1=wifi 2=ethernet 3=other 4=cellular",
        "bssid, isp_name, public_ip, network_type, network_name, measure_endpoint", "history_minutes * 60 / interval_s"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    McpAnswer a = Call(Rpc("resources/read", R"({"uri":")" + c.uri + R"("})"));
    auto v = json::Parse(a.body);
    ASSERT_TRUE(v.has_value()) << a.body;
    const Value& contents = *v->Find("result")->Find("contents");
    // Must stop the test on failure, since the next line indexes the first element.
    ASSERT_EQ(contents.size(), 1u);
    const Value& content = contents.AsArray()[0];
    EXPECT_EQ(content.Find("uri")->AsString(), c.uri);
    EXPECT_EQ(content.Find("mimeType")->AsString(), "text/markdown");
    const std::string& text = content.Find("text")->AsString();
    EXPECT_TRUE(text.starts_with("# ")) << text.substr(0, 20);
    // The text is served without a final line feed.
    EXPECT_NE(text.back(), '\n');
    for (const std::string& fact : c.must_hold) EXPECT_NE(text.find(fact), std::string::npos) << fact;
  }
}

// The second round passes a local section that allows no datasets and is not identifiable, and the
// public address still appears: the section governs dataset records, not the summary.
TEST_F(McpProtocolTest, SummaryIsTheStoreSummaryUnmasked) {
  data_->summary.Version = "9.9";
  data_->summary.CreatedTs = 1700000000000;
  // RawJson takes finished JSON, so the quotes around the address are part of the value.
  data_->summary.Tags["public_ip"] = qelstore::RawJson{std::string("\"") + kPublicIP + "\""};
  for (auto local : {std::optional<config::DataAPI>{}, std::optional(Section({}))}) {
    auto [text, is_error] = ToolText(Call(ToolCall("get_summary"), local));
    EXPECT_FALSE(is_error);
    // The tool's text is itself a JSON document inside a JSON string; ToolText has already undone
    // the outer escaping, so it can be compared with the plain encoding.
    EXPECT_EQ(text, *json::Marshal(data_->summary));
    EXPECT_NE(text.find(kPublicIP), std::string::npos);
  }
  // A failing store becomes a tool error with the store's message unchanged, not a JSON-RPC error.
  data_->summary_error = Error("store is not running");
  auto [text, is_error] = ToolText(Call(ToolCall("get_summary")));
  EXPECT_TRUE(is_error);
  EXPECT_EQ(text, "store is not running");
}

TEST_F(McpProtocolTest, ListDatasetsFromTheCatalogueOrTheLocalList) {
  data_->names = {"responsiveness_1s", "qelring_1m", "speed_results", "scores_30m"};
  // History is capacity times interval: 60 records of 60 s give 60 minutes, and 48 of 1800 s give
  // 1440. A key without an interval suffix, such as speed_results, reports interval 0 and a fixed
  // 1440 minutes.
  data_->capacity = {{"qelring_1m", 60}, {"scores_30m", 48}};
  auto [all, all_error] = ToolText(Call(ToolCall("list_datasets")));
  EXPECT_FALSE(all_error);
  // A dataset that no tool can query, like qelring_1m, is still listed, with an empty tool name.
  EXPECT_EQ(all,
            R"([{"key":"responsiveness_1s","tool":"query_responsiveness","interval_s":1,"history_minutes":5},)"
            R"({"key":"qelring_1m","tool":"","interval_s":60,"history_minutes":60},)"
            R"({"key":"speed_results","tool":"query_speed","interval_s":0,"history_minutes":1440},)"
            R"({"key":"scores_30m","tool":"query_scores","interval_s":1800,"history_minutes":1440}])");
  // Through the local API: its list, in its order, whatever the catalogue holds.
  auto [local, local_error] = ToolText(Call(ToolCall("list_datasets"), Section({"wifi_link_1m", "digest_1s"})));
  EXPECT_FALSE(local_error);
  // Neither key is in the catalogue set above. Both take the default capacity of 300, hence 300 *
  // 60 / 60 = 300 minutes and 300 * 1 / 60 = 5.
  EXPECT_EQ(local,
            R"([{"key":"wifi_link_1m","tool":"query_wifi_link","interval_s":60,"history_minutes":300},)"
            R"({"key":"digest_1s","tool":"query_digest","interval_s":1,"history_minutes":5}])");
  data_->names.clear();
  // An empty catalogue must give an empty array and not "null", unlike a query on an empty buffer.
  EXPECT_EQ(ToolText(Call(ToolCall("list_datasets"))).first, "[]");
}

TEST_F(McpProtocolTest, LimitFallsBackCutsAndCaps) {
  // The capacity is the upper bound for the limit, so 299 passes unchanged while 1000 is cut to
  // 300.
  data_->capacity["reliability_1m"] = 300;
  data_->records["reliability_1m"] = {Qelring(1), Qelring(2), Qelring(3)};
  struct Case {
    std::string limit;  // the argument's JSON; empty: absent
    size_t want_n;
  };
  // Absent, non-numeric and below-one limits fall back to 60, and 10.9 loses its fraction. The
  // last two values, 1e300 and 2^64 - 1, do not fit a signed 64-bit integer, so the cap has to
  // hold for numbers that a plain conversion could not represent.
  const std::vector<Case> cases = {
      {"", 60},     {"0", 60},     {"-5", 60},  {R"("10")", 60}, {"null", 60}, {"0.5", 60},
      {"10.9", 10}, {"1", 1},      {"2", 2},    {"299", 299},    {"1000", 300}, {"1e300", 300},
      {"18446744073709551615", 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    // Without clearing, the counts of earlier cases would remain and the check for exactly one
    // read would fail.
    data_->asked.clear();
    std::string args = R"({"dataset":"reliability_1m")";
    if (!c.limit.empty()) args += ",\"limit\":" + c.limit;
    auto [text, is_error] = ToolText(Call(ToolCall("query_reliability", args + "}")));
    EXPECT_FALSE(is_error) << text;
    ASSERT_EQ(data_->asked.size(), 1u);
    // Looks at the count requested from the store, since only three records exist and the answer's
    // length could not tell 60 from 300.
    EXPECT_EQ(data_->asked[0], c.want_n);
  }
  // The newest records, oldest first.
  auto [two, is_error] = ToolText(Call(ToolCall("query_reliability", R"({"dataset":"reliability_1m","limit":2})")));
  auto v = json::Parse(two);
  ASSERT_TRUE(v.has_value()) << two;
  ASSERT_EQ(v->size(), 2u);
  // The stored latencies are 1, 2 and 3, so a limit of 2 must drop the 1 and keep the other two in
  // stored order.
  EXPECT_EQ(v->AsArray()[0].Find("latency_avg_us")->AsInt(), 2);
  EXPECT_EQ(v->AsArray()[1].Find("latency_avg_us")->AsInt(), 3);
}

// Masking depends on both conditions: a local section must be present and its identifiable flag
// unset. The same call is repeated with only the section changed.
TEST_F(McpProtocolTest, RecordsAreMaskedOnlyThroughTheLocalApiUnlessIdentifiable) {
  data_->records["speed_1m"] = {Qelring(5)};
  const std::string call = ToolCall("query_speed", R"({"dataset":"speed_1m"})");
  struct Case {
    std::string name;
    std::optional<config::DataAPI> local;
    bool want_raw_ip;
  };
  const std::vector<Case> cases = {
      {"sensor port", std::nullopt, true},
      {"local API", Section({"speed_1m"}), false},
      {"local API, identifiable", Section({"speed_1m"}, true), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [text, is_error] = ToolText(Call(call, c.local));
    ASSERT_FALSE(is_error) << text;
    // Masking removes identity but must leave the measurements, so the latency is expected in
    // every case.
    EXPECT_NE(text.find("\"latency_avg_us\":5"), std::string::npos) << text;
    // Comparing the two booleans checks both directions: the address must be there when wanted and
    // gone when not.
    EXPECT_EQ(text.find(kPublicIP) != std::string::npos, c.want_raw_ip) << text;
  }
  // The buffer itself is untouched by masking.
  EXPECT_NE(data_->records["speed_1m"][0]->Encode()->find(kPublicIP), std::string::npos);
}

// JSON has no form for NaN, so the second record cannot be encoded. The good record before it is
// not returned alone: the whole call fails, and as a JSON-RPC error with code -32603, unlike store
// failures, which come back as tool errors.
TEST_F(McpProtocolTest, RecordThatDoesNotEncodeIsAnInternalError) {
  data_->records["digest_1s"] = {Qelring(1), Qelring(2, std::numeric_limits<double>::quiet_NaN())};
  McpAnswer a = Call(ToolCall("query_digest", R"({"dataset":"digest_1s"})"));
  EXPECT_EQ(a.body,
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32603,\"message\":\"failed to encode result\"}}\n");
}

TEST(McpDatasetTable, IntervalHistoryAndTool) {
  struct Case {
    std::string key;
    int64_t capacity;
    DatasetInfo want;
  };
  // The division to minutes rounds down: 59 records of 1 s give 0, and 3 of 1800 s give 90. The
  // interval suffix counts only at the end of the key, so wifi_link_1m_extra is treated as having
  // none. The tool stays empty even for keys that have one, because ToolForDatasetKey finds it
  // separately.
  const std::vector<Case> cases = {
      {"responsiveness_1s", 300, {"responsiveness_1s", "", 1, 5}},
      {"responsiveness_1s", 59, {"responsiveness_1s", "", 1, 0}},
      {"scores_1m", 60, {"scores_1m", "", 60, 60}},
      {"digest_30m", 48, {"digest_30m", "", 1800, 1440}},
      {"digest_30m", 3, {"digest_30m", "", 1800, 90}},
      {"speed_results", 300, {"speed_results", "", 0, 1440}},
      {"wifi_link_1m_extra", 300, {"wifi_link_1m_extra", "", 0, 1440}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " " + std::to_string(c.capacity));
    EXPECT_EQ(DatasetInfoForKey(c.key, c.capacity), c.want);
  }
  // The tool follows from how the key begins: speed_progress_results goes to the speed tool, and
  // web_responsiveness_results is not taken for a responsiveness dataset. The bare word
  // "responsiveness", with nothing after it, matches no tool.
  const std::vector<std::pair<std::string, std::string>> tools = {
      {"responsiveness_1m", "query_responsiveness"},
      {"scores_1s", "query_scores"},
      {"speed_results", "query_speed"},
      {"speed_30m", "query_speed"},
      {"wifi_link_1s", "query_wifi_link"},
      {"digest_1m", "query_digest"},
      {"reliability_30m", "query_reliability"},
      {"web_responsiveness_results", "query_web_responsiveness"},
      {"system_telemetry_1s", "query_system_telemetry"},
      {"qelring_1m", ""},
      {"speed_progress_results", "query_speed"},
      {"responsiveness", ""},
      {"", ""},
  };
  for (const auto& [key, tool] : tools) EXPECT_EQ(ToolForDatasetKey(key), tool) << key;
}

TEST(McpToolList, InvalidDocumentIsRefusedAtStart) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Covers broken JSON, a top level that is not an array, and an array element that is not an
  // object. Only the start of each message is compared, so the type name that ends the last two is
  // left open.
  const std::vector<Case> cases = {
      {"[{\"name\":", "mcp/tools.json is invalid: unexpected end of JSON input"},
      {"{\"name\":\"x\"}", "mcp/tools.json is invalid: json: cannot unmarshal object into Go value of type"},
      {"[1]", "mcp/tools.json is invalid: json: cannot unmarshal number into Go value of type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto server = McpServer::New(c.text, std::make_shared<FakeData>());
    ASSERT_FALSE(server.has_value());
    EXPECT_TRUE(server.error().Message().starts_with(c.want)) << server.error().Message();
  }
  // The built-in list must pass the same parser, and its size must match the ten names checked in
  // the tool list test.
  auto embedded = ParseMcpToolList(kMcpToolsJson);
  ASSERT_TRUE(embedded.has_value()) << embedded.error().Message();
  EXPECT_EQ(embedded->size(), 10u);
}

// The local API never shows more than its own list: without a datasets
// section it shows nothing, masked.
TEST(McpLocalSection, FollowsTheListenerAndTheSection) {
  config::Datasets with;
  with.API = Section({"scores_1m"}, true);
  // On the sensor's own listener the configured section is ignored. The absent result is what lets
  // the server answer with the full catalogue and unmasked records.
  EXPECT_FALSE(McpLocalSection(false, with).has_value());
  EXPECT_FALSE(McpLocalSection(false, std::nullopt).has_value());
  auto listed = McpLocalSection(true, with);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->Datasets, std::vector<std::string>{"scores_1m"});
  EXPECT_TRUE(listed->Identifiable);
  // With no datasets section the local listener must still get a section, an empty one. Returning
  // nullopt here would be read as the sensor's own port and open every dataset unmasked.
  auto none = McpLocalSection(true, std::nullopt);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->Datasets.empty());
  EXPECT_FALSE(none->Identifiable);
}

}  // namespace
}  // namespace qel::sensorapi
