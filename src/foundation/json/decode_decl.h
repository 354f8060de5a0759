// Decode and Unmarshal as declarations, for records whose decoder is compiled
// once in the record's own .cc file rather than in every file that reads one
// (decode.h instantiates the whole field-table reader for each record type
// and for each type inside it, in every file that decodes it).
//
//   // event.h, after the type:
//   QEL_JSON_DECODED_IN_ONE_FILE(qel::events::Event);
//   // event.cc:
//   #include "foundation/json/decode.h"
//   QEL_JSON_DECODE_HERE(qel::events::Event);
//
// A file that reads an Event then includes only event.h. The rules of
// decoding are in decode.h.
#pragma once

#include <string_view>

#include "foundation/errors/error.h"
#include "foundation/json/parse.h"
#include "foundation/value/value.h"

namespace qel::json {

// Decodes `value` into `out` (rules in decode.h).
template <class T>
Status Decode(const Value& value, T& out);

// Parse, then Decode. A syntax error leaves `out` untouched.
template <class T>
Status Unmarshal(std::string_view text, T& out) {
  auto value = Parse(text);
  if (!value) return std::unexpected(value.error());
  return Decode(*value, out);
}

}  // namespace qel::json

// In a record's header: its decoder is compiled in one .cc file.
#define QEL_JSON_DECODED_IN_ONE_FILE(T) \
  extern template ::qel::Status qel::json::Decode<T>(const ::qel::Value&, T&)
// In that .cc file, which includes decode.h.
#define QEL_JSON_DECODE_HERE(T) template ::qel::Status qel::json::Decode<T>(const ::qel::Value&, T&)
