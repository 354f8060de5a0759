/*
 * Turns a tree of dynamic Values into JSON by walking it depth first into one Writer, and byte
 * spans into base64 strings. The Write template hands over here for a Value or a byte vector, and
 * a custom value's WriteJson takes over for its own part of the tree. Nothing is returned: the
 * caller asks the Writer for an error afterwards.
 */
#include "foundation/json/encode.h"

namespace qel::json {

void WriteValue(Writer& w, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kNull:
      w.Null();
      return;
    case Value::Kind::kBool:
      w.Bool(value.AsBool());
      return;
    case Value::Kind::kInt:
      if (value.Literal() != nullptr) {
        w.Double(value.NumberAsDouble());  // "-0" read from text keeps its sign
      } else {
        w.Int(value.AsInt());
      }
      return;
    case Value::Kind::kUint:
      w.Uint(value.AsUint());
      return;
    case Value::Kind::kDouble:
      w.Double(value.AsDouble());
      return;
    case Value::Kind::kString:
      w.String(value.AsString());
      return;
    case Value::Kind::kArray:
      w.BeginArray();
      for (const Value& element : value.AsArray()) WriteValue(w, element);
      w.EndArray();
      return;
    case Value::Kind::kObject:
      w.BeginObject();
      for (const auto& [key, member] : value.AsObject()) {
        w.Key(key);
        WriteValue(w, member);
      }
      w.EndObject();
      return;
    case Value::Kind::kCustom:
      value.AsCustom()->WriteJson(w);
      return;
  }
}

void WriteBytes(Writer& w, std::span<const uint8_t> bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  // Rounds up to whole groups of 3 bytes, 4 characters each: 4 bytes reserve (4 + 2) / 3 * 4 = 8.
  text.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    text += kAlphabet[(v >> 18) & 63];
    text += kAlphabet[(v >> 12) & 63];
    text += kAlphabet[(v >> 6) & 63];
    text += kAlphabet[v & 63];
  }
  // One or two bytes remain, and the missing low bits count as zero: 0x4D gives "TQ==", 0x4D 0x61
  // gives "TWE=".
  if (i < bytes.size()) {
    uint32_t v = uint32_t{bytes[i]} << 16;
    if (i + 1 < bytes.size()) v |= uint32_t{bytes[i + 1]} << 8;
    text += kAlphabet[(v >> 18) & 63];
    text += kAlphabet[(v >> 12) & 63];
    text += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    text += '=';
  }
  w.String(text);
}

}  // namespace qel::json
