// Every route of the sensor API, through the router the listeners use, over
// a sensor core on a scratch folder whose cloud is the fake cloud: each
// route with the callers its requirements let in and keep out, the status
// and the shape of the answer; the router's own 404 and 405 answers; the
// order of the middleware around a route.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cloud/qelcloud/signalling.h"
#include "foundation/json/parse.h"
#include "foundation/permissions/permissions.h"
#include "foundation/runtime/manual_clock.h"
#include "net/http_testing.h"
#include "qel_testing.h"
#include "sensor/sensorapi/handlers.h"
#include "sensor/sensorapi/routes.h"
#include "sensor/api_testing.h"
#include "sensor/sensorapi/sensor_routes.h"
#include "sensorapi_testing.h"
#include "support/temp_dir.h"
#include "support/fake_cloud.h"

namespace qel::sensorapi {
namespace {

using testing::Caller;
using testing::MakeRequest;
using testing::RecordedResponse;
using testing::LongClaims;
using testing::ShortClaims;
using testing::Signed;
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
  kBytes,       // an uncacheable octet stream of exactly `text` bytes
  kAdmitted,    // anything the route's handler answers (not checked)
};

// One request and its expected answer. `target` may carry a query, and the meaning of `text`
// depends on `shape`: a key, an error message, a whole body or a byte count.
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

// A sensor core on a scratch folder whose cloud is the fake cloud, with the
// routes' handlers over it.
struct CoreWithCloud {
  // The cloud's answers are set before the core starts, so whatever the core asks for from then on
  // finds them. There is none for renaming or linking a device, and the cases that get as far as
  // the cloud with those expect a 500.
  CoreWithCloud() {
    cloud.Route("GET", "/api/v2/device/me/overrides", {.status = 204});
    cloud.Route("GET", "/api/v1/device/token", {.body = R"({"token":"device-token","expiration":5})"});
    cloud.Route("GET", "/api/v2/invites/abc", {.body = R"({"id":"i1","invite_code":"abc"})"});
    // The sensor's own route is "/api/v2/invites/abc/accept", but the call to the cloud goes to
    // the v1 path. Changing one of the two does not change the other.
    cloud.Route("POST", "/api/v1/invites/abc/accept", {.status = 200});
    // Only "org1" can be unlinked; the case that unlinks "org2" relies on there being no answer
    // for it and expects a 500.
    cloud.Route("DELETE", "/api/v2/me/links/org1", {.status = 200});
    // The token in the request body picks the cloud's reply, so one route covers each outcome. The
    // sensor translates them: "unknown" gives 404 and stays 404, "taken" gives 409 and becomes
    // 403, "broken" gives 502 and becomes 500, and any other token succeeds.
    cloud.HandlePrefix("POST", "/api/v1/device/deployment", [](const ::qel::testing::CloudRequest& r) {
      if (r.body.find("unknown") != std::string::npos) return ::qel::testing::CloudReply{.status = 404};
      if (r.body.find("taken") != std::string::npos) return ::qel::testing::CloudReply{.status = 409};
      if (r.body.find("broken") != std::string::npos) return ::qel::testing::CloudReply{.status = 502};
      return ::qel::testing::CloudReply{.status = 200};
    });
    sensor::testing::CoreSetup setup;
    setup.ca = &ca;
    setup.cloud_host = cloud.Host();
    harness = std::make_unique<sensor::testing::CoreHarness>(setup);
    // A constructor has no result to return, so a core that could not be built shows as `started`
    // left false and `handlers` left null. The suites assert `started` before they use anything
    // else.
    if (!harness->qel) return;
    harness->Certify("sensor-routes");
    started = harness->Start().has_value();
    HandlerDeps deps;
    deps.qel = harness->qel.get();
    // The pool is given without a connection function, which is why connecting a new peer through
    // these handlers answers "farlink is not available".
    deps.farlink_pool = std::make_shared<httpbridge::FarlinkPool>();
    handlers = std::make_shared<Handlers>(std::move(deps));
  }

  ::qel::testing::TestCa ca;
  ::qel::testing::FakeCloud cloud{ca};
  // The order of the members matters. They are destroyed from last to first: this struct lets go
  // of the handlers, which hold a plain pointer to the core, before the core itself, and the core
  // goes before the cloud it talks to and the CA that the cloud was built from.
  std::unique_ptr<sensor::testing::CoreHarness> harness;
  bool started = false;
  std::shared_ptr<Handlers> handlers;
};

class SensorApiRoutesTest : public ::testing::TestWithParam<RouteCase> {
 protected:
  // One core serves all cases of a suite, so what a case changes is still there for the next.
  // gtest treats the parameterised cases and the TEST_F below as two suites, so this runs once for
  // each, and the second builds a new core after the first was deleted.
  static void SetUpTestSuite() {
    core_ = new CoreWithCloud();
    ASSERT_TRUE(core_->started);
    harness_ = core_->harness.get();
    // This points at the core's own shared pointer and takes no share in it, so deleting the core
    // is enough to release the handlers. It may be used only between set-up and tear-down.
    handlers_ = &core_->handlers;
  }

  static void TearDownTestSuite() {
    // The core is held by a plain static pointer, so nothing else would destroy it. Clearing the
    // pointer leaves it ready for the next suite on this fixture.
    delete core_;
    core_ = nullptr;
  }

  // Sends one request through a newly built router with stub authentication that takes the caller
  // as given. The chain has no transport or compression middleware, so the headers recorded come
  // from the route, the stub or the router. The request is taken by value because serving it needs
  // an object that can be changed.
  static RecordedResponse Serve(Caller caller, Request r) {
    auto table = RouteTable(*handlers_);
    ListenerChain chain;
    chain.auth = StubAuth(caller);
    auto router = BuildRouter(table, chain);
    // ASSERT would need a function returning void, so this one can only record the failure.
    EXPECT_TRUE(router.has_value());
    RecordedResponse w;
    (*router)->Serve(r, w);
    return w;
  }

  static inline CoreWithCloud* core_ = nullptr;
  static inline sensor::testing::CoreHarness* harness_ = nullptr;
  static inline std::shared_ptr<Handlers>* handlers_ = nullptr;
};

// Checks an answer's body and content headers against `shape` and `text`.
void ExpectShapeOf(Shape shape, const std::string& text, const http::Header& header,
                   const std::string& body) {
  // The shapes that are not JSON are settled first, each with its own return. What is left shares
  // the checks on content type, final line feed and parsing before the switch looks at the value.
  // A new shape that is not JSON therefore needs its own branch above those checks.
  if (shape == Shape::kAdmitted) return;
  if (shape == Shape::kPlain) {
    EXPECT_EQ(header.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(body, text + "\n");
    return;
  }
  // No content type is checked here, as an answer without a body need not name one.
  if (shape == Shape::kEmpty) {
    EXPECT_EQ(body, "");
    return;
  }
  if (shape == Shape::kBytes) {
    EXPECT_EQ(header.Get("Content-Type"), "application/octet-stream");
    EXPECT_EQ(header.Get("Cache-Control"), "no-store, no-cache, must-revalidate, proxy-revalidate");
    // For this shape `text` is a decimal count, so "10" means a body of ten bytes. The bytes
    // themselves are not compared.
    EXPECT_EQ(body.size(), std::stoul(text));
    return;
  }
  EXPECT_EQ(header.Get("Content-Type"), "application/json");
  ASSERT_FALSE(body.empty());
  // JSON answers end with a line feed, as Go's json.Encoder writes them. An answer without it
  // fails even if it parses.
  EXPECT_EQ(body.back(), '\n');
  auto v = json::Parse(body);
  // A failed ASSERT leaves this function but not the test that called it; the caller goes on to
  // its next check.
  ASSERT_TRUE(v.has_value()) << body;
  switch (shape) {
    case Shape::kObjectWith:
      ASSERT_TRUE(v->IsObject()) << body;
      if (!text.empty()) {
        EXPECT_NE(v->Find(text), nullptr) << body;
      }
      break;
    case Shape::kArray:
      EXPECT_TRUE(v->IsArray()) << body;
      break;
    case Shape::kError: {
      ASSERT_TRUE(v->IsObject()) << body;
      // The error body must hold the message and nothing else, so an added field fails here even
      // when the message is right.
      ASSERT_EQ(v->AsObject().size(), 1u) << body;
      const Value* m = v->Find("message");
      ASSERT_TRUE(m != nullptr && m->IsString()) << body;
      // An empty `text` is used where the wording is not fixed by the case, such as a parser's or
      // the cloud's error. The message must still say something.
      if (text.empty()) {
        EXPECT_FALSE(m->AsString().empty());
      } else {
        EXPECT_EQ(m->AsString(), text);
      }
      break;
    }
    case Shape::kNull:
      EXPECT_TRUE(v->IsNull()) << body;
      break;
    case Shape::kOk:
      // The body is compared as text, so a different spacing or an added key fails although it
      // would parse to an object too.
      EXPECT_EQ(body, "{\"status\":\"ok\"}\n");
      break;
    // The shapes that are not JSON have returned before the switch and cannot arrive here.
    default:
      break;
  }
}

void ExpectShape(const RouteCase& c, RecordedResponse& w) {
  ExpectShapeOf(c.shape, c.text, w.header(), w.body);
}

TEST_P(SensorApiRoutesTest, AnswersWithStatusAndShape) {
  const RouteCase& c = GetParam();
  // The caller is given twice: once to shape the request as that caller would send it, and once,
  // inside Serve, to tell the stub authentication whom it is judging.
  RecordedResponse w = Serve(c.caller, MakeRequest(c.caller, c.method, c.target, c.body));
  EXPECT_EQ(w.Code(), c.status) << w.body;
  ExpectShape(c, w);
}

constexpr Caller kNet = Caller::kNetwork;
constexpr Caller kMember = Caller::kMember;
constexpr Caller kAdmin = Caller::kAdmin;
constexpr Caller kLocal = Caller::kLocal;

// Both texts come from authentication and are expected as plain text. Errors found by a handler
// are expected as JSON, so the shape of a case shows which layer refused it.
const char kLocalOnly[] = "Access restricted to local requests only";
const char kInsufficient[] = "Insufficient permissions";

// A local-only route answers 401 even to an administrator on the network; a missing role gives
// 403. A blank wildcard such as "%20%20" matches the pattern and the handler refuses it with 400,
// whereas an empty segment matches nothing and gets the router's 404. "DeviceHead" expects a body
// because the recorder keeps what the GET handler writes for HEAD. The cases share one core, so
// the successful configuration change is "{}", which alters nothing.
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
        RouteCase{"SpeedDownload", kNet, "GET", "/__down?bytes=10", "", 200, Shape::kBytes, "10"},
        RouteCase{"SpeedDownloadBadBytes", kNet, "GET", "/__down?bytes=-1", "", 400, Shape::kPlain,
                  "invalid 'bytes' value: \"-1\""},
        RouteCase{"SpeedUpload", kLocal, "POST", "/__up?bytes=4", "abc", 200, Shape::kObjectWith, "received"},
        RouteCase{"SpeedUploadOverLimit", kNet, "POST", "/__up?bytes=1", "xy", 413, Shape::kObjectWith,
                  "expected"},
        RouteCase{"SpeedUploadWithoutBytes", kNet, "POST", "/__up", "x", 400, Shape::kPlain,
                  "missing 'bytes' query parameter"},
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
  // A connection error with the answer it must lead to. The policy setting varies along with it,
  // so two cases cover both statuses and both values of the flag.
  struct Case {
    Error error;
    bool local_network_disabled;
    int status;
  };
  for (const Case& c : std::vector<Case>{{qelcloud::kErrFarlinkNotAuthorized, false, 403},
                                         {Error("ice failed"), true, 500}}) {
    // It starts empty so that a connect function that was not called can be told from one called
    // with false.
    std::optional<bool> local_allowed;
    // The shared handlers have no connect function, so each case builds its own over the same
    // core, with a new pool that holds no client yet.
    HandlerDeps deps;
    deps.qel = harness_->qel.get();
    deps.farlink_pool = std::make_shared<httpbridge::FarlinkPool>();
    deps.policy = permissions::NewPolicy({.DisableLocalNetwork = c.local_network_disabled});
    // The function captures by reference. That holds because the router is used and dropped within
    // the same turn of the loop, while `c` and `local_allowed` still exist.
    deps.farlink_connect = [&](const runtime::Context&, std::string_view id, bool allowed)
        -> Expected<std::pair<std::shared_ptr<farlink::Client>, httpbridge::FarlinkPool::Unregister>> {
      EXPECT_EQ(id, "peer-1");
      local_allowed = allowed;
      // The connection fails on purpose, so the error goes back through the route and no client
      // has to be made.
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
    // The expected JSON is joined by hand, which works only while the messages hold no character
    // that JSON would escape.
    EXPECT_EQ(w.body, "{\"message\":\"" + c.error.Message() + "\"}\n");
    // An empty optional is unequal to both true and false, so this line also proves that the
    // connect function was called. With the local network disabled, the flag handed over must be
    // false.
    EXPECT_EQ(local_allowed, !c.local_network_disabled);
  }
}

// The table has the 31 routes, each requirement as the route needs it.
TEST(SensorApiRouteTable, RequirementsAndFlags) {
  // The test reads the table's entries and calls none of the handlers, so it can do without real
  // ones.
  auto table = RouteTable(nullptr);
  ASSERT_EQ(table.size(), 31u);
  // Totals are compared, not single routes: a requirement dropped from one route shows as a count
  // one too low. Two changes that cancel out would pass here, but the listener test below checks
  // the access of each route on its own.
  int local_only = 0, admin = 0, member = 0, skip_cert = 0, compressed = 0, local_api = 0;
  for (const Route& r : table) {
    // A bool adds as 0 or 1, so each sum is the number of routes with that flag set.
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
  // This flag is separate from `local_only` above: the two have different totals, 6 and 8, and
  // neither can be derived from the other.
  EXPECT_EQ(local_api, 6);
}

// Transport innermost (first listed first), compression next for a
// compressed route only, authentication outermost.
TEST(SensorApiRouteTable, ChainOrder) {
  std::vector<std::string> trace;
  // Makes a middleware that notes its name and then calls the next handler, so the trace lists the
  // layers from the outside in. The name and the next handler are copied because the closures
  // outlive the calls that made them; the trace is shared by reference so that all layers write to
  // one list.
  auto tag = [&trace](std::string name) -> Middleware {
    return [&trace, name](HandlerFunc next) -> HandlerFunc {
      return [&trace, name, next](Request& r, Response& w) {
        trace.push_back(name);
        next(r, w);
      };
    };
  };
  // The two routes differ, apart from the path, only in the flag after the handler, which asks for
  // compression.
  std::vector<Route> routes = {
      {"GET", "/plain", [&](Request&, Response&) { trace.push_back("handler"); }, false, {}, false},
      {"GET", "/zipped", [&](Request&, Response&) { trace.push_back("handler"); }, true, {}, false},
  };
  ListenerChain chain;
  // Each entry wraps what came before it. "cors" is put around the handler first and "alt-svc"
  // around that, so a request meets "alt-svc" before "cors", the reverse of the order listed.
  chain.transport = {tag("cors"), tag("alt-svc")};
  chain.compression = tag("gzip");
  // Authentication is a function of the route's requirements, since each route may need a
  // different check. The requirements are ignored here because just the position in the chain is
  // tested.
  chain.auth = [&](const AuthRequirements&) { return tag("auth"); };
  auto router = BuildRouter(routes, chain);
  ASSERT_TRUE(router.has_value());

  for (const auto& [path, want] :
       std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"/plain", {"auth", "alt-svc", "cors", "handler"}},
           {"/zipped", {"auth", "gzip", "alt-svc", "cors", "handler"}}}) {
    // Both paths write to the same trace, so it must be emptied before each request.
    trace.clear();
    Request r = MakeRequest(Caller::kNetwork, "GET", path);
    RecordedResponse w;
    (*router)->Serve(r, w);
    EXPECT_EQ(trace, want) << path;
  }
}

// The real route table behind the real HTTPS listener and its real
// authentication, with curl as the client.
class SensorApiListenerTest : public ::testing::Test {
 protected:
  // The core is built once for the suite, while the certificates, the scratch folder and the
  // listener are ordinary members and so are new for each test. A setting changed in the core
  // therefore outlives the test that changed it.
  static void SetUpTestSuite() {
    core_ = new CoreWithCloud();
    ASSERT_TRUE(core_->started);
  }
  static void TearDownTestSuite() {
    delete core_;
    core_ = nullptr;
  }

  // The common arguments of one request: the CA, the client certificate
  // (when given), the protocol.
  std::vector<std::string> Args(const ::qel::testing::IssuedLeaf* client, const std::string& proto) const {
    // curl stays quiet but still reports errors, and gives up on a request after 20 seconds. The
    // server is verified against the test's own CA, because no system store knows it.
    std::vector<std::string> a = {"-s", "-S", "-m", "20", proto, "--cacert", pki.ca.RootPath()};
    // Without these options no client certificate is offered, which is how the callers without one
    // are made.
    if (client != nullptr) a.insert(a.end(), {"--cert", client->chain_path, "--key", client->key_path});
    return a;
  }

  // Runs the requests (each its own arguments, URL included) in one curl,
  // one after the other; each answer's status (0: none), header and body.
  struct Answer {
    // curl prints "000" when no HTTP answer arrived, for instance after a refused handshake, and
    // that reads as 0.
    int status = 0;
    http::Header header;
    std::string body;
  };
  std::vector<Answer> CurlEach(const std::vector<std::vector<std::string>>& requests) const {
    std::vector<std::string> argv = {"curl"};
    for (size_t i = 0; i < requests.size(); ++i) {
      // "--next" starts a fresh set of options for the request after it, so each request has to
      // bring its own certificate, time limit and output files.
      if (i > 0) argv.push_back("--next");
      argv.insert(argv.end(), requests[i].begin(), requests[i].end());
      std::string n = std::to_string(i);
      // Headers and body go to files numbered like the request, and standard output gets one
      // status per line. Bodies of any content can then not be mixed up with the statuses.
      argv.insert(argv.end(), {"-D", files.File("head" + n), "-o", files.File("body" + n), "-w", "%{http_code}\n"});
    }
    auto res = http::testing::RunProcess(argv, std::chrono::seconds(240));
    // There is one entry per request even if curl stopped early; an entry without a status line
    // keeps its 0.
    std::vector<Answer> out(requests.size());
    std::istringstream codes(res.out);
    for (size_t i = 0; i < requests.size(); ++i) {
      std::string n = std::to_string(i);
      codes >> out[i].status;
      // A request that got no answer may have left no file, and that reads as an empty body.
      out[i].body = ReadFile(files.File("body" + n));
      // The last header block counts (an HTTP/1.1 "100 Continue" comes first).
      std::string head = ReadFile(files.File("head" + n));
      // The search starts just before the blank line that ends the last block, so it finds the end
      // of the block before it, if there is one. "HTTP/1.1 100 Continue" is 21 characters long,
      // its separator sits at 21 and the last block begins at 25. With a single block nothing is
      // found and the text is kept whole.
      size_t block = head.rfind("\r\n\r\n", head.size() >= 4 ? head.size() - 5 : 0);
      if (block != std::string::npos && block + 4 < head.size()) head = head.substr(block + 4);
      std::istringstream lines(head);
      std::string line;
      while (std::getline(lines, line)) {
        // getline splits at the line feed and leaves the carriage return, which would otherwise
        // end up in each header value.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t colon = line.find(':');
        // The blank line at the end has no colon. The status line is skipped by its prefix, in
        // case its reason text holds one.
        if (colon == std::string::npos || line.starts_with("HTTP/")) continue;
        // For a header with an empty value nothing is found after the colon. It is still added, so
        // that its presence can be tested.
        size_t v = line.find_first_not_of(' ', colon + 1);
        out[i].header.Add(line.substr(0, colon), v == std::string::npos ? "" : line.substr(v));
      }
      // The next call starts again at number 0. A file left behind would pass for the answer of a
      // later request that got none.
      std::filesystem::remove(files.File("body" + n));
      std::filesystem::remove(files.File("head" + n));
    }
    return out;
  }

  // The file is read in binary mode so that bodies are counted and header line ends are found
  // exactly as curl wrote them.
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // An in-process request of the sensor itself (origin "local").
  Answer InProcess(const std::string& method, const std::string& target, const std::string& body = "") {
    // The request goes straight to the server's handler, without a socket, TLS or curl. The origin
    // header is added here, so each in-process request of these tests carries it.
    Request r = MakeRequest(Caller::kLocal, method, target, body);
    r.header.Set("X-Qel-Request-Origin", "local");
    RecordedResponse w;
    in_process(r, w);
    return {w.Code(), w.header(), w.body};
  }

  static inline CoreWithCloud* core_ = nullptr;
  // The listener below is built from `pki` and `clock`, so both must be declared before it:
  // members are initialised in the order of declaration and destroyed in the reverse one.
  http::testing::Pki pki;
  runtime::ManualClock clock;
  ::qel::testing::TempDir files{"sensorapi-listener"};
  // As the service builds it: the summary answered on the network thread
  // while the store's kept body is current.
  testing::RunningApi api{pki, clock,
                          {.routes = SensorRoutes(core_->handlers),
                           .answers_at_once = SensorRoutesAnswersAtOnce(core_->handlers)}};
  // It is fetched from the running server and so must come after `api`.
  HandlerFunc in_process = api.server().Handler();
};

// Who calls over the network: with no certificate, a certificate of another
// CA, or ours; with no token, a short token (bound to the calling sensor)
// or a long one of each role, a short token bound to another sensor, or an
// expired long token.
enum class Who {
  kNoCert, kOtherCa, kCert, kShortAdmin, kShortMember, kLongAdmin, kLongMember, kLongReader,
  kWrongKid, kExpired,
};

// What a route demands of its caller.
enum class Access { kOpen, kMember, kAdmin, kLocalOnly, kSkipCert };

// What a caller must see. A status of 0 is used in two ways: for a certificate of another CA it
// means no HTTP answer at all, and for the "/mcp" row it means any answer that is not a refusal.
struct Outcome {
  int status;
  Shape shape;
  std::string text;
};

// One route with a request for it. The local-only rows leave `admitted` empty because no network
// caller gets through to their handler, so the value is not read.
struct ListenerRow {
  std::string method;
  std::string target;
  std::string body;
  Access access;
  Outcome admitted;  // the handler's answer to a caller let through
  // This is for routes whose handler itself looks at the token. In this table that is the legacy
  // link route alone.
  std::map<Who, Outcome> instead = {};  // callers the handler answers otherwise
};

// The answer authentication gives `who` on a route of `access`, or the
// handler's.
Outcome ExpectedOutcome(const ListenerRow& row, Who who) {
  // The checks follow the order in which a request can fail. The handshake comes first and does
  // not know the route, so a certificate of another CA fails even on routes that ask for none.
  // Local-only comes before the certificate: a caller without one gets "Access restricted to local
  // requests only" on such a route, not the certificate message.
  if (who == Who::kOtherCa) return {0, Shape::kAdmitted, ""};  // refused at the handshake
  if (row.access == Access::kLocalOnly) return {401, Shape::kPlain, "Access restricted to local requests only"};
  if (who == Who::kNoCert && row.access != Access::kSkipCert) {
    return {401, Shape::kPlain, "Valid client certificate required"};
  }
  // The roles are ranked: 2 for admin, 1 for member, 0 for none. The long token for
  // "org-read:admin" counts as a member, although the role it names is admin. A token that is
  // expired or bound to another sensor ranks 0 and is not an error in itself, so with our
  // certificate its caller still gets the open routes and a 403 where a role is needed.
  int role = 0;
  if (who == Who::kShortAdmin || who == Who::kLongAdmin) role = 2;
  if (who == Who::kShortMember || who == Who::kLongMember || who == Who::kLongReader) role = 1;
  if ((row.access == Access::kAdmin && role < 2) || (row.access == Access::kMember && role < 1)) {
    return {403, Shape::kPlain, "Insufficient permissions"};
  }
  // This is reached only by callers that authentication let through, so an exception for a caller
  // cannot hide a refusal.
  auto it = row.instead.find(who);
  return it == row.instead.end() ? row.admitted : it->second;
}

// Every route of the table against every kind of network caller, over
// HTTP/2 with mutual TLS: the status and the body's shape, the refusals of
// authentication in plain text without the transport's CORS header, every
// answer of a handler with it.
TEST_F(SensorApiListenerTest, EveryRouteForEveryCaller) {
  // The handler of the legacy link route refuses short tokens, even those of an admin, with a JSON
  // 403. The long tokens get past that check and fail at the fake cloud, which has no such route.
  const Outcome long_only = {403, Shape::kError, "long-lived user token is required to link a device"};
  const Outcome cloud_fails = {500, Shape::kError, ""};
  // Ten callers send each of these requests to one shared core, so the requests change little.
  // Broken bodies such as "[" and blank path values get a 400 from the handler, which proves that
  // the caller was admitted without a rename, an unlinking or a deployment taking place.
  const std::vector<ListenerRow> rows = {
      {"GET", "/api/v1/device", "", Access::kOpen, {200, Shape::kObjectWith, "api_version"}},
      {"POST", "/api/v1/device/link", "", Access::kOpen, long_only,
       {{Who::kLongAdmin, cloud_fails}, {Who::kLongMember, cloud_fails}, {Who::kLongReader, cloud_fails}}},
      {"POST", "/api/v1/device/rename", "{", Access::kOpen, {400, Shape::kError, ""}},
      {"GET", "/api/v1/summary", "", Access::kOpen, {200, Shape::kObjectWith, "version"}},
      {"GET", "/api/v1/nearby", "", Access::kLocalOnly, {}},
      {"POST", "/api/v1/events/runtime.paused/trigger", "", Access::kOpen,
       {400, Shape::kError, "event trigger is invalid"}},
      {"GET", "/api/v1/logs", "", Access::kOpen, {200, Shape::kArray, ""}},
      {"POST", "/api/v1/logs", "[]", Access::kLocalOnly, {}},
      {"POST", "/api/v1/farlink/peer/connect", "", Access::kLocalOnly, {}},
      {"POST", "/api/v1/farlink/peer/disconnect", "", Access::kLocalOnly, {}},
      {"GET", "/api/v1/farlink/peer/status", "", Access::kLocalOnly, {}},
      {"GET", "/api/v2/config", "", Access::kOpen, {200, Shape::kObjectWith, "sensor_api.measure_server_enabled"}},
      {"POST", "/api/v2/config", "{}", Access::kAdmin, {200, Shape::kOk, ""}},
      {"GET", "/api/v2/device/linktoken", "", Access::kAdmin, {200, Shape::kObjectWith, "token"}},
      {"GET", "/api/v2/invites/abc", "", Access::kLocalOnly, {}},
      {"POST", "/api/v2/invites/%20/accept", "", Access::kAdmin, {400, Shape::kError, "invite code is required"}},
      {"DELETE", "/api/v2/device/links/%20", "", Access::kAdmin,
       {400, Shape::kError, "organization ID is required"}},
      {"GET", "/api/v2/logs", "", Access::kMember, {200, Shape::kArray, ""}},
      {"POST", "/api/v2/device/rename", "[", Access::kAdmin, {400, Shape::kError, ""}},
      {"POST", "/api/v2/device/deployment", "[", Access::kAdmin, {400, Shape::kError, ""}},
      {"GET", "/api/v2/user/sensor-token", "", Access::kLocalOnly, {}},
      {"POST", "/api/v2/events/runtime.paused/trigger", "", Access::kMember,
       {400, Shape::kError, "event trigger is invalid"}},
      {"GET", "/api/v2/datasets/scores_1m.json?id=table", "", Access::kOpen, {200, Shape::kArray, ""}},
      // What answers behind "/mcp" is the MCP endpoint's business; here only
      // that authentication lets every caller with a certificate through.
      {"POST", "/mcp", "{}", Access::kOpen, {0, Shape::kAdmitted, ""}},
      {"GET", "/__down?bytes=10", "", Access::kSkipCert, {200, Shape::kBytes, "10"}},
      {"POST", "/__up?bytes=10", "abc", Access::kSkipCert, {200, Shape::kObjectWith, "received"}},
      {"GET", "/api/v2/diagnostics", "", Access::kOpen, {200, Shape::kObjectWith, "memory"}},
      {"GET", "/api/v3/discrete?key=public_ip", "", Access::kOpen, {200, Shape::kArray, ""}},
      {"POST", "/api/v3/discrete/supplemental_wifi", "{}", Access::kLocalOnly, {}},
      {"GET", "/api/v3/datasets/scores_1m.json/range?start=abc", "", Access::kOpen,
       {400, Shape::kError, "invalid start timestamp"}},
      {"GET", "/api/v3/datasets/catalog", "", Access::kOpen, {200, Shape::kObjectWith, "updated_ts"}},
  };
  // A route added to the table without a row here stops the test, so no route goes untested for
  // access.
  ASSERT_EQ(rows.size(), RouteTable(nullptr).size());

  ::qel::testing::TestCa other_ca{"Other"};
  ::qel::testing::IssuedLeaf other_client = other_ca.IssueClient({.common_name = "sensor-01"}, "other");
  const std::string admin = R"(["org-own:admin"])";
  const std::string member = R"(["org-own:member"])";
  // A null `client` means that no certificate is offered, and an empty `token` that no
  // "Authorization" header is sent. The certificate is borrowed and must outlive the loop below.
  struct NetworkCaller {
    Who who;
    std::string name;
    const ::qel::testing::IssuedLeaf* client;
    std::string token;
  };
  // The certificate of the other CA bears the sensor name that the good short tokens name, so its
  // refusal is due to the issuer and not to the name. The short token for "sensor-02" is sent with
  // our usual certificate, which makes the binding the thing at fault. The expired token gets a
  // lifetime of minus one second.
  const std::vector<NetworkCaller> callers = {
      {Who::kNoCert, "no certificate", nullptr, ""},
      {Who::kOtherCa, "certificate of another CA", &other_client, ""},
      {Who::kCert, "our certificate, no token", &pki.client1, ""},
      {Who::kShortAdmin, "short admin token", &pki.client1, Signed(ShortClaims("sensor-01", admin))},
      {Who::kShortMember, "short member token", &pki.client1, Signed(ShortClaims("sensor-01", member))},
      {Who::kLongAdmin, "long admin token", &pki.client1, Signed(LongClaims(admin))},
      {Who::kLongMember, "long member token", &pki.client1, Signed(LongClaims(member))},
      {Who::kLongReader, "long token of a reading organisation", &pki.client1,
       Signed(LongClaims(R"(["org-read:admin"])"))},
      {Who::kWrongKid, "short token of another sensor", &pki.client1, Signed(ShortClaims("sensor-02", admin))},
      {Who::kExpired, "expired long token", &pki.client1, Signed(LongClaims(admin, -std::chrono::seconds(1)))},
  };
  // All rows of a caller go into one curl run, which saves starting a process for each of the 310
  // requests.
  for (const NetworkCaller& caller : callers) {
    SCOPED_TRACE(caller.name);
    std::vector<std::vector<std::string>> requests;
    for (const ListenerRow& row : rows) {
      std::vector<std::string> a = Args(caller.client, "--http2");
      // The method is named outright because curl would otherwise send GET for a POST row without
      // a body.
      a.insert(a.end(), {"-X", row.method});
      if (!caller.token.empty()) a.insert(a.end(), {"-H", "Authorization: Bearer " + caller.token});
      if (!row.body.empty()) a.insert(a.end(), {"--data-binary", row.body});
      a.push_back(api.Url(row.target));
      requests.push_back(std::move(a));
    }
    std::vector<Answer> answers = CurlEach(requests);
    // Answers come back in the order of the requests, so the index ties each one to its row.
    for (size_t i = 0; i < rows.size(); ++i) {
      const ListenerRow& row = rows[i];
      SCOPED_TRACE(row.method + " " + row.target);
      const Answer& a = answers[i];
      Outcome want = ExpectedOutcome(row, caller.who);
      // This branch is for "/mcp" with a caller who was let through: some answer must come, and it
      // must be neither of the two refusals. A caller without a certificate is expected to get a
      // 401 there and so takes the other branch.
      if (want.status == 0 && caller.who != Who::kOtherCa) {
        EXPECT_NE(a.status, 0);
        EXPECT_NE(a.status, 401) << a.body;
        EXPECT_NE(a.status, 403) << a.body;
      } else {
        EXPECT_EQ(a.status, want.status) << a.body;
      }
      // Without an answer there is no header or body to check.
      if (a.status == 0) continue;
      ExpectShapeOf(want.shape, want.text, a.header, a.body);
      // The status alone cannot tell who refused, because the link route's handler answers 403
      // too. Refusals by authentication are plain text and the handler's are JSON.
      bool refused = (a.status == 401 || a.status == 403) && want.shape == Shape::kPlain;
      // Authentication is the outermost layer, so a request it refuses does not reach the
      // transport middleware that sets this header.
      EXPECT_EQ(a.header.Has("Access-Control-Allow-Origin"), !refused);
    }
  }
}

// A value written just before a summary request is in its answer, whether
// the request builds the summary on a worker or, the kept body being current,
// is answered on the network thread; compressed or not, with the transport's
// header.
TEST_F(SensorApiListenerTest, SummaryShowsAValueWrittenJustBefore) {
  qelstore::QelStore& store = *core_->harness->qel->Store();
  // From the second round on, a summary with the previous city may still be kept. If the write of
  // "Nantes" did not make it outdated, the answer would show "Lyon".
  for (const std::string city : {"Lyon", "Nantes", "Brest"}) {
    SCOPED_TRACE(city);
    ASSERT_TRUE(store.SetDiscreteMap("geoip", {{"city", qel::Value(city)}}));
    std::vector<std::vector<std::string>> requests;
    // The requests run one after the other, so the later ones can be answered from the body kept
    // after the first. The third checks HTTP/1.1 and the fourth compression.
    for (const std::string proto : {"--http2", "--http2", "--http1.1", "--http2"}) {
      std::vector<std::string> a = Args(&pki.client1, proto);
      // Three requests are already in the list, so this is the fourth, the one with index 3 in the
      // checks below. curl unpacks the body itself but leaves the "Content-Encoding" header as
      // received, so the JSON checks work on all four alike.
      if (requests.size() == 3) a.push_back("--compressed");
      a.push_back(api.Url("/api/v1/summary"));
      requests.push_back(std::move(a));
    }
    std::vector<Answer> answers = CurlEach(requests);
    for (size_t i = 0; i < answers.size(); ++i) {
      SCOPED_TRACE(i);
      const Answer& a = answers[i];
      ASSERT_EQ(a.status, 200) << a.body;
      EXPECT_EQ(a.header.Get("Content-Type"), "application/json");
      EXPECT_EQ(a.header.Get("Access-Control-Allow-Origin"), "*");
      EXPECT_EQ(a.header.Get("Content-Encoding"), i == 3 ? "gzip" : "");
      ASSERT_TRUE(a.body.ends_with("}\n"));
      auto v = json::Parse(a.body);
      ASSERT_TRUE(v) << a.body;
      // The parent is tested first, so an answer without "tags" ends in the readable failure below
      // and not in a crash.
      const qel::Value* geoip = v->Find("tags") != nullptr ? v->Find("tags")->Find("geoip") : nullptr;
      ASSERT_NE(geoip, nullptr) << a.body;
      EXPECT_EQ(geoip->Find("city")->AsString(), city);
    }
  }
}

// Which requests a listener answers on its network thread: those its pick
// names, except any with an "Authorization" header (a token check is costly
// work), over HTTP/2, HTTP/1.1 and HTTP/3 alike; the handler is told, and
// the chain around it (authentication, CORS) runs as on a worker.
TEST(SensorApiAnswersAtOnce, PickedRequestsRunOnTheNetworkThread) {
  http::testing::Pki pki;
  runtime::ManualClock clock;
  // The handler answers with the place it was told it runs in, so the body alone shows which way a
  // request took.
  auto where = [](Request& r, Response& w) {
    WriteJsonText(w, r.must_not_block ? R"("network thread")" : R"("worker")");
  };
  std::vector<Route> routes = {
      {"GET", "/picked", where, false, {}, false},
      {"GET", "/other", where, false, {}, false},
  };
  testing::RunningApi api{pki, clock,
                          {.both_listeners = true,
                           .routes = RoutesBuilder(routes),
                           .answers_at_once = [](std::string_view method, std::string_view path) {
                             // The path comes without its query, which is why "/picked?x=1" is
                             // picked by a plain comparison with "/picked".
                             return method == "GET" && path == "/picked";
                           }}};
  // `extra` holds curl options and may also hold "--no-cert", a mark of this test that is not
  // passed on to curl.
  struct Case {
    std::string name;
    std::string path;
    std::vector<std::string> extra;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"picked, h2", "/picked", {"--http2"}, 200, "\"network thread\"\n"},
      {"picked, h1", "/picked", {"--http1.1"}, 200, "\"network thread\"\n"},
      {"picked with a query", "/picked?x=1", {"--http2"}, 200, "\"network thread\"\n"},
      {"not picked", "/other", {"--http2"}, 200, "\"worker\"\n"},
      {"picked, with a token", "/picked", {"--http2", "-H", "Authorization: Bearer x.y.z"}, 200,
       "\"worker\"\n"},
      {"picked, refused by authentication", "/picked", {"--http2", "--no-cert"}, 401,
       "Valid client certificate required\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> extra = c.extra;
    // std::erase returns how many entries it removed, so one call both takes the mark out and
    // tells whether it was there. It works on a copy because the cases are constant.
    const bool no_cert = std::erase(extra, "--no-cert") > 0;
    testing::CurlAnswer a = api.Get(c.path, no_cert ? nullptr : &pki.client1, extra);
    EXPECT_EQ(a.status, c.status) << a.err;
    EXPECT_EQ(a.body, c.body);
    // The 401 comes from authentication, outside the transport middleware, so it lacks the header
    // even though the request was picked for the network thread.
    EXPECT_EQ(a.headers.contains("access-control-allow-origin"), c.status == 200);
  }
  auto h3 = api.H3Get("/picked", &pki.client1);
  ASSERT_TRUE(h3) << h3.error().Message();
  EXPECT_EQ(h3->status, 200);
  EXPECT_EQ(h3->body, "\"network thread\"\n");
  // The token is not a valid one, yet the request is still answered with a body: the header's mere
  // presence sends it to a worker, and a bad token does not close an open route.
  auto h3_token = api.H3Get("/picked", &pki.client1, {{"authorization", "Bearer x.y.z"}});
  ASSERT_TRUE(h3_token) << h3_token.error().Message();
  EXPECT_EQ(h3_token->body, "\"worker\"\n");
}

// The speed-test routes serve the measurement server's own handlers on the
// HTTPS listener, over HTTP/2 and HTTP/1.1, with and without a client
// certificate: exact byte counts both ways, the byte limit on uploads, the
// refused "bytes" values; and, closed by the configuration, the 404 without
// any certificate being asked for.
TEST_F(SensorApiListenerTest, SpeedTestRoutesOnTheListener) {
  // `upload` is the number of bytes really sent, while "bytes" in the target is the limit the
  // server is told. The two differ on purpose in some cases.
  struct Case {
    std::string name;
    std::string proto;
    bool certificate;
    std::string method;
    std::string target;
    size_t upload;  // bytes sent
    int status;
    Shape shape;
    std::string text;  // the body when plain or JSON, the size when bytes
  };
  // In an upload's answer "expected" repeats the limit and "received" counts what was taken in.
  // 1,500,000 bytes under a limit of 2,000,000 give 200 with both numbers as they are. 20 bytes
  // under a limit of 10 give 413 with "received" at 10, because counting stops at the limit.
  const std::vector<Case> cases = {
      {"empty download", "--http2", false, "GET", "/__down?bytes=0", 0, 200, Shape::kBytes, "0"},
      {"download h2", "--http2", true, "GET", "/__down?bytes=3000000", 0, 200, Shape::kBytes, "3000000"},
      {"download h1", "--http1.1", false, "GET", "/__down?bytes=3000000", 0, 200, Shape::kBytes, "3000000"},
      {"download beyond the limit", "--http2", false, "GET", "/__down?bytes=1000000001", 0, 400, Shape::kPlain,
       "invalid 'bytes' value: \"1000000001\""},
      {"download without bytes", "--http1.1", true, "GET", "/__down", 0, 400, Shape::kPlain,
       "missing 'bytes' query parameter"},
      {"upload h2", "--http2", false, "POST", "/__up?bytes=2000000", 2000000, 200, Shape::kPlain,
       R"({"received":2000000,"expected":2000000})"},
      {"upload h1", "--http1.1", true, "POST", "/__up?bytes=2000000", 1500000, 200, Shape::kPlain,
       R"({"received":1500000,"expected":2000000})"},
      {"upload over the limit h2", "--http2", true, "POST", "/__up?bytes=10", 20, 413, Shape::kPlain,
       R"({"received":10,"expected":10})"},
      {"upload over the limit h1", "--http1.1", false, "POST", "/__up?bytes=19", 20, 413, Shape::kPlain,
       R"({"received":19,"expected":19})"},
      {"upload with a bad limit", "--http2", false, "POST", "/__up?bytes=x", 10, 400, Shape::kPlain,
       "invalid 'bytes' value: \"x\""},
  };
  std::vector<std::vector<std::string>> requests;
  for (const Case& c : cases) {
    std::vector<std::string> a = Args(c.certificate ? &pki.client1 : nullptr, c.proto);
    a.insert(a.end(), {"-X", c.method});
    if (c.method == "POST") {
      // The body goes through a file because two million bytes do not belong on a command line.
      // The name is made from the size, so cases of equal size write the same content to the same
      // file.
      std::string file = files.Write("upload-" + std::to_string(c.upload), std::string(c.upload, 'u'));
      a.insert(a.end(), {"--data-binary", "@" + file});
    }
    a.push_back(api.Url(c.target));
    requests.push_back(std::move(a));
  }
  std::vector<Answer> answers = CurlEach(requests);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const Answer& a = answers[i];
    // The message is cut to 200 characters, as a failed download could otherwise print three
    // million.
    EXPECT_EQ(a.status, c.status) << a.body.substr(0, 200);
    // The JSON answers of the uploads are marked as plain in the table so that `text` is the exact
    // body. They are checked here because their content type is JSON. A 400 really is plain text
    // and goes through the common check.
    if (c.method == "POST" && c.status != 400) {
      EXPECT_EQ(a.header.Get("Content-Type"), "application/json");
      EXPECT_EQ(a.body, c.text + "\n");
    } else {
      ExpectShapeOf(c.shape, c.text, a.header, a.body);
    }
    // An exact length in the header is asked for just over HTTP/1.1; for the HTTP/2 downloads the
    // size of the body has to do.
    if (c.shape == Shape::kBytes && c.proto == "--http1.1") {
      EXPECT_EQ(a.header.Get("Content-Length"), c.text);
    }
    // A refused upload over HTTP/1.1 ends its connection: the rest of the
    // body is never read.
    if (c.status == 413) {
      // HTTP/2 does not allow a "Connection" header, so there it must be absent.
      EXPECT_EQ(a.header.Get("Connection"), c.proto == "--http1.1" ? "close" : "");
    }
    // The transport's header is on: the handler ran inside the chain.
    EXPECT_EQ(a.header.Get("Access-Control-Allow-Origin"), "*");
  }

  // In-process, as the sensor's own callers hand requests over.
  Answer down = InProcess("GET", "/__down?bytes=70000");
  // The same routes must work without a socket under them, with the bytes collected by the
  // recorder.
  EXPECT_EQ(down.status, 200);
  ExpectShapeOf(Shape::kBytes, "70000", down.header, down.body);
  Answer up = InProcess("POST", "/__up?bytes=5", "123456");
  // Six bytes against a limit of five: the limit holds for in-process callers too.
  EXPECT_EQ(up.status, 413);
  // Inside a raw string "\n" would be two characters, so the line feed is added by an ordinary
  // literal next to it.
  EXPECT_EQ(up.body, R"({"received":5,"expected":5})" "\n");

  // Closed by the configuration: the router's 404, no certificate asked for.
  auto set_enabled = [&](const std::string& value) {
    // The configuration route takes a list of texts for a key, so "false" is sent as
    // {"sensor_api.measure_server_enabled":["false"]}. The change goes in-process because a
    // network caller would need an admin token.
    Answer a = InProcess("POST", "/api/v2/config", R"({"sensor_api.measure_server_enabled":[")" + value + R"("]})");
    ASSERT_EQ(a.status, 200) << a.body;
  };
  set_enabled("false");
  // Neither request offers a certificate. A 404 here, where a closed route might have answered
  // 401, shows that the setting is looked at before the certificate.
  std::vector<std::string> closed_down = Args(nullptr, "--http2");
  closed_down.push_back(api.Url("/__down?bytes=10"));
  std::vector<std::string> closed_up = Args(nullptr, "--http1.1");
  closed_up.insert(closed_up.end(), {"-X", "POST", "--data-binary", "x", api.Url("/__up?bytes=10")});
  std::vector<Answer> closed = CurlEach({closed_down, closed_up});
  for (const Answer& a : closed) {
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, "404 page not found\n");
  }
  // The core is shared by the suite, and the other listener tests may run after this one. They
  // expect the speed-test routes to be open.
  set_enabled("true");
}

}  // namespace
}  // namespace qel::sensorapi
