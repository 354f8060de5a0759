/*
 * Pins down how Time converts to and from JSON milliseconds, text and system clock points, and how
 * it compares and adds. JSON arrives by two routes, raw text through UnmarshalJSON and parsed
 * tokens through ReadJson, and both must accept integer literals only and leave the old value in
 * place on failure.
 */
#include <gtest/gtest.h>

#include <limits>

#include "foundation/json/parse.h"
#include "foundation/qeltime/time.h"
#include "foundation/value/value.h"

namespace qel::qeltime {
namespace {

// Rounding goes down, not toward zero. One nanosecond past -1 s is -999.999999 ms, which gives
// -1000 where truncation would give -999.
TEST(TimeTest, JsonIsFloorOfMilliseconds) {
  struct Case {
    Time t;
    std::string json;
  } cases[] = {
      {Time::FromUnix(0, 999'000'000), "999"},
      {Time::FromUnix(0, 999'999'999), "999"},
      {Time::FromUnix(-1, 500'000'000), "-500"},
      {Time::FromUnix(-1, 1), "-1000"},
      {Time(), "-62135596800000"},
      {Time::FromUnix(1700000000, 123'456'789), "1700000000123"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.t.MarshalJSON(), c.json) << c.t.String();
}

TEST(TimeTest, UnmarshalReadsIntegerMilliseconds) {
  Time t;
  ASSERT_TRUE(t.UnmarshalJSON("1700000000123"));
  EXPECT_EQ(t.UTC().String(), "2023-11-14 22:13:20.123 +0000 UTC");
  EXPECT_EQ(t.UnixMilli(), 1700000000123);
  // This count is the zero Time, the start of year 1, so it must read back as zero and not just as
  // some early date.
  ASSERT_TRUE(t.UnmarshalJSON("-62135596800000"));
  EXPECT_TRUE(t.IsZero());
}

// 9223372036854775808 is one more than the largest int64_t, so it has the right syntax but fails
// on range, with its own message.
TEST(TimeTest, UnmarshalRejectsOtherTokensAndKeepsValue) {
  Time t = Time::FromUnix(42, 0);
  for (std::string_view token :
       {"\"1700000000123\"", "null", "1.5", "1e3", "", "9223372036854775808", "true"}) {
    auto st = t.UnmarshalJSON(token);
    EXPECT_FALSE(st) << token;
    EXPECT_EQ(t, Time::FromUnix(42, 0)) << token;
  }
  EXPECT_EQ(t.UnmarshalJSON("9223372036854775808").error().Message(),
            "strconv.ParseInt: parsing \"9223372036854775808\": value out of range");
  EXPECT_EQ(t.UnmarshalJSON("1.5").error().Message(),
            "strconv.ParseInt: parsing \"1.5\": invalid syntax");
}

// Records read a Time from an already parsed token, where "1e3" and "1500.0"
// have become whole doubles: they must still fail as the integer parser does.
TEST(TimeTest, ReadJsonFromParsedTokensAcceptsIntegerLiteralsOnly) {
  for (std::string_view text :
       {"1e3", "1500.0", "1E3", "1.5", "\"5\"", "null", "true", "9223372036854775808", "[1]"}) {
    Time t = Time::FromUnix(42, 0);
    auto token = json::Parse(text);
    ASSERT_TRUE(token) << text;
    auto st = t.ReadJson(*token);
    ASSERT_FALSE(st) << text;
    EXPECT_TRUE(st.error().Message().starts_with("strconv.ParseInt: parsing ")) << text;
    EXPECT_EQ(t, Time::FromUnix(42, 0)) << text;
  }
  Time t;
  ASSERT_TRUE(t.ReadJson(*json::Parse("1700000000123")));
  EXPECT_EQ(t.UnixMilli(), 1700000000123);
  ASSERT_TRUE(t.ReadJson(*json::Parse("-0")));
  EXPECT_EQ(t.UnixMilli(), 0);
}

// Both ends of the int64_t range must survive the split into seconds and nanoseconds and the way
// back.
TEST(TimeTest, ExtremeMillisecondCountsDoNotOverflow) {
  Time t;
  ASSERT_TRUE(t.UnmarshalJSON("-9223372036854775808"));
  EXPECT_EQ(t.UnixMilli(), INT64_MIN);
  ASSERT_TRUE(t.UnmarshalJSON("9223372036854775807"));
  EXPECT_EQ(t.UnixMilli(), INT64_MAX);
}

TEST(TimeTest, NewKeepsTheInstantAndNowIsCurrent) {
  const auto tp = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
  EXPECT_EQ(New(tp).UnixMilli(), 1700000000123);
  EXPECT_EQ(New(tp).ToSys(), tp);
  const Time now = Now();
  // `now` was read before the second clock reading, so the difference is zero or negative as long
  // as the system clock is not set back in between.
  EXPECT_LE(now.Sub(New(std::chrono::system_clock::now())).count(), 0);
}

TEST(TimeTest, StringForms) {
  EXPECT_EQ(String(nullptr), "<nil>");
  EXPECT_EQ(Time().String(), "0001-01-01 00:00:00 +0000 UTC");
  // Go writes a year before 1 with its sign and four digits, a year after
  // 9999 with all of them.
  EXPECT_EQ(Time::FromUnix(-62167219200 - 86400, 0).String(), "-0001-12-31 00:00:00 +0000 UTC");
  EXPECT_EQ(Time::FromUnixMilli(std::numeric_limits<int64_t>::max()).UTC().String(),
            "292278994-08-17 07:12:55.807 +0000 UTC");
  // An offset of -5 * 3600 seconds shows the epoch as 19:00 on the day before. The first 25
  // characters end after "-0500", leaving the zone's name out of the comparison.
  Time t = Time::FromUnixInZone(0, 0, -5 * 3600, false);
  EXPECT_EQ(t.String().substr(0, 25), "1969-12-31 19:00:00 -0500");
  EXPECT_EQ(Time::FromUnix(-1, 500'000'000).String(), "1969-12-31 23:59:59.5 +0000 UTC");
}

TEST(TimeTest, ComparisonsAndArithmetic) {
  Time a = Time::FromUnix(10, 0);
  Time b = a.Add(std::chrono::milliseconds(1500));
  EXPECT_TRUE(b.After(a));
  EXPECT_TRUE(a.Before(b));
  EXPECT_EQ(b.Sub(a), std::chrono::milliseconds(1500));
  // One nanosecond before 10 s is 9 s plus 999,999,999 ns: the nanosecond part borrows from the
  // seconds and never goes negative.
  EXPECT_EQ(a.Add(std::chrono::nanoseconds(-1)).Nanosecond(), 999'999'999);
  // Zone does not take part in equality.
  EXPECT_EQ(a, a.Local());
}

}  // namespace
}  // namespace qel::qeltime
