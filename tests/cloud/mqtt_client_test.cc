// The MQTT link against Debian's mosquitto on loopback, with TLS 1.3 and
// client certificates from a test CA. Back-off waits and the publish wait run
// on a manual clock; only the broker's own network work takes real time.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/qelcloud/mqtt_client.h"
#include "foundation/log/log.h"
#include "foundation/runtime/context.h"
#include "foundation/runtime/manual_clock.h"
#include "net/tls/certificate.h"
#include "support/eventually.h"
#include "support/fake_broker.h"
#include "support/test_ca.h"

namespace qel::qelcloud {
namespace {

using namespace std::chrono_literals;
using qel::testing::CloudClient;
using qel::testing::FakeBroker;
using qel::testing::FakeBrokerOptions;
using qel::testing::TestCa;

constexpr char kQelId[] = "qel-7f3a";

// Values handed to a callback, in order, with a wait for the n-th.
template <class T>
class Seen {
 public:
  void Add(T value) {
    std::lock_guard lock(mu_);
    values_.push_back(std::move(value));
    cv_.notify_all();
  }
  bool WaitCount(size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return values_.size() >= n; });
  }
  void Clear() {
    std::lock_guard lock(mu_);
    values_.clear();
  }
  std::vector<T> Values() {
    std::lock_guard lock(mu_);
    return values_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<T> values_;
};

class MqttLinkTest : public ::testing::Test {
 protected:
  MqttLinkTest() : logs_(std::make_shared<log::CaptureHandler>()), scoped_(logs_) {}

  // A failing test shows what the link logged.
  void TearDown() override {
    if (!HasFailure()) return;
    for (const auto& entry : logs_->Entries()) {
      std::string line = std::string(log::LevelName(entry.level)) + " " + entry.message;
      for (const auto& attr : entry.attrs) line += " " + attr.key + "=" + entry.AttrText(attr.key);
      std::fprintf(stderr, "  log: %s\n", line.c_str());
    }
  }

  MQTTSettings Settings(const FakeBroker& broker) {
    qel::testing::LeafSpec spec;
    spec.common_name = kQelId;
    auto leaf = ca_.IssueClient(spec, "device");
    MQTTSettings s;
    s.broker_host = "127.0.0.1";
    s.broker_ports = broker.Ports();
    s.qel_id = kQelId;
    s.device_certificate = tls::Certificate::FromPem(leaf.chain_pem, leaf.key_pem).value();
    s.roots = tls::CaPool::FromPem(ca_.RootPem()).value();
    s.clock = clock_;
    return s;
  }

  std::unique_ptr<MQTTClient> NewLink(MQTTSettings settings,
                                      const runtime::Context& ctx = runtime::Background()) {
    auto link = MQTTClient::New(
        ctx, std::move(settings), [this](const commands::Command& c) -> Status {
          commands_.Add(c);
          return Ok();
        });
    EXPECT_TRUE(link.has_value()) << link.error().Message();
    // Set before the first attempt can reach its third try (the clock only
    // moves when the test advances it).
    (*link)->SetStatusCallback([this](const MQTTConnectionStatus& s) { statuses_.Add(s); });
    return std::move(*link);
  }

  // Waits (in real time) for the n-th log record with `message`.
  std::vector<log::CaptureHandler::Entry> WaitLog(std::string_view message, size_t n = 1,
                                                  std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      auto found = logs_->Find(message);
      if (found.size() >= n || std::chrono::steady_clock::now() > deadline) return found;
      std::this_thread::sleep_for(1ms);
    }
  }

  // Waits for the back-off of the given attempt count, checks its wait lies
  // in [low_ms, high_ms], and lets it elapse on the clock.
  void ExpectBackoff(size_t nth, int64_t retry_count, int64_t low_ms, int64_t high_ms,
                     bool elapse = true) {
    auto found = WaitLog("Backing off before retrying mqtt connection", nth);
    ASSERT_GE(found.size(), nth);
    const auto& entry = found[nth - 1];
    EXPECT_EQ(entry.AttrText("RetryCount"), std::to_string(retry_count));
    const int64_t delay = std::stoll(entry.AttrText("DelayMS"));
    EXPECT_GE(delay, low_ms);
    EXPECT_LE(delay, high_ms);
    ASSERT_TRUE(clock_.BlockUntilWaiters(1, 10s));
    if (elapse) clock_.Advance(std::chrono::milliseconds(delay + 1));
  }

  // Waits for the n-th pause between rounds, checks its length and lets it
  // elapse on the clock.
  void ExpectPause(size_t nth, int64_t want_ms) {
    auto found = WaitLog("Pausing before the next round of MQTT connection attempts", nth);
    ASSERT_GE(found.size(), nth);
    EXPECT_EQ(found[nth - 1].AttrText("DelayMS"), std::to_string(want_ms)) << "pause " << nth;
    ASSERT_TRUE(clock_.BlockUntilWaiters(1, 10s));
    clock_.Advance(std::chrono::milliseconds(want_ms));
  }

  TestCa ca_;
  std::shared_ptr<log::CaptureHandler> logs_;
  log::ScopedHandler scoped_;
  runtime::ManualClock clock_;
  Seen<commands::Command> commands_;
  Seen<MQTTConnectionStatus> statuses_;
};

std::string Command(std::string_view id, std::string_view name, int version) {
  return R"({"id":")" + std::string(id) + R"(","name":")" + std::string(name) +
         R"(","version":)" + std::to_string(version) + R"(,"additionalData":{}})";
}

TEST_F(MqttLinkTest, ConnectsTakesCommandsAndPublishesTheStateTopics) {
  FakeBroker broker(ca_);
  ASSERT_TRUE(broker.Start()) << broker.Log();
  auto link = NewLink(Settings(broker));
  ASSERT_TRUE(statuses_.WaitCount(1));
  EXPECT_EQ(statuses_.Values()[0], "connected");
  EXPECT_EQ(link->Status(), "connected");
  ASSERT_EQ(WaitLog("Subscribed to topic").size(), 1u);
  EXPECT_EQ(logs_->Find("Subscribed to topic")[0].AttrText("Topic"), std::string(kQelId) + "/commands");
  EXPECT_EQ(logs_->Find("Connecting to MQTT broker")[0].AttrText("URL"),
            "tls://127.0.0.1:" + std::to_string(broker.Ports()[0]));

  // MQTT 3.1.1 (p2), clean session, keep-alive 6 s, the sensor id as client
  // id and (from the certificate) user name; the commands subscription at QoS 1.
  const std::string broker_log = broker.Log();
  EXPECT_NE(broker_log.find("as qel-7f3a (p2, c1, k6, u'qel-7f3a')"), std::string::npos)
      << broker_log;
  EXPECT_NE(broker_log.find("qel-7f3a/commands (QoS 1)"), std::string::npos) << broker_log;
  CloudClient cloud(ca_, broker.Ports()[1]);
  ASSERT_TRUE(cloud.Connect(std::string(kQelId) + "/#"));
  const std::string commands_topic = std::string(kQelId) + "/commands";

  // Version 1 reaches the callback once; version 2 is dropped.
  ASSERT_TRUE(cloud.Publish(commands_topic, Command("c1", "pauseQel", 1)));
  ASSERT_TRUE(commands_.WaitCount(1));
  ASSERT_TRUE(cloud.Publish(commands_topic, Command("c2", "pauseQel", 2)));
  auto invalid = WaitLog("Invalid version for mqtt message, ignoring");
  ASSERT_EQ(invalid.size(), 1u);
  EXPECT_EQ(invalid[0].level, log::Level::kError);
  EXPECT_EQ(invalid[0].AttrText("version"), "2");
  EXPECT_EQ(invalid[0].AttrText("actual"), "1");
  ASSERT_TRUE(cloud.Publish(commands_topic, Command("c3", "farlinkCandidate", 1)));
  ASSERT_TRUE(commands_.WaitCount(2));
  auto seen = commands_.Values();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].ID, "c1");
  EXPECT_EQ(seen[0].Name, "pauseQel");
  EXPECT_TRUE(seen[0].AdditionalData.empty());
  EXPECT_EQ(seen[1].ID, "c3");
  auto received = logs_->Find("Command received");
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].level, log::Level::kInfo);
  EXPECT_EQ(received[1].level, log::Level::kDebug);  // farlinkCandidate

  // Our own publications, seen by the cloud.
  struct Out {
    std::function<Status()> publish;
    std::string topic, payload;
  } outs[] = {
      {[&] { return link->SetInternetStatus("unresponsive", ""); }, "state",
       R"({"connection_state":0})"},
      {[&] { return link->SetInternetStatus("connected", "en0"); }, "state",
       R"({"connection_state":1,"interface":"en0"})"},
      {[&] { return link->SendCommandAck("c1/x", R"({"test_uuid":"u-1"})"); }, "commandack/c1/x",
       R"({"test_uuid":"u-1"})"},
      {[&] { return link->Mute(); }, "state", R"({"muted":true})"},
      {[&] { return link->Publish("summary", std::string("\x1f\x8b\x00\x01", 4)); }, "summary",
       std::string("\x1f\x8b\x00\x01", 4)},
  };
  for (const auto& out : outs) {
    ASSERT_TRUE(out.publish().has_value()) << out.topic;
    auto msg = cloud.Next();
    while (msg && msg->topic == commands_topic) msg = cloud.Next();  // the cloud's own
    ASSERT_TRUE(msg.has_value()) << out.topic;
    EXPECT_EQ(msg->topic, std::string(kQelId) + "/" + out.topic);
    EXPECT_EQ(msg->payload, out.payload);
  }
  EXPECT_EQ(WaitLog("Sending command callback")[0].AttrText("commandID"), "c1/x");

  link->Disconnect();
  EXPECT_FALSE(link->CountsAsConnected());
  EXPECT_EQ(WaitLog("Disconnected from MQTT broker").size(), 1u);
  auto st = link->Publish("state", "{}");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), kErrNotConnected));
  EXPECT_EQ(st.error().Message(), "MQTT client is not connected");
  EXPECT_EQ(logs_->Find("MQTT client is not connected, cannot publish message")[0].AttrText("topic"),
            std::string(kQelId) + "/state");
}

TEST_F(MqttLinkTest, MalformedCommandsAreLoggedAndDropped) {
  FakeBroker broker(ca_);
  ASSERT_TRUE(broker.Start()) << broker.Log();
  auto link = NewLink(Settings(broker));
  ASSERT_EQ(WaitLog("Subscribed to topic").size(), 1u);
  CloudClient cloud(ca_, broker.Ports()[0]);
  ASSERT_TRUE(cloud.Connect("unused/#"));
  const std::string topic = std::string(kQelId) + "/commands";
  const std::string payloads[] = {
      "not json",
      R"({"id":7,"name":"pauseQel","version":1})",
      R"({"id":"x","name":"pauseQel","version":"1"})",
      R"({"id":"x","name":"pauseQel","version":1,"additionalData":{"k":[1]}})",
      std::string(4 << 20, '{'),
      "",
  };
  size_t n = 0;
  for (const auto& payload : payloads) {
    ASSERT_TRUE(cloud.Publish(topic, payload));
    ASSERT_EQ(WaitLog("Error unmarshaling JSON", ++n).size(), n) << payload.substr(0, 40);
  }
  // The link still works.
  ASSERT_TRUE(cloud.Publish(topic, Command("ok", "resumeQel", 1)));
  ASSERT_TRUE(commands_.WaitCount(1));
  EXPECT_EQ(commands_.Values().size(), 1u);
  EXPECT_EQ(commands_.Values()[0].Name, "resumeQel");
  EXPECT_TRUE(link->SetInternetStatus("connected", "").has_value());
}

TEST_F(MqttLinkTest, DebugLogsHideFarlinkCredentials) {
  FakeBroker broker(ca_);
  ASSERT_TRUE(broker.Start()) << broker.Log();
  auto link = NewLink(Settings(broker));
  ASSERT_EQ(WaitLog("Subscribed to topic").size(), 1u);
  CloudClient cloud(ca_, broker.Ports()[0]);
  ASSERT_TRUE(cloud.Connect("unused/#"));
  const std::string payload =
      R"({"id":"f1","name":"farlinkRequest","version":1,"additionalData":{"requestId":"r1",)"
      R"("configuration":"{\"iceServers\":[{\"urls\":[\"turn:relay.test:3478\"],\"username\":\"u\",\"credential\":\"hunter22\"}]}"}})";
  ASSERT_TRUE(cloud.Publish(std::string(kQelId) + "/commands", payload));
  ASSERT_TRUE(commands_.WaitCount(1));
  // The callback gets the credentials; no log record shows them.
  EXPECT_NE(commands_.Values()[0].AdditionalData["configuration"].find("hunter22"),
            std::string::npos);
  ASSERT_EQ(WaitLog("Calling callback function for MQTT command").size(), 1u);
  for (const auto& entry : logs_->Entries()) {
    for (const auto& attr : entry.attrs) {
      EXPECT_EQ(entry.AttrText(attr.key).find("hunter22"), std::string::npos) << entry.message;
    }
  }
  EXPECT_NE(logs_->Find("Received message")[0].AttrText("payload").find("turn:relay.test"),
            std::string::npos);
}

TEST_F(MqttLinkTest, BackoffAfterTheBrokerDiesAndResetBackoff) {
  FakeBroker broker(ca_);
  ASSERT_TRUE(broker.Start()) << broker.Log();
  auto link = NewLink(Settings(broker));
  ASSERT_EQ(WaitLog("Subscribed to topic").size(), 1u);

  broker.Kill();
  ASSERT_EQ(WaitLog("MQTT Connection lost").size(), 1u);
  // The first attempt goes at once (port one refused), then the waits grow.
  ExpectBackoff(1, 1, 750, 1125, /*elapse=*/false);
  // Still "connected" while reconnecting, but nothing can be sent.
  EXPECT_EQ(link->Status(), "connected");
  auto st = link->Publish("state", "{}");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), kErrNotConnected));
  EXPECT_EQ(logs_->Find("Error publishing message").size(), 1u);
  clock_.Advance(1125ms);
  // Both addresses failed: a pause before the next round.
  ExpectPause(1, 1000);
  ExpectBackoff(2, 2, 1125, 1687);
  // The third attempt turns the status "disconnected".
  ASSERT_TRUE(statuses_.WaitCount(2));
  EXPECT_EQ(statuses_.Values()[1], "disconnected");
  EXPECT_EQ(link->Status(), "disconnected");
  EXPECT_TRUE(link->CountsAsConnected());
  ExpectBackoff(3, 3, 1687, 2531, /*elapse=*/false);

  // ResetBackoff ends the running wait at once, and the count restarts.
  link->ResetBackoff();
  ASSERT_EQ(WaitLog("backoff interrupted, reconnecting immediately").size(), 1u);
  EXPECT_EQ(logs_->Find("Signaled MQTT reconnect").size(), 1u);
  // The pause restarted from its first length too.
  ExpectPause(2, 1000);
  ExpectBackoff(4, 1, 750, 1125, /*elapse=*/false);

  // Back on the same ports, the next attempt connects.
  ASSERT_TRUE(broker.Start()) << broker.Log();
  clock_.Advance(2s);
  ASSERT_TRUE(statuses_.WaitCount(3));
  EXPECT_EQ(statuses_.Values()[2], "connected");
  EXPECT_EQ(WaitLog("Subscribed to topic", 2).size(), 2u);
  EXPECT_TRUE(link->Publish("state", "{}").has_value());
}

// A broker that stays away is called on less and less often: the pause
// between rounds doubles from 1 s; ResetBackoff and a connection start it
// again from 1 s.
TEST_F(MqttLinkTest, PausesBetweenRoundsDoubleAfterALoss) {
  FakeBroker broker(ca_);
  ASSERT_TRUE(broker.Start()) << broker.Log();
  MQTTSettings settings = Settings(broker);
  settings.broker_ports = {broker.Ports()[0]};  // one attempt per round
  auto link = NewLink(std::move(settings));
  ASSERT_EQ(WaitLog("Subscribed to topic").size(), 1u);
  broker.Kill();
  ASSERT_EQ(WaitLog("MQTT Connection lost").size(), 1u);
  // Round one's attempt went at once; each later one waits its back-off too.
  size_t backoffs = 0;
  for (int64_t pause : {1000, 2000, 4000, 8000}) {
    ExpectPause(++backoffs, pause);
    ExpectBackoff(backoffs, static_cast<int64_t>(backoffs), 0, 30000);
  }
  // During the next pause (16 s), ResetBackoff ends it and starts over.
  ASSERT_EQ(WaitLog("Pausing before the next round of MQTT connection attempts", 5).size(), 5u);
  EXPECT_EQ(logs_->Find("Pausing before the next round of MQTT connection attempts")[4].AttrText(
                "DelayMS"),
            "16000");
  ASSERT_TRUE(clock_.BlockUntilWaiters(1, 10s));
  link->ResetBackoff();
  ASSERT_EQ(WaitLog("backoff interrupted, reconnecting immediately").size(), 1u);
  ExpectPause(6, 1000);
  ExpectBackoff(5, 1, 0, 30000);
  ExpectPause(7, 2000);
  // Back online, then lost again: the pauses start from 1 s.
  ASSERT_TRUE(broker.Start()) << broker.Log();
  ExpectBackoff(6, 2, 0, 30000);
  ASSERT_EQ(WaitLog("Subscribed to topic", 2).size(), 2u);
  broker.Kill();
  ASSERT_EQ(WaitLog("MQTT Connection lost", 2).size(), 2u);
  ExpectPause(8, 1000);
}

// A flood of commands costs no thread per command: they run on the link's
// small pool, equal ones waiting are merged, and past the queue they are
// dropped with an error log.
TEST_F(MqttLinkTest, CommandFloodRunsOnABoundedPool) {
  FakeBroker broker(ca_);
  ASSERT_TRUE(broker.Start()) << broker.Log();
  MQTTSettings settings = Settings(broker);
  settings.command_workers = 2;
  settings.command_queue = 4;
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> calls{0};
  auto link = MQTTClient::New(runtime::Background(), std::move(settings),
                              [&](const commands::Command&) -> Status {
                                ++calls;
                                std::unique_lock lock(mu);
                                cv.wait(lock, [&] { return released; });
                                return Ok();
                              });
  ASSERT_TRUE(link.has_value());
  ASSERT_EQ(WaitLog("Subscribed to topic").size(), 1u);
  CloudClient cloud(ca_, broker.Ports()[0]);
  ASSERT_TRUE(cloud.Connect("unused/#"));
  const std::string topic = std::string(kQelId) + "/commands";
  struct Case {
    const char* name;
    std::function<std::string(int)> payload;
    int sent;
    int max_calls;             // with the callbacks held
    const char* flood_log;     // one per command past the pool
  } cases[] = {
      {"the same refresh again and again",
       [](int i) { return Command("r" + std::to_string(i), "refreshQelInfo", 1); }, 200, 2 + 1,
       "MQTT command merged with the same one waiting"},
      {"commands that each want an answer",
       [](int i) {
         return R"({"id":"t)" + std::to_string(i) +
                R"(","name":"triggerSpeedtest","version":1,"ackRequired":true})";
       },
       60, 2 + 4, "Dropping MQTT command, too many commands waiting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs_->Clear();
    calls = 0;
    {
      std::lock_guard lock(mu);
      released = false;
    }
    for (int i = 0; i < c.sent; ++i) ASSERT_TRUE(cloud.Publish(topic, c.payload(i)));
    // Every command was either taken, merged or dropped.
    auto handled = [&] {
      return logs_->Find("Command received").size() == static_cast<size_t>(c.sent);
    };
    ASSERT_TRUE(qel::testing::Eventually(handled));
    EXPECT_LE(calls.load(), c.max_calls);
    // A command is logged as received before it is queued, merged or
    // dropped: the last refusals may still be on their way.
    auto refused = [&] { return logs_->Find(c.flood_log).size(); };
    EXPECT_TRUE(qel::testing::Eventually(
        [&] { return refused() >= static_cast<size_t>(c.sent - c.max_calls); }))
        << refused() << " refused";
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
    EXPECT_TRUE(qel::testing::Eventually(
        [&] { return static_cast<size_t>(calls.load()) + refused() == static_cast<size_t>(c.sent); }))
        << calls.load() << " calls, " << refused() << " refused";
    EXPECT_LE(calls.load(), c.max_calls);
  }
}

TEST_F(MqttLinkTest, ReachesABrokerOnlyOnTheSecondAddress) {
  FakeBroker broker(ca_, FakeBrokerOptions{.first_listener = false});
  ASSERT_TRUE(broker.Start()) << broker.Log();
  auto link = NewLink(Settings(broker));
  ExpectBackoff(1, 1, 750, 1125);
  ASSERT_TRUE(statuses_.WaitCount(1));
  EXPECT_EQ(statuses_.Values()[0], "connected");
  auto attempts = logs_->Find("Connecting to MQTT broker");
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[0].AttrText("URL"), "tls://127.0.0.1:" + std::to_string(broker.Ports()[0]));
  EXPECT_EQ(attempts[0].AttrText("Attempt"), "0");
  EXPECT_EQ(attempts[1].AttrText("URL"), "tls://127.0.0.1:" + std::to_string(broker.Ports()[1]));
}

TEST_F(MqttLinkTest, NeverJoinsABrokerItCannotVerify) {
  TestCa other("Other");
  struct Case {
    const char* name;
    FakeBrokerOptions options;
  } cases[] = {
      {"certificate from another CA", {.server_ca = &other}},
      {"certificate for another name", {.dns_names = {"broker.elsewhere.test"}, .ip_addresses = {}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs_->Clear();
    statuses_.Clear();
    FakeBroker broker(ca_, c.options);
    ASSERT_TRUE(broker.Start()) << broker.Log();
    auto link = NewLink(Settings(broker));
    // Let time pass until the third attempt has failed.
    for (int i = 0; i < 10 && statuses_.Values().empty(); ++i) {
      ASSERT_TRUE(clock_.BlockUntilWaiters(1, 10s));
      clock_.Advance(3s);
      statuses_.WaitCount(1, 50ms);
    }
    ASSERT_FALSE(statuses_.Values().empty());
    EXPECT_EQ(statuses_.Values()[0], "disconnected");
    EXPECT_TRUE(logs_->Find("MQTT Connected to MQTT broker").empty());
    EXPECT_EQ(WaitLog("MQTT connection attempt failed", 3).size(), 3u);
    EXPECT_EQ(broker.Log().find("New client connected"), std::string::npos) << broker.Log();
  }
}

TEST_F(MqttLinkTest, PublishWithoutAcknowledgementSucceedsAfterTenSeconds) {
  FakeBroker broker(ca_);
  ASSERT_TRUE(broker.Start()) << broker.Log();
  auto link = NewLink(Settings(broker));
  ASSERT_EQ(WaitLog("Subscribed to topic").size(), 1u);
  broker.Pause();
  auto result = std::async(std::launch::async, [&] { return link->Publish("summary", "s"); });
  ASSERT_TRUE(clock_.BlockUntilWaiters(1, 10s));
  clock_.Advance(9s);
  EXPECT_EQ(result.wait_for(20ms), std::future_status::timeout);
  clock_.Advance(1s);
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(result.get().has_value());
  broker.Resume();
}

TEST_F(MqttLinkTest, DisconnectEndsAnUnacknowledgedPublicationAsAFailure) {
  FakeBroker broker(ca_);
  ASSERT_TRUE(broker.Start()) << broker.Log();
  auto link = NewLink(Settings(broker));
  ASSERT_EQ(WaitLog("Subscribed to topic").size(), 1u);
  broker.Pause();
  auto result = std::async(std::launch::async, [&] { return link->Publish("summary", "s"); });
  ASSERT_TRUE(clock_.BlockUntilWaiters(1, 10s));
  const auto start = std::chrono::steady_clock::now();
  link->Disconnect();
  // The quiesce time passed first: no acknowledgement could come.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  auto st = result.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), kErrNotConnected));
  EXPECT_EQ(logs_->Find("Error publishing message").size(), 1u);
  EXPECT_EQ(logs_->Find("Disconnected from MQTT broker").size(), 1u);
  // Disconnecting again does nothing.
  link->Disconnect();
  EXPECT_EQ(logs_->Find("Disconnected from MQTT broker").size(), 1u);
  broker.Resume();
}

TEST_F(MqttLinkTest, ABrokerThatNeverAnswersTimesOutEachAttempt) {
  FakeBroker broker(ca_);
  ASSERT_TRUE(broker.Start()) << broker.Log();
  broker.Pause();  // the kernel still accepts connections; TLS is never answered
  MQTTSettings settings = Settings(broker);
  // Long enough for a handshake with the resumed broker on a loaded machine.
  settings.connect_timeout = 800ms;
  auto link = NewLink(std::move(settings));
  auto failed = WaitLog("MQTT connection attempt failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].AttrText("error"), "connect timed out");
  ExpectBackoff(1, 1, 750, 1125);
  ASSERT_EQ(WaitLog("MQTT connection attempt failed", 2).size(), 2u);
  broker.Resume();
  // The round is over; the next one, 2 s later, connects.
  ASSERT_TRUE(clock_.BlockUntilWaiters(1, 10s));
  clock_.Advance(2s);
  ExpectBackoff(2, 2, 1125, 1687);
  // That third attempt reports "disconnected" before it connects.
  ASSERT_TRUE(statuses_.WaitCount(2));
  EXPECT_EQ(statuses_.Values(), (std::vector<MQTTConnectionStatus>{"disconnected", "connected"}));
}

TEST_F(MqttLinkTest, OwnerContextEndAbandonsTheAttempts) {
  FakeBroker broker(ca_, FakeBrokerOptions{.first_listener = false, .second_listener = false});
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  auto link = NewLink(Settings(broker), ctx);
  EXPECT_TRUE(link->CountsAsConnected());
  // Never connected: publishing fails even though the link is trying.
  EXPECT_TRUE(Is(link->Publish("state", "{}").error(), kErrNotConnected));
  ExpectBackoff(1, 1, 750, 1125, /*elapse=*/false);
  cancel();
  ASSERT_EQ(WaitLog("context cancelled during retry backoff, aborting mqtt reconnection").size(), 1u);
  auto failed = WaitLog("Initial connection failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].AttrText("error"), "context canceled");
  EXPECT_TRUE(::qel::testing::Eventually([&] { return !link->CountsAsConnected(); }));
}

}  // namespace
}  // namespace qel::qelcloud
