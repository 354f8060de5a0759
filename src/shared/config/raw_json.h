// Raw JSON text kept as it was written: a member's value taken out of a
// document byte for byte, and re-spacing that never touches what is inside
// strings. The cloud's override layer is checksummed over its own text, so the
// text must survive a round trip through the cache file unchanged apart from
// white space.
//
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qel::config {

// The raw text of the member `key` of the top-level object in `document`,
// matched as a decoder matches a record field (exactly or ignoring case);
// when several members match, the last one. Absent when the document
// is no object or holds no such member. `document` must be valid JSON.
std::optional<std::string_view> FindRawMember(std::string_view document, std::string_view key);

// Valid JSON without the white space between tokens; strings kept byte for
// byte.
std::string CompactJson(std::string_view json);

// Compact JSON laid out as an indented encoder writes it: each member and
// element on a line of its own, one `indent` per level, ": " after keys,
// empty objects and arrays kept as "{}" and "[]". Strings kept byte for byte.
std::string IndentJson(std::string_view compact, std::string_view indent);

}  // namespace qel::config
