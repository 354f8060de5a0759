// The one calendar of the project: civil dates of the proleptic Gregorian
// calendar on std::chrono's calendar types, the local time zone (the only
// place the C library's localtime_r is called), and RFC 3339 text, written
// and read as Go's time package does.
//
// std::chrono::year stops at ±32767; instants further out (a time read from
// an extreme millisecond count) keep their exact date through 400-year eras,
// after which the calendar repeats, so every int64 second has a date.
//
// Pure functions except LocalZoneAt, which reads the process's zone (TZ);
// every function may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/errors/error.h"

namespace qel::calendar {

// A date whose year may lie beyond std::chrono::year's range.
struct Date {
  int64_t year;
  unsigned month;  // 1 to 12
  unsigned day;    // 1 to 31
  friend bool operator==(const Date&, const Date&) = default;
};

// The wall clock of an instant in a zone: date and time of day.
struct CivilTime {
  Date date;
  unsigned hour, minute, second;
  friend bool operator==(const CivilTime&, const CivilTime&) = default;
};

// Days since 1970-01-01 to the date, and back.
Date DateFromUnixDays(int64_t days);
int64_t UnixDaysFromDate(const Date& date);

// The wall clock at `unix_seconds` in a zone `offset_seconds` east of UTC.
CivilTime CivilFromUnix(int64_t unix_seconds, int offset_seconds);

// The instant whose wall clock in a zone `offset_seconds` east of UTC is `c`
// (the inverse of CivilFromUnix).
int64_t UnixFromCivil(const CivilTime& c, int offset_seconds);

bool IsLeapYear(int64_t year);
// 28 to 31; `month` 1 to 12.
unsigned DaysInMonth(int64_t year, unsigned month);

// The local zone at an instant: its offset east of UTC and its abbreviation
// ("CET"). UTC (offset 0, "UTC") when the C library cannot tell. Calls are
// serialised: the C library's zone state is shared by the whole process.
struct Zone {
  int32_t offset_seconds = 0;
  std::string abbreviation;
};
Zone LocalZoneAt(int64_t unix_seconds);
// LocalZoneAt's offset alone (no text to build: the loggers' hot path).
int32_t LocalOffsetAt(int64_t unix_seconds);

// The instant `days` calendar days after `unix_seconds` at the same local time
// of day, on the local calendar: across a daylight-saving change two days are
// 47 or 49 hours. A time of day that the change skips or repeats takes the
// offset in force at the naive result, as mktime does.
int64_t AddLocalDays(int64_t unix_seconds, int days);

// "Mon, 02 Jan 2006 15:04:05 GMT": an instant as an HTTP date (RFC 9110's
// IMF-fixdate), always in UTC.
std::string HttpDate(int64_t unix_seconds);

// How many fraction digits RFC 3339 text carries: kNano trims trailing zeros
// and leaves the fraction out when zero (Go's RFC3339Nano); kMilli always
// writes three digits; kSeconds none (Go's RFC3339).
enum class Digits { kNano, kMilli, kSeconds };

// Appends "2006-01-02T15:04:05[.frac](Z|±hh:mm)" for `unix_seconds` and
// `nanos` (0 to 999999999) in the zone `offset_seconds` east of UTC; a zero
// offset writes "Z". Years below 0 get a minus sign and at least four digits
// ("-0001"), years above 9999 all their digits, as Go writes them.
void AppendRfc3339(std::string& out, int64_t unix_seconds, int64_t nanos, int offset_seconds,
                   Digits digits);
// The same text into `buf`, which holds kMaxRfc3339Size bytes; returns its
// length (no terminating NUL). For writers that must not allocate.
inline constexpr size_t kMaxRfc3339Size = 64;
size_t FormatRfc3339(char* buf, int64_t unix_seconds, int64_t nanos, int offset_seconds,
                     Digits digits);

// RFC 3339 text read back, as Go's time.Parse(time.RFC3339, text) reads it:
// a four-digit year, a fraction of any length (after "." or ","; digits past
// nine are dropped), "Z" or an offset "±hh:mm".
struct Parsed {
  int64_t unix_seconds = 0;
  int64_t nanos = 0;
  int offset_seconds = 0;
  bool utc = false;  // written with "Z"
};
// Fails with `parsing time "<text>" as "2006-01-02T15:04:05Z07:00": cannot
// parse` for text out of that form or a date or time out of range.
Expected<Parsed> ParseRfc3339(std::string_view text);

}  // namespace qel::calendar
