/*
 * Percent-encodes a text byte by byte in one shared loop, whose flag selects the path-segment or
 * the query-value rules.
 */
#include "foundation/url/url_escape.h"

namespace qel::url {
namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

std::string Escape(std::string_view s, bool path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Bytes are read as unsigned so that c >> 4 stays within 0 to 15: 0xE9 gives %E9, where a
  // negative char would index before kHex.
  for (unsigned char c : s) {
    const bool keep = Unreserved(c) || (path && (c == '$' || c == '&' || c == '+' || c == ',' ||
                                                 c == ':' || c == ';' || c == '=' || c == '@'));
    if (keep) {
      out += static_cast<char>(c);
    } else if (!path && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string PathEscape(std::string_view s) { return Escape(s, true); }
std::string QueryEscape(std::string_view s) { return Escape(s, false); }

}  // namespace qel::url
