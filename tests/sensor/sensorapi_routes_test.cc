// Every route of the sensor API, through the router the listeners use, over
// a sensor core on a scratch folder whose cloud is the fake cloud: each
// route with the callers its requirements let in and keep out, the status
// and the shape of the answer; the router's own 404 and 405 answers; the
// order of the middleware around a route.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cloud/qelcloud/signalling.h"
#include "foundation/json/parse.h"
#include "foundation/permissions/permissions.h"
#include "qel_testing.h"
#include "sensor/sensorapi/handlers.h"
#include "sensor/sensorapi/routes.h"
#include "sensorapi_testing.h"
#include "support/fake_cloud.h"

namespace qel::sensorapi {
namespace {

using testing::Caller;
using testing::MakeRequest;
using testing::RecordedResponse;
using testing::StubAuth;

// The shape an answer must have.
enum class Shape {
  kObjectWith,  // a JSON object holding the key `text` (any object when empty)
  kArray,       // a JSON array
  kError,       // the JSON error body; its message is `text` (any when empty)
  kPlain,       // plain text, exactly `text` and a line feed
  kEmpty,       // no body
  kNull,        // the JSON null
  kOk,          // {"status":"ok"}
};

struct RouteCase {
  std::string name;
  Caller caller;
  std::string method;
  std::string target;
  std::string body;
  int status;
  Shape shape;
  std::string text;
  friend void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }
};

class SensorApiRoutesTest : public ::testing::TestWithParam<RouteCase> {
 protected:
  static void SetUpTestSuite() {
    ca_ = new ::qel::testing::TestCa();
    cloud_ = new ::qel::testing::FakeCloud(*ca_);
    cloud_->Route("GET", "/api/v2/device/me/overrides", {.status = 204});
    cloud_->Route("GET", "/api/v1/device/token", {.body = R"({"token":"device-token","expiration":5})"});
    cloud_->Route("GET", "/api/v2/invites/abc", {.body = R"({"id":"i1","invite_code":"abc"})"});
    cloud_->Route("POST", "/api/v1/invites/abc/accept", {.status = 200});
    cloud_->Route("DELETE", "/api/v2/me/links/org1", {.status = 200});
    cloud_->HandlePrefix("POST", "/api/v1/device/deployment", [](const ::qel::testing::CloudRequest& r) {
      if (r.body.find("unknown") != std::string::npos) return ::qel::testing::CloudReply{.status = 404};
      if (r.body.find("taken") != std::string::npos) return ::qel::testing::CloudReply{.status = 409};
      if (r.body.find("broken") != std::string::npos) return ::qel::testing::CloudReply{.status = 502};
      return ::qel::testing::CloudReply{.status = 200};
    });
    sensor::testing::CoreSetup setup;
    setup.ca = ca_;
    setup.cloud_host = cloud_->Host();
    harness_ = new sensor::testing::CoreHarness(setup);
    ASSERT_TRUE(harness_->qel);
    harness_->Certify("sensor-routes");
    ASSERT_TRUE(harness_->Start().has_value());

    HandlerDeps deps;
    deps.qel = harness_->qel.get();
    deps.farlink_pool = std::make_shared<httpbridge::FarlinkPool>();
    handlers_ = new std::shared_ptr<Handlers>(std::make_shared<Handlers>(std::move(deps)));
  }

  static void TearDownTestSuite() {
    delete handlers_;
    delete harness_;
    delete cloud_;
    delete ca_;
  }

  static RecordedResponse Serve(Caller caller, Request r) {
    auto table = RouteTable(*handlers_);
    ListenerChain chain;
    chain.auth = StubAuth(caller);
    auto router = BuildRouter(table, chain);
    EXPECT_TRUE(router.has_value());
    RecordedResponse w;
    (*router)->Serve(r, w);
    return w;
  }

  static inline ::qel::testing::TestCa* ca_ = nullptr;
  static inline ::qel::testing::FakeCloud* cloud_ = nullptr;
  static inline sensor::testing::CoreHarness* harness_ = nullptr;
  static inline std::shared_ptr<Handlers>* handlers_ = nullptr;
};

void ExpectShape(const RouteCase& c, const RecordedResponse& w) {
  if (c.shape == Shape::kPlain) {
    EXPECT_EQ(w.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.body, c.text + "\n");
    return;
  }
  if (c.shape == Shape::kEmpty) {
    EXPECT_EQ(w.body, "");
    return;
  }
  EXPECT_EQ(w.Header("Content-Type"), "application/json");
  ASSERT_FALSE(w.body.empty());
  EXPECT_EQ(w.body.back(), '\n');
  auto v = json::Parse(w.body);
  ASSERT_TRUE(v.has_value()) << w.body;
  switch (c.shape) {
    case Shape::kObjectWith:
      ASSERT_TRUE(v->IsObject()) << w.body;
      if (!c.text.empty()) {
        EXPECT_NE(v->Find(c.text), nullptr) << w.body;
      }
      break;
    case Shape::kArray:
      EXPECT_TRUE(v->IsArray()) << w.body;
      break;
    case Shape::kError: {
      ASSERT_TRUE(v->IsObject()) << w.body;
      ASSERT_EQ(v->AsObject().size(), 1u) << w.body;
      const Value* m = v->Find("message");
      ASSERT_TRUE(m != nullptr && m->IsString()) << w.body;
      if (c.text.empty()) {
        EXPECT_FALSE(m->AsString().empty());
      } else {
        EXPECT_EQ(m->AsString(), c.text);
      }
      break;
    }
    case Shape::kNull:
      EXPECT_TRUE(v->IsNull()) << w.body;
      break;
    case Shape::kOk:
      EXPECT_EQ(w.body, "{\"status\":\"ok\"}\n");
      break;
    default:
      break;
  }
}

TEST_P(SensorApiRoutesTest, AnswersWithStatusAndShape) {
  const RouteCase& c = GetParam();
  RecordedResponse w = Serve(c.caller, MakeRequest(c.caller, c.method, c.target, c.body));
  EXPECT_EQ(w.Code(), c.status) << w.body;
  ExpectShape(c, w);
}

constexpr Caller kNet = Caller::kNetwork;
constexpr Caller kMember = Caller::kMember;
constexpr Caller kAdmin = Caller::kAdmin;
constexpr Caller kLocal = Caller::kLocal;

const char kLocalOnly[] = "Access restricted to local requests only";
const char kInsufficient[] = "Insufficient permissions";

INSTANTIATE_TEST_SUITE_P(
    EveryRoute, SensorApiRoutesTest,
    ::testing::Values(
        // Device and account.
        RouteCase{"Device", kNet, "GET", "/api/v1/device", "", 200, Shape::kObjectWith, "api_version"},
        RouteCase{"DeviceHead", kNet, "HEAD", "/api/v1/device", "", 200, Shape::kObjectWith, "start_time"},
        RouteCase{"DeviceRefreshCapitals", kNet, "GET", "/api/v1/device?refresh=TRUE", "", 200,
                  Shape::kObjectWith, "qel_id"},
        RouteCase{"LegacyLinkWithoutLongToken", kNet, "POST", "/api/v1/device/link", "", 403,
                  Shape::kError, "long-lived user token is required to link a device"},
        RouteCase{"LegacyLinkCloudRefuses", kLocal, "POST", "/api/v1/device/link", "", 500, Shape::kError, ""},
        RouteCase{"LegacyRenameBadBody", kNet, "POST", "/api/v1/device/rename", "{", 400, Shape::kError, ""},
        RouteCase{"LegacyRenameEmptyBody", kNet, "POST", "/api/v1/device/rename", "", 400, Shape::kError, "EOF"},
        RouteCase{"LegacyRenameCloudFails", kAdmin, "POST", "/api/v1/device/rename", R"({"name":"x"})", 500,
                  Shape::kError, ""},
        RouteCase{"LinkTokenNeedsAdmin", kMember, "GET", "/api/v2/device/linktoken", "", 403, Shape::kPlain,
                  kInsufficient},
        RouteCase{"LinkToken", kAdmin, "GET", "/api/v2/device/linktoken", "", 200, Shape::kObjectWith, "token"},
        RouteCase{"InviteNetworkRefused", kAdmin, "GET", "/api/v2/invites/abc", "", 401, Shape::kPlain, kLocalOnly},
        RouteCase{"Invite", kLocal, "GET", "/api/v2/invites/abc", "", 200, Shape::kObjectWith, "invite_code"},
        RouteCase{"InviteBlank", kLocal, "GET", "/api/v2/invites/%20%20", "", 400, Shape::kError,
                  "invite code is required"},
        RouteCase{"AcceptNeedsAdmin", kMember, "POST", "/api/v2/invites/abc/accept", "", 403, Shape::kPlain,
                  kInsufficient},
        RouteCase{"Accept", kAdmin, "POST", "/api/v2/invites/abc/accept", "", 200, Shape::kOk, ""},
        RouteCase{"AcceptBlank", kAdmin, "POST", "/api/v2/invites/%09/accept", "", 400, Shape::kError,
                  "invite code is required"},
        RouteCase{"UnlinkNeedsAdmin", kNet, "DELETE", "/api/v2/device/links/org1", "", 403, Shape::kPlain,
                  kInsufficient},
        RouteCase{"Unlink", kAdmin, "DELETE", "/api/v2/device/links/org1", "", 200, Shape::kOk, ""},
        RouteCase{"UnlinkBlank", kAdmin, "DELETE", "/api/v2/device/links/%20", "", 400, Shape::kError,
                  "organization ID is required"},
        RouteCase{"UnlinkCloudFails", kAdmin, "DELETE", "/api/v2/device/links/org2", "", 500, Shape::kError, ""},
        RouteCase{"RenameNeedsAdmin", kMember, "POST", "/api/v2/device/rename", R"({"name":"x"})", 403,
                  Shape::kPlain, kInsufficient},
        RouteCase{"RenameCloudFails", kAdmin, "POST", "/api/v2/device/rename", R"({"name":"x"})", 500,
                  Shape::kError, ""},
        RouteCase{"DeploymentNeedsAdmin", kMember, "POST", "/api/v2/device/deployment", R"({"token":"t"})", 403,
                  Shape::kPlain, kInsufficient},
        RouteCase{"Deployment", kAdmin, "POST", "/api/v2/device/deployment", R"({"token":"good"})", 200,
                  Shape::kOk, ""},
        RouteCase{"DeploymentUnknown", kAdmin, "POST", "/api/v2/device/deployment", R"({"token":"unknown"})",
                  404, Shape::kError, "deployment token is invalid"},
        RouteCase{"DeploymentTaken", kAdmin, "POST", "/api/v2/device/deployment", R"({"token":"taken"})", 403,
                  Shape::kError, "deployment token failed, device is already linked"},
        RouteCase{"DeploymentCloudFails", kAdmin, "POST", "/api/v2/device/deployment",
                  R"({"token":"broken"})", 500, Shape::kError, ""},
        RouteCase{"DeploymentBadBody", kAdmin, "POST", "/api/v2/device/deployment", "[", 400, Shape::kError, ""},
        RouteCase{"SensorTokenNetworkRefused", kAdmin, "GET", "/api/v2/user/sensor-token", "", 401,
                  Shape::kPlain, kLocalOnly},
        RouteCase{"SensorTokenCloudFails", kLocal, "GET", "/api/v2/user/sensor-token", "", 500, Shape::kError, ""},
        // Summary, nearby, events, logs.
        RouteCase{"Summary", kNet, "GET", "/api/v1/summary", "", 200, Shape::kObjectWith, "version"},
        RouteCase{"NearbyNetworkRefused", kAdmin, "GET", "/api/v1/nearby", "", 401, Shape::kPlain, kLocalOnly},
        RouteCase{"Nearby", kLocal, "GET", "/api/v1/nearby", "", 200, Shape::kObjectWith, ""},
        RouteCase{"TriggerV1", kNet, "POST", "/api/v1/events/nearby_ap.scan/trigger?duration=30s&x=1", "", 200,
                  Shape::kObjectWith, "eventID"},
        RouteCase{"TriggerUnknown", kNet, "POST", "/api/v1/events/runtime.paused/trigger", "", 400,
                  Shape::kError, "event trigger is invalid"},
        RouteCase{"TriggerV2NeedsMember", kNet, "POST", "/api/v2/events/bandwidth.top.refresh/trigger", "", 403,
                  Shape::kPlain, kInsufficient},
        RouteCase{"TriggerV2", kMember, "POST", "/api/v2/events/bandwidth.top.refresh/trigger", "", 200,
                  Shape::kObjectWith, "eventID"},
        RouteCase{"LogsV1", kNet, "GET", "/api/v1/logs", "", 200, Shape::kArray, ""},
        RouteCase{"LogsV2NeedsMember", kNet, "GET", "/api/v2/logs", "", 403, Shape::kPlain, kInsufficient},
        RouteCase{"LogsV2", kMember, "GET", "/api/v2/logs", "", 200, Shape::kArray, ""},
        RouteCase{"PostLogsNetworkRefused", kAdmin, "POST", "/api/v1/logs", "[]", 401, Shape::kPlain, kLocalOnly},
        RouteCase{"PostLogs", kLocal, "POST", "/api/v1/logs", R"([{"level":"fatal","message":"from a test"}])",
                  200, Shape::kEmpty, ""},
        RouteCase{"PostLogsBadBody", kLocal, "POST", "/api/v1/logs", R"({"level":"info"})", 400, Shape::kPlain,
                  "json: cannot unmarshal object into Go value of type []sensorapi.LogEntry"},
        // Farlink (no connection function in this table: a new id fails).
        RouteCase{"FarlinkConnectNetworkRefused", kAdmin, "POST", "/api/v1/farlink/peer/connect", "", 401,
                  Shape::kPlain, kLocalOnly},
        RouteCase{"FarlinkConnectUnavailable", kLocal, "POST", "/api/v1/farlink/peer/connect", "", 500,
                  Shape::kError, "farlink is not available"},
        RouteCase{"FarlinkDisconnectUnknown", kLocal, "POST", "/api/v1/farlink/peer/disconnect", "", 400,
                  Shape::kError, "client not found"},
        RouteCase{"FarlinkStatusUnknown", kLocal, "GET", "/api/v1/farlink/peer/status", "", 400, Shape::kError,
                  "farlink client not found"},
        // Configuration.
        RouteCase{"Config", kNet, "GET", "/api/v2/config", "", 200, Shape::kObjectWith,
                  "sensor_api.measure_server_enabled"},
        RouteCase{"PostConfigNeedsAdmin", kMember, "POST", "/api/v2/config", "{}", 403, Shape::kPlain,
                  kInsufficient},
        RouteCase{"PostConfigBadKey", kAdmin, "POST", "/api/v2/config", R"({"qel.endpoint":[1]})", 500,
                  Shape::kError, "failed to update overrides"},
        RouteCase{"PostConfigUnchanged", kAdmin, "POST", "/api/v2/config", "{}", 200, Shape::kOk, ""},
        // Datasets, MCP, speed test, diagnostics, discrete values, ranges.
        RouteCase{"DatasetsWithoutId", kNet, "GET", "/api/v2/datasets/scores_1m.json", "", 400, Shape::kError,
                  "'id' query parameter is required"},
        RouteCase{"Datasets", kNet, "GET", "/api/v2/datasets/scores_1m.json?id=a", "", 200, Shape::kArray, ""},
        RouteCase{"DatasetsCsv", kNet, "GET", "/api/v2/datasets/scores_1m.csv?id=a", "", 400, Shape::kError,
                  "extension is unsupported"},
        RouteCase{"DatasetsNoExtension", kNet, "GET", "/api/v2/datasets/scores_1m?id=a", "", 400, Shape::kError,
                  "extension is unsupported"},
        RouteCase{"DatasetsUnknown", kNet, "GET", "/api/v2/datasets/nope.json?id=a", "", 404, Shape::kError,
                  "dataset not found: nope"},
        RouteCase{"McpNotPluggedIn", kNet, "POST", "/mcp", "{}", 404, Shape::kPlain, "404 page not found"},
        RouteCase{"SpeedDownloadWithoutServer", kNet, "GET", "/__down?bytes=10", "", 404, Shape::kPlain,
                  "404 page not found"},
        RouteCase{"SpeedUploadWithoutServer", kNet, "POST", "/__up?bytes=1", "x", 404, Shape::kPlain,
                  "404 page not found"},
        RouteCase{"Diagnostics", kNet, "GET", "/api/v2/diagnostics", "", 200, Shape::kObjectWith, "memory"},
        RouteCase{"DiscreteWithoutKey", kNet, "GET", "/api/v3/discrete", "", 400, Shape::kError,
                  "at least one key is required"},
        RouteCase{"Discrete", kNet, "GET", "/api/v3/discrete?key=runtime_power_state&key=public_ip", "", 200,
                  Shape::kArray, ""},
        RouteCase{"DiscreteUnknown", kNet, "GET", "/api/v3/discrete?key=runtime_power_state&key=bogus", "", 500,
                  Shape::kError, "key not found: bogus"},
        RouteCase{"PostDiscreteNetworkRefused", kAdmin, "POST", "/api/v3/discrete/supplemental_wifi", "{}", 401,
                  Shape::kPlain, kLocalOnly},
        RouteCase{"PostDiscrete", kLocal, "POST", "/api/v3/discrete/supplemental_wifi", R"({"ssid":"x"})", 200,
                  Shape::kNull, ""},
        RouteCase{"PostDiscreteNotAllowed", kLocal, "POST", "/api/v3/discrete/public_ip", R"({"a":1})", 400,
                  Shape::kError, "key not allowed: public_ip"},
        RouteCase{"PostDiscreteUnknown", kLocal, "POST", "/api/v3/discrete/bogus", "{}", 400, Shape::kError,
                  "key not found: bogus"},
        RouteCase{"PostDiscreteNotAnObject", kLocal, "POST", "/api/v3/discrete/supplemental_wifi", "[1]", 400,
                  Shape::kError, ""},
        RouteCase{"RangeBadStart", kNet, "GET", "/api/v3/datasets/scores_1m.json/range?start=abc", "", 400,
                  Shape::kError, "invalid start timestamp"},
        RouteCase{"RangeBadEnd", kNet, "GET", "/api/v3/datasets/scores_1m.json/range?start=1&end=2x", "", 400,
                  Shape::kError, "invalid end timestamp"},
        RouteCase{"RangeWithoutStart", kNet, "GET", "/api/v3/datasets/scores_1m.jsonl/range", "", 404,
                  Shape::kError, "startTime is required"},
        RouteCase{"RangeCsv", kNet, "GET", "/api/v3/datasets/scores_1m.csv/range?start=1", "", 400, Shape::kError,
                  "extension is unsupported"},
        RouteCase{"RangeUnknown", kNet, "GET", "/api/v3/datasets/nope.json/range?start=1", "", 404, Shape::kError,
                  "dataset not found: nope"},
        RouteCase{"Catalog", kNet, "GET", "/api/v3/datasets/catalog", "", 200, Shape::kObjectWith, "updated_ts"},
        // The router's own answers.
        RouteCase{"UnknownPath", kNet, "GET", "/api/v1/nothing", "", 404, Shape::kPlain, "404 page not found"},
        RouteCase{"TrailingSlash", kNet, "GET", "/api/v1/device/", "", 404, Shape::kPlain, "404 page not found"},
        RouteCase{"WrongMethod", kNet, "DELETE", "/api/v1/device", "", 405, Shape::kPlain, "Method Not Allowed"},
        RouteCase{"EmptyWildcard", kNet, "POST", "/api/v1/events//trigger", "", 404, Shape::kPlain,
                  "404 page not found"}),
    [](const ::testing::TestParamInfo<RouteCase>& info) { return info.param.name; });

// A farlink connect answers 403 when the cloud refuses the session and 500
// for any other failure, with the error's text; the local-network flag
// follows the permissions policy.
TEST_F(SensorApiRoutesTest, FarlinkConnectFailures) {
  struct Case {
    Error error;
    bool local_network_disabled;
    int status;
  };
  for (const Case& c : std::vector<Case>{{qelcloud::kErrFarlinkNotAuthorized, false, 403},
                                         {Error("ice failed"), true, 500}}) {
    std::optional<bool> local_allowed;
    HandlerDeps deps;
    deps.qel = harness_->qel.get();
    deps.farlink_pool = std::make_shared<httpbridge::FarlinkPool>();
    deps.policy = permissions::NewPolicy({.DisableLocalNetwork = c.local_network_disabled});
    deps.farlink_connect = [&](const runtime::Context&, std::string_view id, bool allowed)
        -> Expected<std::pair<std::shared_ptr<farlink::Client>, httpbridge::FarlinkPool::Unregister>> {
      EXPECT_EQ(id, "peer-1");
      local_allowed = allowed;
      return Unexpected(c.error);
    };
    auto table = RouteTable(std::make_shared<Handlers>(std::move(deps)));
    ListenerChain chain;
    chain.auth = StubAuth(Caller::kLocal);
    auto router = BuildRouter(table, chain);
    ASSERT_TRUE(router.has_value());
    Request r = MakeRequest(Caller::kLocal, "POST", "/api/v1/farlink/peer-1/connect");
    RecordedResponse w;
    (*router)->Serve(r, w);
    EXPECT_EQ(w.Code(), c.status);
    EXPECT_EQ(w.body, "{\"message\":\"" + c.error.Message() + "\"}\n");
    EXPECT_EQ(local_allowed, !c.local_network_disabled);
  }
}

// The table has the 31 routes, each requirement as the route needs it.
TEST(SensorApiRouteTable, RequirementsAndFlags) {
  auto table = RouteTable(nullptr);
  ASSERT_EQ(table.size(), 31u);
  int local_only = 0, admin = 0, member = 0, skip_cert = 0, compressed = 0, local_api = 0;
  for (const Route& r : table) {
    local_only += r.auth.local_only;
    admin += r.auth.required_role == RoleType::kAdmin;
    member += r.auth.required_role == RoleType::kMember;
    skip_cert += r.auth.skip_client_cert_validation;
    compressed += r.compressed;
    local_api += r.local_api;
  }
  EXPECT_EQ(local_only, 8);
  EXPECT_EQ(admin, 6);  // config, rename, and the four account routes
  EXPECT_EQ(member, 2);
  EXPECT_EQ(skip_cert, 2);
  EXPECT_EQ(compressed, 3);
  EXPECT_EQ(local_api, 6);
}

// Transport innermost (first listed first), compression next for a
// compressed route only, authentication outermost.
TEST(SensorApiRouteTable, ChainOrder) {
  std::vector<std::string> trace;
  auto tag = [&trace](std::string name) -> Middleware {
    return [&trace, name](HandlerFunc next) -> HandlerFunc {
      return [&trace, name, next](Request& r, Response& w) {
        trace.push_back(name);
        next(r, w);
      };
    };
  };
  std::vector<Route> routes = {
      {"GET", "/plain", [&](Request&, Response&) { trace.push_back("handler"); }, false, {}, false},
      {"GET", "/zipped", [&](Request&, Response&) { trace.push_back("handler"); }, true, {}, false},
  };
  ListenerChain chain;
  chain.transport = {tag("cors"), tag("alt-svc")};
  chain.compression = tag("gzip");
  chain.auth = [&](const AuthRequirements&) { return tag("auth"); };
  auto router = BuildRouter(routes, chain);
  ASSERT_TRUE(router.has_value());

  for (const auto& [path, want] :
       std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"/plain", {"auth", "alt-svc", "cors", "handler"}},
           {"/zipped", {"auth", "gzip", "alt-svc", "cors", "handler"}}}) {
    trace.clear();
    Request r = MakeRequest(Caller::kNetwork, "GET", path);
    RecordedResponse w;
    (*router)->Serve(r, w);
    EXPECT_EQ(trace, want) << path;
  }
}

}  // namespace
}  // namespace qel::sensorapi
