// The cloud client against the fake cloud: every REST route with its exact
// request, its success status and its failure texts, and the request path
// shared by all (certificates, protocol policy, logged URLs).
#include "cloud/qelcloud/qel_cloud.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "foundation/json/encode.h"
#include "foundation/log/log.h"
#include "foundation/runtime/manual_clock.h"
#include "net/tls/certificate.h"
#include "platform/deployment/deployment.h"
#include "support/fake_broker.h"
#include "support/fake_cloud.h"
#include "support/test_ca.h"

namespace qel::qelcloud {
namespace {

using testing::CloudReply;
using testing::CloudRequest;
using testing::FakeCloud;
using testing::TestCa;

// The common name given here is what the client later reports as its sensor id and what the fake
// cloud sees as the peer name: a leaf issued for "sensor-2" makes GetClientQelID() return
// "sensor-2".
Credential ClientCert(TestCa& ca, const std::string& cn) {
  testing::LeafSpec spec;
  spec.common_name = cn;
  auto leaf = ca.IssueClient(spec, cn);
  auto cert = tls::Certificate::FromPem(leaf.chain_pem, leaf.key_pem);
  EXPECT_TRUE(cert.has_value());
  return *cert;
}

// The client comes back without a certificate, so a test has to call Initialize before any request
// can leave it. Its roots hold just the test CA, which is what lets it verify a fake cloud built
// from the same CA. No MQTT host is set, so tests that need the link build their own options.
std::unique_ptr<QelCloud> NewCloud(TestCa& ca, const std::string& host) {
  QelCloudOptions options;
  options.host = host;
  options.roots = *tls::CaPool::FromPem(ca.RootPem());
  auto cloud = QelCloud::New(std::move(options));
  EXPECT_TRUE(cloud.has_value()) << cloud.error().Message();
  return std::move(*cloud);
}

// Each test gets a fresh CA, fake cloud and client, so recorded requests and installed routes do
// not carry over from one test to the next.
class QelCloudTest : public ::testing::Test {
 protected:
  // The order of these members matters. The fake is built from the CA and the client from both,
  // and destruction runs in reverse, so the client is gone before the server it talks to.
  TestCa ca_;
  FakeCloud fake_{ca_};
  std::unique_ptr<QelCloud> cloud_ = NewCloud(ca_, fake_.Host());
};

// Call result as text: "" for success, else the error's message.
using Call = std::function<std::string(QelCloud&)>;
// A Status is true on success, so an empty string stands for success, and a table row can compare
// either outcome with one string.
std::string Text(const qel::Status& st) { return st ? "" : st.error().Message(); }

// One row drives two calls of the same operation. The fake first answers with ok_status and the
// call must give ok_result, then it answers with bad_status and the call must give bad_error. The
// request has to look the same both times.
struct RouteCase {
  std::string name;
  Call call;
  std::string method;
  // Serves both as the route installed in the fake and as the path expected in the request. An
  // argument must arrive as a single escaped segment: "a/b c" becomes a%2Fb%20c, so its slash does
  // not split the path.
  std::string path;  // as the fake sees it, escaped
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;  // expected, besides User-Agent
  std::vector<std::string> absent;                           // headers that must not be sent
  std::string body;
  // The operations accept particular statuses, not the whole 2xx range. Several rows therefore
  // pick a bad_status close to success: 200 for the sensor token, which wants 201, and 204 for the
  // logs, which want 200.
  int ok_status;
  std::string ok_result;  // result text on success ("" or the reply)
  int bad_status;
  std::string bad_error;        // error text on bad_status
  // The default lets rows whose replies carry no body leave this field out, which works because it
  // is the last one.
  std::string reply_body = "";  // the body of both replies
};

// The encoded bytes are binary and may contain zeros, so the string is built from the byte range
// and not from a C string, which would stop at the first zero.
std::string Gob(const auto& value) {
  auto bytes = encode::EncodeGob(value);
  EXPECT_TRUE(bytes.has_value());
  return std::string(bytes->begin(), bytes->end());
}

// Joins the fields with bars so that one comparison covers them all, as in "q2|pro|g". A failed
// call gives its error text instead, which is what the bad_error column is compared with.
std::string InfoText(const Expected<std::shared_ptr<qelinfo::QelInfo>>& info) {
  if (!info) return info.error().Message();
  return (*info)->QelID + "|" + (*info)->BandwidthTier + "|" + (*info)->BandwidthGroup;
}

// Built on the first call and deliberately never deleted, so no destructor runs at exit. That
// first call comes from inside a test, so a failed expectation in Gob while the rows are built is
// reported against that test.
const std::vector<RouteCase>& RouteCases() {
  static const auto* cases = new std::vector<RouteCase>{
      {"LinkDevice",
       [](QelCloud& c) { return Text(c.LinkDevice("dev<tok>", "user-tok")); },
       "POST",
       "/api/v1/device/link",
       "",
       {{"accept", "application/json"},
        {"content-type", "application/json"},
        {"authorization", "Bearer user-tok"}},
       {},
       R"({"deviceToken":"dev\u003ctok\u003e"})",
       200,
       "",
       500,
       "failed to link device: 500 Internal Server Error"},
      {"AcceptInvite",
       [](QelCloud& c) { return Text(c.AcceptInvite("a/b c")); },
       "POST",
       "/api/v1/invites/a%2Fb%20c/accept",
       "",
       {},
       {"accept", "content-type"},
       "",
       200,
       "",
       410,
       "failed to accept invite: gone when I hit /api/v1/invites/{code}/accept",
       "gone"},
      {"RemoveDeviceLink 204",
       [](QelCloud& c) { return Text(c.RemoveDeviceLink("org/1")); },
       "DELETE",
       "/api/v2/me/links/org%2F1",
       "",
       {},
       {"accept", "content-type"},
       "",
       204,
       "",
       300,
       "failed to remove device link: 300 Multiple Choices"},
      {"RenameDevice with user and token",
       [](QelCloud& c) {
         // The two options act separately: RequireValidUser sets the query and UserToken sets the
         // authorization header. This row uses both and the next two use one each. The quotes in
         // the name check that it is escaped in the JSON body.
         return Text(c.RenameDevice("Den \"A\"", {.RequireValidUser = true, .UserToken = "t"}));
       },
       "PUT",
       "/api/v1/device/me",
       "requireValidUser=true",
       {{"accept", "application/json"},
        {"content-type", "application/json"},
        {"authorization", "Bearer t"}},
       {},
       R"({"name":"Den \"A\""})",
       200,
       "",
       401,
       "failed to rename device: 401 Unauthorized"},
      {"RenameDevice valid user without token",
       [](QelCloud& c) { return Text(c.RenameDevice("n", {.RequireValidUser = true})); },
       "PUT",
       "/api/v1/device/me",
       "requireValidUser=true",
       {{"accept", "application/json"}, {"content-type", "application/json"}},
       {"authorization"},
       R"({"name":"n"})",
       200,
       "",
       500,
       "failed to rename device: 500 Internal Server Error"},
      {"RenameDevice token only",
       [](QelCloud& c) { return Text(c.RenameDevice("n", {.UserToken = "u"})); },
       "PUT",
       "/api/v1/device/me",
       "",
       {{"authorization", "Bearer u"}},
       {},
       R"({"name":"n"})",
       200,
       "",
       500,
       "failed to rename device: 500 Internal Server Error"},
      {"GetUserSensorToken 201 only",
       [](QelCloud& c) {
         // The token is the reply body exactly as sent: " tok\n" keeps its leading space and its
         // newline. The "token=" prefix keeps a returned token from being mistaken for an error
         // text.
         auto t = c.GetUserSensorToken("ut");
         return t ? "token=" + *t : t.error().Message();
       },
       "GET",
       "/api/v1/user/sensor-token",
       "",
       {{"accept", "application/json"}, {"authorization", "Bearer ut"}},
       {"content-type"},
       "",
       201,
       "token= tok\n",
       200,
       "failed to create sensor token: 200 OK",
       " tok\n"},
      {"GetDeviceLinkURL",
       [](QelCloud& c) {
         auto r = c.GetDeviceLinkURL();
         return r ? r->URL + "|" + std::to_string(r->Expiration) + "|" + r->QRCode
                  : r.error().Message();
       },
       "GET",
       "/api/v1/webauth",
       "",
       {{"accept", "application/x-gob"}},
       {"content-type"},
       "",
       200,
       "https://link/x|1700000000|##",
       503,
       "failed to receive link: 503 Service Unavailable",
       Gob(WebAuthResponse{.URL = "https://link/x", .Expiration = 1700000000, .QRCode = "##"})},
      {"GetDeviceToken",
       [](QelCloud& c) {
         auto r = c.GetDeviceToken();
         return r ? r->Token + "|" + std::to_string(r->Expiration) : r.error().Message();
       },
       "GET",
       "/api/v1/device/token",
       "",
       {{"accept", "application/json"}},
       {"content-type"},
       "",
       200,
       "dt|42",
       500,
       "failed to receive device token: 500 Internal Server Error",
       R"({"token":"dt","expiration":42})"},
      {"GetInvite",
       [](QelCloud& c) {
         // The reply's expiration_ts is null, which must come out as an unset value, hence "none"
         // in the expected text, and not as a time of zero.
         auto r = c.GetInvite("in/v 1");
         return r ? r->ID + "|" + r->Name + "|" + std::to_string(r->MaxUses) + "|" +
                        (r->ExpirationTs ? "exp" : "none")
                  : r.error().Message();
       },
       "GET",
       "/api/v2/invites/in%2Fv%201",
       "",
       {{"accept", "application/json"}},
       {"content-type"},
       "",
       200,
       "i1|Org|3|none",
       404,
       "failed to receive invite: 404 Not Found",
       R"({"id":"i1","name":"Org","max_uses":3,"expiration_ts":null,"active":true})"},
      {"GetDeviceOverrides 204",
       [](QelCloud& c) {
         // There are two layers to unwrap. The outer one tells whether the call failed, the inner
         // one whether the cloud has an override at all. A 204 is a success with an empty inner
         // value, so it gives "none" and not an error.
         auto r = c.GetDeviceOverrides();
         return r ? (r->has_value() ? "override" : "none") : r.error().Message();
       },
       "GET",
       "/api/v2/device/me/overrides",
       "",
       {{"accept", "application/json"}},
       {"content-type"},
       "",
       204,
       "none",
       500,
       "failed to get overrides: 500 Internal Server Error"},
      {"GetQelInfo with a name",
       [](QelCloud& c) { return InfoText(c.GetQelInfo("my sensor")); },
       "GET",
       "/api/v2/me",
       "name=my+sensor",
       {{"accept", "application/x-gob"}},
       {"content-type"},
       "",
       200,
       "q1|community|default",
       500,
       "failed to get info: 500 Internal Server Error",
       [] {
         // Just the id is set here, yet the row expects "q1|community|default": a record whose
         // tier and group are left alone reads as community and default. The next row sets both
         // and gets its own values back.
         qelinfo::QelInfo info;
         info.QelID = "q1";
         return Gob(info);
       }()},
      {"GetQelInfo without a name",
       [](QelCloud& c) { return InfoText(c.GetQelInfo("")); },
       "GET",
       "/api/v2/me",
       "",
       {{"accept", "application/x-gob"}},
       {},
       "",
       200,
       "q2|pro|g",
       404,
       "failed to get info: 404 Not Found",
       [] {
         qelinfo::QelInfo info;
         info.QelID = "q2";
         info.BandwidthTier = "pro";
         info.BandwidthGroup = "g";
         return Gob(info);
       }()},
      {"GetGeoIP",
       [](QelCloud& c) {
         auto r = c.GetGeoIP();
         if (!r) return r.error().Message();
         // fmt prints the shortest text that reads back as the same number, so 52.52 stays
         // "52.52". std::to_string would give "52.520000" and not match the row.
         std::string out = r->GeoIP2ISP.ISP + "|" + r->CountryCode + "|" +
                           fmt::format("{}|{}", r->Latitude, r->Longitude);
         // Each place adds "|type:name". The second place below has no type, so it shows up as
         // "|:Mitte" with nothing before the colon.
         for (const auto& a : r->GeoResults) out += "|" + a.NominatimType + ":" + a.LocalName;
         return out;
       },
       "GET",
       "/api/v1/geowan",
       "",
       {{"accept", "application/x-gob"}},
       {"content-type"},
       "",
       200,
       "Example ISP|DE|52.52|13.405|state:Berlin|:Mitte",
       500,
       "failed to request GeoIP: 500 Internal Server Error",
       Gob([] {
         osm::GeoWanPayload g;
         g.GeoIP2ISP.ISP = "Example ISP";
         g.GeoIP2ISP.AutonomousSystemNumber = 64512;
         g.CountryCode = "DE";
         g.Latitude = 52.52;
         g.Longitude = 13.405;
         g.GeoResults = {{.AdminLevel = 4, .LocalName = "Berlin", .NominatimType = "state"},
                         {.LocalName = "Mitte"}};
         return g;
       }())},
      {"ApplyDeploymentToken",
       [](QelCloud& c) { return Text(c.ApplyDeploymentToken("dt")); },
       "POST",
       "/api/v1/device/deployment",
       "",
       {{"accept", "application/json"}, {"content-type", "application/json"}},
       {},
       R"({"token":"dt"})",
       200,
       "",
       500,
       "failed to apply deployment token: 500 Internal Server Error"},
      {"SendDatasetRecords",
       [](QelCloud& c) {
         // The format is not looked at: JSON arrays are declared as JSON lines too.
         return Text(c.SendDatasetRecords(runtime::Background(), "json", "\x1f\x8b gz"));
       },
       "POST",
       "/api/v1/reporting/datasets",
       "",
       {{"accept", "application/json"},
        {"content-type", "application/x-ndjson"},
        {"content-encoding", "gzip"}},
       {},
       "\x1f\x8b gz",
       200,
       "",
       201,
       "failed to submit datasets: 201 Created"},
      {"SubmitLogs",
       [](QelCloud& c) { return Text(c.SubmitLogs("line one\nline two\n")); },
       "POST",
       "/logs",
       "",
       {{"accept", "application/json"}, {"content-type", "application/json"}},
       {},
       "line one\nline two\n",
       200,
       "",
       204,
       "failed to submit reports: 204 No Content"},
  };
  return *cases;
}

// Runs each row of the table against one client and one fake. Because the client is shared, the
// rows also show that a failed call leaves it fit for the next one.
TEST_F(QelCloudTest, EveryRouteSendsItsRequestAndReadsItsStatuses) {
  ASSERT_TRUE(cloud_->Initialize(ClientCert(ca_, "sensor-1")).has_value());
  for (const auto& c : RouteCases()) {
    SCOPED_TRACE(c.name);
    for (bool ok : {true, false}) {
      // Dropping the requests seen so far makes the count below refer to this call alone.
      fake_.ClearRequests();
      // The same body goes out with both statuses, so in the failing pass it is the status alone
      // that makes the call fail, even where the body would decode.
      CloudReply reply{.status = ok ? c.ok_status : c.bad_status};
      reply.body = c.reply_body;
      fake_.Route(c.method, c.path, reply);
      EXPECT_EQ(c.call(*cloud_), ok ? c.ok_result : c.bad_error);
      auto seen = fake_.Requests();
      // Exactly one request, in the failing pass too: these operations do not retry a refused
      // request themselves. The assertion also guards the access to seen[0].
      ASSERT_EQ(seen.size(), 1u);
      const CloudRequest& r = seen[0];
      EXPECT_EQ(r.method, c.method);
      EXPECT_EQ(r.path, c.path);
      EXPECT_EQ(r.query, c.query);
      EXPECT_EQ(r.proto, "HTTP/2.0");
      EXPECT_EQ(r.peer_common_name, "sensor-1");
      EXPECT_EQ(r.body, c.body);
      EXPECT_THAT(r.Header("user-agent"), ::testing::StartsWith("Qel"));
      for (const auto& [k, v] : c.headers) EXPECT_EQ(r.Header(k), v) << k;
      for (const auto& k : c.absent) {
        // The flag tells a header that was not sent from one sent with an empty value, which look
        // alike as strings. It starts as true, so the check below passes only if Header clears it.
        bool present = true;
        r.Header(k, &present);
        EXPECT_FALSE(present) << k;
      }
    }
  }
}

// A 200 whose body cannot be read as the reply fails, and the client
// hands back no partial record.
TEST_F(QelCloudTest, RepliesThatDoNotDecodeFail) {
  ASSERT_TRUE(cloud_->Initialize(ClientCert(ca_, "sensor-1")).has_value());
  // Generic because each getter returns a different result type. A reply that is wrongly accepted
  // turns into "ok", which the loop below rejects.
  auto error = [](const auto& r) { return r ? std::string("ok") : r.error().Message(); };
  struct Case {
    std::string path;
    std::function<std::string()> call;
    // An empty prefix matches any text, so for those rows the test asks only that the call fails,
    // whatever the wording.
    std::string prefix;  // of the error
  };
  const std::vector<Case> cases = {
      {"/api/v2/device/me/overrides", [&] { return error(cloud_->GetDeviceOverrides()); },
       "error parsing config override: "},
      {"/api/v1/geowan", [&] { return error(cloud_->GetGeoIP()); }, ""},
      {"/api/v1/webauth", [&] { return error(cloud_->GetDeviceLinkURL()); }, ""},
      {"/api/v1/device/token", [&] { return error(cloud_->GetDeviceToken()); }, ""},
      {"/api/v2/me", [&] { return error(cloud_->GetQelInfo("")); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // This body is broken in both encodings. As JSON, a quoted key would have to follow the brace.
    // As gob, the first byte is a message length, and '{' promises 123 bytes where 11 follow.
    fake_.Route("GET", c.path, {.status = 200, .body = "{not a reply"});
    std::string got = c.call();
    // Needed beside the prefix check, since an empty prefix would accept "ok" as well.
    EXPECT_NE(got, "ok");
    EXPECT_THAT(got, ::testing::StartsWith(c.prefix));
  }
}

// Status 404 and 409 on this route lead to two fixed errors that callers can recognise, instead of
// the general "failed to apply deployment token: ..." text that the route table expects for a 500.
TEST_F(QelCloudTest, DeploymentTokenRefusalsAreTheFixedErrors) {
  ASSERT_TRUE(cloud_->Initialize(ClientCert(ca_, "sensor-1")).has_value());
  // The table holds the addresses of the error constants, so that the check below compares with
  // those very errors and not with copies of their text.
  for (auto [status, want] : {std::pair{404, &deployment::kDeploymentTokenInvalid},
                              std::pair{409, &deployment::kDeploymentTokenAlreadyLinked}}) {
    fake_.Route("POST", "/api/v1/device/deployment", {.status = status});
    auto st = cloud_->ApplyDeploymentToken("t");
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().SameAs(*want)) << st.error().Message();
  }
}

TEST_F(QelCloudTest, WithoutCertificateNothingIsSent) {
  EXPECT_EQ(cloud_->GetClientQelID(), "");
  EXPECT_FALSE(cloud_->HasValidClientCert());
  auto st = cloud_->SubmitLogs("x");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().SameAs(kErrNoClientCert));
  EXPECT_EQ(st.error().Message(), "no client certificate found, cannot communicate with qel cloud");
  // The fake is up and reachable, so an empty list means the client turned the call down itself
  // before sending anything.
  EXPECT_TRUE(fake_.Requests().empty());
  // A null credential is reported as an error and leaves the client without a certificate. The
  // retry test further down depends on this failure.
  EXPECT_EQ(Text(cloud_->Initialize(nullptr)), "error getting client certificate");
}

// A client certificate is presented in the TLS handshake and belongs to the connection from then
// on. For the cloud to see "sensor-2", the second request must not travel over the connection
// opened for "sensor-1".
TEST_F(QelCloudTest, NewCertificateChangesTheSensorIdAndTheOneTheCloudSees) {
  fake_.Route("POST", "/logs", {});
  auto first = ClientCert(ca_, "sensor-1");
  ASSERT_TRUE(cloud_->Initialize(first).has_value());
  EXPECT_EQ(cloud_->GetClientQelID(), "sensor-1");
  ASSERT_TRUE(cloud_->SubmitLogs("a").has_value());
  ASSERT_TRUE(cloud_->Initialize(ClientCert(ca_, "sensor-2")).has_value());
  EXPECT_EQ(cloud_->GetClientQelID(), "sensor-2");
  ASSERT_TRUE(cloud_->SubmitLogs("b").has_value());
  auto seen = fake_.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].peer_common_name, "sensor-1");
  EXPECT_EQ(seen[1].peer_common_name, "sensor-2");
}

// The client insists on HTTP/2 and does not fall back. The fixture's fake speaks HTTP/2, so this
// test builds one that offers HTTP/1 alone.
TEST(QelCloudProtocolTest, ServerWithoutHttp2Fails) {
  TestCa ca;
  FakeCloud fake(ca, {.http1 = true, .http2 = false});
  fake.Route("POST", "/logs", {});
  auto cloud = NewCloud(ca, fake.Host());
  ASSERT_TRUE(cloud->Initialize(ClientCert(ca, "sensor-1")).has_value());
  auto st = cloud->SubmitLogs("x");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), http::kErrNotHttp2)) << st.error().Message();
}

// A bandwidth report is sent in the background: one try at once and up to three more, each after a
// wait 1.5 times the one before. The test moves a manual clock through the waits, so the 9.5 s
// they add up to do not pass in real time.
TEST(QelCloudBandwidthTest, FourTriesAgainstAFailingCloudThenNothing) {
  TestCa ca;
  FakeCloud fake(ca);
  // The path holds the sensor's own id, which the client takes from the certificate it is given
  // below. With another common name the request would miss this route.
  fake.Route("POST", "/api/v2/device/sensor-9/report-bandwidth", {.status = 500});
  runtime::ManualClock clock;
  QelCloudOptions options;
  options.host = fake.Host();
  options.roots = *tls::CaPool::FromPem(ca.RootPem());
  options.clock = clock;
  auto cloud = std::move(*QelCloud::New(std::move(options)));
  ASSERT_TRUE(cloud->Initialize(ClientCert(ca, "sensor-9")).has_value());

  auto before = std::chrono::steady_clock::now();
  bandwidth::Report report;
  report.SessionID = "s-1";
  report.TestType = "content";
  const std::string want_body = *json::Marshal(report);
  cloud->SubmitBandwidthReport(report);
  // The submission must not wait for the tries, or callers would be held up for as long as the
  // cloud keeps failing. This is measured on the real clock because the manual one stands still
  // until it is advanced.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(100));

  // Each failure schedules the next try: 2, 3 and 4.5 s later (at 2, 5, 9.5 s).
  for (auto wait : {std::chrono::milliseconds(2000), std::chrono::milliseconds(3000),
                    std::chrono::milliseconds(4500)}) {
    // The clock may move only once the failed try has set its timer. Advancing earlier would find
    // no timer to fire, and the one set afterwards would count from the later moment and stay
    // pending.
    ASSERT_TRUE(clock.BlockUntilWaiters(1, std::chrono::seconds(20)));
    EXPECT_EQ(clock.NextTimerIn(), std::optional<std::chrono::nanoseconds>(wait));
    clock.Advance(wait);
  }
  // The fourth try fails and nothing follows.
  for (int i = 0; i < 2000 && fake.Requests().size() < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto seen = fake.Requests();
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.body, want_body);
    EXPECT_EQ(r.Header("content-type"), "application/json");
    EXPECT_EQ(r.Header("accept"), "application/json");
  }
  // The pause gives the client time to finish with the fourth failure before the clock moves. A
  // further wait in the same series would be 4.5 s times 1.5, or 6.75 s, well within the 60 s
  // advanced next.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  clock.Advance(std::chrono::seconds(60));
  EXPECT_EQ(fake.Requests().size(), 4u);
}

// Renewal to a new common name: a new sensor id and a new MQTT link that
// publishes under it; the same certificate again changes nothing.
TEST(QelCloudMqttTest, RenewalReconnectsUnderTheNewId) {
  TestCa ca;
  testing::FakeBroker broker(ca);
  ASSERT_TRUE(broker.Start()) << broker.Log();
  testing::CloudClient cloud_side(ca, broker.Ports()[0]);
  // Subscribes before the sensor exists, so none of its messages is missed. Each plus sign stands
  // for one topic level, so the filter takes sensor-1/summary as well as sensor-2/state without
  // naming an id.
  ASSERT_TRUE(cloud_side.Connect("+/+"));  // summary and state

  // Declared before the client, whose status callback uses them until it goes.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> statuses;
  QelCloudOptions options;
  // The test makes no REST call, so this address need not answer. Only the MQTT settings below
  // matter.
  options.host = "127.0.0.1:1";
  options.mqtt_host = "127.0.0.1";
  options.mqtt_ports = broker.Ports();
  options.roots = *tls::CaPool::FromPem(ca.RootPem());
  auto cloud = std::move(*QelCloud::New(std::move(options)));
  // Keeps the whole history of statuses and not just the latest one. A second "online" can then be
  // told from the first, which reading QelCloudStatus() could not do.
  cloud->SetStatusChangeCallback([&](const std::string& st) {
    std::lock_guard lock(mu);
    statuses.push_back(st);
    cv.notify_all();
  });
  // Counts from the start of the test, not from the call: wait_online(2) returns once the link has
  // come up for the second time, whether that happened before or during the wait.
  auto wait_online = [&](size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] {
      return std::count(statuses.begin(), statuses.end(), "online") >= static_cast<long>(n);
    });
  };
  // Before the first certificate there is no link and the status is empty. Calls that need the
  // link fail at once and are not queued for later.
  EXPECT_EQ(cloud->QelCloudStatus(), "");
  EXPECT_EQ(cloud->SubmitSummary("x").error().Message(), "mqtt client not initialized");
  EXPECT_TRUE(cloud->SendCommandAck("c", "{}").error().SameAs(kErrMQTTNotInitialized));
  EXPECT_TRUE(cloud->SetInternetStatus("connected", "").error().SameAs(kErrMQTTNotInitialized));

  auto first = ClientCert(ca, "sensor-1");
  ASSERT_TRUE(cloud->Initialize(first).has_value());
  ASSERT_TRUE(wait_online(1)) << broker.Log();
  EXPECT_EQ(cloud->QelCloudStatus(), "online");
  ASSERT_TRUE(cloud->SubmitSummary("s1").has_value());
  auto m = cloud_side.Next();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->topic, "sensor-1/summary");
  EXPECT_EQ(m->payload, "s1");

  ASSERT_TRUE(cloud->Initialize(first).has_value());  // unchanged: same link
  ASSERT_TRUE(cloud->SubmitSummary("s1b").has_value());
  // Takes "s1b" off the queue. Left there, it would be the message read after the renewal, and the
  // check for the sensor-2 topic would fail.
  ASSERT_TRUE(cloud_side.Next().has_value());

  ASSERT_TRUE(cloud->Initialize(ClientCert(ca, "sensor-2")).has_value());
  EXPECT_EQ(cloud->GetClientQelID(), "sensor-2");
  // Publishing has to wait for the new link. The id changes as soon as Initialize returns, but the
  // connection under it comes up later.
  ASSERT_TRUE(wait_online(2)) << broker.Log();
  ASSERT_TRUE(cloud->SubmitSummary("s2").has_value());
  m = cloud_side.Next();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->topic, "sensor-2/summary");
  EXPECT_NE(broker.Log().find("as sensor-2"), std::string::npos) << broker.Log();
  {
    std::lock_guard lock(mu);
    // Exactly two, one for each certificate. A reconnect caused by the repeated Initialize(first)
    // would have added a third.
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "online"), 2);
  }

  // Stopping mutes the sensor under its current id.
  cloud->Stop();
  // The mute is the next message after "s2". As the subscription covers both topics, this also
  // shows that the sensor published nothing else under them in between.
  m = cloud_side.Next();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->topic, "sensor-2/state");
  EXPECT_EQ(m->payload, R"({"muted":true})");
}

// After a pause or a network change the link does not sit out its back-off:
// with the broker back, resuming connects at once, the clock standing still.
TEST(QelCloudMqttTest, ResumeEndsTheLinksBackoffWait) {
  TestCa ca;
  // The broker already knows its ports at this point, so the client can be pointed at them before
  // anything listens there.
  testing::FakeBroker broker(ca);  // not running yet: connections are refused
  runtime::ManualClock clock;
  std::mutex mu;
  std::condition_variable cv;
  bool online = false;
  QelCloudOptions options;
  options.host = "127.0.0.1:1";
  options.mqtt_host = "127.0.0.1";
  options.mqtt_ports = broker.Ports();
  options.roots = *tls::CaPool::FromPem(ca.RootPem());
  // This clock is never advanced in the test, so the back-off cannot run out by itself. If the
  // link comes up, the resume call ended the wait.
  options.clock = clock;
  auto cloud = std::move(*QelCloud::New(std::move(options)));
  cloud->SetStatusChangeCallback([&](const std::string& st) {
    std::lock_guard lock(mu);
    // Once set, the flag stays set, so a later status change cannot hide that the link was up.
    online = online || st == "online";
    cv.notify_all();
  });
  ASSERT_TRUE(cloud->Initialize(ClientCert(ca, "sensor-1")).has_value());
  // The first port refuses; the attempt on the second waits out a back-off.
  ASSERT_TRUE(clock.BlockUntilWaiters(1, std::chrono::seconds(10)));
  ASSERT_TRUE(broker.Start()) << broker.Log();
  cloud->ResumeNetworkDependencies();
  // Taking the lock after the resume loses nothing: the wait tests the flag before it sleeps.
  // Being declared after the client, the lock is also released first at the end of the test, so a
  // status callback during the client's shutdown can still take the mutex.
  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return online; })) << broker.Log();
}

// Failures and slow requests are logged without the query, and with the
// invite code replaced.
TEST_F(QelCloudTest, LoggedUrlsCarryNoSecrets) {
  auto logs = std::make_shared<log::CaptureHandler>();
  log::ScopedHandler scoped(logs);
  QelCloudOptions options;
  options.host = fake_.Host();
  options.roots = *tls::CaPool::FromPem(ca_.RootPem());
  // The two limits sort the requests below. A reply delayed by 30 ms is over the 20 ms mark and
  // gets logged as slow, but stays within the 300 ms timeout. One delayed by 400 ms exceeds the
  // timeout and is logged as failed.
  options.slow_request = std::chrono::milliseconds(20);
  options.request_timeout = std::chrono::milliseconds(300);
  auto cloud = std::move(*QelCloud::New(std::move(options)));
  ASSERT_TRUE(cloud->Initialize(ClientCert(ca_, "sensor-1")).has_value());

  fake_.Route("GET", "/api/v2/me", {.status = 500, .delay = std::chrono::milliseconds(30)});
  (void)cloud->GetQelInfo("secret name");
  fake_.Route("POST", "/api/v1/invites/CODE42/accept", {.delay = std::chrono::milliseconds(400)});
  auto st = cloud->AcceptInvite("CODE42");
  ASSERT_FALSE(st.has_value());

  std::vector<std::string> warnings;
  for (const auto& e : logs->Entries()) {
    if (e.level == log::Level::kWarn) warnings.push_back(e.message);
  }
  ASSERT_GE(warnings.size(), 1u);
  // MatchesRegex must match the whole message, so a query left after /api/v2/me would break the
  // match. The time has two decimals, such as 0.03.
  EXPECT_THAT(warnings[0], ::testing::MatchesRegex("https://127\\.0\\.0\\.1:[0-9]+/api/v2/me took: "
                                                   "0\\.[0-9][0-9] seconds"));
  // The account request may time out too on a loaded machine; the invite's
  // is the one that must.
  auto failed = logs->Find("Request failed");
  ASSERT_GE(failed.size(), 1u);
  EXPECT_EQ(failed.back().AttrText("url"),
            "https://" + fake_.Host() + "/api/v1/invites/{code}/accept");
  EXPECT_EQ(failed.back().AttrText("host"), fake_.Host());
  // Goes through the entries of every level, not just the warnings checked above. Searching for
  // "secret" alone finds the name however its space is escaped, for example as "secret+name".
  for (const auto& e : logs->Entries()) {
    for (const auto& a : e.attrs) {
      EXPECT_EQ(log::AttrValueText(a.value).find("CODE42"), std::string::npos) << e.message;
    }
    EXPECT_EQ(e.message.find("secret"), std::string::npos) << e.message;
    EXPECT_EQ(e.message.find("CODE42"), std::string::npos) << e.message;
  }
}

// A cloud that answers with more than a reply can hold, or breaks off a
// reply, fails the call while its body is read, in each operation's words;
// the sensor never reads the rest.
TEST_F(QelCloudTest, RepliesAreBoundedAndBodyReadFailuresNamed) {
  QelCloudOptions options;
  options.host = fake_.Host();
  options.roots = *tls::CaPool::FromPem(ca_.RootPem());
  // The limit is 65536 bytes and the large body below has 1048576, sixteen times as much, so
  // reading must break off long before the end.
  options.max_reply_bytes = 64 * 1024;
  auto cloud = std::move(*QelCloud::New(std::move(options)));
  ASSERT_TRUE(cloud->Initialize(ClientCert(ca_, "sensor-1")).has_value());
  const std::string huge(1 << 20, 'x');
  struct Case {
    const char* name;
    std::string path;
    Call call;
    std::string want;
  };
  const std::string too_large = "http: response body too large";
  const Case cases[] = {
      {"account information", "/api/v2/me", [](QelCloud& c) { return InfoText(c.GetQelInfo("")); },
       "error reading response body: " + too_large},
      {"overrides", "/api/v2/device/me/overrides",
       [](QelCloud& c) {
         auto r = c.GetDeviceOverrides();
         // A call that wrongly succeeds gives an empty text, which equals none of the expected
         // errors and so fails the row.
         return r ? std::string() : r.error().Message();
       },
       "error reading response body: " + too_large},
      {"link address", "/api/v1/webauth",
       [](QelCloud& c) {
         auto r = c.GetDeviceLinkURL();
         return r ? std::string() : r.error().Message();
       },
       "error reading response body: " + too_large},
      {"geo-IP", "/api/v1/geowan",
       [](QelCloud& c) {
         auto r = c.GetGeoIP();
         return r ? std::string() : r.error().Message();
       },
       "error reading geowan response body: " + too_large},
      {"device token", "/api/v1/device/token",
       [](QelCloud& c) {
         // Here the error starts with the request's method and address, unlike the other rows,
         // whose errors start with "error reading". The exact comparison below fixes this
         // difference.
         auto r = c.GetDeviceToken();
         return r ? std::string() : r.error().Message();
       },
       "Get \"https://" + fake_.Host() + "/api/v1/device/token\": " + too_large},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The status is 200, so the size of the body is the one thing that can make the call fail.
    fake_.Route("GET", c.path, {.status = 200, .body = huge});
    EXPECT_EQ(c.call(*cloud), c.want);
  }
  // Not even an error quotes a whole body, nor the invite code.
  fake_.Route("POST", "/api/v1/invites/SECRET-7/accept",
              {.status = 400, .body = std::string(10000, 'x')});
  // At 10000 bytes the body is under the 65536 limit and is read in full. The error then quotes
  // just its beginning and gives the full length, which keeps the message under 400 characters.
  auto st = cloud->AcceptInvite("SECRET-7");
  ASSERT_FALSE(st.has_value());
  EXPECT_LT(st.error().Message().size(), 400u);
  EXPECT_EQ(st.error().Message().find("SECRET-7"), std::string::npos) << st.error().Message();
  EXPECT_TRUE(st.error().Message().starts_with("failed to accept invite: xxx"));
  EXPECT_TRUE(st.error().Message().ends_with(
      "... (10000 bytes) when I hit /api/v1/invites/{code}/accept"))
      << st.error().Message().substr(250);
  // Nor a failed request's error.
  fake_.Route("POST", "/api/v1/invites/SECRET-7/accept", {.status = 400, .body = huge});
  st = cloud->AcceptInvite("SECRET-7");
  ASSERT_FALSE(st.has_value());
  // The body now exceeds the limit, so reading it fails before the refusal can be worded. The
  // message names the request instead of "failed to accept invite", still with {code} in place of
  // the invite code.
  EXPECT_EQ(st.error().Message(), "Post \"https://" + fake_.Host() +
                                      "/api/v1/invites/{code}/accept\": " + too_large);
  // The cause can still be recognised in the finished error, so callers need not search the text
  // for it.
  EXPECT_TRUE(Is(st.error(), http::kErrBodyTooLarge));
}

// The cloud's server certificate must be one for server authentication: a
// certificate for clients only is refused by the chain check.
TEST(QelCloudTlsTest, RefusesAServerCertificateNotForServerAuthentication) {
  TestCa ca;
  // The certificate comes from the CA the client trusts, so the chain itself is fine and the key
  // usage is what remains to be refused.
  FakeCloud fake(ca, {.client_only_certificate = true});
  auto cloud = NewCloud(ca, fake.Host());
  ASSERT_TRUE(cloud->Initialize(ClientCert(ca, "sensor-1")).has_value());
  auto r = cloud->GetDeviceToken();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "Get \"https://" + fake.Host() +
                "/api/v1/device/token\": failed to verify certificate: x509: certificate "
                "specifies an incompatible key usage");
  // Verification is part of the TLS handshake, so the connection ends before the request, and
  // whatever it carries, is sent.
  EXPECT_TRUE(fake.Requests().empty());
}

// A certificate that cannot be taken is retried after 5 s, then 7.5 s, ...
// until the client stops.
TEST(QelCloudInitTest, FailedUpdateRetriesWithBackoffUntilStop) {
  auto logs = std::make_shared<log::CaptureHandler>();
  log::ScopedHandler scoped(logs);
  runtime::ManualClock clock;
  QelCloudOptions options;
  options.host = "127.0.0.1:1";
  // An empty pool is enough because this test never gets as far as a connection.
  options.roots = tls::CaPool();
  options.clock = clock;
  auto cloud = std::move(*QelCloud::New(std::move(options)));
  // A null credential fails on each attempt, which keeps the retries going for as long as the
  // client runs.
  cloud->AttemptInitialize(nullptr);
  auto failures = [&] { return logs->Find("Error initializing qel cloud and MQTT").size(); };
  // The first failure leads to a wait of 5 s and the second to 5 × 1.5 = 7.5 s. As in the
  // bandwidth test, the clock moves only after the timer is set.
  for (auto wait : {std::chrono::milliseconds(5000), std::chrono::milliseconds(7500)}) {
    ASSERT_TRUE(clock.BlockUntilWaiters(1, std::chrono::seconds(10)));
    EXPECT_EQ(clock.NextTimerIn(), std::optional<std::chrono::nanoseconds>(wait));
    clock.Advance(wait);
  }
  // Waits for the timer that follows the third failure, so the count below is settled: the first
  // attempt and two retries. This timer is left pending on purpose, for Stop to deal with.
  ASSERT_TRUE(clock.BlockUntilWaiters(1, std::chrono::seconds(10)));
  EXPECT_EQ(failures(), 3u);
  cloud->Stop();
  // The next wait in the series would be 7.5 × 1.5 = 11.25 s. Moving 60 s would fire it if Stop
  // had left it in place, and the count of failures would rise to four.
  clock.Advance(std::chrono::seconds(60));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(failures(), 3u);
  EXPECT_EQ(cloud->GetClientQelID(), "");
  // Stop tries to mute the device even when no certificate was ever taken. That attempt cannot
  // succeed here and leaves a single log entry.
  EXPECT_EQ(logs->Find("Error muting device").size(), 1u);
}

// One handler per request id: a second registration keeps the first and
// gets an unregister that does nothing; unregistering frees the id.
TEST(QelCloudFarlinkTest, CandidateHandlersOnePerRequest) {
  QelCloudOptions options;
  options.host = "127.0.0.1:1";
  options.roots = tls::CaPool();
  auto cloud = std::move(*QelCloud::New(std::move(options)));
  auto [unregister_a, ok_a] = cloud->RegisterFarlinkCandidateHandler("r1", [](auto&) {});
  auto [unregister_b, ok_b] = cloud->RegisterFarlinkCandidateHandler("r1", [](auto&) {});
  EXPECT_TRUE(ok_a);
  EXPECT_FALSE(ok_b);
  unregister_b();  // does nothing: r1 stays taken
  EXPECT_FALSE(cloud->RegisterFarlinkCandidateHandler("r1", [](auto&) {}).second);
  EXPECT_TRUE(cloud->RegisterFarlinkCandidateHandler("r2", [](auto&) {}).second);
  // Only the function returned with the successful registration gives the id back. After it runs,
  // "r1" can be registered again, as the next line checks.
  unregister_a();
  auto [unregister_c, ok_c] = cloud->RegisterFarlinkCandidateHandler("r1", [](auto&) {});
  EXPECT_TRUE(ok_c);
  // The unregister function may be held longer than the client, so it must cope with the client
  // being gone.
  cloud.reset();
  unregister_c();  // after the client: harmless
}

// LoggableURL removes what may be private and keeps what helps to find the request. The query, the
// user name and password and the fragment are dropped, while host and path stay.
TEST(QelCloudPathsTest, LoggedUrls) {
  EXPECT_EQ(LoggableURL("https://h/api/v2/me?name=secret"), "https://h/api/v2/me");
  EXPECT_EQ(LoggableURL("https://u:pw@h/api/v2/me#f"), "https://h/api/v2/me");
  EXPECT_EQ(LoggableURL("https://h/api/v1/invites/ABC123/accept"),
            "https://h/api/v1/invites/{code}/accept");
  // The code is replaced as the last segment too, not just before /accept, and under the v2 path
  // as well as v1.
  EXPECT_EQ(LoggableURL("https://h/api/v2/invites/ABC123"), "https://h/api/v2/invites/{code}");
}

}  // namespace
}  // namespace qel::qelcloud
