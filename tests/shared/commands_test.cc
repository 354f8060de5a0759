/*
 * Passes literal JSON through json::Unmarshal into a Command, and a SpeedtestCallback through
 * json::Marshal, to pin the key names, the strictness about value kinds and the dropping of empty
 * fields.
 */
#include "shared/commands/command.h"

#include <gtest/gtest.h>

#include "foundation/json/decode.h"
#include "foundation/json/encode.h"

namespace qel::commands {
namespace {

TEST(CommandTest, ReadsCloudCommand) {
  Command c;
  // The unknown key holds an array, so the decoder has to skip a whole nested value and still
  // succeed.
  ASSERT_TRUE(json::Unmarshal(
      R"({"id":"c-1","name":"speedtest","version":2,)"
      R"("additionalData":{"target":"https://example.test/push","ttl":"60s"},"ackRequired":true,)"
      R"("unknown":[1,2]})",
      c));
  EXPECT_EQ(c.ID, "c-1");
  EXPECT_EQ(c.Name, "speedtest");
  EXPECT_EQ(c.Version, 2);
  EXPECT_EQ(c.AdditionalData.at("ttl"), "60s");
  EXPECT_TRUE(c.AckRequired);
}

TEST(CommandTest, WrongKindsAreErrors) {
  Command c;
  EXPECT_FALSE(json::Unmarshal(R"({"version":"2"})", c));
  EXPECT_FALSE(json::Unmarshal(R"({"additionalData":{"a":1}})", c));
  EXPECT_FALSE(json::Unmarshal(R"({"id":)", c));
}

TEST(CommandTest, SpeedtestCallbackLeavesOutEmptyInProgressFields) {
  SpeedtestCallback cb{"0189c7a4-1b2c-7def-8123-456789abcdef", "", ""};
  EXPECT_EQ(json::Marshal(cb).value(), R"({"test_uuid":"0189c7a4-1b2c-7def-8123-456789abcdef"})");
  // Once set, both fields follow test_uuid in this order; the comparison is on the exact text.
  cb.InProgressTestUUID = "x";
  cb.InProgressTestType = "content";
  EXPECT_EQ(json::Marshal(cb).value(),
            R"({"test_uuid":"0189c7a4-1b2c-7def-8123-456789abcdef",)"
            R"("in_progress_test_uuid":"x","in_progress_test_type":"content"})");
}

}  // namespace
}  // namespace qel::commands
