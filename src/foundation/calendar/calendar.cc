/*
 * Converts between Unix seconds, civil dates and text with integer arithmetic, asking the C
 * library only for the local zone. The conversions meet in a day count from 1970-01-01: an instant
 * is shifted by its offset, split into a day and a second of the day, and the day becomes a date
 * by way of 400-year eras; the way back reverses these steps. Formatting and parsing are built on
 * that pair. The only shared state is the process's time zone, read under one mutex.
 */
#include "foundation/calendar/calendar.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "foundation/text/format.h"

namespace qel::calendar {
namespace {

namespace chrono = std::chrono;

// The Gregorian calendar repeats every 400 years, which hold 146097 days.
constexpr int64_t kEraYears = 400;
constexpr int64_t kEraDays = 146097;
// Dates within one era from here fit std::chrono::year.
constexpr int64_t kBaseYear = 1970;

constexpr int64_t kSecondsPerDay = 86400;

// Rounds toward minus infinity, where plain division rounds toward zero, so that times before 1970
// land in the right day: FloorDiv(-1, 86400) is 0 - 1 = -1.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Writes `v` with at least `width` digits (leading zeros) at `p`; returns
// the end.
char* PutDigits(char* p, uint64_t v, int width) {
  char tmp[24];
  int n = 0;
  // Runs at least once, so zero still yields a digit. Digits come out lowest first and are
  // reversed after padding: 7 at width 2 is held as 7, 0 and written as 07.
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n < width) tmp[n++] = '0';
  while (n > 0) *p++ = tmp[--n];
  return p;
}

// Reads `n` decimal digits at `pos`.
bool ReadDigits(std::string_view s, size_t& pos, int n, int64_t& out) {
  // On failure `pos` stays where it was, though `out` may hold a partial number. Signs and spaces
  // are refused.
  if (pos + static_cast<size_t>(n) > s.size()) return false;
  out = 0;
  for (int i = 0; i < n; ++i) {
    const char c = s[pos + static_cast<size_t>(i)];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += static_cast<size_t>(n);
  return true;
}

bool Expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// Only quoted in the parse error; ParseRfc3339 spells the form out step by step itself.
constexpr std::string_view kRfc3339Layout = "2006-01-02T15:04:05Z07:00";

std::mutex& ZoneMutex() {
  static std::mutex* mu = new std::mutex;  // never destroyed: loggers run during exit
  return *mu;
}

}  // namespace

// Moves the day into the era that starts in 1970, lets chrono convert it there, then adds the
// era's years back. Day -1 has era -1 and becomes day 146096, which is 2369-12-31; 2369 - 400
// gives 1969.
Date DateFromUnixDays(int64_t days) {
  const int64_t era = FloorDiv(days, kEraDays);
  const chrono::year_month_day ymd{chrono::sys_days{chrono::days{days - era * kEraDays}}};
  return Date{static_cast<int>(ymd.year()) + era * kEraYears, static_cast<unsigned>(ymd.month()),
              static_cast<unsigned>(ymd.day())};
}

// Month and day reach chrono unchecked, so the caller must pass a date that exists.
int64_t UnixDaysFromDate(const Date& date) {
  const int64_t era = FloorDiv(date.year - kBaseYear, kEraYears);
  const chrono::year_month_day ymd{chrono::year{static_cast<int>(date.year - era * kEraYears)},
                                   chrono::month{date.month}, chrono::day{date.day}};
  return chrono::sys_days{ymd}.time_since_epoch().count() + era * kEraDays;
}

CivilTime CivilFromUnix(int64_t unix_seconds, int offset_seconds) {
  const int64_t local = unix_seconds + offset_seconds;
  const int64_t days = FloorDiv(local, kSecondsPerDay);
  // The floored day keeps this within 0 to 86399: second -1 in UTC is day -1 with 86399 left over,
  // so 23:59:59 on 1969-12-31.
  const auto sod = static_cast<unsigned>(local - days * kSecondsPerDay);
  return CivilTime{DateFromUnixDays(days), sod / 3600, sod / 60 % 60, sod % 60};
}

bool IsLeapYear(int64_t year) {
  // The year becomes 1 to 799, which chrono can hold, with the same leap rule: 1900 turns into 700
  // (not leap), 2000 into 400 (leap).
  return chrono::year{static_cast<int>(year % kEraYears + kEraYears)}.is_leap();
}

unsigned DaysInMonth(int64_t year, unsigned month) {
  const chrono::year y{static_cast<int>(year % kEraYears + kEraYears)};
  return static_cast<unsigned>(
      chrono::year_month_day_last{y / chrono::month{month} / chrono::last}.day());
}

Zone LocalZoneAt(int64_t unix_seconds) {
  const auto t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  std::lock_guard lock(ZoneMutex());
  if (::localtime_r(&t, &tm) == nullptr) return Zone{0, "UTC"};
  // The abbreviation is copied into the Zone while the lock is still held, because tm_zone points
  // to storage owned by the C library.
  return Zone{static_cast<int32_t>(tm.tm_gmtoff), tm.tm_zone ? tm.tm_zone : ""};
}

int32_t LocalOffsetAt(int64_t unix_seconds) {
  const auto t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  std::lock_guard lock(ZoneMutex());
  if (::localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

int64_t UnixFromCivil(const CivilTime& c, int offset_seconds) {
  return UnixDaysFromDate(c.date) * 86400 + int64_t{c.hour} * 3600 + int64_t{c.minute} * 60 +
         int64_t{c.second} - offset_seconds;
}

int64_t AddLocalDays(int64_t unix_seconds, int days) {
  CivilTime c = CivilFromUnix(unix_seconds, LocalOffsetAt(unix_seconds));
  // Going through the day count carries the date over month and year ends.
  c.date = DateFromUnixDays(UnixDaysFromDate(c.date) + days);
  // The old offset gives a first guess, whose own offset then gives the result. From noon at
  // +01:00 on the day before clocks go forward, one day on is first 11:00 UTC; the offset there is
  // +02:00, so the result is 10:00 UTC, 23 hours later.
  const int64_t naive = UnixFromCivil(c, LocalOffsetAt(unix_seconds));
  return UnixFromCivil(c, LocalOffsetAt(naive));
}

std::string HttpDate(int64_t unix_seconds) {
  static constexpr const char* kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const CivilTime c = CivilFromUnix(unix_seconds, 0);
  // Floors by hand, and the second remainder below keeps the index from going negative: second -1
  // is day -1, index 6, "Wed".
  const int64_t days = unix_seconds / 86400 - (unix_seconds % 86400 < 0 ? 1 : 0);
  const int64_t weekday = ((days % 7) + 7) % 7;  // 1970-01-01 was a Thursday
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%s, %02u %s %04lld %02u:%02u:%02u GMT",
                              kDays[weekday], c.date.day, kMonths[c.date.month - 1],
                              static_cast<long long>(c.date.year), c.hour, c.minute, c.second);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

void AppendRfc3339(std::string& out, int64_t unix_seconds, int64_t nanos, int offset_seconds,
                   Digits digits) {
  char buf[kMaxRfc3339Size];
  out.append(buf, FormatRfc3339(buf, unix_seconds, nanos, offset_seconds, digits));
}

// The longest text: a 20-digit year with its sign, 25 more characters for
// the rest of the date and time, 10 for the fraction, 6 for the zone.
static_assert(kMaxRfc3339Size >= 21 + 25 + 10 + 6);

size_t FormatRfc3339(char* buf, int64_t unix_seconds, int64_t nanos, int offset_seconds,
                     Digits digits) {
  const CivilTime c = CivilFromUnix(unix_seconds, offset_seconds);
  char* p = buf;
  const int64_t year = c.date.year;
  if (year < 0) *p++ = '-';
  // Negating as unsigned is defined even for the lowest int64, where signed negation would
  // overflow.
  p = PutDigits(p, year < 0 ? 0 - static_cast<uint64_t>(year) : static_cast<uint64_t>(year), 4);
  *p++ = '-';
  p = PutDigits(p, c.date.month, 2);
  *p++ = '-';
  p = PutDigits(p, c.date.day, 2);
  *p++ = 'T';
  p = PutDigits(p, c.hour, 2);
  *p++ = ':';
  p = PutDigits(p, c.minute, 2);
  *p++ = ':';
  p = PutDigits(p, c.second, 2);
  if (digits == Digits::kMilli) {
    *p++ = '.';
    // Cuts off rather than rounds, so 999999999 gives 999 and nothing carries into the seconds.
    p = PutDigits(p, static_cast<uint64_t>(nanos) / 1'000'000, 3);
  } else if (digits == Digits::kNano && nanos != 0) {
    *p++ = '.';
    // All nine digits are written before trimming, which keeps the leading zeros: 120000000 ends
    // as .12, and 5 as .000000005.
    char* end = PutDigits(p, static_cast<uint64_t>(nanos), 9);
    while (end[-1] == '0') --end;  // nanos != 0: a non-zero digit stops it
    p = end;
  }
  if (offset_seconds == 0) {
    *p++ = 'Z';
  } else {
    // Seconds within the offset are dropped. -12600 becomes -210 minutes, written as a minus sign,
    // 03 and 30.
    int off = offset_seconds / 60;
    *p++ = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    p = PutDigits(p, static_cast<uint64_t>(off / 60), 2);
    *p++ = ':';
    p = PutDigits(p, static_cast<uint64_t>(off % 60), 2);
  }
  return static_cast<size_t>(p - buf);
}

Expected<Parsed> ParseRfc3339(std::string_view s) {
  auto fail = [&]() {
    return Unexpected(text::Sprintf("parsing time %q as %q: cannot parse", s, kRfc3339Layout));
  };
  size_t pos = 0;
  int64_t year, month, day, hour, minute, second;
  if (!ReadDigits(s, pos, 4, year) || !Expect(s, pos, '-') || !ReadDigits(s, pos, 2, month) ||
      !Expect(s, pos, '-') || !ReadDigits(s, pos, 2, day) || !Expect(s, pos, 'T') ||
      !ReadDigits(s, pos, 2, hour) || !Expect(s, pos, ':') || !ReadDigits(s, pos, 2, minute) ||
      !Expect(s, pos, ':') || !ReadDigits(s, pos, 2, second)) {
    return fail();
  }
  // The month is tested first because DaysInMonth needs it in range. A leap second, written as 60,
  // is refused.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, static_cast<unsigned>(month)) ||
      hour > 23 || minute > 59 || second > 59) {
    return fail();
  }
  Parsed parsed;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    ++pos;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Later digits are still consumed, so a long fraction does not fail as trailing text.
      if (n < 9) {
        parsed.nanos = parsed.nanos * 10 + (s[pos] - '0');
        ++n;
      }
      ++pos;
    }
    if (n == 0) return fail();
    // Scales the digits read to nanoseconds: .5 leaves 5 with `n` at 1, and eight more tens make
    // 500000000.
    for (; n < 9; ++n) parsed.nanos *= 10;
  }
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
    parsed.utc = true;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    // Held apart from the hours, so that -00:30 still gives -1800.
    const int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    int64_t oh, om;
    if (!ReadDigits(s, pos, 2, oh) || !Expect(s, pos, ':') || !ReadDigits(s, pos, 2, om) ||
        oh > 23 || om > 59) {
      return fail();
    }
    parsed.offset_seconds = sign * static_cast<int>(oh * 3600 + om * 60);
  } else {
    return fail();
  }
  if (pos != s.size()) return fail();
  const int64_t local =
      UnixDaysFromDate(Date{year, static_cast<unsigned>(month), static_cast<unsigned>(day)}) *
          kSecondsPerDay +
      hour * 3600 + minute * 60 + second;
  // An offset east of UTC is ahead of it, hence the subtraction: 01:00:00+01:00 on 1970-01-01 is
  // 3600 - 3600 = 0.
  parsed.unix_seconds = local - parsed.offset_seconds;
  return parsed;
}

}  // namespace qel::calendar
