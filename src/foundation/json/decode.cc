/*
 * Holds the parts of decoding that do not depend on the target type: key matching, integer range
 * checks, base64 and the texts of mismatches. The templates of decode.h choose a branch by C++
 * type and call in here. A value that does not fit is noted in the DecodeContext they share rather
 * than ending the run, and Decode returns that note once everything else has been read.
 */
#include "foundation/json/decode.h"

#include <cmath>

#include "foundation/json/errors.h"
#include "foundation/text/quote.h"

namespace qel::json {

std::string UnmarshalTypeError::Message() const {
  // Either part alone selects the long form; a mismatch at the top level, outside any record, has
  // neither and gets the short one.
  if (!struct_.empty() || !field_.empty()) {
    return "json: cannot unmarshal " + value_ + " into Go struct field " + struct_ + "." + field_ +
           " of type " + type_;
  }
  return "json: cannot unmarshal " + value_ + " into Go value of type " + type_;
}

std::string TokenText(const Value& value) {
  // The literal comes first because writing the value afresh could change its spelling, such as
  // 1.50 to 1.5.
  if (const std::string* literal = value.Literal()) return text::Clip(*literal);
  Writer w;
  WriteValue(w, value);
  return text::Clip(w.text());
}

namespace internal {

void DecodeContext::Mismatch(std::string value, std::string type) {
  // Later mismatches are dropped, also when the error already kept came from DecodeBytes.
  if (saved_) return;
  std::string path;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) path += '.';
    path += fields[i];
  }
  saved_ = Error(std::make_shared<UnmarshalTypeError>(
      std::move(value), std::move(type), struct_name != nullptr ? struct_name() : std::string(),
      std::move(path)));
}

std::string_view KindText(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return "bool";
    case Value::Kind::kInt:
    case Value::Kind::kUint:
    case Value::Kind::kDouble:
      return "number";
    case Value::Kind::kString:
      return "string";
    case Value::Kind::kArray:
      return "array";
    case Value::Kind::kObject:
    case Value::Kind::kCustom:
      return "object";
  }
  return "value";
}

std::string NumberText(const Value& value) { return "number " + TokenText(value); }

std::vector<const Entry*> EntriesInOrder(const Value& value) {
  // The pointers refer to entries inside `value`, which must outlive the returned list. Without a
  // recorded order the object's own iteration order is used.
  const auto order = value.KeyOrder();
  if (!order.empty()) return std::vector<const Entry*>(order.begin(), order.end());
  const auto& object = value.AsObject();
  std::vector<const Entry*> entries;
  entries.reserve(object.size());
  for (const auto& entry : object) entries.push_back(&entry);
  return entries;
}

bool EqualFoldKey(std::string_view field_key, std::string_view json_key) {
  // ASCII letters fold to each other; besides, Go folds the Kelvin sign
  // (U+212A) to 'k' and the long s (U+017F) to 's'.
  size_t j = 0;
  // Walks field_key byte by byte while j moves by the length of what matched. For field "key" and
  // a JSON key of the Kelvin sign plus "ey", j goes 3, 4, 5 and ends at the size.
  for (char c : field_key) {
    if (j >= json_key.size()) return false;
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    const char d = json_key[j];
    const char d_lower = (d >= 'A' && d <= 'Z') ? static_cast<char>(d + 32) : d;
    if (lower == d_lower) {
      ++j;
      continue;
    }
    if (lower == 'k' && json_key.substr(j, 3) == "\xE2\x84\xAA") {
      j += 3;
      continue;
    }
    if (lower == 's' && json_key.substr(j, 2) == "\xC5\xBF") {
      j += 2;
      continue;
    }
    return false;
  }
  // Bytes left over mean a longer key: "keys" stops at j = 3 of 4 and does not match "key".
  return j == json_key.size();
}

// The returned status only tells the caller to leave its field alone; the error for the user is
// the one in `ctx`. `out` is assigned only after the whole text has proved valid.
Status DecodeBytes(const Value& value, std::vector<uint8_t>& out, DecodeContext& ctx) {
  if (!value.IsString()) {
    ctx.Mismatch(std::string(KindText(value)), "[]uint8");
    return Unexpected("mismatch");
  }
  // Go's base64.StdEncoding, which skips '\r' and '\n'.
  auto decode = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  const std::string& s = value.AsString();
  std::vector<uint8_t> bytes;
  uint32_t acc = 0;
  int count = 0;
  size_t pad_at = std::string::npos;
  size_t i = 0;
  auto fail = [&](size_t at) {
    if (!ctx.saved())
      ctx.saved() = Error("illegal base64 data at input byte " + std::to_string(at));
    return Unexpected("illegal");
  };
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      pad_at = i;
      break;
    }
    const int v = decode(c);
    if (v < 0) return fail(i);
    // Four digits of 6 bits make three bytes: "TWFu" is 19, 22, 5, 46, which gives 77, 97, 110.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++count == 4) {
      bytes.push_back(static_cast<uint8_t>(acc >> 16));
      bytes.push_back(static_cast<uint8_t>(acc >> 8));
      bytes.push_back(static_cast<uint8_t>(acc));
      acc = 0;
      count = 0;
    }
  }
  if (pad_at != std::string::npos) {
    // Padding: "xx==" or "xxx=", then only line breaks.
    const int needed = count == 2 ? 2 : count == 3 ? 1 : -1;
    // Padding can only complete a group of two or three digits, so "=" after none or one fails at
    // its own position.
    if (needed < 0) return fail(pad_at);
    int seen = 0;
    for (i = pad_at; i < s.size(); ++i) {
      if (s[i] == '\r' || s[i] == '\n') continue;
      if (s[i] != '=' || seen == needed) return fail(i);
      ++seen;
    }
    if (seen != needed) return fail(s.size());
  } else if (count != 0) {
    // Padding is required: "TWE" without its "=" fails at byte 3, the end of the text.
    return fail(s.size());
  }
  // Two digits carry 12 bits, of which the low 4 are dropped: "TQ==" gives 1232 >> 4 = 77. Three
  // carry 18 and drop 2.
  if (count == 2) {
    bytes.push_back(static_cast<uint8_t>(acc >> 4));
  } else if (count == 3) {
    bytes.push_back(static_cast<uint8_t>(acc >> 10));
    bytes.push_back(static_cast<uint8_t>(acc >> 2));
  }
  out = std::move(bytes);
  return {};
}

bool ToInt64(const Value& value, int64_t min, int64_t max, int64_t& out) {
  if (value.IsInt()) {
    const int64_t v = value.AsInt();
    if (v < min || v > max) return false;
    out = v;
    return true;
  }
  if (value.IsUint()) {
    const uint64_t v = value.AsUint();
    // The sign test must precede the cast, which would turn a negative max into a huge limit.
    // `min` needs no test, as DecodeInto passes the lowest value of a signed type.
    if (max < 0 || v > static_cast<uint64_t>(max)) return false;
    out = static_cast<int64_t>(v);
    return true;
  }
  return false;  // a fraction or exponent literal is not an integer for Go
}

bool ToUint64(const Value& value, uint64_t max, uint64_t& out) {
  if (value.Literal() != nullptr) return false;  // "-0": Go's ParseUint refuses the sign
  if (value.IsInt()) {
    const int64_t v = value.AsInt();
    // For a uint64_t field max is 2^64 - 1, so without the sign test -1 would be cast to that
    // value and accepted.
    if (v < 0 || static_cast<uint64_t>(v) > max) return false;
    out = static_cast<uint64_t>(v);
    return true;
  }
  if (value.IsUint()) {
    if (value.AsUint() > max) return false;
    out = value.AsUint();
    return true;
  }
  return false;
}

}  // namespace internal
}  // namespace qel::json
