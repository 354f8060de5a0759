/*
 * Implements an instant as whole seconds plus a nanosecond part in [0, 1e9), with a zone used for
 * display. The factories and the zone conversions end in FromUnixInZone, which restores that
 * range, so comparison and formatting can rely on it. JSON passes through UnixMilli on the way out
 * and FromUnixMilli on the way in, which drops anything finer than a millisecond and gives the
 * value the local zone.
 */
#include "foundation/qeltime/time.h"

#include <fmt/format.h>

#include <limits>

#include "foundation/calendar/calendar.h"
#include "foundation/json/decode.h"
#include "foundation/text/format.h"
#include "foundation/text/quote.h"
#include "foundation/value/value.h"

namespace qel::qeltime {
namespace {

// Rounds toward minus infinity where plain division rounds toward zero: -1 / 1000 is 0, but
// FloorDiv(-1, 1000) is -1. `b` must not be zero.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

Time Time::FromUnix(int64_t sec, int64_t nsec) { return FromUnixInZone(sec, nsec, 0, true); }

Time Time::FromUnixInZone(int64_t sec, int64_t nsec, int32_t offset_seconds, bool utc) {
  Time t;
  // The carry goes into `sec` before `nsec` is reduced, as both steps need the original `nsec`.
  // For sec 0 and nsec -1 the carry is -1, leaving sec -1 and nsec 999999999.
  sec += FloorDiv(nsec, 1'000'000'000);
  nsec -= FloorDiv(nsec, 1'000'000'000) * 1'000'000'000;
  t.sec_ = sec;
  t.nsec_ = static_cast<int32_t>(nsec);
  t.utc_ = utc;
  t.offset_ = utc ? 0 : offset_seconds;
  return t;
}

Time Time::FromUnixMilli(int64_t ms) {
  // For -500 ms this gives second -1 and a remainder of 500 ms, the same instant with a
  // non-negative fraction.
  int64_t sec = FloorDiv(ms, 1000);
  int64_t rem = ms % 1000;
  if (rem < 0) rem += 1000;
  return FromUnix(sec, rem * 1'000'000).Local();
}

Time Time::FromSys(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return FromUnix(FloorDiv(ns, 1'000'000'000), ns - FloorDiv(ns, 1'000'000'000) * 1'000'000'000);
}

Time Time::Now() { return FromSys(std::chrono::system_clock::now()).Local(); }

int64_t Time::UnixMilli() const {
  // Wider arithmetic: a time read from an extreme millisecond count must give
  // that count back rather than overflow.
  __int128 ms = static_cast<__int128>(sec_) * 1000 + nsec_ / 1'000'000;
  // Adding the milliseconds of a second near the end of the range can pass int64, so the result is
  // held at the limit.
  if (ms > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (ms < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(ms);
}

Time Time::UTC() const { return FromUnixInZone(sec_, nsec_, 0, true); }

Time Time::Local() const {
  return FromUnixInZone(sec_, nsec_, calendar::LocalOffsetAt(sec_), false);
}

std::chrono::system_clock::time_point Time::ToSys() const {
  using std::chrono::nanoseconds;
  // One second is held back at each end so that multiplying by 1e9 and then adding up to 999999999
  // ns stays within int64.
  constexpr int64_t kMaxSec = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  if (sec_ > kMaxSec) return std::chrono::system_clock::time_point::max();
  if (sec_ < -kMaxSec) return std::chrono::system_clock::time_point::min();
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          nanoseconds(sec_ * 1'000'000'000 + nsec_)));
}

Time Time::Add(std::chrono::nanoseconds d) const {
  int64_t n = d.count();
  // For a negative duration the remainder is negative too, and FromUnixInZone borrows a second to
  // mend it. The offset is carried over as it is, not looked up again for the new instant.
  return FromUnixInZone(sec_ + n / 1'000'000'000, int64_t{nsec_} + n % 1'000'000'000, offset_,
                        utc_);
}

std::chrono::nanoseconds Time::Sub(const Time& other) const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The zero time alone is about -6.2e19 ns, beyond int64, so the difference is taken in 128 bits
  // and clamped afterwards.
  __int128 a = static_cast<__int128>(sec_) * 1'000'000'000 + nsec_;
  __int128 b = static_cast<__int128>(other.sec_) * 1'000'000'000 + other.nsec_;
  __int128 d = a - b;
  if (d > kMax) return std::chrono::nanoseconds(kMax);
  if (d < kMin) return std::chrono::nanoseconds(kMin);
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

std::string Time::String() const {
  const calendar::CivilTime c = calendar::CivilFromUnix(sec_, offset_);
  // Go writes a year below 0 with its sign and at least four digits.
  std::string out =
      c.date.year < 0 ? fmt::format("-{:04}", -c.date.year) : fmt::format("{:04}", c.date.year);
  out += fmt::format("-{:02}-{:02} {:02}:{:02}:{:02}", c.date.month, c.date.day, c.hour, c.minute,
                     c.second);
  if (nsec_ != 0) {
    // Padding to nine digits keeps the leading zeros: 5000000 ns becomes "005000000", trimmed to
    // "005".
    std::string frac = fmt::format("{:09}", nsec_);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  int32_t off = offset_;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  std::string zone;
  // A zone name is written for a non-UTC time when the local zone had the same offset at this very
  // instant; otherwise the numeric offset stands alone.
  if (utc_) {
    zone = "UTC";
  } else if (calendar::Zone local = calendar::LocalZoneAt(sec_); local.offset_seconds == offset_) {
    zone = std::move(local.abbreviation);
  }
  // The sign is split off first so that the division works on a positive number: 19800 seconds
  // prints as +0530. Odd seconds of an offset are dropped.
  out += fmt::format(" {}{:02}{:02}", sign, off / 3600, (off / 60) % 60);
  if (!zone.empty()) out += " " + zone;
  return out;
}

std::string Time::MarshalJSON() const { return std::to_string(UnixMilli()); }

Status Time::UnmarshalJSON(std::string_view token) {
  auto ms = ParseInt64(token);
  // Returning before the assignment keeps the old value intact on a bad token.
  if (!ms) return Unexpected(ms.error());
  *this = FromUnixMilli(*ms);
  return {};
}

void Time::WriteJson(json::Writer& writer) const { writer.Int(UnixMilli()); }

Status Time::ReadJson(const Value& token) {
  if (token.IsInt()) {
    *this = FromUnixMilli(token.AsInt());
    return {};
  }
  if (token.IsDouble()) {
    // The literal had a fraction or an exponent ("1.5", "1e3"), which the
    // integer parser never accepts, even when the number itself is whole.
    return Unexpected(fmt::format("strconv.ParseInt: parsing {}: invalid syntax",
                                  text::Quote(json::TokenText(token))));
  }
  // Anything else fails as the integer parser fails on the token's text.
  return UnmarshalJSON(json::TokenText(token));
}

std::string String(const Time* t) { return t == nullptr ? "<nil>" : t->String(); }

Expected<int64_t> ParseInt64(std::string_view s) {
  auto syntax = [&] {
    return Unexpected(fmt::format("strconv.ParseInt: parsing {}: invalid syntax", text::Quote(s)));
  };
  if (s.empty()) return syntax();
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return syntax();
  unsigned __int128 v = 0;
  bool overflow = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_' || c < '0' || c > '9') return syntax();
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Pinning the value at 2^63 stops it from growing without bound, yet the scan goes on: a bad
    // character after too many digits must give the syntax error, not the range error.
    if (v > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max()) + 1) {
      overflow = true;
      v = static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max()) + 1;
    }
  }
  // Negative numbers reach one further, so "-9223372036854775808" passes while the same digits
  // without the sign are out of range.
  const unsigned __int128 limit =
      static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max()) + (neg ? 1 : 0);
  if (overflow || v > limit) {
    return Unexpected(
        fmt::format("strconv.ParseInt: parsing {}: value out of range", text::Quote(s)));
  }
  // Negated in 128 bits because 2^63 itself does not fit in int64.
  return neg ? static_cast<int64_t>(-static_cast<__int128>(v)) : static_cast<int64_t>(v);
}

}  // namespace qel::qeltime
