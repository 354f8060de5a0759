/*
 * Writes strings as Go-style double-quoted literals, shortens long ones, and decides which
 * characters count as printable. Quoting decodes one rune at a time and copies it if printable, or
 * else picks the shortest escape that fits. Printability comes from a binary search over a table
 * of ranges.
 */
#include "foundation/text/quote.h"

#include <algorithm>
#include <cstddef>

#include "foundation/text/utf8.h"

namespace qel::text {
namespace internal {
// Both bounds are inclusive. IsPrint needs the table sorted by `lo`, with no overlaps.
struct RuneRange {
  char32_t lo;
  char32_t hi;
};
extern const RuneRange kPrintRanges[];
extern const size_t kPrintRangeCount;
}  // namespace internal

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

void AppendHexByte(std::string& out, unsigned char c) {
  out += "\\x";
  out += kLowerHex[c >> 4];
  out += kLowerHex[c & 0xF];
}

}  // namespace

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  const auto* begin = internal::kPrintRanges;
  const auto* end = begin + internal::kPrintRangeCount;
  // Finds the first range that starts after `r`. Only the range just before it can contain `r`,
  // and there is none when the search stops at the beginning.
  const auto* it = std::upper_bound(
      begin, end, r, [](char32_t v, const internal::RuneRange& range) { return v < range.lo; });
  if (it == begin) return false;
  --it;
  return r <= it->hi;
}

void AppendQuote(std::string& out, std::string_view s) {
  // `s` must not be a view into `out`, because growing `out` may move its buffer.
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    const char32_t r = d.rune;
    // Size 1 with U+FFFD marks an invalid byte, which is kept as \x and its value. A genuine
    // U+FFFD takes three bytes and does not match.
    if (d.size == 1 && r == 0xFFFD) {
      AppendHexByte(out, static_cast<unsigned char>(s[0]));
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r)) {
      out.append(s.substr(0, static_cast<size_t>(d.size)));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < ' ' || r == 0x7F) {
            AppendHexByte(out, static_cast<unsigned char>(r));
          } else if (r < 0x10000) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out += kLowerHex[(r >> shift) & 0xF];
          } else {
            out += "\\U";
            for (int shift = 28; shift >= 0; shift -= 4) out += kLowerHex[(r >> shift) & 0xF];
          }
      }
    }
    s.remove_prefix(static_cast<size_t>(d.size));
  }
  out += '"';
}

// `max` counts bytes and excludes the dots, so the result can reach max + 3. For "aé" with max 2,
// the byte at index 2 is the second half of é, so the cut moves back to 1 and gives "a...".
std::string Clip(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  size_t cut = max;
  // Back up over continuation bytes so that no character is split (at most
  // three: a longer run is not UTF-8 anyway).
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80; ++i) {
    --cut;
  }
  std::string out(s.substr(0, cut));
  out += "...";
  return out;
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuote(out, s);
  return out;
}

}  // namespace qel::text
