/*
 * Turns override texts into typed values, or into no value plus a logged warning. The
 * optional-returning functions share one pattern: parse, warn and return nullopt on failure, then
 * check inclusive bounds where there are any; the identifiable level instead falls back to a value
 * for every input. Percentages go through ParseFloat, which checks the syntax itself before
 * handing cleaned digits to std::from_chars, so that Go's rules decide what is accepted. No state
 * is kept between calls.
 */
#include "shared/config/override_parsers.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "foundation/log/log.h"
#include "foundation/text/duration.h"
#include "foundation/text/format.h"
#include "shared/config/environment.h"

namespace qel::config {
namespace {

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool IsDigit(char c, bool hex) {
  if (c >= '0' && c <= '9') return true;
  return hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
}

// Checks Go's float syntax for the text after its sign: a mantissa of digits
// with at most one '.', at least one digit, then an optional exponent ('e' for
// decimal, 'p' for hexadecimal, where it is required). Underscores are
// accepted between digits of a prefixed (hexadecimal) number only.
bool ValidFloatSyntax(std::string_view s, bool hex) {
  size_t i = 0;
  bool digits = false;
  bool dot = false;
  // Starting from 'x' lets a separator stand directly after the prefix, so "0x_1p0" is accepted
  // while a decimal "_1" is not.
  char prev = hex ? 'x' : '\0';
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (IsDigit(c, hex)) {
      digits = true;
    } else if (c == '.' && !dot) {
      dot = true;
    } else if (c == '_' && hex && (IsDigit(prev, true) || prev == 'x') && i + 1 < s.size() &&
               IsDigit(s[i + 1], true)) {
      // separator between digits
    } else {
      break;
    }
    prev = c;
  }
  if (!digits) return false;
  // With no exponent left to read, "12.5" is complete, but a hexadecimal "0x12" is refused for
  // want of its 'p' part.
  if (i == s.size()) return !hex;
  const char e = s[i];
  // Whatever stopped the mantissa scan must be the exponent letter: the second dot of "1.2.3"
  // fails here.
  if (hex ? (e != 'p' && e != 'P') : (e != 'e' && e != 'E')) return false;
  ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

Error FloatError(std::string_view text, std::string_view reason) {
  return text::Errorf("strconv.ParseFloat: parsing %q: %s", text, reason);
}

}  // namespace

// Strips the sign, settles the special words, validates the rest and converts it without its
// underscores. "0x1_0p4" leaves "10p4" for from_chars, which is 16 * 2^4 = 256. Errors quote the
// full input, sign included.
Expected<double> ParseFloat(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  const double sign = negative ? -1.0 : 1.0;
  if (EqualFoldAscii(s, "inf") || EqualFoldAscii(s, "infinity")) {
    return sign * std::numeric_limits<double>::infinity();
  }
  // The sizes differ when a sign was removed, so "+nan" and "-nan" fall through and fail the
  // syntax check.
  if (EqualFoldAscii(s, "nan") && s.size() == text.size()) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  const std::string_view body = hex ? s.substr(2) : s;
  if (!ValidFloatSyntax(body, hex)) return Unexpected(FloatError(text, "invalid syntax"));
  std::string clean;
  for (char c : body) {
    if (c != '_') clean += c;
  }
  double value = 0;
  // from_chars takes hexadecimal digits without "0x", which is why the prefix is cut off above and
  // put back for strtod below.
  const auto result = std::from_chars(clean.data(), clean.data() + clean.size(), value,
                                      hex ? std::chars_format::hex : std::chars_format::general);
  // from_chars leaves value untouched when the number is out of range, so it is read again:
  // "1e400" gives infinity and an error, "1e-400" gives 0 and is accepted.
  if (result.ec == std::errc::result_out_of_range) {
    // strtod tells overflow (infinite) from underflow (zero or subnormal,
    // which Go accepts without an error).
    const std::string full = (hex ? "0x" : "") + clean;
    errno = 0;
    value = std::strtod(full.c_str(), nullptr);
    if (std::isinf(value)) {
      return Unexpected(FloatError(text, "value out of range"));
    }
  } else if (result.ec != std::errc() || result.ptr != clean.data() + clean.size()) {
    return Unexpected(FloatError(text, "invalid syntax"));
  }
  // Multiplying last keeps the sign of zero: "-0" gives -0.0.
  return sign * value;
}

std::optional<bool> TryBoolean(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  log::Warn("Invalid boolean value", {{"value", text}});
  return std::nullopt;
}

std::optional<std::chrono::nanoseconds> TryTime(std::string_view text, std::chrono::nanoseconds min,
                                                std::chrono::nanoseconds max) {
  auto d = text::ParseDuration(text);
  if (!d) {
    log::Warn("Invalid time duration", {{"value", text}, {"error", d.error()}});
    return std::nullopt;
  }
  if (*d < min || *d > max) {
    log::Warn("Time duration out of bounds", {{"value", text}, {"min", min}, {"max", max}});
    return std::nullopt;
  }
  return *d;
}

// Takes every form ParseFloat takes: "1e2" is 100 and passes, while "inf" parses and is then out
// of bounds.
std::optional<double> TryPercent(std::string_view text) {
  auto v = ParseFloat(text);
  if (!v) {
    log::Warn("Invalid percent", {{"value", text}, {"error", v.error()}});
    return std::nullopt;
  }
  // NaN compares false both ways; refuse it rather than store a number no
  // JSON writer accepts.
  if (!(*v >= 0 && *v <= 100)) {
    log::Warn("percent out of bounds", {{"value", text}});
    return std::nullopt;
  }
  return *v;
}

std::optional<int64_t> TryInt(std::string_view text, int64_t min, int64_t max) {
  auto v = ParseInt(text, 64);
  if (!v) {
    log::Warn("Invalid integer value", {{"value", text}, {"error", v.error()}});
    return std::nullopt;
  }
  if (*v < min || *v > max) {
    log::Warn("integer out of bounds", {{"value", text}, {"min", min}, {"max", max}});
    return std::nullopt;
  }
  return *v;
}

// Letter case counts here, so "Full" is logged and becomes minimal.
IdentifiableLevelType TryIdentifiableLevel(std::string_view text) {
  if (text == kIdentifiableLevelFull || text == kIdentifiableLevelMinimal ||
      text == kIdentifiableLevelNone) {
    return IdentifiableLevelType(text);
  }
  if (!text.empty()) {
    log::Warn("Invalid identifiable level value, forcing minimal", {{"value", text}});
  }
  return IdentifiableLevelType(kIdentifiableLevelMinimal);
}

}  // namespace qel::config
