// Farlink sessions between two sensors of ours brokered by the fake cloud
// over the test MQTT broker, in a namespace of the test's own: the caller's
// ConnectWithFallback against the target's Server behind the assembly's
// acceptance hook, directly and, with the direct path refused, through a
// supervised coturn; the failures that end an attempt, with their texts.
#include <gtest/gtest.h>

#include <thread>

#include "cloud/farlink/channel_client.h"
#include "cloud/farlink/connect_errors.h"
#include "cloud/farlink/connect_fallback.h"
#include "cloud/farlink/status.h"
#include "cloud/qelcloud/farlink_negotiator.h"
#include "cloud/qelcloud/qel_cloud.h"
#include "../cloud/farlink_session_testing.h"
#include "foundation/log/log.h"
#include "foundation/runtime/manual_clock.h"
#include "net/tls/certificate.h"
#include "probes/measureserver/turn_credentials.h"
#include "probes/measureserver/turn_relay.h"
#include "sensor/app/farlink_hooks.h"
#include "support/fake_broker.h"
#include "support/fake_cloud.h"
#include "support/test_ca.h"

namespace qel::app {
namespace {

using farlink::kCallerAddress;
using farlink::kRelayAddress;
using farlink::kTargetAddress;
using qel::testing::Eventually;
using namespace std::chrono_literals;

std::shared_ptr<qelcloud::QelCloud> NewCloud(testing::TestCa& ca, const std::string& host,
                                             const std::string& qel_id, std::vector<int> ports) {
  qelcloud::QelCloudOptions options;
  options.host = host;
  options.roots = *tls::CaPool::FromPem(ca.RootPem());
  options.mqtt_host = "127.0.0.1";
  options.mqtt_ports = std::move(ports);
  auto cloud = qelcloud::QelCloud::New(std::move(options));
  EXPECT_TRUE(cloud.has_value()) << cloud.error().Message();
  testing::LeafSpec spec;
  spec.common_name = qel_id;
  auto leaf = ca.IssueClient(spec, qel_id);
  auto cert = tls::Certificate::FromPem(leaf.chain_pem, leaf.key_pem);
  EXPECT_TRUE((*cloud)->Initialize(*cert).has_value());
  std::shared_ptr<qelcloud::QelCloud> shared(std::move(*cloud));
  // What the sensor core does with the two commands.
  qelcloud::QelCloud* raw = shared.get();
  shared->SetCommandCallback([raw](const commands::Command& c) -> qel::Status {
    if (c.Name == "farlinkRequest") raw->FarlinkQel(c);
    if (c.Name == "farlinkCandidate") raw->FarlinkCandidate(c);
    return Ok();
  });
  return shared;
}

class FarlinkBrokeredTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ns_.ok());
    ASSERT_TRUE(broker_.Start()) << broker_.Log();
    ASSERT_TRUE(cloud_side_.Connect("nothing/#"));
  }
  void TearDown() override {
    if (HasFailure()) {
      // Our own lines (the stack's carry no attributes), for the failure's story.
      for (const auto& e : logs_->Entries()) {
        if (e.attrs.empty()) continue;
        std::string line = e.message;
        for (const auto& a : e.attrs) line += " " + a.key + "=" + e.AttrText(a.key);
        std::printf("log: %s\n", line.c_str());
      }
    }
    if (server_) (void)server_->Close();
    tasks_.StopAndWait(10s);
    if (initiator_) initiator_->Stop();
    if (target_) target_->Stop();
  }
  // The fake cloud brokers with `configuration`; sensor-a calls, sensor-b
  // accepts through the assembly's hook.
  void Start(const std::string& configuration, bool trickle = true,
             std::chrono::milliseconds answer_wait = 10s) {
    fake_.BrokerFarlink({.publish = [this](const std::string& topic, const std::string& payload) {
                           return cloud_side_.Publish(topic, payload);
                         },
                         .configuration = configuration,
                         .trickle = trickle,
                         .answer_wait = answer_wait});
    initiator_ = NewCloud(ca_, fake_.Host(), "sensor-a", broker_.Ports());
    target_ = NewCloud(ca_, fake_.Host(), "sensor-b", broker_.Ports());
    farlink::ServerOptions options;
    options.gather_addresses = {kTargetAddress};
    farlink::DataChannelHandler echo =
        [this](const farlink::IncomingChannel& session, std::shared_ptr<farlink::DataChannel> ch) {
          auto* raw = ch.get();
          ch->OnMessage([raw, source = session.source_qel_id](std::string payload, bool) {
            (void)raw->SendText(source + " said " + payload);
          });
          std::lock_guard lock(mu_);
          channels_.push_back(std::move(ch));
        };
    // With an API handler set, the assembly's own channel handler serves it.
    server_ = std::make_shared<farlink::Server>(
        api_ ? FarlinkChannelHandler(api_, tasks_.Launcher()) : echo, options);
    target_->SetOnFarlinkSession(FarlinkSessionAcceptor(target_, server_, tasks_.Launcher(), true));
    ASSERT_TRUE(Eventually([&] {
      return initiator_->QelCloudStatus() == "online" && target_->QelCloudStatus() == "online";
    }));
  }
  farlink::ConnectOptions CallerOptions() {
    farlink::ConnectOptions o;
    o.gather_addresses = {kCallerAddress};
    // A checked build on a loaded machine can take longer than the service's
    // 5 s to bring a session up; the limits themselves are checked apart.
    o.limits = std::make_pair(std::chrono::nanoseconds(60s), std::chrono::nanoseconds(60s));
    return o;
  }
  std::shared_ptr<qelcloud::Negotiator> Negotiator() {
    return std::make_shared<qelcloud::FarlinkNegotiator>(*initiator_);
  }
  // A message there and back on a channel of its own.
  void RoundTrip(farlink::OutgoingClient& client) {
    auto channel = client.Connection()->CreateDataChannel("http-check");
    ASSERT_TRUE(channel.has_value());
    std::mutex mu;
    std::string reply;
    (*channel)->OnMessage([&](std::string payload, bool) {
      std::lock_guard lock(mu);
      reply = payload;
    });
    (*channel)->OnOpen([c = channel->get()] { (void)c->SendText("hello"); });
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard lock(mu);
      return !reply.empty();
    }, 30s));
    std::lock_guard lock(mu);
    EXPECT_EQ(reply, "sensor-a said hello");
    (*channel)->Close();
  }
  // The caller closes: the target's session ends and its handler goes.
  void CloseAndSettle(farlink::Connected& connected) {
    ASSERT_EQ(server_->SessionCount(), 1u);
    ASSERT_TRUE(connected.client->Close().has_value());
    connected.unregister();
    ASSERT_TRUE(Eventually([&] { return !logs_->Find("farlink session ended").empty(); }, 30s));
    EXPECT_EQ(server_->SessionCount(), 0u);
    EXPECT_EQ(logs_->Find("farlink session ended").size(), 1u);
    EXPECT_EQ(logs_->Find("farlink connection ended").size(), 1u);
  }

  farlink::SessionNetns ns_;
  std::shared_ptr<log::CaptureHandler> logs_ = std::make_shared<log::CaptureHandler>();
  log::ScopedHandler scoped_{logs_};
  testing::TestCa ca_;
  testing::FakeBroker broker_{ca_};
  testing::CloudClient cloud_side_{ca_, broker_.Ports()[0]};
  testing::FakeCloud fake_{ca_};
  async::TaskGroup tasks_{"farlink-accept"};
  std::shared_ptr<qelcloud::QelCloud> initiator_;
  std::shared_ptr<qelcloud::QelCloud> target_;
  std::shared_ptr<farlink::Server> server_;
  sensorapi::HandlerFunc api_;
  std::mutex mu_;
  std::vector<std::shared_ptr<farlink::DataChannel>> channels_;
};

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
