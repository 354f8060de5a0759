// Farlink signalling through the cloud: the five REST calls against the fake
// cloud (exact requests, statuses, error texts), the two commands and their
// checks, and a whole exchange between two sensors brokered by the fake cloud
// over the test MQTT broker.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>

#include "cloud/qelcloud/farlink_negotiator.h"
#include "cloud/qelcloud/qel_cloud.h"
#include "foundation/json/encode.h"
#include "foundation/log/log.h"
#include "net/tls/certificate.h"
#include "support/eventually.h"
#include "support/fake_broker.h"
#include "support/fake_cloud.h"
#include "support/test_ca.h"

namespace qel::qelcloud {
namespace {

using testing::CloudReply;
using testing::FakeCloud;
using testing::TestCa;

// Issues a client leaf under the test CA, with `cn` as its common name, and loads the chain and
// key from PEM. In these tests a sensor's id is given to the client through this certificate and
// nowhere else.
Credential ClientCert(TestCa& ca, const std::string& cn) {
  testing::LeafSpec spec;
  spec.common_name = cn;
  auto leaf = ca.IssueClient(spec, cn);
  auto cert = tls::Certificate::FromPem(leaf.chain_pem, leaf.key_pem);
  EXPECT_TRUE(cert.has_value());
  return *cert;
}

// Gives a client that is initialized with its certificate and trusts only the test CA's root.
// Without `mqtt_ports` the MQTT options stay at their defaults, which is enough for tests that
// make REST calls or hand commands over directly.
std::unique_ptr<QelCloud> NewCloud(TestCa& ca, const std::string& host,
                                   const std::string& qel_id = "sensor-1",
                                   std::vector<int> mqtt_ports = {}) {
  QelCloudOptions options;
  options.host = host;
  options.roots = *tls::CaPool::FromPem(ca.RootPem());
  if (!mqtt_ports.empty()) {
    options.mqtt_host = "127.0.0.1";
    options.mqtt_ports = std::move(mqtt_ports);
  }
  auto cloud = QelCloud::New(std::move(options));
  EXPECT_TRUE(cloud.has_value()) << cloud.error().Message();
  EXPECT_TRUE((*cloud)->Initialize(ClientCert(ca, qel_id)).has_value());
  return std::move(*cloud);
}

// Flattens a call's outcome to one string, so that a table case can state success and failure
// alike: an ok status reads as "", a failed one as its error text.
std::string Text(const qel::Status& st) { return st ? "" : st.error().Message(); }
// A value is encoded back to JSON, so the comparison shows what the client kept of a reply. In the
// "Request" case the reply's "extra" and "unknown" members are gone from the result.
template <class T>
std::string Text(const Expected<T>& v) {
  if (!v) return v.error().Message();
  auto json = json::Marshal(*v);
  return json ? *json : json.error().Message();
}

const SessionDescription kOffer{"offer", "v=0\r\na=x:<&>\r\n"};
const SessionDescription kAnswer{"answer", "v=0\r\n"};

// One REST call and what must go over the wire for it. The test compares `body` byte for byte,
// including the newline that ends each JSON body, while `headers` lists only those that matter to
// the case.
struct RestCase {
  std::string name;
  std::function<std::string(QelCloud&)> call;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  // Headers that must not be sent at all, such as content-type on the "Request" call, which has no
  // body.
  std::vector<std::string> absent;
  std::string body;
  std::string reply;   // the 200 reply's body
  std::string result;  // the call's result on 200
  // status → error text
  std::vector<std::pair<int, std::string>> failures;
};

// Cases print as their name (test listings and failure messages).
void PrintTo(const RestCase& c, std::ostream* os) { *os << c.name; }

// Built at the first call and kept until the process ends, so the returned reference stays valid.
// Ids with a slash check path escaping: "target/1" has to arrive as target%2F1, inside a single
// path segment.
const std::vector<RestCase>& RestCases() {
  static const auto* cases = new std::vector<RestCase>{
      {"Authorize",
       [](QelCloud& c) { return Text(c.FarlinkAuthorize("target/1", "me<1>", "user-tok")); },
       "/api/v2/farlink/authorize/target%2F1",
       {{"accept", "application/json"},
        {"content-type", "application/json"},
        {"authorization", "Bearer user-tok"}},
       {},
       "{\"sourceQelId\":\"me\\u003c1\\u003e\"}\n",
       "",
       "",
       {{401, "not authorized to farlink to this qel"},
        {403, "not authorized to farlink to this qel"},
        {500, "failed to authorize farlink: 500 Internal Server Error"}}},
      {"Request",
       [](QelCloud& c) { return Text(c.FarlinkRequest(runtime::Background(), "target-1")); },
       "/api/v2/farlink/request/target-1",
       {{"accept", "application/json"}},
       {"content-type"},
       "",
       R"({"requestId":"r-9","configuration":{"iceServers":[{"urls":["turn:t.example:3478"],)"
       R"("username":"u","credential":"c"}],"iceTransportPolicy":"all","extra":1},)"
       R"("targetSupportsTrickleIce":true,"unknown":"ignored"})",
       R"({"requestId":"r-9","configuration":{"iceServers":[{"urls":["turn:t.example:3478"],)"
       R"("username":"u","credential":"c"}],"iceTransportPolicy":"all"},)"
       R"("targetSupportsTrickleIce":true})",
       {{401, "not authorized to farlink to this qel"},
        {403, "not authorized to farlink to this qel"},
        {404, "failed to request farlink: 404 Not Found"}}},
      {"Offer",
       [](QelCloud& c) { return Text(c.FarlinkOffer(runtime::Background(), "r/9", kOffer, true)); },
       "/api/v1/farlink/r%2F9/offer",
       {{"accept", "application/json"}, {"content-type", "application/json"}},
       {},
       "{\"type\":\"offer\",\"sdp\":\"v=0\\r\\na=x:\\u003c\\u0026\\u003e\\r\\n\",\"relayOnly\":true}\n",
       R"({"type":"answer","sdp":"v=0\r\n"})",
       R"({"type":"answer","sdp":"v=0\r\n"})",
       {{401, "failed to offer farlink: 401 Unauthorized"},
        {403, "failed to offer farlink: 403 Forbidden"}}},
      {"Offer without relay",
       [](QelCloud& c) { return Text(c.FarlinkOffer(runtime::Background(), "r-9", kAnswer, false)); },
       "/api/v1/farlink/r-9/offer",
       {{"content-type", "application/json"}},
       {},
       "{\"type\":\"answer\",\"sdp\":\"v=0\\r\\n\"}\n",
       R"({"type":"answer","sdp":""})",
       R"({"type":"answer","sdp":""})",
       {{500, "failed to offer farlink: 500 Internal Server Error"}}},
      {"Candidate without optional members",
       [](QelCloud& c) {
         // Only `candidate` is set; the three optional members must then be sent as null, not left
         // out.
         return Text(c.FarlinkCandidateSend("r-9", IceCandidate{.candidate = "candidate:1 1 udp"}));
       },
       "/api/v1/farlink/r-9/candidate",
       {{"accept", "application/json"}, {"content-type", "application/json"}},
       {},
       "{\"candidate\":\"candidate:1 1 udp\",\"sdpMid\":null,\"sdpMLineIndex\":null,"
       "\"usernameFragment\":null}\n",
       "anything",
       "",
       {{401, "failed to send farlink candidate: 401 Unauthorized"},
        {403, "failed to send farlink candidate: 403 Forbidden"}}},
      {"Candidate with every member",
       [](QelCloud& c) {
         // 65535 is the largest value a uint16_t index can hold, and it must come out as a plain
         // JSON number.
         return Text(c.FarlinkCandidateSend(
             "r-9", IceCandidate{"candidate:2 1 udp", "0", uint16_t{65535}, "uf"}));
       },
       "/api/v1/farlink/r-9/candidate",
       {},
       {},
       "{\"candidate\":\"candidate:2 1 udp\",\"sdpMid\":\"0\",\"sdpMLineIndex\":65535,"
       "\"usernameFragment\":\"uf\"}\n",
       "",
       "",
       {}},
      {"Answer",
       [](QelCloud& c) { return Text(c.FarlinkAnswer("r-9", kAnswer)); },
       "/api/v1/farlink/r-9/answer",
       {{"accept", "application/json"}},
       {"content-type"},
       "{\"type\":\"answer\",\"sdp\":\"v=0\\r\\n\"}\n",
       "",
       "",
       {{403, "failed to request farlink: 403 Forbidden"},
        {502, "failed to request farlink: 502 Bad Gateway"}}},
  };
  return *cases;
}

// Member order matters: the fake cloud is built on the CA, and the client needs the fake's host.
// Destruction runs in reverse, so the client goes before the server it talks to. Googletest makes
// a new fixture for each case, so no requests carry over from one to the next.
class FarlinkRestTest : public ::testing::TestWithParam<RestCase> {
 protected:
  TestCa ca_;
  FakeCloud fake_{ca_};
  std::unique_ptr<QelCloud> cloud_ = NewCloud(ca_, fake_.Host());
};

// Makes the call once against a 200 reply and checks both the result and the recorded request,
// then repeats it for each failure status and compares the error text only.
TEST_P(FarlinkRestTest, RequestStatusesAndErrors) {
  const RestCase& c = GetParam();
  fake_.Route("POST", c.path, {.status = 200, .body = c.reply});
  EXPECT_EQ(c.call(*cloud_), c.result);
  auto requests = fake_.Requests();
  // Must stop the test on a mismatch, because requests[0] is read from here on.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, c.body);
  for (const auto& [name, value] : c.headers) EXPECT_EQ(requests[0].Header(name), value) << name;
  for (const auto& name : c.absent) {
    // Starts as true so that the check passes only if Header() itself reports the header as
    // missing.
    bool present = true;
    requests[0].Header(name, &present);
    EXPECT_FALSE(present) << name;
  }
  EXPECT_NE(requests[0].Header("user-agent"), "");
  for (const auto& [status, error] : c.failures) {
    // Routes the same path again with a new status but the same body as the 200 reply, so the
    // expected error text has to come from the status. These extra calls don't disturb the count
    // above, which was taken from an earlier copy of the requests.
    fake_.Route("POST", c.path, {.status = status, .body = c.reply});
    EXPECT_EQ(c.call(*cloud_), error) << status;
  }
}

// The last argument turns each case's name into a valid test name: "Offer without relay" becomes
// Offer_without_relay. Names must stay distinct after this replacement, since googletest refuses
// duplicates.
INSTANTIATE_TEST_SUITE_P(Calls, FarlinkRestTest, ::testing::ValuesIn(RestCases()),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (auto& ch : n) {
                             // The cast is needed because std::isalnum is undefined for negative
                             // values, which a plain char can hold.
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return n;
                         });

// Callers recognize a refusal by comparing with kErrFarlinkNotAuthorized, not by its text, so the
// error's identity has to survive both the negotiator and a further Error::Wrap.
TEST(FarlinkRestErrorsTest, RefusalsAreTheFixedErrorThroughWrapping) {
  TestCa ca;
  FakeCloud fake(ca);
  auto cloud = NewCloud(ca, fake.Host());
  fake.Route("POST", "/api/v2/farlink/request/t", {.status = 403});
  FarlinkNegotiator negotiator(*cloud);
  auto session = negotiator.RequestSession(runtime::Background(), "t");
  ASSERT_FALSE(session.has_value());
  EXPECT_TRUE(Is(Error::Wrap("connecting", session.error()), kErrFarlinkNotAuthorized));
  // The negotiator reshapes a granted request.
  fake.Route("POST", "/api/v2/farlink/request/t",
             {.body = R"({"requestId":"r1","configuration":{"iceTransportPolicy":"relay"},)"
                      R"("targetSupportsTrickleIce":true})"});
  // The same negotiator asks again and now succeeds: the earlier refusal must leave nothing behind
  // that blocks a later request.
  session = negotiator.RequestSession(runtime::Background(), "t");
  ASSERT_TRUE(session.has_value()) << session.error().Message();
  EXPECT_EQ(session->RequestID, "r1");
  EXPECT_EQ(session->Configuration.iceTransportPolicy, "relay");
  EXPECT_TRUE(session->TargetSupportsTrickleICE);
}

// A 200 status alone is not success: each reply here arrives but can't be decoded, and the call
// must return an error instead of a half-filled value.
TEST(FarlinkRestErrorsTest, UndecodableRepliesAndTheCandidateLimit) {
  TestCa ca;
  FakeCloud fake(ca);
  auto cloud = NewCloud(ca, fake.Host());
  fake.Route("POST", "/api/v2/farlink/request/t", {.body = "not json"});
  EXPECT_FALSE(cloud->FarlinkRequest(runtime::Background(), "t").has_value());
  // Valid JSON of the wrong type: requestId is a number where a string is expected.
  fake.Route("POST", "/api/v2/farlink/request/t", {.body = R"({"requestId":5})"});
  EXPECT_FALSE(cloud->FarlinkRequest(runtime::Background(), "t").has_value());
  // An array where the answer's object is expected.
  fake.Route("POST", "/api/v1/farlink/r/offer", {.body = "[]"});
  EXPECT_FALSE(cloud->FarlinkOffer(runtime::Background(), "r", kOffer, false).has_value());
  // A candidate post gives up while the cloud sits on it; the client lives on.
  fake.Route("POST", "/api/v1/farlink/r/candidate", {.delay = std::chrono::seconds(8)});
  // FarlinkCandidateSend takes no context, so the limit is its own and has to be shorter than the
  // route's 8 seconds for this to fail. Raising it past that means raising the delay too.
  EXPECT_FALSE(cloud->FarlinkCandidateSend("r", IceCandidate{.candidate = "c"}).has_value());
}

// ---------------------------------------------------------------------------
// Commands.

struct SessionSeen {
  // Copies of the callback's arguments, which arrive as references, so that they can be checked
  // after the command has been handled.
  std::string request_id, source;
  SessionDescription offer;
  WebRTCConfiguration config;
};

// One farlinkRequest command and its expected outcome. Cases that are not delivered leave `policy`
// out, as it is compared only after a delivery.
struct CommandCase {
  std::string name;
  // Command data is a flat map of strings, so the offer and the configuration travel as JSON text
  // inside it and are decoded by the handler.
  std::map<std::string, std::string> data;
  // Compared as a whole list, so an extra message fails the case just as a missing one does.
  std::vector<std::string> logs;  // messages at debug level and above, in order
  bool delivered;
  std::string policy;  // the configuration's ICE transport policy when delivered
};

// Differs from the plain offer below only in relayOnly, which must turn the configuration's "all"
// policy into "relay".
const char kOfferText[] = R"({"type":"offer","sdp":"v=0","relayOnly":true})";
const char kPlainOfferText[] = R"({"type":"offer","sdp":"v=0"})";
const char kConfigText[] =
    R"({"iceServers":[{"urls":["turn:x:3478"],"username":"u","credential":"c"}],"iceTransportPolicy":"all"})";

// The cases pin the order of the checks: offer present, offer decodable, source present,
// configuration present, configuration decodable. The first failure ends the handling, so a bad
// offer with no source logs only the offer's error. A missing requestId is no failure; it is
// passed on as an empty id.
const std::vector<CommandCase>& RequestCases() {
  static const auto* cases = new std::vector<CommandCase>{
      {"Whole",
       {{"requestId", "r1"}, {"offer", kPlainOfferText}, {"sourceQel", "src"}, {"configuration", kConfigText}},
       {"Farlink command received"},
       true,
       "all"},
      {"RelayOnlyOfferForcesRelay",
       {{"requestId", "r1"}, {"offer", kOfferText}, {"sourceQel", "src"}, {"configuration", kConfigText}},
       {"Farlink command received"},
       true,
       "relay"},
      {"NoRequestIdGoesOnWithEmptyId",
       {{"offer", kPlainOfferText}, {"sourceQel", "src"}, {"configuration", "{}"}},
       {"Farlink command received"},
       true,
       ""},
      {"NoOffer",
       {{"requestId", "r1"}, {"sourceQel", "src"}, {"configuration", kConfigText}},
       {"Farlink command received", "missing offer in farlink command"},
       false},
      {"BadOfferAndNoSourceLogsOnlyTheOffer",
       {{"requestId", "r1"}, {"offer", "{"}, {"configuration", kConfigText}},
       {"Farlink command received", "error decoding offer"},
       false},
      {"NoSource",
       {{"requestId", "r1"}, {"offer", kOfferText}, {"configuration", kConfigText}},
       {"Farlink command received", "missing source QelID in farlink command"},
       false},
      {"NoConfiguration",
       {{"requestId", "r1"}, {"offer", kOfferText}, {"sourceQel", "src"}},
       {"Farlink command received", "missing configuration in farlink command"},
       false},
      {"BadConfiguration",
       {{"requestId", "r1"}, {"offer", kOfferText}, {"sourceQel", "src"}, {"configuration", "[1]"}},
       {"Farlink command received", "error decoding config"},
       false},
  };
  return *cases;
}

// Hands commands straight to the client and reads its log messages back. The capture handler is
// installed before the client is built, so messages from its setup may be captured too; tests
// clear the log before the step they check.
class FarlinkCommandTest : public ::testing::Test {
 protected:
  std::shared_ptr<log::CaptureHandler> logs_ = std::make_shared<log::CaptureHandler>();
  log::ScopedHandler scoped_{logs_};
  TestCa ca_;
  // No fake cloud runs in these tests; the address only fills the host option.
  std::unique_ptr<QelCloud> cloud_ = NewCloud(ca_, "127.0.0.1:1");

  // The captured messages in order, without their levels or attributes.
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const auto& e : logs_->Entries()) out.push_back(e.message);
    return out;
  }
};

TEST_F(FarlinkCommandTest, SessionRequestChecksInOrder) {
  for (const auto& c : RequestCases()) {
    SCOPED_TRACE(c.name);
    // New for each case, so a delivery in one case can't pass for one in the next. The callback is
    // set again each round because it refers to this variable.
    std::optional<SessionSeen> seen;
    cloud_->SetOnFarlinkSession([&](const std::string& id, const std::string& source,
                                    const SessionDescription& offer, const WebRTCConfiguration& cfg) {
      seen = SessionSeen{id, source, offer, cfg};
    });
    logs_->Clear();
    // The handling is synchronous: the log and `seen` are checked as soon as this returns, with no
    // waiting.
    cloud_->FarlinkQel(commands::Command{.ID = "c", .Name = "farlinkRequest", .Version = 1,
                                         .AdditionalData = c.data});
    EXPECT_EQ(Messages(), c.logs);
    // Stops the test on a mismatch, so that the checks below never read an empty `seen`.
    ASSERT_EQ(seen.has_value(), c.delivered);
    if (!seen) continue;
    EXPECT_EQ(seen->request_id, c.data.contains("requestId") ? "r1" : "");
    EXPECT_EQ(seen->source, "src");
    // The same for both offer texts: relayOnly is not part of the description and shows only in
    // the policy checked next.
    EXPECT_EQ(seen->offer, (SessionDescription{"offer", "v=0"}));
    EXPECT_EQ(seen->config.iceTransportPolicy, c.policy);
  }
}

// With no callback set the command is dropped before anything else: neither the "received" line
// nor the complaint about the missing offer is logged.
TEST_F(FarlinkCommandTest, SessionRequestWithoutCallbackDoesNothing) {
  logs_->Clear();
  cloud_->FarlinkQel(commands::Command{.Name = "farlinkRequest",
                                       .AdditionalData = {{"requestId", "r1"}}});
  EXPECT_EQ(Messages(), std::vector<std::string>{});
}

// Follows one registration through its life: a refused duplicate, a good candidate, four commands
// that must not reach the handler, and the id becoming unknown after unregistering.
TEST_F(FarlinkCommandTest, CandidatesReachTheirHandler) {
  std::vector<IceCandidate> got;
  // Registration returns a function that undoes it and a flag telling whether it took place.
  auto [unregister, ok] = cloud_->RegisterFarlinkCandidateHandler(
      "r1", [&](const IceCandidate& c) { got.push_back(c); });
  ASSERT_TRUE(ok);
  // A second registration for the id is refused; the first keeps receiving.
  auto [noop, ok2] = cloud_->RegisterFarlinkCandidateHandler("r1", [](const IceCandidate&) {
    ADD_FAILURE() << "second handler called";
  });
  EXPECT_FALSE(ok2);
  // The function returned with a refusal must do nothing. If it removed "r1", the first case below
  // would find no handler and deliver nothing.
  noop();

  struct Case {
    std::map<std::string, std::string> data;
    std::vector<std::string> logs;
    // The running total over all cases, not the count for one: it reaches 1 in the first case and
    // has to stay there.
    size_t delivered;
  };
  const std::string cand = R"({"candidate":"candidate:1 1 udp 1 192.0.2.1 5000 typ host","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":null})";
  // The decoding failure comes from 70000, which is above the 65535 a uint16_t index can hold. The
  // last case is well formed but names an id nobody registered, so it logs "received" first and
  // the unknown session after it.
  const std::vector<Case> cases{
      {{{"requestId", "r1"}, {"candidate", cand}}, {"Farlink candidate received"}, 1},
      {{{"candidate", cand}}, {"missing requestId in farlink candidate command"}, 1},
      {{{"requestId", "r1"}}, {"missing candidate in farlink candidate command"}, 1},
      {{{"requestId", "r1"}, {"candidate", "{\"sdpMLineIndex\":70000}"}},
       {"error decoding farlink candidate"},
       1},
      {{{"requestId", "r2"}, {"candidate", cand}},
       {"Farlink candidate received", "received farlink candidate for unknown or closed session"},
       1},
  };
  for (const auto& c : cases) {
    logs_->Clear();
    cloud_->FarlinkCandidate(commands::Command{.Name = "farlinkCandidate", .AdditionalData = c.data});
    EXPECT_EQ(Messages(), c.logs);
    EXPECT_EQ(got.size(), c.delivered);
  }
  // An index of 0 must stay a set value, distinct from no index, while the JSON null for
  // usernameFragment becomes nullopt.
  EXPECT_EQ(got[0], (IceCandidate{"candidate:1 1 udp 1 192.0.2.1 5000 typ host", "0", uint16_t{0},
                                  std::nullopt}));
  EXPECT_EQ(logs_->Find("Farlink candidate received").empty(), false);

  // After unregistering, the id is unknown.
  unregister();
  logs_->Clear();
  cloud_->FarlinkCandidate(
      commands::Command{.Name = "farlinkCandidate", .AdditionalData = {{"requestId", "r1"}, {"candidate", cand}}});
  EXPECT_EQ(got.size(), 1u);
  EXPECT_EQ(logs_->Find("received farlink candidate for unknown or closed session").size(), 1u);
}

// A handler may register and unregister from inside its call: the table's
// lock is not held while it runs.
TEST_F(FarlinkCommandTest, HandlersRunOutsideTheTableLock) {
  // Declared ahead of the registration because the handler captures it by reference. It is
  // assigned once the registration returns, before the command that runs the handler.
  std::function<void()> unregister;
  bool registered_inside = false;
  auto reg = cloud_->RegisterFarlinkCandidateHandler("r1", [&](const IceCandidate&) {
    // Removes the very registration being served, then adds another id. With the table's lock held
    // during the call, a non-recursive mutex would deadlock here.
    unregister();
    registered_inside = cloud_->RegisterFarlinkCandidateHandler("r3", [](auto&) {}).second;
  });
  unregister = reg.first;
  cloud_->FarlinkCandidate(commands::Command{
      .Name = "farlinkCandidate",
      .AdditionalData = {{"requestId", "r1"}, {"candidate", R"({"candidate":"c"})"}}});
  EXPECT_TRUE(registered_inside);
  // "r1" can be taken again only if the unregistering from inside the handler took effect.
  EXPECT_TRUE(cloud_->RegisterFarlinkCandidateHandler("r1", [](auto&) {}).second);
}

// ---------------------------------------------------------------------------
// Two sensors, one session, brokered by the fake cloud over the test broker.

// What the sensor core does with the two commands: dispatch by exact name.
void DispatchFarlink(QelCloud& cloud) {
  // The callback keeps a reference to `cloud`, so the client must outlive its use. Commands with
  // other names are ignored and still answered with Ok.
  cloud.SetCommandCallback([&cloud](const commands::Command& c) -> qel::Status {
    if (c.Name == "farlinkRequest") cloud.FarlinkQel(c);
    if (c.Name == "farlinkCandidate") cloud.FarlinkCandidate(c);
    return Ok();
  });
}

// REST calls go from the sensors to the fake cloud, which passes them on as MQTT commands. The
// initiator's offer reaches the target's session callback, whose answer comes back as the result
// of the initiator's offer call; candidates then cross in both directions.
TEST(FarlinkBrokeredTest, OfferAnswerAndCandidatesBothWays) {
  TestCa ca;
  testing::FakeBroker broker(ca);
  ASSERT_TRUE(broker.Start()) << broker.Log();
  // The fake cloud's own connection to the broker, used below to publish the commands meant for
  // the sensors.
  testing::CloudClient cloud_side(ca, broker.Ports()[0]);
  ASSERT_TRUE(cloud_side.Connect("nothing/#"));
  FakeCloud fake(ca);
  fake.BrokerFarlink({.publish = [&](const std::string& topic, const std::string& payload) {
                        return cloud_side.Publish(topic, payload);
                      },
                      .configuration = kConfigText});

  auto initiator = NewCloud(ca, fake.Host(), "sensor-a", broker.Ports());
  auto target = NewCloud(ca, fake.Host(), "sensor-b", broker.Ports());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<IceCandidate> at_initiator, at_target;
  std::function<void()> target_unregister;
  // The target's callback has returned (its candidate post may still be
  // under way when the initiator already has the candidate).
  bool target_done = false;
  // Both sides need this, not just the target: the initiator gets the target's candidate as a
  // command too.
  DispatchFarlink(*initiator);
  DispatchFarlink(*target);
  // The target's assembly: register a candidate handler, answer, send a
  // candidate of its own.
  target->SetOnFarlinkSession([&](const std::string& id, const std::string& source,
                                  const SessionDescription& offer, const WebRTCConfiguration& cfg) {
    EXPECT_EQ(source, "sensor-a");
    EXPECT_EQ(offer.sdp, "v=0 offer");
    EXPECT_EQ(cfg.iceTransportPolicy, "relay");  // the offer was relay-only
    ASSERT_EQ(cfg.iceServers.size(), 1u);
    EXPECT_EQ(cfg.iceServers[0].credential, "c");
    // Registered before the answer is sent: the initiator sends its candidate as soon as it has
    // the answer, and a candidate for an unregistered id is dropped.
    auto [unregister, ok] = target->RegisterFarlinkCandidateHandler(id, [&](const IceCandidate& c) {
      std::lock_guard lock(mu);
      at_target.push_back(c);
      cv.notify_all();
    });
    EXPECT_TRUE(ok);
    {
      // The lock covers only this assignment. The calls that follow wait on the network, and
      // holding `mu` through them would block the candidate handlers, which need it.
      std::lock_guard lock(mu);
      target_unregister = unregister;
    }
    EXPECT_TRUE(target->FarlinkAnswer(id, {"answer", "v=0 answer"}).has_value());
    EXPECT_TRUE(target->FarlinkCandidateSend(id, {"candidate:from-target", "0", uint16_t{0}, "ut"})
                    .has_value());
    std::lock_guard lock(mu);
    target_done = true;
    cv.notify_all();
  });
  // Commands reach a sensor only over MQTT, so both must be connected before the first request is
  // made.
  ASSERT_TRUE(testing::Eventually([&] {
    return initiator->QelCloudStatus() == "online" && target->QelCloudStatus() == "online";
  }));

  FarlinkNegotiator negotiator(*initiator);
  auto session = negotiator.RequestSession(runtime::Background(), "sensor-b");
  ASSERT_TRUE(session.has_value()) << session.error().Message();
  // Registered before the offer goes out, because the target sends its candidate right after its
  // answer and it may arrive before FarlinkOffer returns.
  auto [unregister, ok] = negotiator.RegisterFarlinkCandidateHandler(
      session->RequestID, [&](const IceCandidate& c) {
        std::lock_guard lock(mu);
        at_initiator.push_back(c);
        cv.notify_all();
      });
  ASSERT_TRUE(ok);
  auto answer = negotiator.FarlinkOffer(runtime::Background(), session->RequestID,
                                        {"offer", "v=0 offer"}, true);
  ASSERT_TRUE(answer.has_value()) << answer.error().Message();
  EXPECT_EQ(*answer, (SessionDescription{"answer", "v=0 answer"}));
  ASSERT_TRUE(negotiator.FarlinkCandidateSend(session->RequestID, {"candidate:from-initiator"})
                  .has_value());

  std::unique_lock lock(mu);
  // Waits for both candidates, which arrive in no fixed order, and for the target's callback,
  // which uses `target` and locals of this test and so must not outlive them.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10),
                          [&] { return !at_initiator.empty() && !at_target.empty() && target_done; }));
  EXPECT_EQ(at_initiator[0], (IceCandidate{"candidate:from-target", "0", uint16_t{0}, "ut"}));
  // Only the candidate text was set by the initiator, so the other three members must arrive unset
  // after the trip through JSON null.
  EXPECT_EQ(at_target[0], (IceCandidate{"candidate:from-initiator"}));
  // Released first so that `mu` is not held while unregistering; the handlers take the same mutex.
  lock.unlock();
  // Both handlers refer to locals that are destroyed before the two clients are, so they are
  // removed while those locals still exist.
  unregister();
  if (target_unregister) target_unregister();
}

}  // namespace
}  // namespace qel::qelcloud
