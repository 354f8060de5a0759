// Farlink sessions between two sensors of ours brokered by the fake cloud
// over the test MQTT broker, in a network namespace of the test's own:
// sensor-a calls with ConnectWithFallback, sensor-b accepts through the
// assembly's hook and serves its channels with an echo or, when `api_` is
// set before Start, with that sensor API handler.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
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
#include "sensor/app/farlink_hooks.h"
#include "support/fake_broker.h"
#include "support/fake_cloud.h"
#include "support/test_ca.h"

namespace qel::app {

inline std::shared_ptr<qelcloud::QelCloud> NewCloud(testing::TestCa& ca, const std::string& host,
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

// Our own log lines (the stack's carry no attributes), for a failure's story.
inline void PrintOwnLogLines(const log::CaptureHandler& logs) {
  for (const auto& e : logs.Entries()) {
    if (e.attrs.empty()) continue;
    std::string line = e.message;
    for (const auto& a : e.attrs) line += " " + a.key + "=" + e.AttrText(a.key);
    std::printf("log: %s\n", line.c_str());
  }
}

class FarlinkBrokeredTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ns_.ok());
    ASSERT_TRUE(broker_.Start()) << broker_.Log();
    ASSERT_TRUE(cloud_side_.Connect("nothing/#"));
  }
  void TearDown() override {
    if (HasFailure()) PrintOwnLogLines(*logs_);
    if (server_) (void)server_->Close();
    tasks_.StopAndWait(std::chrono::seconds(10));
    if (initiator_) initiator_->Stop();
    if (target_) target_->Stop();
  }
  // The fake cloud brokers with `configuration`; sensor-a calls, sensor-b
  // accepts through the assembly's hook.
  void Start(const std::string& configuration, bool trickle = true,
             std::chrono::milliseconds answer_wait = std::chrono::seconds(10)) {
    fake_.BrokerFarlink({.publish = [this](const std::string& topic, const std::string& payload) {
                           return cloud_side_.Publish(topic, payload);
                         },
                         .configuration = configuration,
                         .trickle = trickle,
                         .answer_wait = answer_wait});
    initiator_ = NewCloud(ca_, fake_.Host(), "sensor-a", broker_.Ports());
    target_ = NewCloud(ca_, fake_.Host(), "sensor-b", broker_.Ports());
    farlink::ServerOptions options;
    options.gather_addresses = {farlink::kTargetAddress};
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
    ASSERT_TRUE(qel::testing::Eventually([&] {
      return initiator_->QelCloudStatus() == "online" && target_->QelCloudStatus() == "online";
    }));
  }
  farlink::ConnectOptions CallerOptions() {
    farlink::ConnectOptions o;
    o.gather_addresses = {farlink::kCallerAddress};
    // A checked build on a loaded machine can take longer than the service's
    // 5 s to bring a session up; the limits themselves are checked apart.
    o.limits = std::make_pair(std::chrono::nanoseconds(std::chrono::seconds(60)),
                              std::chrono::nanoseconds(std::chrono::seconds(60)));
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
    ASSERT_TRUE(qel::testing::Eventually([&] {
      std::lock_guard lock(mu);
      return !reply.empty();
    }, std::chrono::seconds(30)));
    std::lock_guard lock(mu);
    EXPECT_EQ(reply, "sensor-a said hello");
    (*channel)->Close();
  }
  // The caller closes: the target's session ends and its handler goes.
  void CloseAndSettle(farlink::Connected& connected) {
    ASSERT_EQ(server_->SessionCount(), 1u);
    ASSERT_TRUE(connected.client->Close().has_value());
    connected.unregister();
    ASSERT_TRUE(qel::testing::Eventually([&] { return !logs_->Find("farlink session ended").empty(); },
                                         std::chrono::seconds(30)));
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

}  // namespace qel::app
