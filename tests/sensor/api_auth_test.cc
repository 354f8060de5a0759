// Authentication of the sensor API against the stub routes: over HTTPS with
// curl (HTTP/2 and mutual TLS), and in-process through Server::Handler().
#include <gtest/gtest.h>

#include "foundation/log/log.h"
#include "foundation/runtime/manual_clock.h"
#include "net/acme/ec_key.h"
#include "sensor/api_testing.h"
#include "sensor/sensorapi/auth.h"
#include "support/test_ca.h"

namespace qel::sensorapi::testing {
namespace {

using runtime::ManualClock;

// Signs with a key generated on the spot, so the claims may be perfectly good and the signature
// still fails against the server's key.
std::string OtherKeySigned(const std::string& claims) {
  return SignToken(claims, acme::EcKey::Generate()->Pem());
}

enum class Client { kNone, kOurs, kOtherCa };

struct NetworkCase {
  std::string name;
  Client client;
  std::string path;
  std::string authorization;  // the whole header value; empty: none
  std::vector<std::string> extra_headers;
  int want_status;
  std::string want_body;        // exact, or a substring when want_substring
  std::string want_error_log;   // "" : no "failed to get token claims"
};

// GoogleTest builds a new fixture for each test, so one test's clock changes do not reach another.
// Members are initialised in declaration order, and other_client is issued by other_ca, so the CA
// has to stay above it.
class ApiAuthTest : public ::testing::Test {
 protected:
  http::testing::Pki pki;
  ManualClock clock;
  qel::testing::TestCa other_ca{"Other"};
  qel::testing::IssuedLeaf other_client = other_ca.IssueClient({.common_name = "sensor-01"}, "other");
};

// Builds the line that the stub routes answer with, trailing newline included. The token is pasted
// in without JSON escaping, which holds as long as it has no quotes or backslashes.
std::string Identity(int role, std::string_view type, std::string_view token) {
  return "{\"role\":" + std::to_string(role) + ",\"auth_type\":\"" + std::string(type) +
         "\",\"token\":\"" + std::string(token) + "\",\"local_api\":false}\n";
}

// Two gates show up in the rows: a missing client certificate or a wrong origin gives 401, and too
// small a role gives 403. A bad token is not refused by itself. On a route that asks for no role
// it yields 200 with role 0, and the token is still echoed back.
TEST_F(ApiAuthTest, NetworkCallersOverHttp2WithMutualTls) {
  RunningApi api(pki, clock);
  const std::string long_admin = Signed(LongClaims(R"(["org-own:admin"])"));
  const std::string long_member = Signed(LongClaims(R"(["org-own:member"])"));
  const std::string long_reader = Signed(LongClaims(R"(["org-read:admin"])"));
  const std::string short_admin = Signed(ShortClaims("sensor-01", R"(["org-own:admin"])"));
  // The first argument of ShortClaims names the sensor the token belongs to. The server compares
  // it with the calling sensor, so this otherwise good admin token counts for nothing when
  // sensor-01 sends it.
  const std::string short_peer9 = Signed(ShortClaims("peer-9", R"(["org-own:admin"])"));
  const std::string short_other_kid = Signed(ShortClaims("sensor-02", R"(["org-own:admin"])"));
  // A lifetime of minus one second makes the token expired from the start, without moving the
  // clock.
  const std::string expired = Signed(LongClaims(R"(["org-own:admin"])", -std::chrono::seconds(1)));
  const std::string foreign_key = OtherKeySigned(LongClaims(R"(["org-own:admin"])"));
  // Signed with the built-in key but labelled HS256, so it is the declared method that gets it
  // refused, not an unknown key.
  const std::string hs256 = SignToken(LongClaims(R"(["org-own:admin"])"), BuiltinSigningKeyPem(), "HS256");

  // The last two rows send origin headers over the network and expect them to have no effect: the
  // caller is still sensor-01 from its certificate, which the logged mismatch "peer-9 !=
  // sensor-01" confirms. The lower-case "bearer" row expects the whole header value as the token
  // and no error log, since the prefix is matched by case.
  const std::vector<NetworkCase> cases = {
      {"no certificate", Client::kNone, "/api/v1/device", "", {}, 401,
       "Valid client certificate required\n", ""},
      {"no certificate, route skips the rule", Client::kNone, "/skip", "", {}, 200,
       Identity(0, "unknown", ""), ""},
      {"no token", Client::kOurs, "/api/v1/device", "", {}, 200, Identity(0, "unknown", ""), ""},
      {"long admin on admin route", Client::kOurs, "/admin", "Bearer " + long_admin, {}, 200,
       Identity(2, "long", long_admin), ""},
      {"long member on admin route", Client::kOurs, "/admin", "Bearer " + long_member, {}, 403,
       "Insufficient permissions\n", ""},
      {"long member on member route", Client::kOurs, "/member", "Bearer " + long_member, {}, 200,
       Identity(1, "long", long_member), ""},
      {"reader organisation with admin is a member", Client::kOurs, "/member",
       "Bearer " + long_reader, {}, 200, Identity(1, "long", long_reader), ""},
      {"short token of the calling sensor", Client::kOurs, "/admin", "Bearer " + short_admin, {},
       200, Identity(2, "short", short_admin), ""},
      {"short token of another sensor", Client::kOurs, "/member", "Bearer " + short_other_kid, {},
       403, "Insufficient permissions\n", "token 'kid' does not match source qel ID: sensor-02 != sensor-01"},
      {"expired long token", Client::kOurs, "/api/v1/device", "Bearer " + expired, {}, 200,
       Identity(0, "unknown", expired),
       "token validation failed for both short and long token formats: token has invalid claims: "
       "token is expired, token has invalid claims: token is expired"},
      {"token of another key", Client::kOurs, "/admin", "Bearer " + foreign_key, {}, 403,
       "Insufficient permissions\n", "token validation failed for both short and long token formats"},
      {"other signing method", Client::kOurs, "/api/v1/device", "Bearer " + hs256, {}, 200,
       Identity(0, "unknown", hs256), "unsupported signing method: HS256"},
      {"lower-case bearer is no token", Client::kOurs, "/api/v1/device", "bearer " + long_admin, {},
       200, Identity(0, "unknown", "bearer " + long_admin), ""},
      {"network caller claiming the local origin", Client::kOurs, "/local", "",
       {"X-Qel-Request-Origin: local"}, 401, "Access restricted to local requests only\n", ""},
      {"network caller claiming a remote session", Client::kOurs, "/api/v1/device",
       "Bearer " + short_peer9, {"X-Qel-Request-Origin: webrtc", "X-Qel-Source-Qel-ID: peer-9"},
       200, Identity(0, "unknown", short_peer9),
       "token 'kid' does not match source qel ID: peer-9 != sensor-01"},
  };
  for (const NetworkCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture per row means that the log lines counted below belong to this request alone.
    auto logs = std::make_shared<log::CaptureHandler>();
    log::ScopedHandler scoped(logs);
    std::vector<std::string> extra = {"--http2"};
    // Curl takes the option and its value as two separate arguments, so each header adds two
    // entries.
    if (!c.authorization.empty()) extra.insert(extra.end(), {"-H", "Authorization: " + c.authorization});
    for (const std::string& h : c.extra_headers) extra.insert(extra.end(), {"-H", h});
    // A null leaf sends the request without a client certificate.
    const qel::testing::IssuedLeaf* client = c.client == Client::kOurs ? &pki.client1 : nullptr;
    CurlAnswer a = api.Get(c.path, client, extra);
    // Rows that expect 401 or 403 need exit code 0 as well, because a refusal is still a complete
    // HTTP exchange.
    ASSERT_EQ(a.exit_code, 0) << a.err;
    EXPECT_EQ(a.status, c.want_status);
    EXPECT_EQ(a.body, c.want_body);
    auto found = logs->Find("failed to get token claims");
    if (c.want_error_log.empty()) {
      EXPECT_TRUE(found.empty());
    } else {
      // Both token formats are tried, yet their failures must be joined in one log record and not
      // spread over two.
      ASSERT_EQ(found.size(), 1u);
      EXPECT_EQ(found[0].level, log::Level::kError);
      EXPECT_NE(found[0].AttrText("error").find(c.want_error_log), std::string::npos)
          << found[0].AttrText("error");
    }
    // The refusals of authentication pass no transport middleware.
    if (c.want_status == 401 || c.want_status == 403) {
      // A CORS header here would mean that the refusal had passed through the transport
      // middleware.
      EXPECT_FALSE(a.headers.contains("access-control-allow-origin"));
      EXPECT_EQ(a.headers["content-type"], "text/plain; charset=utf-8");
      EXPECT_EQ(a.headers["x-content-type-options"], "nosniff");
    }
  }
}

TEST_F(ApiAuthTest, CertificateOfAnotherCaIsRefusedAtTheHandshake) {
  RunningApi api(pki, clock);
  // The /skip route answers callers that show no certificate at all, so a failure here can come
  // only from presenting one of a foreign CA.
  CurlAnswer a = api.Get("/skip", &other_client, {"--http2"});
  EXPECT_NE(a.exit_code, 0);
  // Status 0 means that no HTTP response arrived, so the connection ended before any route was
  // reached.
  EXPECT_EQ(a.status, 0);
}

// Pins the exact limit of a 60 second token: it works at 59 seconds and is refused at 60, so the
// expiry instant itself counts as expired. The refusal is 403 and not 401, because the certificate
// is still good and only the role is lost.
TEST_F(ApiAuthTest, TokensExpireOnTheClock) {
  RunningApi api(pki, clock);
  const std::string token = Signed(LongClaims(R"(["org-own:admin"])", std::chrono::seconds(60)));
  std::vector<std::string> h = {"--http1.1", "-H", "Authorization: Bearer " + token};
  EXPECT_EQ(api.Get("/admin", &pki.client1, h).status, 200);
  clock.Advance(std::chrono::seconds(59));
  EXPECT_EQ(api.Get("/admin", &pki.client1, h).status, 200);
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(api.Get("/admin", &pki.client1, h).status, 403);
}

// A request as a remote session or an in-process caller hands it over.
struct InProcessCase {
  std::string name;
  std::string origin;     // X-Qel-Request-Origin; empty: none
  std::string source_id;  // X-Qel-Source-Qel-ID
  std::string remote_address;
  std::string token;
  // Role given to a local caller; when it is not set, the rows below expect admin.
  std::optional<RoleType> local_request_role;
  std::string path;
  int want_status;
  std::string want_body;
};

// Keeps the response in memory so that a handler can run without a connection. It follows the
// usual HTTP rule that the first status wins: 0 stands for not yet sent, and later WriteHeader
// calls are ignored.
class RecordingResponse final : public Response {
 public:
  http::Header& header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  Status Write(std::string_view data) override {
    // Writing a body before a status was set fixes the status at 200, so a WriteHeader after it
    // has no effect.
    if (status_ == 0) status_ = 200;
    body_ += data;
    return {};
  }
  void Flush() override {}
  // A handler that neither wrote nor set a status counts as 200.
  int status() const { return status_ == 0 ? 200 : status_; }
  const std::string& body() const { return body_; }

 private:
  http::Header header_;
  int status_ = 0;
  std::string body_;
};

TEST_F(ApiAuthTest, InProcessRequestsThroughTheHandler) {
  const std::string short_admin = Signed(ShortClaims("peer-9", R"(["org-own:admin"])"));
  const std::vector<InProcessCase> cases = {
      {"local caller is admin", "local", "", "", "", std::nullopt, "/admin", 200,
       Identity(2, "local", "")},
      {"local caller passes the local-only route", "local", "", "", "", std::nullopt, "/local", 200,
       Identity(2, "local", "")},
      {"local caller with role member", "local", "", "", "", RoleType::kMember, "/admin", 403,
       "Insufficient permissions\n"},
      {"origin with a remote address is not in-process", "local", "", "10.0.0.1:5", "",
       std::nullopt, "/api/v1/device", 401, "TLS connection required\n"},
      {"remote session with its sensor's short token", "webrtc", "peer-9", "", short_admin,
       std::nullopt, "/admin", 200, Identity(2, "short", short_admin)},
      {"remote session of another sensor", "webrtc", "peer-8", "", short_admin, std::nullopt,
       "/admin", 403, "Insufficient permissions\n"},
      {"remote session on a local-only route", "webrtc", "peer-9", "", short_admin, std::nullopt,
       "/local", 401, "Access restricted to local requests only\n"},
      {"no origin", "", "", "", "", std::nullopt, "/api/v1/device", 401, "TLS connection required\n"},
  };
  for (const InProcessCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row because Server::New takes the options by move, and the role of local
    // callers differs between rows.
    ServerOptions o;
    o.routes = StubRoutes();
    o.account_info = [] { return AccountWithOrgs(); };
    o.clock = &clock;
    o.local_request_role = c.local_request_role;
    auto server = Server::New(std::move(o));
    ASSERT_TRUE(server) << server.error().Message();
    HandlerFunc handler = (*server)->Handler();
    Request r;
    r.method = "GET";
    r.target = c.path;
    r.remote_address = c.remote_address;
    if (!c.origin.empty()) r.header.Set("X-Qel-Request-Origin", c.origin);
    if (!c.source_id.empty()) r.header.Set("X-Qel-Source-Qel-ID", c.source_id);
    if (!c.token.empty()) r.header.Set("Authorization", "Bearer " + c.token);
    RecordingResponse w;
    handler(r, w);
    EXPECT_EQ(w.status(), c.want_status);
    EXPECT_EQ(w.body(), c.want_body);
  }
}

// Entries are read in order and the first one that decides ends the scan. An entry of the own
// organisation decides even when its role is unknown or empty, so "org-own:viewer" blocks the
// admin entry after it. Entries with an unknown organisation, an extra part, or an empty role for
// the reading organisation are passed over.
TEST(ApiRoleScanTest, FirstDecidingEntryWins) {
  struct Case {
    std::vector<std::string> entries;
    RoleType want;
  };
  const qelinfo::QelInfo info = AccountWithOrgs();
  const std::vector<Case> cases = {
      {{"org-own:admin"}, RoleType::kAdmin},
      {{"org-own:member"}, RoleType::kMember},
      {{"org-own:viewer", "org-own:admin"}, RoleType::kNone},
      {{"org-own:", "org-own:admin"}, RoleType::kNone},
      {{"org-read:admin"}, RoleType::kMember},
      {{"org-read:", "org-own:admin"}, RoleType::kAdmin},
      {{"org-x:admin", "org-own:member"}, RoleType::kMember},
      {{"org-own:admin:extra", "org-own:member"}, RoleType::kMember},
      {{"org-own"}, RoleType::kNone},
      {{}, RoleType::kNone},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RoleFromEntries(c.entries, info), c.want) << ::testing::PrintToString(c.entries);
  }
  // Before the account information is fetched nobody has a role.
  EXPECT_EQ(RoleFromEntries({"org-own:admin"}, qelinfo::QelInfo()), RoleType::kNone);
}

TEST(ApiServerTest, CustomKeyThatDoesNotParseFailsConstruction) {
  ServerOptions o;
  o.routes = StubRoutes();
  o.jwt_verify_key_pem = "not a key";
  auto server = Server::New(std::move(o));
  ASSERT_FALSE(server);
  // Only the prefix is fixed; the rest is the key parser's own text.
  EXPECT_TRUE(server.error().Message().starts_with("failed to parse JWT verify key: ")) << server.error().Message();
}

TEST(ApiServerTest, CustomKeyReplacesTheBuiltInOne) {
  auto key = acme::EcKey::Generate();
  ASSERT_TRUE(key);
  ManualClock clock;
  AuthConfig config;
  config.account_info = [] { return AccountWithOrgs(); };
  config.clock = &clock;
  Request r;
  r.header.Set("Authorization", "Bearer " + SignToken(LongClaims(R"(["org-own:admin"])"), key->Pem()));
  // With no key set in the config the built-in one applies, so a token of the new key gives no
  // role yet.
  EXPECT_EQ(ValidateAndGetAuth(r, config).role, RoleType::kNone);
  auto custom = jwt::VerifyKey::FromPem(PublicKeyPem(key->Pem()));
  ASSERT_TRUE(custom) << custom.error().Message();
  // The same request is checked again after this one change, so the new role can come only from
  // the key.
  config.jwt_verify_key = *custom;
  SensorAuth auth = ValidateAndGetAuth(r, config);
  EXPECT_EQ(auth.role, RoleType::kAdmin);
  EXPECT_EQ(auth.auth_type, UserAuthType::kLong);
  // Tokens of the built-in key no longer verify.
  r.header.Set("Authorization", "Bearer " + Signed(LongClaims(R"(["org-own:admin"])")));
  EXPECT_EQ(ValidateAndGetAuth(r, config).role, RoleType::kNone);
}

}  // namespace
}  // namespace qel::sensorapi::testing
