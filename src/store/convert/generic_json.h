// Re-encoding JSON values the way a decoder into untyped values and the
// standard writer would: numbers become doubles written in their shortest
// form (so integers above 2^53 round to the nearest double), object members
// are sorted by key, strings are re-escaped ("<", ">", "&" as \u003c,
// \u003e, \u0026; invalid UTF-8 as U+FFFD). Internal to the converter.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors/error.h"
#include "foundation/value/value.h"

namespace qel::convert::internal {

// Appends the re-encoded form of a parsed value.
void AppendGeneric(std::string& out, const Value& value);

// One member of a decoded record: its key and where its re-encoded value
// lies in the scratch text.
struct Member {
  std::string_view key;
  size_t begin = 0;
  size_t end = 0;
};

// Decodes one line holding a JSON object (or null, a record without keys)
// into members, re-encoding each value into `values`. Keys point into the
// line or into `holder`. Members come in no particular order, each key once
// (the last occurrence wins). Fails with the decoder's message: a syntax
// error, or "json: cannot unmarshal array into Go value of type
// map[string]interface {}" for a line that is not an object.
Status DecodeRecordLine(std::string_view line, std::vector<Member>& members, std::string& values,
                        Value& holder);

// The byte length of the JSON value that starts at text[0] (strings, nesting
// and escapes respected, not validated), or npos when the text ends first.
size_t ValueExtent(std::string_view text);

// "object", "array", "string", "number" or "bool", as the decoder's type
// errors name a value.
std::string_view KindName(const Value& value);

}  // namespace qel::convert::internal
