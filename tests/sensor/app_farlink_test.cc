// Farlink sessions between two sensors of ours brokered by the fake cloud
// over the test MQTT broker, in a namespace of the test's own: the caller's
// ConnectWithFallback against the target's Server behind the assembly's
// acceptance hook, directly and, with the direct path refused, through a
// supervised coturn; the failures that end an attempt, with their texts.
#include "farlink_brokered_testing.h"

#include <gtest/gtest.h>

#include <thread>

#include "probes/measureserver/turn_credentials.h"
#include "probes/measureserver/turn_relay.h"

namespace qel::app {
namespace {

using farlink::kCallerAddress;
using farlink::kRelayAddress;
using farlink::kTargetAddress;
using qel::testing::Eventually;
using namespace std::chrono_literals;

TEST_F(FarlinkBrokeredTest, DirectSession) {
  ASSERT_NO_FATAL_FAILURE(Start(R"({"iceServers":[]})"));
  auto connected = farlink::ConnectWithFallback(runtime::Background(), Negotiator(), "sensor-b",
                                                false, true, CallerOptions());
  ASSERT_TRUE(connected.has_value()) << connected.error().Message();
  farlink::Status status = connected->client->ConnectionStatus();
  EXPECT_EQ(status.ConnectionState, "connected");
  EXPECT_EQ(status.LocalIceCandidateType, "host");
  bool client_logged = false;
  for (const auto& e : logs_->Find("farlink connection established")) {
    if (e.AttrText("role") != "client") continue;
    client_logged = true;
    EXPECT_EQ(e.AttrText("relayOnly"), "false");
    EXPECT_EQ(e.AttrText("target"), "sensor-b");
  }
  EXPECT_TRUE(client_logged);
  EXPECT_TRUE(logs_->Find("farlink connection failed, retrying TURN relay only").empty());
  ASSERT_NO_FATAL_FAILURE(RoundTrip(*connected->client));
  ASSERT_NO_FATAL_FAILURE(CloseAndSettle(*connected));
}

// The assembly's channel handler: an HTTP request over the session reaches
// the API's handler with the origin headers the session sets from its peer,
// whatever the caller claimed.
TEST_F(FarlinkBrokeredTest, ApiRequestsOverTheSessionComeFromItsPeer) {
  api_ = [](sensorapi::Request& r, sensorapi::Response& w) {
    w.header().Set("Content-Type", "text/plain");
    (void)w.Write(r.method + " " + r.target + " origin=" + r.header.Get("X-Qel-Request-Origin") +
                  " source=" + r.header.Get("X-Qel-Source-Qel-ID"));
  };
  ASSERT_NO_FATAL_FAILURE(Start(R"({"iceServers":[]})"));
  auto connected = farlink::ConnectWithFallback(runtime::Background(), Negotiator(), "sensor-b",
                                                false, true, CallerOptions());
  ASSERT_TRUE(connected.has_value()) << connected.error().Message();
  http::Request request;
  request.url = "http://sensor-b/api/v1/device?x=1";
  request.header.Add("X-Qel-Request-Origin", "local");
  request.header.Add("X-Qel-Source-Qel-ID", "someone-else");
  auto response = farlink::RoundTrip(*connected->client->Connection(), runtime::Background(),
                                     request);
  ASSERT_TRUE(response.has_value()) << response.error().Message();
  EXPECT_EQ(response->status_code, 200);
  EXPECT_EQ(response->body,
            "GET /api/v1/device?x=1 origin=webrtc source=sensor-a");
  ASSERT_NO_FATAL_FAILURE(CloseAndSettle(*connected));
}

TEST_F(FarlinkBrokeredTest, RelayOnlyWhenTheDirectPathIsRefused) {
  ASSERT_TRUE(ns_.BlockDirect());
  testing::TestCa scratch;
  const std::string secret = "farlink-session-secret";
  auto relay = measureserver::StartTURN(
      tasks_, {.shared_secret = secret, .host = kRelayAddress, .parent_dir = scratch.Dir()});
  ASSERT_TRUE(relay.has_value()) << relay.error().Message();
  auto credentials = measureserver::GenerateTURNCredentials(secret, "qel", 300s,
                                                           std::chrono::system_clock::now());
  ASSERT_TRUE(credentials.has_value());
  ASSERT_NO_FATAL_FAILURE(Start(R"({"iceServers":[{"urls":["turn:203.0.113.1:3478?transport=udp"],)"
                                R"("username":")" + credentials->username + R"(","credential":")" +
                                credentials->credential + R"("}]})"));
  auto connected = farlink::ConnectWithFallback(runtime::Background(), Negotiator(), "sensor-b",
                                                false, true, CallerOptions());
  ASSERT_TRUE(connected.has_value()) << connected.error().Message();
  farlink::Status status = connected->client->ConnectionStatus();
  EXPECT_EQ(status.ConnectionState, "connected");
  EXPECT_TRUE(status.LocalIceCandidateType == "relay" || status.RemoteIceCandidateType == "relay")
      << status.LocalIceCandidateType << " / " << status.RemoteIceCandidateType;
  ASSERT_NO_FATAL_FAILURE(RoundTrip(*connected->client));
  ASSERT_NO_FATAL_FAILURE(CloseAndSettle(*connected));
}

// Each way an attempt ends, with its text and whether the relay-only
// attempt follows.
TEST_F(FarlinkBrokeredTest, AttemptFailures) {
  runtime::ManualClock clock;
  // Offers to a sensor that never answers wait longer than the driver below
  // takes to move the clock.
  ASSERT_NO_FATAL_FAILURE(Start(R"({"iceServers":[]})", /*trickle=*/false, 8s));
  fake_.Route("POST", "/api/v2/farlink/request/sensor-x", {.status = 403});
  farlink::ConnectOptions options = CallerOptions();
  options.clock = &clock;
  options.limits.reset();  // the service's: 5 s, then 10 s, on the manual clock

  // A refused session request: at once, never retried.
  auto refused = farlink::ConnectWithFallback(runtime::Background(), Negotiator(), "sensor-x",
                                              false, true, options);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "requesting farlink session: not authorized to farlink to this qel");
  EXPECT_TRUE(Is(refused.error(), qelcloud::kErrFarlinkNotAuthorized));
  EXPECT_FALSE(farlink::IsRetryable(refused.error()));
  EXPECT_TRUE(logs_->Find("farlink connection failed, retrying TURN relay only").empty());

  // No answer within the attempt's limit: retried with relay only, whose
  // offer says so; the second attempt's failure is the result.
  auto offers = [&] {
    std::vector<testing::CloudRequest> out;
    for (auto& r : fake_.Requests()) {
      if (r.path.ends_with("/offer")) out.push_back(r);
    }
    return out;
  };
  std::thread driver([&] {
    if (Eventually([&] { return offers().size() == 1; }, 60s)) clock.Advance(5s);
    if (Eventually([&] { return offers().size() == 2; }, 60s)) clock.Advance(10s);
  });
  auto unanswered = farlink::ConnectWithFallback(runtime::Background(), Negotiator(), "sensor-c",
                                                 false, true, options);
  driver.join();
  ASSERT_FALSE(unanswered.has_value());
  EXPECT_TRUE(unanswered.error().Message().starts_with("offering farlink: "))
      << unanswered.error().Message();
  auto retried = logs_->Find("farlink connection failed, retrying TURN relay only");
  ASSERT_EQ(retried.size(), 1u);
  EXPECT_EQ(retried[0].AttrText("target"), "sensor-c");
  EXPECT_TRUE(retried[0].AttrText("error").starts_with("offering farlink: "));
  auto sent = offers();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body.find("relayOnly"), std::string::npos);
  EXPECT_NE(sent[1].body.find("\"relayOnly\":true"), std::string::npos);
  // Two sessions were asked for: a new request id for the second attempt.
  EXPECT_NE(sent[0].path, sent[1].path);
}

// The cloud's own failure to deliver an answer in time (504) is not the
// attempt's limit: returned as it is, not retried.
TEST_F(FarlinkBrokeredTest, AnAnswerTheCloudGivesUpOnIsNotRetried) {
  ASSERT_NO_FATAL_FAILURE(Start(R"({"iceServers":[]})", /*trickle=*/true, 200ms));
  auto failed = farlink::ConnectWithFallback(runtime::Background(), Negotiator(), "sensor-c",
                                             false, true, CallerOptions());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "offering farlink: failed to offer farlink: 504 Gateway Timeout");
  EXPECT_TRUE(logs_->Find("farlink connection failed, retrying TURN relay only").empty());
}

// A duplicate command for a session already in progress is ignored.
TEST_F(FarlinkBrokeredTest, DuplicateRequestIsIgnored) {
  ASSERT_NO_FATAL_FAILURE(Start(R"({"iceServers":[]})"));
  auto [unregister, fresh] = target_->RegisterFarlinkCandidateHandler("req-dup", [](auto&) {});
  ASSERT_TRUE(fresh);
  auto accept = FarlinkSessionAcceptor(target_, server_, tasks_.Launcher(), true);
  accept("req-dup", "sensor-a", {"offer", "v=0\r\n"}, {});
  ASSERT_TRUE(Eventually([&] {
    return !logs_->Find("farlink session already in progress, ignoring duplicate command").empty();
  }));
  EXPECT_EQ(server_->SessionCount(), 0u);
  EXPECT_TRUE(logs_->Find("Registering new peer connection").empty());
  unregister();
}

}  // namespace
}  // namespace qel::app
