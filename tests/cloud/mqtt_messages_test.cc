/*
 * Checks the retry timing and the message texts of the cloud's MQTT link as plain calculations,
 * with no broker involved. The timing tests hand their own random function to the wait, so its
 * lowest and highest results can be asked for exactly. The message tests run both ways: connection
 * state is turned into JSON, and incoming JSON is decoded into a command or refused. Command
 * payloads also pass through the log forms, which must drop secrets yet keep enough text to be
 * useful.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "cloud/qelcloud/mqtt_backoff.h"
#include "cloud/qelcloud/mqtt_messages.h"

namespace qel::qelcloud {
namespace {

using std::chrono::nanoseconds;

TEST(Backoff, BaseGrowsByHalfAndStopsAtTheTenthStep) {
  const double expected_seconds[] = {0.75,       1.125,       1.6875,        2.53125,
                                     3.796875,   5.6953125,   8.54296875,    12.814453125,
                                     19.2216796875, 28.83251953125};
  for (int count = 1; count <= 10; ++count) {
    // The product is cut to whole nanoseconds: the tenth step, 28832519531.25 ns, is expected as
    // 28832519531.
    const auto want = static_cast<int64_t>(expected_seconds[count - 1] * 1e9);
    EXPECT_EQ(BackoffBase(count).count(), want) << "count " << count;
  }
  // Counts past ten keep the tenth base, so a long run of failures cannot overflow the
  // calculation.
  EXPECT_EQ(BackoffBase(11), BackoffBase(10));
  EXPECT_EQ(BackoffBase(1000), BackoffBase(10));
}

TEST(Backoff, JitterStaysBelowHalfTheBaseAndTheWaitUnderThirtySeconds) {
  for (int count = 1; count <= 14; ++count) {
    const nanoseconds base = BackoffBase(count);
    int64_t asked = 0;
    // The injected function receives the exclusive upper bound for the jitter. Returning 0 gives
    // the shortest wait, and storing n shows which bound was asked for.
    const nanoseconds low = BackoffWait(count, [&](int64_t n) {
      asked = n;
      return 0;
    });
    EXPECT_EQ(asked, base.count() / 2);
    // For count 1 the bound is 375000000 ns, so the wait is 0.75 s plus 374999999 ns, one
    // nanosecond below the 1.125 s limit.
    const nanoseconds high = BackoffWait(count, [](int64_t n) { return n - 1; });
    EXPECT_EQ(low, std::min(base, kMaxBackoffWait));
    EXPECT_LT(high, base + base / 2);
    // At the tenth base the largest jitter would bring the sum to about 43.2 s, so there the cap
    // decides the wait.
    EXPECT_LE(high, kMaxBackoffWait);
  }
  // From the ninth step on, base plus the largest jitter passes 30 s.
  EXPECT_EQ(BackoffWait(12, [](int64_t n) { return n - 1; }), kMaxBackoffWait);
  // These draws use real randomness, so they sample the range 0 to 6 rather than prove it.
  for (int i = 0; i < 1000; ++i) {
    const int64_t r = RandomInt(7);
    ASSERT_GE(r, 0);
    ASSERT_LT(r, 7);
  }
}

TEST(Backoff, ReconnectPauseDoublesUpToTheMaximum) {
  const nanoseconds max = std::chrono::minutes(10);
  nanoseconds pause = kFirstReconnectPause;
  std::vector<int64_t> seconds;
  for (int i = 0; i < 13; ++i) {
    // The pause is recorded before it advances, so the list opens with the first pause itself.
    // After 512 s, doubling would give 1024 s, which is held at 600 s.
    seconds.push_back(std::chrono::duration_cast<std::chrono::seconds>(pause).count());
    pause = NextReconnectPause(pause, max);
  }
  EXPECT_EQ(seconds, (std::vector<int64_t>{1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 600, 600, 600}));
}

TEST(DeviceState, JsonForms) {
  struct Case {
    std::string status, interface_name, want;
  } cases[] = {
      {"connected", "en0", R"({"connection_state":1,"interface":"en0"})"},
      {"unresponsive", "", R"({"connection_state":0})"},
      {"disconnected", "wlan0", R"({"connection_state":0,"interface":"wlan0"})"},
      {"", "", R"({"connection_state":0})"},
  };
  for (const auto& c : cases) {
    // Of the words tried, connected alone gives state 1, and an empty interface name drops the key
    // instead of writing an empty string.
    auto got = InternetStateJson(c.status, c.interface_name);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want) << c.status;
  }
  EXPECT_EQ(MutedStateJson().value(), R"({"muted":true})");
}

TEST(Commands, DecodesAVersionOneCommand) {
  auto command = DecodeCommand(
      R"({"id":"c1","name":"pauseQel","version":1,"additionalData":{},"ackRequired":true})");
  ASSERT_TRUE(command.has_value()) << command.error().Message();
  EXPECT_EQ(command->ID, "c1");
  EXPECT_EQ(command->Name, "pauseQel");
  EXPECT_EQ(command->Version, 1);
  EXPECT_TRUE(command->AdditionalData.empty());
  EXPECT_TRUE(command->AckRequired);
}

TEST(Commands, RefusesMalformedPayloads) {
  // This is well-formed JSON, 11 bytes over the limit, so its size is the reason for refusal.
  const std::string huge = R"({"name":")" + std::string(kMaxCommandBytes, 'a') + R"("})";
  const std::string cases[] = {
      "not json",
      "",
      R"({"version":"1"})",
      R"({"additionalData":{"a":1}})",
      R"({"id":"x","name":"y","version":1)",
      "[1,2,3]",
      huge,
  };
  for (const auto& payload : cases) {
    EXPECT_FALSE(DecodeCommand(payload).has_value()) << payload.substr(0, 40);
  }
  EXPECT_EQ(DecodeCommand(huge).error().Message(),
            "command of " + std::to_string(huge.size()) + " bytes exceeds the limit of " +
                std::to_string(kMaxCommandBytes) + " bytes");
  EXPECT_EQ(PayloadForLog(huge), "<" + std::to_string(huge.size()) + " bytes>");
  EXPECT_EQ(PayloadForLog("not json"), "<8 bytes, not a command>");
}

TEST(Commands, LogFormsHideEverySecret) {
  // All the secrets contain the same marker text, so one search finds a leak in any case. The kept
  // pieces must survive, which stops a log form that blanks everything from passing.
  struct Case {
    const char* name;
    std::string payload;
    std::vector<std::string> kept;
  };
  // The secrets sit at different depths: directly in an entry, or inside JSON that is itself a
  // string value. The truncated payload cannot be decoded, so its log form is reduced to a byte
  // count.
  const Case cases[] = {
      {"a command cut short",
       R"({"id":"r1","name":"farlinkRequest","additionalData":{"configuration":"{\"credential\":\"s3cr3t\")",
       {"<", "bytes, not a command>"}},
      {"TURN user name and credential",
       R"({"id":"r1","name":"farlinkRequest","version":1,"additionalData":{"configuration":"{\"iceServers\":[{\"urls\":\"turn:x\",\"username\":\"s3cr3t-user\",\"credential\":\"s3cr3t\"}]}"}})",
       {"turn:x", "farlinkRequest"}},
      {"a secret entry of its own",
       R"({"id":"r2","name":"link","version":1,"additionalData":{"userToken":"s3cr3t","place":"den"}})",
       {"den", "userToken"}},
      {"a nested password",
       R"({"id":"r3","name":"x","version":1,"additionalData":{"wifi":"{\"ssid\":\"home\",\"auth\":{\"Password\":\"s3cr3t\"}}"}})",
       {"home"}},
  };
  for (const Case& c : cases) {
    const std::string text = PayloadForLog(c.payload);
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << c.name << ": " << text;
    for (const auto& kept : c.kept) EXPECT_NE(text.find(kept), std::string::npos) << c.name << ": " << text;
  }
}

TEST(Commands, LogFormHidesTurnCredentialsOnly) {
  commands::Command command;
  command.ID = "r1";
  command.Name = "farlinkRequest";
  command.Version = 1;
  command.AdditionalData = {
      {"requestId", "req-9"},
      {"configuration",
       R"({"iceServers":[{"urls":["turn:turn.example:3478"],"username":"1700000000:qel","credential":"s3cr3t"}],"iceTransportPolicy":"all"})"},
      {"offer", R"({"type":"offer","sdp":"v=0"})"},
  };
  // The log form quotes string values again, which is why the offer is searched for below with
  // escaped quotes.
  const std::string text = CommandForLog(command);
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
  EXPECT_NE(text.find("[redacted]"), std::string::npos) << text;
  EXPECT_NE(text.find("turn:turn.example:3478"), std::string::npos) << text;
  EXPECT_NE(text.find("req-9"), std::string::npos) << text;
  // The offer has no credential and is left as it came.
  EXPECT_NE(text.find(R"({\"type\":\"offer\",\"sdp\":\"v=0\"})"), std::string::npos) << text;
  // The command itself is untouched.
  EXPECT_NE(command.AdditionalData["configuration"].find("s3cr3t"), std::string::npos);

  auto payload = PayloadForLog(R"({"id":"r1","name":"farlinkRequest","version":1,"additionalData":{"configuration":"{\"iceServers\":[{\"urls\":[\"turn:x\"],\"credential\":\"s3cr3t\"}]}"}})");
  EXPECT_EQ(payload.find("s3cr3t"), std::string::npos) << payload;
}

}  // namespace
}  // namespace qel::qelcloud
