#include "foundation/json/parse.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "foundation/json/errors.h"
#include "foundation/json/writer.h"
#include "foundation/text/quote.h"
#include "foundation/text/utf8.h"

namespace qel::json {
namespace {

// Go's quoteChar: a byte as it appears in syntax error messages.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string rune;
  text::AppendRune(rune, c);
  std::string quoted = text::Quote(rune);
  return "'" + quoted.substr(1, quoted.size() - 2) + "'";
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A recursive-descent parser that reports errors exactly where and as Go's
// scanner does (Go checks the whole text before decoding, so the first
// offending byte decides the message). At the end of the input Go's scanner
// feeds one space: a token cut short inside a literal, a number or an escape
// is reported as an invalid ' ' there; anywhere else it is "unexpected end of
// JSON input".
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Expected<Value> Run() {
    Value result;
    if (ParseValue(result)) {
      SkipSpace();
      if (pos_ < s_.size()) FailChar("after top-level value");
    }
    if (error_) return std::unexpected(*error_);
    if (number_error_) return std::unexpected(*number_error_);
    return result;
  }

 private:
  bool AtEnd() const { return pos_ >= s_.size(); }

  void SkipSpace() {
    while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
  }

  bool Fail(std::string message, int64_t offset) {
    if (!error_) error_ = Error(std::make_shared<SyntaxError>(std::move(message), offset));
    return false;
  }
  // The byte at pos_ is invalid in `context`.
  bool FailChar(std::string_view context) {
    return Fail("invalid character " + QuoteChar(static_cast<unsigned char>(s_[pos_])) + " " +
                    std::string(context),
                static_cast<int64_t>(pos_) + 1);
  }
  bool FailEnd() { return Fail("unexpected end of JSON input", static_cast<int64_t>(s_.size())); }
  // The input ended where Go's scanner would choke on its closing space.
  bool FailSpaceAtEnd(std::string_view context) {
    return Fail("invalid character ' ' " + std::string(context), static_cast<int64_t>(s_.size()));
  }
  // The byte at pos_, or the end-of-input space, is invalid in `context`.
  bool FailHere(std::string_view context) {
    return AtEnd() ? FailSpaceAtEnd(context) : FailChar(context);
  }

  bool ParseValue(Value& out) {
    SkipSpace();
    if (AtEnd()) return FailEnd();
    const char c = s_[pos_];
    switch (c) {
      case '{':
        return ParseObject(out);
      case '[':
        return ParseArray(out);
      case '"': {
        std::string text;
        if (!ParseString(text)) return false;
        out = Value(std::move(text));
        return true;
      }
      case 't':
        return ParseLiteral("true", out, Value(true));
      case 'f':
        return ParseLiteral("false", out, Value(false));
      case 'n':
        return ParseLiteral("null", out, Value());
      default:
        if (c == '-' || IsDigit(c)) return ParseNumber(out);
        return FailChar("looking for beginning of value");
    }
  }

  bool Enter() {
    if (++depth_ > kMaxDepth) return FailChar("exceeded max depth");
    return true;
  }

  bool ParseObject(Value& out) {
    if (!Enter()) return false;
    ++pos_;  // '{'
    Value::Object object;
    const size_t order_base = order_.size();  // this object's keys as written
    bool repeated = false;
    SkipSpace();
    if (!AtEnd() && s_[pos_] == '}') {
      ++pos_;
    } else {
      while (true) {
        SkipSpace();
        if (AtEnd()) return FailEnd();
        if (s_[pos_] != '"') return FailChar("looking for beginning of object key string");
        std::string key;
        if (!ParseString(key)) return false;
        SkipSpace();
        if (AtEnd()) return FailEnd();
        if (s_[pos_] != ':') return FailChar("after object key");
        ++pos_;
        Value member;
        if (!ParseValue(member)) return false;
        auto [it, inserted] = object.insert_or_assign(std::move(key), std::move(member));
        repeated = repeated || !inserted;
        order_.push_back(&*it);
        SkipSpace();
        if (AtEnd()) return FailEnd();
        if (s_[pos_] == ',') {
          ++pos_;
          continue;
        }
        if (s_[pos_] == '}') {
          ++pos_;
          break;
        }
        return FailChar("after object key:value pair");
      }
    }
    --depth_;
    if (repeated) KeepLastPlaces(order_base);
    out = Value::ObjectInOrder(std::move(object), std::span(order_).subspan(order_base));
    order_.resize(order_base);
    return true;
  }

  // A repeated key counts where it was written last (its value is the last
  // one too), as a decoder that assigns keys one by one ends up.
  void KeepLastPlaces(size_t base) {
    std::unordered_set<const void*> seen;
    std::vector<const Value::Object::value_type*> kept;
    for (size_t i = order_.size(); i > base; --i) {
      if (seen.insert(order_[i - 1]).second) kept.push_back(order_[i - 1]);
    }
    order_.resize(base);
    order_.insert(order_.end(), kept.rbegin(), kept.rend());
  }

  bool ParseArray(Value& out) {
    if (!Enter()) return false;
    ++pos_;  // '['
    Value::Array array;
    SkipSpace();
    if (!AtEnd() && s_[pos_] == ']') {
      ++pos_;
    } else {
      while (true) {
        array.emplace_back();
        if (!ParseValue(array.back())) return false;
        SkipSpace();
        if (AtEnd()) return FailEnd();
        if (s_[pos_] == ',') {
          ++pos_;
          continue;
        }
        if (s_[pos_] == ']') {
          ++pos_;
          break;
        }
        return FailChar("after array element");
      }
    }
    --depth_;
    // Vectors grow by doubling; a large array would otherwise keep up to half
    // its block unused for as long as the value lives.
    if (array.capacity() - array.size() > array.size() / 8) array.shrink_to_fit();
    out = Value(std::move(array));
    return true;
  }

  bool ParseLiteral(std::string_view word, Value& out, Value value) {
    for (size_t i = 1; i < word.size(); ++i) {
      ++pos_;
      if (AtEnd() || s_[pos_] != word[i]) {
        std::string context = "in literal " + std::string(word) + " (expecting '" + word[i] + "')";
        return FailHere(context);
      }
    }
    ++pos_;
    out = std::move(value);
    return true;
  }

  bool ParseNumber(Value& out) {
    const size_t start = pos_;
    bool integer = true;
    if (s_[pos_] == '-') {
      ++pos_;
      if (AtEnd() || !IsDigit(s_[pos_])) return FailHere("in numeric literal");
    }
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (!AtEnd() && IsDigit(s_[pos_])) ++pos_;
    }
    if (!AtEnd() && s_[pos_] == '.') {
      integer = false;
      ++pos_;
      if (AtEnd() || !IsDigit(s_[pos_])) return FailHere("after decimal point in numeric literal");
      while (!AtEnd() && IsDigit(s_[pos_])) ++pos_;
    }
    if (!AtEnd() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      integer = false;
      ++pos_;
      if (!AtEnd() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (AtEnd() || !IsDigit(s_[pos_])) return FailHere("in exponent of numeric literal");
      while (!AtEnd() && IsDigit(s_[pos_])) ++pos_;
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + pos_;
    if (integer) {
      int64_t i = 0;
      if (auto r = std::from_chars(first, last, i); r.ec == std::errc() && r.ptr == last) {
        // "-0" is an integer that is minus zero where a double is wanted.
        out = (i == 0 && *first == '-') ? Value::IntegerMinusZero() : Value(i);
        return true;
      }
      uint64_t u = 0;
      if (auto r = std::from_chars(first, last, u); r.ec == std::errc() && r.ptr == last) {
        out = Value(u);
        return true;
      }
    }
    double d = 0;
    auto r = std::from_chars(first, last, d);
    if (r.ec != std::errc() || r.ptr != last) {
      // Out of range: underflow reads as the nearest tiny value (Go gives 0 or
      // a subnormal), overflow is what Go refuses when it decodes the number.
      const std::string copy(first, last);
      d = std::strtod(copy.c_str(), nullptr);
      if (std::isinf(d)) {
        // Reported only once the whole text is known to be well formed, as Go
        // checks the syntax before it decodes.
        if (!number_error_) {
          number_error_ =
              Error(std::make_shared<UnmarshalTypeError>("number " + text::Clip(copy), "float64", "", ""));
        }
        d = 0;
      }
    }
    // Keep the literal when the double does not give it back ("1.50", "1E3",
    // 30 digits), so that messages quote the number as written.
    const std::string_view literal(first, static_cast<size_t>(last - first));
    out = WrittenBack(literal, d) ? Value(d) : Value::NumberLiteral(d, std::string(literal));
    return true;
  }

  // True when the writer prints `d` as `literal`. Most literals are settled
  // without printing: plain decimals with at most 15 significant digits, no
  // trailing zero and no more than five zeros after the point before the
  // first digit are exactly what the shortest form gives back.
  bool WrittenBack(std::string_view literal, double d) {
    size_t i = literal[0] == '-' ? 1 : 0;
    int significant = 0;
    bool point = false;
    int zeros_after_point = 0;
    for (; i < literal.size(); ++i) {
      const char c = literal[i];
      if (c == '.') {
        point = true;
      } else if (c < '0' || c > '9') {
        break;  // an exponent: print
      } else if (c != '0' || significant > 0) {
        ++significant;
      } else if (point) {
        ++zeros_after_point;
      }
    }
    if (i == literal.size() && point && literal.back() != '0' && significant <= 15 &&
        zeros_after_point < 6) {
      return true;
    }
    scratch_.clear();
    Writer::AppendDouble(scratch_, d);
    return scratch_ == literal;
  }

  // Reads a string token at pos_ (the opening quote) into `out`, unescaped as
  // Go's unquote does.
  bool ParseString(std::string& out) {
    ++pos_;  // '"'
    while (true) {
      const size_t run = pos_;
      while (pos_ < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++pos_;
      }
      out.append(s_.data() + run, pos_ - run);
      if (AtEnd()) return FailEnd();
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return FailChar("in string literal");
      if (c >= 0x80) {
        const auto rune = text::DecodeRune(s_.substr(pos_));
        if (rune.rune == 0xFFFD && rune.size == 1) {
          out += "\xEF\xBF\xBD";
        } else {
          out.append(s_.substr(pos_, static_cast<size_t>(rune.size)));
        }
        pos_ += static_cast<size_t>(rune.size);
        continue;
      }
      // Backslash escape.
      ++pos_;
      if (AtEnd()) return FailSpaceAtEnd("in string escape code");
      const char e = s_[pos_];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          char32_t r = 0;
          if (!ReadHex4(r)) return false;
          if (r >= 0xD800 && r < 0xE000) {
            // A surrogate: valid only as a high one followed by an escaped low one.
            char32_t low = 0;
            if (r < 0xDC00 && PeekLowSurrogate(low)) {
              r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
              pos_ += 6;
            } else {
              r = 0xFFFD;
            }
          }
          text::AppendRune(out, r);
          continue;  // pos_ already past the escape
        }
        default:
          return FailChar("in string escape code");
      }
      ++pos_;
    }
  }

  // pos_ at the 'u' of "\uXXXX": reads the four digits and leaves pos_ after them.
  bool ReadHex4(char32_t& r) {
    r = 0;
    for (int i = 0; i < 4; ++i) {
      ++pos_;
      const int v = AtEnd() ? -1 : HexValue(s_[pos_]);
      if (v < 0) return FailHere("in \\u hexadecimal character escape");
      r = (r << 4) | static_cast<char32_t>(v);
    }
    ++pos_;
    return true;
  }

  // True when "\uDC00".."\uDFFF" follows at pos_ (not consumed).
  bool PeekLowSurrogate(char32_t& low) const {
    if (pos_ + 6 > s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') return false;
    char32_t r = 0;
    for (size_t i = pos_ + 2; i < pos_ + 6; ++i) {
      const int v = HexValue(s_[i]);
      if (v < 0) return false;
      r = (r << 4) | static_cast<char32_t>(v);
    }
    if (r < 0xDC00 || r >= 0xE000) return false;
    low = r;
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
  int depth_ = 0;
  std::string scratch_;
  // Members of the objects being read, in written order: one stack for all
  // levels, so that an object costs no vector of its own while it is read.
  std::vector<const Value::Object::value_type*> order_;
  std::optional<Error> error_;
  std::optional<Error> number_error_;
};

}  // namespace

Expected<Value> Parse(std::string_view text) { return Parser(text).Run(); }

bool Valid(std::string_view text) { return Parse(text).has_value(); }

}  // namespace qel::json
