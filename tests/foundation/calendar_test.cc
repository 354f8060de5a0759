// The calendar: civil dates through every era, RFC 3339 text both ways with
// Go's forms, and the local zone.
#include "foundation/calendar/calendar.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "support/log_testing.h"

namespace qel::calendar {
namespace {

TEST(CalendarTest, DatesRoundTripThroughEveryEra) {
  struct Case {
    int64_t days;
    Date date;
  };
  const Case cases[] = {
      {0, {1970, 1, 1}},
      {-1, {1969, 12, 31}},
      {-719162, {1, 1, 1}},  // Go's zero time
      {-719528, {0, 1, 1}},  // year 0 is a leap year
      {-719529, {-1, 12, 31}},
      {11016, {2000, 2, 29}},
      {2932896, {9999, 12, 31}},
      {2932897, {10000, 1, 1}},
      {106751991167300, {292277026596, 12, 4}},  // the last day of int64 seconds
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DateFromUnixDays(c.days), c.date) << c.days;
    EXPECT_EQ(UnixDaysFromDate(c.date), c.days) << c.days;
  }
  // Every day of a few eras, through both directions.
  for (int64_t days = -200000; days < 200000; days += 7) {
    EXPECT_EQ(UnixDaysFromDate(DateFromUnixDays(days)), days);
  }
  EXPECT_TRUE(IsLeapYear(2000));
  EXPECT_TRUE(IsLeapYear(0));
  EXPECT_TRUE(IsLeapYear(-4));
  EXPECT_FALSE(IsLeapYear(1900));
  EXPECT_FALSE(IsLeapYear(-1));
  EXPECT_EQ(DaysInMonth(2024, 2), 29u);
  EXPECT_EQ(DaysInMonth(2100, 2), 28u);
  EXPECT_EQ(DaysInMonth(-100000, 12), 31u);
}

TEST(CalendarTest, Rfc3339TextAsGoWritesIt) {
  struct Case {
    int64_t sec;
    int64_t nanos;
    int offset;
    Digits digits;
    std::string text;
  };
  const Case cases[] = {
      {1797249600, 0, 0, Digits::kNano, "2026-12-14T12:00:00Z"},
      {1797249600, 500'000'000, 7200, Digits::kNano, "2026-12-14T14:00:00.5+02:00"},
      {1797249600, 500'000'000, -19800, Digits::kMilli, "2026-12-14T06:30:00.500-05:30"},
      {1797249600, 123'456'789, 0, Digits::kSeconds, "2026-12-14T12:00:00Z"},
      {-62135596800, 0, 0, Digits::kNano, "0001-01-01T00:00:00Z"},
      {-62167219200 - 86400, 0, 0, Digits::kNano, "-0001-12-31T00:00:00Z"},
      {253402300800, 0, 0, Digits::kNano, "10000-01-01T00:00:00Z"},
      {std::numeric_limits<int64_t>::max() / 1000, 807'000'000, 0, Digits::kMilli,
       "292278994-08-17T07:12:55.807Z"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendRfc3339(out, c.sec, c.nanos, c.offset, c.digits);
    EXPECT_EQ(out, c.text);
  }
}

TEST(CalendarTest, Rfc3339ParsesWhatGoParses) {
  auto parsed = ParseRfc3339("2026-12-14T14:00:00.123456789123+02:00");
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_EQ(parsed->unix_seconds, 1797249600);
  EXPECT_EQ(parsed->nanos, 123456789);
  EXPECT_EQ(parsed->offset_seconds, 7200);
  EXPECT_FALSE(parsed->utc);
  auto utc = ParseRfc3339("2024-02-29T00:00:00,5Z");
  ASSERT_TRUE(utc);
  EXPECT_TRUE(utc->utc);
  EXPECT_EQ(utc->nanos, 500'000'000);

  for (const char* bad : {"2023-02-29T00:00:00Z", "2026-12-14T24:00:00Z", "2026-12-14 12:00:00Z",
                          "2026-12-14T12:00:00", "2026-12-14T12:00:00.Z",
                          "2026-12-14T12:00:00+0200", "26-12-14T12:00:00Z"}) {
    auto r = ParseRfc3339(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), std::string("parsing time \"") + bad +
                                       "\" as \"2006-01-02T15:04:05Z07:00\": cannot parse");
  }
  // Written text reads back to the same instant.
  for (int64_t sec = -62135596800; sec < 253402300800; sec += 987654321) {
    std::string text;
    AppendRfc3339(text, sec, 250'000'000, 3600, Digits::kNano);
    auto back = ParseRfc3339(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(back->unix_seconds, sec) << text;
    EXPECT_EQ(back->nanos, 250'000'000) << text;
  }
}

TEST(CalendarTest, LocalZoneFollowsTZ) {
  log::testing::ScopedZone zone("XST-2");
  const Zone z = LocalZoneAt(1797249600);
  EXPECT_EQ(z.offset_seconds, 7200);
  EXPECT_EQ(z.abbreviation, "XST");
  EXPECT_EQ(LocalOffsetAt(1797249600), 7200);
  const CivilTime c = CivilFromUnix(1797249600, z.offset_seconds);
  EXPECT_EQ(c, (CivilTime{{2026, 12, 14}, 14, 0, 0}));
}

// Two local days across a daylight-saving change: the wall clock keeps its
// time of day, so the instants are 47 or 49 hours apart.
TEST(CalendarTest, LocalDaysKeepTheTimeOfDayAcrossDaylightSaving) {
  log::testing::ScopedZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  struct Row {
    int64_t from;  // unix seconds
    int64_t hours;
  } rows[] = {
      {1774605600, 47},  // 2026-03-27 11:00 CET, spring forward on the 29th
      {1792749600, 49},  // 2026-10-23 12:00 CEST, fall back on the 25th
      {1797249600, 48},  // 2026-12-14, no change
  };
  for (const Row& r : rows) {
    EXPECT_EQ(AddLocalDays(r.from, 2) - r.from, r.hours * 3600) << r.from;
    const int off = LocalOffsetAt(r.from);
    EXPECT_EQ(UnixFromCivil(CivilFromUnix(r.from, off), off), r.from);
  }
}

TEST(CalendarTest, HttpDateAsRfc9110WritesIt) {
  EXPECT_EQ(HttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(HttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");  // RFC 9110's example
  EXPECT_EQ(HttpDate(1797249600), "Mon, 14 Dec 2026 12:00:00 GMT");
  EXPECT_EQ(HttpDate(-1), "Wed, 31 Dec 1969 23:59:59 GMT");
}

}  // namespace
}  // namespace qel::calendar
