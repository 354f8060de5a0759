/*
 * Converts between nanosecond counts and Go's duration text. Formatting fills a small buffer from
 * its end towards its start, because dividing by ten yields the last digit first; the helpers take
 * and return `w`, the index of the first byte written so far. Parsing sums number-and-unit pairs
 * as an unsigned magnitude and applies the sign last, so the most negative span, of magnitude
 * 2^63, can be read as well as written.
 */
#include "foundation/text/duration.h"

#include <cstdint>

#include "foundation/text/quote.h"

namespace qel::text {
namespace {

using std::chrono::nanoseconds;

constexpr uint64_t kSecond = 1'000'000'000;

// Writes the fraction of `v` with `prec` digits into buf ending at `w`,
// omitting trailing zeros (and the point when all are zero). Returns the new
// start and the integer part.
int FormatFraction(char* buf, int w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    // Once a nonzero digit has been seen, the zeros to its left are kept: 1'050'000 with `prec` 6
    // writes ".05" and leaves 1 in `v`, for "1.05ms".
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

int FormatInt(char* buf, int w, uint64_t v) {
  // The loop below writes nothing for zero, yet the digit is needed, as in the seconds of "1m0s".
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

// Go's time.quote: ASCII as is (with '"' and '\' escaped); control and
// non-ASCII bytes as \xNN (a valid sequence is written byte by byte too).
// Go quotes the whole input; the first few hundred bytes name it well enough.
std::string GoTimeQuote(std::string_view whole) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string s = Clip(whole);
  std::string out = "\"";
  for (unsigned char c : s) {
    // The byte is unsigned, so values from 0x80 up compare as such and give valid indexes into the
    // hex table: U+00B5 comes out as \xc2\xb5.
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

Error Invalid(std::string_view orig) {
  return Error("time: invalid duration " + GoTimeQuote(orig));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

uint64_t UnitNanos(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") return 1000;
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return kSecond;
  if (unit == "m") return 60 * kSecond;
  if (unit == "h") return 3600 * kSecond;
  // Zero marks an unknown unit; the parser tests for it before dividing by the result.
  return 0;
}

}  // namespace

void AppendDuration(std::string& out, nanoseconds d) {
  // The longest text, "-2562047h47m16.854775808s", takes 25 bytes.
  char buf[32];
  int w = sizeof(buf);
  const int64_t n = d.count();
  uint64_t u = static_cast<uint64_t>(n);
  const bool neg = n < 0;
  // Negating the unsigned value is defined even for the smallest int64_t, whose magnitude 2^63 has
  // no signed counterpart.
  if (neg) u = 0 - u;
  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      out += "0s";
      return;
    } else if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      // The buffer fills backwards, so the second UTF-8 byte is stored first.
      buf[--w] = '\xB5';  // U+00B5 micro sign
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FormatFraction(buf, w, u, prec);
    w = FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // Removing nine fraction digits leaves whole seconds in `u`: 90.5 s writes ".5" and leaves 90,
    // then 90 % 60 gives "30" and 90 / 60 gives the "1" of "1m30.5s".
    w = FormatFraction(buf, w, u, 9);
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  out.append(buf + w, sizeof(buf) - static_cast<size_t>(w));
}

std::string FormatDuration(nanoseconds d) {
  std::string out;
  AppendDuration(out, d);
  return out;
}

Expected<nanoseconds> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The sign is already removed, so "+0" and "-0" are accepted without a unit too.
  if (s == "0") return nanoseconds(0);
  if (s.empty()) return Unexpected(Invalid(orig));
  while (!s.empty()) {
    uint64_t v = 0;
    uint64_t f = 0;
    double scale = 1;
    if (!(s[0] == '.' || IsDigit(s[0]))) return Unexpected(Invalid(orig));
    // Integer part, failing on overflow like Go's leadingInt.
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Checking before the multiplication keeps `v` from wrapping past 2^64, which the comparison
      // after it could not detect.
      if (v > kLimit / 10) return Unexpected(Invalid(orig));
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return Unexpected(Invalid(orig));
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      // Fraction digits; those beyond what fits are dropped like Go's leadingFraction.
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && IsDigit(s[j]); ++j) {
        // Surplus digits are still consumed so that the unit is found after them, but they change
        // neither `f` nor `scale`.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // A digit on either side of the point is enough: ".5s" and "1.s" pass, ".s" does not.
    if (!pre && !post) return Unexpected(Invalid(orig));
    // The unit runs up to the next digit or point, which is where the next pair begins: "1h30m"
    // yields "h" first.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !IsDigit(s[u])) ++u;
    if (u == 0) return Unexpected(Error("time: missing unit in duration " + GoTimeQuote(orig)));
    const std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    const uint64_t unit = UnitNanos(unit_text);
    if (unit == 0) {
      return Unexpected(Error("time: unknown unit " + GoTimeQuote(unit_text) + " in duration " +
                              GoTimeQuote(orig)));
    }
    if (v > kLimit / unit) return Unexpected(Invalid(orig));
    v *= unit;
    if (f > 0) {
      // For "1.5h", `f` is 5 and `scale` 10, so half an hour is added to the one in `v`. The cast
      // drops anything below a nanosecond: "0.5ns" adds 0.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return Unexpected(Invalid(orig));
    }
    d += v;
    if (d > kLimit) return Unexpected(Invalid(orig));
  }
  if (neg) return nanoseconds(static_cast<int64_t>(0 - d));
  // A magnitude of exactly 2^63 fits only with a minus sign, so the positive range ends one lower.
  if (d > kLimit - 1) return Unexpected(Invalid(orig));
  return nanoseconds(static_cast<int64_t>(d));
}

}  // namespace qel::text
