/*
 * Works on JSON as text, stepping from token to token without building a tree of the document, so
 * that values keep the bytes they were written with. FindRawMember locates one value of the
 * top-level object, while CompactJson and IndentJson change only the white space between tokens.
 * All three pass over strings with SkipString, so brackets, commas and spaces inside them are
 * never taken for structure. The input must already be valid JSON, as the scanners check little of
 * it.
 */
#include "shared/config/raw_json.h"

#include "foundation/json/decode.h"
#include "foundation/json/parse.h"

namespace qel::config {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}

// The index just past the string token that starts at `i` (a '"').
size_t SkipString(std::string_view s, size_t i) {
  // A backslash skips the character after it, so an escaped quote does not end the string. An
  // unterminated string runs to the end of the text.
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// The index just past the value that starts at `i`.
size_t SkipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return SkipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    // One counter serves braces and brackets alike, which is enough for valid input: in {"a":[1]}
    // it runs 1, 2, 1, 0.
    int depth = 0;
    for (; i < s.size(); ++i) {
      const char c = s[i];
      if (c == '"') {
        // The loop's own increment makes the last step past the string, hence one less here.
        i = SkipString(s, i) - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return s.size();
  }
  // A number or a literal runs to the next delimiter.
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !IsSpace(s[i])) ++i;
  return i;
}

}  // namespace

std::optional<std::string_view> FindRawMember(std::string_view document, std::string_view key) {
  size_t i = SkipSpace(document, 0);
  if (i >= document.size() || document[i] != '{') return std::nullopt;
  i = SkipSpace(document, i + 1);
  // Members are matched in order and a later one overwrites an earlier one,
  // so the last match is kept.
  std::optional<std::string_view> found;
  while (i < document.size() && document[i] == '"') {
    const size_t key_end = SkipString(document, i);
    auto name = json::Parse(document.substr(i, key_end - i));
    i = SkipSpace(document, key_end);
    if (i >= document.size() || document[i] != ':') break;
    i = SkipSpace(document, i + 1);
    const size_t value_end = SkipValue(document, i);
    // A view into document without the white space around the value; it is usable only while the
    // document's text lives.
    const std::string_view value = document.substr(i, value_end - i);
    if (name && name->IsString() &&
        (name->AsString() == key || json::internal::EqualFoldKey(key, name->AsString()))) {
      found = value;
    }
    i = SkipSpace(document, value_end);
    if (i < document.size() && document[i] == ',') i = SkipSpace(document, i + 1);
  }
  return found;
}

std::string CompactJson(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size();) {
    const char c = json[i];
    if (c == '"') {
      const size_t end = SkipString(json, i);
      out.append(json.substr(i, end - i));
      i = end;
    } else {
      if (!IsSpace(c)) out += c;
      ++i;
    }
  }
  return out;
}

// The input must have no white space between tokens: a space would be copied as content and make
// an empty object look filled. {"a":[]} comes out on three lines, with "a": [] indented once
// between the braces.
std::string IndentJson(std::string_view compact, std::string_view indent) {
  std::string out;
  int depth = 0;
  bool need_indent = false;  // an object or array was opened and is not yet known empty
  auto new_line = [&] {
    out += '\n';
    for (int d = 0; d < depth; ++d) out.append(indent);
  };
  for (size_t i = 0; i < compact.size();) {
    const char c = compact[i];
    if (need_indent && c != '}' && c != ']') {
      need_indent = false;
      ++depth;
      new_line();
    }
    if (c == '"') {
      const size_t end = SkipString(compact, i);
      out.append(compact.substr(i, end - i));
      i = end;
      continue;
    }
    switch (c) {
      case '{':
      case '[':
        out += c;
        need_indent = true;
        break;
      case ',':
        out += c;
        new_line();
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;  // empty: "{}" or "[]"
        } else {
          --depth;
          new_line();
        }
        out += c;
        break;
      default:
        out += c;
    }
    ++i;
  }
  return out;
}

}  // namespace qel::config
