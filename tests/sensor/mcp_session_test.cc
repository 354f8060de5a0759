// The MCP endpoint on a running sensor API over a real core: a whole session
// with curl over HTTPS (initialize, the tool list, every tool, the resources,
// ping, notifications, malformed requests, batches, the body limit), and the
// same endpoint on the plain local API, where its dataset list, the Host and
// Origin guards and the API key apply.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/json/parse.h"
#include "foundation/runtime/manual_clock.h"
#include "qel_testing.h"
#include "records/datasets/kinds/measures.h"
#include "sensor/api_testing.h"
#include "sensor/sensorapi/handlers.h"
#include "sensor/sensorapi/mcp_protocol.h"
#include "sensor/sensorapi/mcp_route.h"
#include "sensor/sensorapi/sensor_routes.h"
#include "shared/config/config_override.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace qel::sensorapi::testing {
namespace {

using ::qel::testing::Eventually;
using ::qel::testing::TempDir;

// The dataset that WriteProgress fills. BufferHolds counts its records, and the list test looks
// for this key among the listed datasets.
constexpr char kProgress[] = "speed_progress_results";

// A JSON-RPC request text.
std::string Rpc(std::string_view method, std::string_view params = "", int id = 1) {
  // The id goes in as a bare number and the method is quoted but not escaped, so callers pass
  // plain method names. Rpc("ping", "", 9) gives {"jsonrpc":"2.0","id":9,"method":"ping"}.
  std::string body = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + std::string(method) + "\"";
  // Params are pasted in as they come and must already be JSON text. With an empty string the
  // member is left out altogether instead of being sent as null or {}.
  if (!params.empty()) body += ",\"params\":" + std::string(params);
  return body + "}";
}

// Wraps a tool name and its arguments in a tools/call request. The arguments must be a finished
// JSON object, and the request id is always 1, which the exact error bodies below rely on.
std::string ToolCall(std::string_view name, std::string_view arguments = "{}") {
  return Rpc("tools/call", R"({"name":")" + std::string(name) + R"(","arguments":)" + std::string(arguments) + "}");
}

// The parsed answer; null when the body is not JSON.
Value Parsed(const CurlAnswer& a) {
  // Tests that chain Find(...)-> on the value without a check need a JSON body that really has the
  // member.
  auto v = json::Parse(a.body);
  return v ? *v : Value();
}

// A tool answer's text and whether it is a tool error.
std::pair<std::string, bool> ToolText(const CurlAnswer& a) {
  // A JSON-RPC error answer carries "error" in place of "result". It comes back as a marker
  // followed by the whole body, so that a failed expectation prints what the server said. The flag
  // is false there, because a protocol error is not a tool error.
  Value v = Parsed(a);
  const Value* result = v.Find("result");
  if (result == nullptr || result->Find("content") == nullptr) return {"<not a tool result> " + a.body, false};
  // A missing isError counts as success. Only the first content element is read, so the array must
  // not be empty.
  const Value* is_error = result->Find("isError");
  return {result->Find("content")->AsArray()[0].Find("text")->AsString(), is_error != nullptr && is_error->AsBool()};
}

// Runs one HTTPS server over a real core for each test. The handlers and the server task hold
// plain pointers into harness_ and server_, so TearDown has to end them in a fixed order. The
// local API is not opened here; the tests that need it call ConfigureLocalAPI with a port of their
// own.
class McpSessionTest : public ::testing::Test {
 protected:
  // A failed ASSERT here returns at once. The test body is then skipped but TearDown still runs,
  // so TearDown must cope with a server_ that was never made.
  void SetUp() override {
    harness_ = std::make_unique<sensor::testing::CoreHarness>(sensor::testing::CoreSetup{});
    ASSERT_TRUE(harness_->qel);
    ASSERT_TRUE(harness_->Start().has_value());
    HandlerDeps deps;
    // The handlers get the core as a plain pointer, which is why harness_ must outlive the server
    // that owns them.
    deps.qel = harness_->qel.get();
    auto mcp = NewMcpHandler(*harness_->qel);
    ASSERT_TRUE(mcp.has_value()) << mcp.error().Message();
    deps.mcp = std::move(*mcp);
    ServerOptions o;
    o.routes = SensorRoutes(std::make_shared<Handlers>(std::move(deps)));
    o.account_info = [] { return AccountWithOrgs(); };
    // Client certificates are checked against the same test authority that issued client1, the
    // certificate Post presents.
    o.client_roots = std::make_shared<tls::CaPool>(pki_.roots);
    o.sensor_addresses = {"127.0.0.1"};
    o.clock = &clock_;
    auto server = Server::New(std::move(o));
    ASSERT_TRUE(server.has_value()) << server.error().Message();
    server_ = std::move(*server);
    server_->SetTLSCert(pki_.server_cert);
    port_ = http::testing::FreePort();
    // The task captures the server pointer instead of the fixture. It uses the group's own
    // context, so tasks_.Cancel() is what ends StartH2.
    Server* s = server_.get();
    tasks_.Run("h2", [s, port = static_cast<uint16_t>(port_), ctx = tasks_.Context()] {
      return s->StartH2(ctx, port, false);
    });
    // The server starts on another task. Without this wait the first curl could reach the port
    // before anything listens and be refused.
    http::testing::WaitForPort(port_);
  }

  // The order matters: the local API is set to port 0, then the HTTPS task is cancelled and
  // awaited for up to 30 seconds, and only then is the server it runs on destroyed. The core goes
  // last because the handlers point into it.
  void TearDown() override {
    if (server_) server_->ConfigureLocalAPI(service_, 0);
    tasks_.Cancel();
    EXPECT_TRUE(tasks_.Stop(std::chrono::seconds(30)).Ok());
    server_.reset();
    harness_.reset();
  }

  // POST /mcp over HTTPS with our client certificate.
  CurlAnswer Post(const std::string& body, std::vector<std::string> extra = {}) const {
    // curl checks the server's certificate against the test root and presents client1's
    // certificate and key.
    std::vector<std::string> args = {"--cacert", pki_.ca.RootPath(), "--cert", pki_.client1.chain_path,
                                     "--key", pki_.client1.key_path, "-X", "POST"};
    args.insert(args.end(), extra.begin(), extra.end());
    // curl sends every -H it is given, so adding the JSON type beside a caller's own would send
    // two Content-Type headers. The form body case needs its type to be the only one.
    if (!HasContentType(extra)) args.insert(args.end(), {"-H", "Content-Type: application/json"});
    // --data-binary sends the text unchanged, line breaks included. A body that starts with "@" is
    // taken as a file name, which is how the bodies of about one mebibyte are sent without passing
    // them on the command line.
    args.insert(args.end(), {"--data-binary", body, "https://127.0.0.1:" + std::to_string(port_) + "/mcp"});
    return Curl(args);
  }

  // POST /mcp on the local API.
  CurlAnswer LocalPost(int port, const std::string& body, std::vector<std::string> extra = {}) const {
    // Plain HTTP without certificates. The JSON type is always added, so extra must not bring a
    // Content-Type of its own.
    std::vector<std::string> args = {"-X", "POST", "-H", "Content-Type: application/json"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"--data-binary", body, "http://127.0.0.1:" + std::to_string(port) + "/mcp"});
    return Curl(args);
  }

  // Looks at every argument, the "-H" flags too, and matches the header name only in this
  // spelling.
  static bool HasContentType(const std::vector<std::string>& extra) {
    for (const auto& e : extra) {
      if (e.starts_with("Content-Type:")) return true;
    }
    return false;
  }

  // Records one progress measurement whose byte count serves as its mark: n should come back as
  // bytes_transferred in a query_speed answer. The record may not be readable at once, so callers
  // wait with BufferHolds before they query.
  void WriteProgress(int64_t n) {
    datasets::SpeedProgressMeasure m;
    m.TestUUID = "t";
    m.TestType = "content";
    m.Direction = "download";
    m.BytesTransferred = n;
    harness_->qel->Store()->RecordBandwidthProgress(m);
  }

  // Polls until the buffer holds exactly n records. Having more than n never satisfies it, so n
  // must count everything the test has written so far.
  bool BufferHolds(size_t n) {
    return Eventually([&] {
      auto records = harness_->qel->Store()->LastRecords(kProgress, 1000);
      return records && records->size() == n;
    });
  }

  // Sets datasets.api through a remote override on the running core. datasets_json must be the
  // text of a JSON array. A failed ASSERT leaves only this helper; the calling test goes on,
  // marked as failed.
  void ListOnLocalApi(std::string_view datasets_json) {
    auto layer = config::NewConfigOverride("c1", "cloud", R"({"datasets.api":)" + std::string(datasets_json) + "}",
                                           qeltime::Time::FromUnixMilli(1700000000000));
    ASSERT_TRUE(layer.has_value()) << layer.error().Message();
    ASSERT_TRUE(harness_->config->UpdateRemoteOverrides(*layer).has_value());
  }

  http::testing::Pki pki_;
  // The server keeps a pointer to this clock, so it is declared before server_ and destroyed after
  // it. No test here advances it.
  runtime::ManualClock clock_;
  std::unique_ptr<sensor::testing::CoreHarness> harness_;
  std::unique_ptr<Server> server_;
  async::TaskGroup tasks_{"mcp-test"};
  runtime::Context service_;
  int port_ = 0;
};

// Follows a client's usual order over one server: initialize, the initialized notification,
// discovery, then the calls. Each Post is a separate curl run, so nothing carries over between the
// steps on the client's side.
TEST_F(McpSessionTest, WholeSessionOverHttps) {
  // initialize, then the client's notification.
  CurlAnswer init = Post(Rpc("initialize", R"({"protocolVersion":"2025-03-26","capabilities":{}})"));
  // A non-zero exit code means that curl got no usable answer at all. Stopping here keeps curl's
  // own error text from being buried under failed comparisons.
  ASSERT_EQ(init.exit_code, 0) << init.err;
  EXPECT_EQ(init.status, 200);
  EXPECT_EQ(init.headers["content-type"], "application/json");
  EXPECT_EQ(Parsed(init).Find("result")->Find("protocolVersion")->AsString(), "2025-03-26");
  EXPECT_TRUE(init.body.ends_with("}\n"));

  // The message has no id, which makes it a notification: the server acknowledges it with 202 and
  // sends no JSON-RPC body.
  CurlAnswer initialized = Post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                                {"-H", "MCP-Protocol-Version: 2025-03-26"});
  EXPECT_EQ(initialized.status, 202);
  EXPECT_EQ(initialized.body, "");

  // The tool list.
  CurlAnswer list = Post(Rpc("tools/list"), {"-H", "MCP-Protocol-Version: 2025-03-26"});
  ASSERT_EQ(list.status, 200);
  // The ten are get_summary, list_datasets and the eight query tools in the loop below.
  EXPECT_EQ(Parsed(list).Find("result")->Find("tools")->size(), 10u);

  // Every tool. The datasets come from list_datasets; a record written now
  // must come back through query_speed.
  WriteProgress(4242);
  ASSERT_TRUE(BufferHolds(1));
  auto [summary, summary_error] = ToolText(Post(ToolCall("get_summary")));
  EXPECT_FALSE(summary_error) << summary;
  EXPECT_TRUE(json::Parse(summary).has_value()) << summary;

  auto [listed_text, listed_error] = ToolText(Post(ToolCall("list_datasets")));
  ASSERT_FALSE(listed_error) << listed_text;
  auto listed = json::Parse(listed_text);
  ASSERT_TRUE(listed.has_value() && listed->IsArray()) << listed_text;
  // emplace keeps the first key stored for a tool, so later datasets of the same tool do not
  // replace it.
  std::map<std::string, std::string> dataset_of_tool;  // the first listed dataset of each tool
  bool progress_listed = false;
  for (const Value& info : listed->AsArray()) {
    const std::string& key = info.Find("key")->AsString();
    const std::string& tool = info.Find("tool")->AsString();
    // The listing is checked against the functions that define the mapping and the history length,
    // using the store's real buffer capacity, so no table of datasets has to be kept here.
    EXPECT_EQ(tool, ToolForDatasetKey(key));
    EXPECT_EQ(info.Find("history_minutes")->AsInt(),
              DatasetInfoForKey(key, harness_->qel->Store()->BufferCapacity(key)).HistoryMinutes);
    if (key == kProgress) progress_listed = true;
    // A dataset may be listed without a tool. It cannot be queried by one, so it is left out of
    // the map.
    if (!tool.empty()) dataset_of_tool.emplace(tool, key);
  }
  EXPECT_TRUE(progress_listed) << listed_text;

  for (std::string tool : {"query_responsiveness", "query_scores", "query_speed", "query_system_telemetry",
                           "query_wifi_link", "query_digest", "query_reliability", "query_web_responsiveness"}) {
    SCOPED_TRACE(tool);
    auto it = dataset_of_tool.find(tool);
    // A tool without a listed dataset is still called, with a made-up name: substr(6) cuts
    // "query_", so query_speed would ask for "speed_absent". That must come back as a tool error
    // naming the dataset.
    const std::string dataset = it != dataset_of_tool.end() ? it->second : tool.substr(6) + "_absent";
    auto [text, is_error] = ToolText(Post(ToolCall(tool, R"({"dataset":")" + dataset + R"(","limit":5})")));
    if (it == dataset_of_tool.end()) {
      EXPECT_TRUE(is_error);
      EXPECT_EQ(text, "dataset not found: " + dataset);
    } else {
      EXPECT_FALSE(is_error) << text;
      EXPECT_TRUE(json::Parse(text).has_value()) << text;
    }
  }
  // The loop only proves that each answer is JSON. This query proves that the value written above
  // travels through the store and out of the tool.
  auto [progress, progress_error] = ToolText(Post(ToolCall("query_speed", R"({"dataset":"speed_progress_results"})")));
  EXPECT_FALSE(progress_error);
  EXPECT_NE(progress.find("\"bytes_transferred\":4242"), std::string::npos) << progress;

  // Resources.
  CurlAnswer resources = Post(Rpc("resources/list"));
  EXPECT_EQ(Parsed(resources).Find("result")->Find("resources")->size(), 2u);
  CurlAnswer reference = Post(Rpc("resources/read", R"({"uri":"qel://reference"})"));
  EXPECT_NE(reference.body.find("\"mimeType\":\"text/markdown\""), std::string::npos) << reference.body;

  // ping, with and without an acceptable version.
  EXPECT_EQ(Post(Rpc("ping", "", 9)).body, "{\"jsonrpc\":\"2.0\",\"id\":9,\"result\":{}}\n");
  CurlAnswer old = Post(Rpc("ping"), {"-H", "MCP-Protocol-Version: 2024-11-05"});
  // A refused version fails at the HTTP level, with status 400 and plain text, before there is any
  // JSON-RPC answer.
  EXPECT_EQ(old.status, 400);
  EXPECT_EQ(old.body, "unsupported protocol version\n");
  EXPECT_EQ(old.headers["content-type"], "text/plain; charset=utf-8");
}

// Errors in the JSON-RPC message itself arrive with status 200 and an error object. Only the wrong
// media type and the wrong HTTP method show up as HTTP error statuses.
TEST_F(McpSessionTest, FailuresOverHttps) {
  TempDir dir;
  // Just over the limit, and otherwise a valid request.
  std::string big = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")";
  // The limit is 1 << 20 = 1048576 bytes. The padding brings the text to 1048577, and the three
  // closing characters make it 1048580, four bytes over.
  big.append((1 << 20) - big.size() + 1, 'x');
  big += "\"}}";
  const std::string big_file = dir.Write("big.json", big);
  std::string fits = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")";
  // Three bytes are held back for the closing quote and braces, so the finished text is exactly
  // 1048576 bytes and must still be accepted.
  fits.append((1 << 20) - fits.size() - 3, 'x');
  fits += "\"}}";
  ASSERT_EQ(fits.size(), size_t{1} << 20);
  const std::string fits_file = dir.Write("fits.json", fits);

  // The id is null because no request id could be taken from the body.
  const std::string parse_error = "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"parse error\"}}\n";
  // The extra arguments go straight to curl. want_body is compared in full, including the line
  // break that ends each JSON answer.
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> extra;
    int want_status;
    std::string want_body;
  };
  // The batch holds two valid pings yet gets one parse error for the whole array. An unknown tool
  // is a JSON-RPC error, code -32601, unlike an unknown dataset, which is a tool error inside a
  // result.
  const std::vector<Case> cases = {
      {"malformed", "{\"jsonrpc\"", {}, 200, parse_error},
      {"batch", "[" + Rpc("ping") + "," + Rpc("ping", "", 2) + "]", {}, 200, parse_error},
      {"body over one mebibyte", "@" + big_file, {}, 200, parse_error},
      {"body of exactly one mebibyte", "@" + fits_file, {}, 200, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n"},
      {"another jsonrpc", R"({"jsonrpc":"1.0","id":3,"method":"ping"})", {}, 200,
       "{\"jsonrpc\":\"2.0\",\"id\":3,\"error\":{\"code\":-32600,\"message\":\"invalid jsonrpc version\"}}\n"},
      {"unknown method", Rpc("sampling/createMessage"), {}, 200,
       "{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32601,\"message\":\"method not found: "
       "sampling/createMessage\"}}\n"},
      {"unknown tool", ToolCall("rm"), {}, 200,
       "{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32601,\"message\":\"unknown tool: rm\"}}\n"},
      {"invalid params", Rpc("tools/call", "\"x\""), {}, 200,
       "{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32602,\"message\":\"invalid params\"}}\n"},
      {"unknown resource", Rpc("resources/read", R"({"uri":"file:///etc/passwd"})"), {}, 200,
       "{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32602,\"message\":\"unknown resource: "
       "file:///etc/passwd\"}}\n"},
      {"form body", Rpc("ping"), {"-H", "Content-Type: application/x-www-form-urlencoded"}, 415,
       "Unsupported Media Type\n"},
      {"notification of an unknown method", R"({"jsonrpc":"2.0","method":"x/y"})", {}, 202, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CurlAnswer a = Post(c.body, c.extra);
    ASSERT_EQ(a.exit_code, 0) << a.err;
    EXPECT_EQ(a.status, c.want_status);
    EXPECT_EQ(a.body, c.want_body);
  }
  // GET is not the route's method.
  CurlAnswer get = Curl({"--cacert", pki_.ca.RootPath(), "--cert", pki_.client1.chain_path, "--key",
                         pki_.client1.key_path, "https://127.0.0.1:" + std::to_string(port_) + "/mcp"});
  // Without -X and without a body curl sends GET, so the path is right and only the method is
  // refused.
  EXPECT_EQ(get.status, 405);
}

// Both APIs read the same store. The test sets their answers side by side to show that the dataset
// list narrows only the local one.
TEST_F(McpSessionTest, LocalApiListsOnlyItsDatasetsAndKeepsItsGuards) {
  ListOnLocalApi(R"(["speed_progress_results","responsiveness_1s"])");
  WriteProgress(77);
  ASSERT_TRUE(BufferHolds(1));
  const int port = http::testing::FreePort();
  // The requests follow without WaitForPort, so the port must already accept connections when this
  // call returns.
  server_->ConfigureLocalAPI(service_, port);

  auto [listed, listed_error] = ToolText(LocalPost(port, ToolCall("list_datasets")));
  EXPECT_FALSE(listed_error);
  auto v = json::Parse(listed);
  ASSERT_TRUE(v.has_value()) << listed;
  // Both configured keys are listed in the configured order, although this test has written
  // records only to the first.
  ASSERT_EQ(v->size(), 2u);
  EXPECT_EQ(v->AsArray()[0].Find("key")->AsString(), "speed_progress_results");
  EXPECT_EQ(v->AsArray()[1].Find("key")->AsString(), "responsiveness_1s");

  auto [progress, progress_error] = ToolText(LocalPost(port, ToolCall("query_speed", R"({"dataset":"speed_progress_results"})")));
  EXPECT_FALSE(progress_error);
  EXPECT_NE(progress.find("\"bytes_transferred\":77"), std::string::npos) << progress;
  // In the store, not in the list: refused here, served on the sensor port.
  auto [scores, scores_error] = ToolText(LocalPost(port, ToolCall("query_scores", R"({"dataset":"scores_1m"})")));
  EXPECT_TRUE(scores_error);
  EXPECT_EQ(scores, "dataset not found: scores_1m");
  EXPECT_FALSE(ToolText(Post(ToolCall("query_scores", R"({"dataset":"scores_1m"})"))).second);

  struct Case {
    std::string name;
    std::vector<std::string> extra;
    int want_status;
    std::string want_body;  // "" : only the status is checked
    // When this is empty, the answer must not carry the allow-origin header at all.
    std::string want_allow_origin;
  };
  // An explicit Host header replaces the one curl derives from the URL. The accepted Origin names
  // port 8080, which has no tie to the API's own port, and it comes back unchanged in the
  // allow-origin header.
  const std::vector<Case> cases = {
      {"plain request", {}, 200, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n", ""},
      {"localhost Host", {"-H", "Host: localhost"}, 200, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n", ""},
      {"foreign Host", {"-H", "Host: attacker.example"}, 403, "invalid Host header\n", ""},
      {"foreign Origin", {"-H", "Origin: https://attacker.example"}, 403, "origin not allowed\n", ""},
      {"loopback Origin", {"-H", "Origin: http://127.0.0.1:8080"}, 200, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n",
       "http://127.0.0.1:8080"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CurlAnswer a = LocalPost(port, Rpc("ping"), c.extra);
    ASSERT_EQ(a.exit_code, 0) << a.err;
    EXPECT_EQ(a.status, c.want_status);
    EXPECT_EQ(a.body, c.want_body);
    if (c.want_allow_origin.empty()) {
      EXPECT_FALSE(a.headers.contains("access-control-allow-origin"));
    } else {
      EXPECT_EQ(a.headers["access-control-allow-origin"], c.want_allow_origin);
    }
  }
}

// The third argument sets the key for the local API. Without it, even ping is refused with a
// plain-text 401 and not a JSON-RPC error; the same request with the key as a bearer token is
// answered normally.
TEST_F(McpSessionTest, LocalApiWithAKeyNeedsIt) {
  const int port = http::testing::FreePort();
  server_->ConfigureLocalAPI(service_, port, "mcp-key");
  CurlAnswer without = LocalPost(port, Rpc("ping"));
  EXPECT_EQ(without.status, 401);
  EXPECT_EQ(without.body, "unauthorized\n");
  CurlAnswer with = LocalPost(port, Rpc("ping"), {"-H", "Authorization: Bearer mcp-key"});
  EXPECT_EQ(with.status, 200);
  EXPECT_EQ(with.body, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n");
}

}  // namespace
}  // namespace qel::sensorapi::testing
