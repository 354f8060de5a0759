/*
 * Splits a JSON record line into members and re-encodes their values into one normal form.
 * DecodeRecordLine first tries FastRecord, a single pass that copies plain text straight from the
 * line. Whatever that pass does not recognise makes it return false, and the line is then decoded
 * again from scratch by the general parser, which also supplies the error messages. Both paths
 * must therefore give the same bytes for the same value. ValueExtent finds where a value ends
 * without checking it, for the fast path and for callers that read in chunks.
 */
#include "store/convert/generic_json.h"

#include <algorithm>
#include <charconv>

#include "foundation/json/parse.h"
#include "foundation/json/writer.h"

namespace qel::convert::internal {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void SkipSpace(std::string_view t, size_t& pos) {
  while (pos < t.size() && IsSpace(t[pos])) ++pos;
}

// A byte that a string may hold and that the writer copies unchanged.
bool PlainStringByte(unsigned char c) {
  // Quotes, backslashes and control bytes would need decoding or are invalid, "<", ">" and "&" are
  // escaped by the writer, and bytes from 0x80 up may be invalid UTF-8. Widening this set would
  // make the fast path differ from the general one.
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// Reads a string whose bytes are all plain; false for anything else.
bool PlainString(std::string_view t, size_t& pos, std::string_view& contents) {
  // The caller has already seen the opening quote at t[pos].
  size_t start = pos + 1;
  size_t i = start;
  while (i < t.size() && PlainStringByte(static_cast<unsigned char>(t[i]))) ++i;
  // pos is still unchanged here, so FastValue can hand the same string to the general parser.
  if (i >= t.size() || t[i] != '"') return false;
  contents = t.substr(start, i - start);
  pos = i + 1;
  return true;
}

// Reads a number with the JSON grammar and appends it as a double.
bool Number(std::string_view t, size_t& pos, std::string& out) {
  // The grammar is checked by hand because from_chars alone also takes forms that JSON forbids,
  // such as "1." or "inf". The value is then written anew, so 1.50 comes out as 1.5.
  size_t i = pos;
  if (i < t.size() && t[i] == '-') ++i;
  if (i >= t.size()) return false;
  if (t[i] == '0') {
    // Nothing more is read after a leading zero. For 01 the number ends at 0, and FastRecord then
    // finds a 1 where it needs a comma or brace and gives up.
    ++i;
  } else if (t[i] >= '1' && t[i] <= '9') {
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
  } else {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    size_t digits = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    if (i == digits) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    size_t digits = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    if (i == digits) return false;
  }
  double v = 0;
  auto [end, ec] = std::from_chars(t.data() + pos, t.data() + i, v);
  if (ec != std::errc() || end != t.data() + i) return false;  // out of range: the parser says why
  if (!json::Writer::AppendDouble(out, v)) return false;
  pos = i;
  return true;
}

// Appends the re-encoded value at t[pos]; false when only the general parser
// can tell (or the text is not valid).
bool FastValue(std::string_view t, size_t& pos, std::string& out) {
  if (pos >= t.size()) return false;
  char c = t[pos];
  if (c == '"') {
    size_t start = pos;
    std::string_view contents;
    // On failure control drops to the general parser at the end of the function.
    if (PlainString(t, pos, contents)) {
      out.append(t.data() + start, pos - start);
      return true;
    }
  } else if (c == '-' || (c >= '0' && c <= '9')) {
    return Number(t, pos, out);
  } else if (t.substr(pos, 4) == "true" || t.substr(pos, 4) == "null") {
    out.append(t.substr(pos, 4));
    pos += 4;
    return true;
  } else if (t.substr(pos, 5) == "false") {
    out.append("false");
    pos += 5;
    return true;
  } else if (c != '{' && c != '[') {
    return false;
  }
  // Escaped strings, non-ASCII text and nested values: the general parser on
  // this value alone.
  size_t n = ValueExtent(t.substr(pos));
  // The value is cut off within the line; the full parse in DecodeRecordLine reports it.
  if (n == std::string_view::npos) return false;
  auto parsed = json::Parse(t.substr(pos, n));
  if (!parsed) return false;
  AppendGeneric(out, *parsed);
  pos += n;
  return true;
}

// Expects members and values to be empty. A false result may leave both partly filled, so the
// caller has to clear them.
bool FastRecord(std::string_view t, std::vector<Member>& members, std::string& values) {
  size_t pos = 0;
  SkipSpace(t, pos);
  if (pos >= t.size() || t[pos] != '{') return false;
  ++pos;
  SkipSpace(t, pos);
  if (pos < t.size() && t[pos] == '}') {
    ++pos;
  } else {
    for (;;) {
      if (pos >= t.size() || t[pos] != '"') return false;
      std::string_view key;
      // A key must be plain because the member keeps a view into the line, and an escaped key
      // would need storage for its decoded form.
      if (!PlainString(t, pos, key)) return false;
      SkipSpace(t, pos);
      if (pos >= t.size() || t[pos] != ':') return false;
      ++pos;
      SkipSpace(t, pos);
      // Values are packed without separators and found by offset, which survives growth of the
      // string. {"a":1,"b":"x"} gives the text 1"x", with a at 0 to 1 and b at 1 to 4.
      Member m{key, values.size(), 0};
      if (!FastValue(t, pos, values)) return false;
      m.end = values.size();
      members.push_back(m);
      SkipSpace(t, pos);
      if (pos >= t.size()) return false;
      if (t[pos] == ',') {
        // After a comma the loop demands a quote, so a trailing comma as in {"a":1,} is turned
        // down.
        ++pos;
        SkipSpace(t, pos);
        continue;
      }
      if (t[pos] != '}') return false;
      ++pos;
      break;
    }
  }
  SkipSpace(t, pos);
  // Text after the closing brace goes to the general parser as well.
  if (pos != t.size()) return false;
  if (members.size() > 1) {
    // Duplicate keys: the general parser keeps the last one.
    std::vector<std::string_view> keys;
    keys.reserve(members.size());
    for (const Member& m : members) keys.push_back(m.key);
    // Sorts a copy of the views so that equal keys become neighbours. A repeated key must not get
    // through, since LinesToColumnsStage would add two slots for one record.
    std::sort(keys.begin(), keys.end());
    if (std::adjacent_find(keys.begin(), keys.end()) != keys.end()) return false;
  }
  return true;
}

}  // namespace

std::string_view KindName(const Value& value) {
  if (value.IsObject()) return "object";
  if (value.IsArray()) return "array";
  if (value.IsString()) return "string";
  if (value.IsNumber()) return "number";
  if (value.IsBool()) return "bool";
  return "null";
}

// Calls itself for nested values, so the stack use grows with the nesting depth. Text is only
// appended; what out already holds stays.
void AppendGeneric(std::string& out, const Value& value) {
  if (value.IsNull()) {
    out += "null";
  } else if (value.IsBool()) {
    out += value.AsBool() ? "true" : "false";
  } else if (value.IsNumber()) {
    // A number that the writer refuses is written as null, which keeps the output valid JSON.
    if (!json::Writer::AppendDouble(out, value.NumberAsDouble())) out += "null";
  } else if (value.IsString()) {
    json::Writer::AppendString(out, value.AsString());
  } else if (value.IsArray()) {
    out += '[';
    bool first = true;
    for (const Value& item : value.AsArray()) {
      if (!first) out += ',';
      first = false;
      AppendGeneric(out, item);
    }
    out += ']';
  } else if (value.IsObject()) {
    out += '{';
    bool first = true;
    for (const auto& [key, item] : value.AsObject()) {
      if (!first) out += ',';
      first = false;
      json::Writer::AppendString(out, key);
      out += ':';
      AppendGeneric(out, item);
    }
    out += '}';
  } else {
    out += "null";
  }
}

// In "a\"b" the escaped quote is passed over and the length is 6. In {"a":"}"} the brace inside
// the string does not count and the length is 9.
size_t ValueExtent(std::string_view t) {
  if (t.empty()) return std::string_view::npos;
  char c = t[0];
  if (c == '"') {
    for (size_t i = 1; i < t.size(); ++i) {
      if (t[i] == '\\') {
        // Steps over the escaped byte, so that an escaped quote does not end the string and an
        // escaped backslash does not hide the real end.
        ++i;
      } else if (t[i] == '"') {
        return i + 1;
      }
    }
    return std::string_view::npos;
  }
  if (c == '{' || c == '[') {
    int depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < t.size(); ++i) {
      char d = t[i];
      if (in_string) {
        if (d == '\\') {
          ++i;
        } else if (d == '"') {
          in_string = false;
        }
      } else if (d == '"') {
        in_string = true;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        // Braces and brackets share one counter, so a mismatched pair such as [1} still gets an
        // extent; the parser rejects it afterwards.
        if (--depth == 0) return i + 1;
      }
    }
    return std::string_view::npos;
  }
  // A scalar ends at the first delimiter.
  size_t i = 0;
  while (i < t.size() && !IsSpace(t[i]) && t[i] != ',' && t[i] != '}' && t[i] != ']') ++i;
  // A scalar that touches the end of the text is reported as incomplete, since 12 could go on as
  // 123 in the next chunk.
  return i == t.size() ? std::string_view::npos : i;
}

Status DecodeRecordLine(std::string_view line, std::vector<Member>& members, std::string& values,
                        Value& holder) {
  members.clear();
  values.clear();
  if (FastRecord(line, members, values)) return Ok();
  // Drops what the fast pass had stored before it gave up; otherwise those members would appear
  // twice.
  members.clear();
  values.clear();
  auto parsed = json::Parse(line);
  if (!parsed) return Unexpected(parsed.error());
  // Kept in the caller's holder because the member keys below are views into this object. The
  // caller must not reset it while it uses them.
  holder = std::move(*parsed);
  if (holder.IsNull()) return Ok();
  if (!holder.IsObject()) {
    return Unexpected(std::string("json: cannot unmarshal ") + std::string(KindName(holder)) +
                      " into Go value of type map[string]interface {}");
  }
  for (const auto& [key, item] : holder.AsObject()) {
    Member m{key, values.size(), 0};
    AppendGeneric(values, item);
    m.end = values.size();
    members.push_back(m);
  }
  return Ok();
}

}  // namespace qel::convert::internal
