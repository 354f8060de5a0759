// Reading JSON text into a dynamic Value with Go's syntax rules and error
// texts.
//
// Pure functions; any thread.
#pragma once

#include <string_view>

#include "foundation/errors/error.h"
#include "foundation/value/value.h"

namespace qel::json {

// Deepest nesting of arrays and objects accepted; deeper input fails with
// "invalid character '[' exceeded max depth" instead of exhausting the stack.
inline constexpr int kMaxDepth = 512;

// Parses one JSON document (surrounding white space allowed). Integer literals
// become int64 (or uint64 above the int64 range), other numbers doubles.
// Strings are unescaped as Go does: bytes that are not valid UTF-8 and lone
// surrogate escapes become U+FFFD. Duplicate keys: the last one wins.
// Fails with a json::SyntaxError carrying Go's texts ("unexpected end of JSON
// input", "invalid character 'x' looking for beginning of value", "invalid
// character '}' after object key", ...), or, for a number beyond the double
// range, "json: cannot unmarshal number 1e400 into Go value of type float64".
Expected<Value> Parse(std::string_view text);

// Go's json.Valid.
bool Valid(std::string_view text);

}  // namespace qel::json
