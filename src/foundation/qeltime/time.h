// Time: a wall-clock instant with nanosecond resolution and the zone it was
// read in. Its JSON form is an integer count of Unix milliseconds.
//
// The range reaches back to the first instant of year 1 (the "zero time",
// Unix seconds -62135596800), which a plain nanosecond count cannot hold, so
// seconds and nanoseconds are kept apart. Values are immutable and may be
// shared between threads freely.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>

#include "foundation/errors/error.h"

namespace qel {
class Value;
namespace json {
class Writer;
}
}  // namespace qel

namespace qel::qeltime {

class Time {
 public:
  // Unix seconds of 0001-01-01 00:00:00 UTC.
  static constexpr int64_t kZeroUnixSeconds = -62135596800;

  // The zero time: 0001-01-01 00:00:00 UTC.
  Time() = default;

  // The instant `sec` seconds plus `nsec` nanoseconds after the epoch (nsec
  // may lie outside [0, 1e9); it is normalised), in UTC.
  static Time FromUnix(int64_t sec, int64_t nsec);
  // As FromUnix, carrying a zone: `utc` for UTC, otherwise a fixed offset of
  // `offset_seconds` east of UTC.
  static Time FromUnixInZone(int64_t sec, int64_t nsec, int32_t offset_seconds, bool utc);
  // The instant `ms` milliseconds after the epoch, in the local time zone.
  static Time FromUnixMilli(int64_t ms);
  static Time FromSys(std::chrono::system_clock::time_point tp);
  // The current time, in the local time zone.
  static Time Now();

  int64_t Unix() const { return sec_; }
  int32_t Nanosecond() const { return nsec_; }
  // Floor of the instant in milliseconds (half a second before the epoch is -500).
  int64_t UnixMilli() const;
  bool IsZero() const { return sec_ == kZeroUnixSeconds && nsec_ == 0; }
  bool IsUTC() const { return utc_; }
  int32_t ZoneOffsetSeconds() const { return offset_; }

  // The same instant in UTC, or in the local zone.
  Time UTC() const;
  Time Local() const;

  // Saturates at the ends of system_clock's range.
  std::chrono::system_clock::time_point ToSys() const;

  Time Add(std::chrono::nanoseconds d) const;
  // this - other, saturated to the int64 nanosecond range.
  std::chrono::nanoseconds Sub(const Time& other) const;

  bool After(const Time& o) const { return *this > o; }
  bool Before(const Time& o) const { return *this < o; }

  // Instant comparisons (the zone is not compared, as Go's Time.Equal).
  friend bool operator==(const Time& a, const Time& b) {
    return a.sec_ == b.sec_ && a.nsec_ == b.nsec_;
  }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

  // Standard text form: "2006-01-02 15:04:05.999999999 -0700 MST" (fraction
  // trimmed of trailing zeros, absent when zero).
  std::string String() const;

  // The JSON token: a bare integer of Unix milliseconds.
  std::string MarshalJSON() const;
  // Reads a JSON token that must be a decimal integer of milliseconds; on
  // failure returns the integer parser's error and leaves the value unchanged.
  Status UnmarshalJSON(std::string_view token);
  // The same forms for the project's JSON field tables. Reading from a parsed
  // token gives the errors UnmarshalJSON gives for that token's text; a
  // number written with a fraction or an exponent fails even when whole.
  void WriteJson(json::Writer& writer) const;
  Status ReadJson(const Value& token);

 private:
  int64_t sec_ = kZeroUnixSeconds;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
  bool utc_ = true;
};

// The Time holding the instant `tp` (in UTC: a system_clock value has no
// zone). Any thread.
inline Time New(std::chrono::system_clock::time_point tp) { return Time::FromSys(tp); }
// The current time, in the local time zone. Any thread.
inline Time Now() { return Time::Now(); }

// "<nil>" for an absent time, else its String.
std::string String(const Time* t);

// Go's strconv.ParseInt(s, 10, 64) with its error texts
// (`strconv.ParseInt: parsing "x": invalid syntax` / `value out of range`).
Expected<int64_t> ParseInt64(std::string_view s);

}  // namespace qel::qeltime
