/*
 * Builds JSON text by appending to one string, either the writer's own or the caller's. The
 * separator before a key or value is worked out from two pieces of state: stack_, which knows
 * whether the innermost container already has a member, and after_key_, which marks a value whose
 * key has just been written. The static Append functions hold the escaping and number layout and
 * touch none of that state. A recorded error does not stop the output, so callers look at ok,
 * status or Finish at the end.
 */
#include "foundation/json/writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "foundation/json/errors.h"
#include "foundation/text/float_format.h"
#include "foundation/text/utf8.h"

namespace qel::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// 0: copy as is; 1: always needs work; 2: HTML-sensitive ('<', '>', '&').
constexpr std::array<uint8_t, 256> kEscape = [] {
  std::array<uint8_t, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 1;
  for (int c = 0x80; c < 0x100; ++c) table[c] = 1;
  table['"'] = 1;
  table['\\'] = 1;
  table['<'] = 2;
  table['>'] = 2;
  table['&'] = 2;
  return table;
}();

// Lays out shortest digits (from to_chars' scientific form) the way Go's
// encoding/json does: 'f' form, or 'e' form below 1e-6 / from 1e21 with
// "e-07" shortened to "e-7".
void LayOut(std::string& out, const char* sci, size_t length, bool exponent_form) {
  // Splits the input into bare digits and an exponent, then places the point anew: 1.2345e+02
  // gives digits 12345 and exp 2, so dp is 3 and the result is 123.45.
  const char* p = sci;
  const char* end = sci + length;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  char digits[32];
  int nd = 0;
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') digits[nd++] = *p;
  }
  int exp = 0;
  ++p;  // 'e'
  const bool exp_negative = *p == '-';
  ++p;
  for (; p < end; ++p) exp = exp * 10 + (*p - '0');
  if (exp_negative) exp = -exp;
  while (nd > 1 && digits[nd - 1] == '0') --nd;
  if (exponent_form) {
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out.append(digits + 1, static_cast<size_t>(nd - 1));
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    const int e = exp < 0 ? -exp : exp;
    // Go writes at least two exponent digits, then turns "e-07" into "e-7";
    // positive exponents here are always >= 21.
    char buf[8];
    auto r = std::to_chars(buf, buf + sizeof(buf), e);
    if (exp > 0 && e < 10) out += '0';
    out.append(buf, static_cast<size_t>(r.ptr - buf));
    return;
  }
  const int dp = exp + 1;  // digits before the decimal point
  if (dp <= 0) {
    // 1.5e-04 has dp -3: three zeros follow the point, giving 0.00015.
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out.append(digits, static_cast<size_t>(nd));
  } else if (dp >= nd) {
    out.append(digits, static_cast<size_t>(nd));
    out.append(static_cast<size_t>(dp - nd), '0');
  } else {
    out.append(digits, static_cast<size_t>(dp));
    out += '.';
    out.append(digits + dp, static_cast<size_t>(nd - dp));
  }
}

}  // namespace

Writer::Writer() : out_(&own_) { own_.reserve(256); }

Writer::Writer(std::string_view prefix, std::string_view indent)
    : out_(&own_), prefix_(prefix), indent_(indent), pretty_(true) {
  own_.reserve(256);
}

Writer::Writer(std::string& out, std::string_view prefix, std::string_view indent)
    : out_(&out), prefix_(prefix), indent_(indent), pretty_(!prefix.empty() || !indent.empty()) {}

void Writer::NewLine(size_t depth) {
  std::string& out = *out_;
  out += '\n';
  out += prefix_;
  for (size_t i = 0; i < depth; ++i) out += indent_;
}

// Keys pass through here as well as values: the key takes the comma and line break, and after_key_
// then lets its value follow with neither. In an array the first value turns the 0 on the stack
// into 1 and writes no comma; the second finds the 1 and writes one.
void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  char& has_items = stack_.back();
  if (has_items) *out_ += ',';
  has_items = 1;
  if (pretty_) NewLine(stack_.size());
}

void Writer::Open(char c) {
  // The container counts as an item of its parent, so this must run before the push makes it the
  // innermost one.
  BeforeValue();
  *out_ += c;
  stack_.push_back(0);
}

void Writer::Close(char c) {
  // Read before the pop discards it. The pop in turn precedes NewLine, so the closing bracket is
  // indented one level less than the container's members.
  const bool had_items = !stack_.empty() && stack_.back() != 0;
  if (!stack_.empty()) stack_.pop_back();
  if (pretty_ && had_items) NewLine(stack_.size());
  *out_ += c;
}

void Writer::BeginObject() { Open('{'); }
void Writer::EndObject() { Close('}'); }
void Writer::BeginArray() { Open('['); }
void Writer::EndArray() { Close(']'); }

void Writer::Key(std::string_view key) {
  BeforeValue();
  AppendString(*out_, key, escape_html_);
  *out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

void Writer::PlainKey(std::string_view key) {
  std::string& out = *out_;
  if (!pretty_ && !after_key_ && !stack_.empty()) {
    // The common case, in one append: [,]"key":
    char& has_items = stack_.back();
    const bool comma = has_items != 0;
    const size_t n = key.size() + 3 + (comma ? 1 : 0);
    const size_t old_size = out.size();
    out.resize(old_size + n);  // (resize_and_overwrite of libstdc++ 12 loses data on growth)
    char* q = out.data() + old_size;
    if (comma) *q++ = ',';
    *q++ = '"';
    // The resize may have moved the buffer, so key must not be a view into the output string.
    std::memcpy(q, key.data(), key.size());
    q += key.size();
    *q++ = '"';
    *q = ':';
    has_items = 1;
    after_key_ = true;
    return;
  }
  BeforeValue();
  out += '"';
  out += key;
  out += pretty_ ? "\": " : "\":";
  after_key_ = true;
}

void Writer::Null() {
  BeforeValue();
  *out_ += "null";
}

void Writer::Bool(bool v) {
  BeforeValue();
  *out_ += v ? "true" : "false";
}

void Writer::Int(int64_t v) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out_->append(buf, static_cast<size_t>(r.ptr - buf));
}

void Writer::Uint(uint64_t v) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out_->append(buf, static_cast<size_t>(r.ptr - buf));
}

void Writer::NonFinite(double v) {
  // Callers have already run BeforeValue, so the null below fills the value's place and the
  // structure stays intact although an error is now recorded.
  Fail(Error(std::make_shared<UnsupportedValueError>(text::FormatFloat(v, 'g', -1))));
  *out_ += "null";
}

void Writer::Double(double v) {
  BeforeValue();
  if (!AppendDouble(*out_, v)) NonFinite(v);
}

void Writer::Float(float v) {
  BeforeValue();
  if (!AppendFloat(*out_, v)) NonFinite(v);
}

void Writer::String(std::string_view v) {
  BeforeValue();
  AppendString(*out_, v, escape_html_);
}

void Writer::RawValue(std::string_view json) {
  BeforeValue();
  out_->append(json);
}

void Writer::Fail(Error err) {
  if (!error_) error_ = std::move(err);
}

Status Writer::status() const {
  if (error_) return std::unexpected(*error_);
  return {};
}

Expected<std::string> Writer::Finish() {
  if (error_) return std::unexpected(*error_);
  // Moving gives the writer's buffer away, so Finish has to be the last call; a caller's string is
  // copied and stays as it is.
  if (out_ == &own_) return std::move(own_);
  return *out_;
}

// Copies untouched stretches in one append: start marks the first byte not yet written, i the byte
// being looked at. Each escape flushes the stretch before it and moves start past the escaped
// character.
void Writer::AppendString(std::string& out, std::string_view s, bool escape_html) {
  out += '"';
  const char* data = s.data();
  const size_t n = s.size();
  size_t start = 0;
  size_t i = 0;
  while (i < n) {
    const auto c = static_cast<unsigned char>(data[i]);
    const uint8_t kind = kEscape[c];
    if (kind == 0 || (kind == 2 && !escape_html)) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.append(data + start, i - start);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      start = ++i;
      continue;
    }
    const auto rune = text::DecodeRune(s.substr(i));
    // Size 1 marks a byte that could not be decoded; a U+FFFD really present in the text takes
    // three bytes and is copied. Each bad byte gets its own escape.
    if (rune.rune == 0xFFFD && rune.size == 1) {
      out.append(data + start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (rune.rune == 0x2028 || rune.rune == 0x2029) {
      out.append(data + start, i - start);
      out += "\\u202";
      out += kHex[rune.rune & 0xF];
      i += static_cast<size_t>(rune.size);
      start = i;
      continue;
    }
    i += static_cast<size_t>(rune.size);
  }
  out.append(data + start, n - start);
  out += '"';
}

bool Writer::AppendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  const double abs = std::fabs(v);
  // The bound makes the cast to int64 exact; from 2^53 on, one double can stand for several
  // integers, and the shortest digits are taken instead.
  if (abs < 9007199254740992.0 && v == std::trunc(v)) {
    // Integers below 2^53 print as themselves ("-0" keeps its sign, as in Go).
    if (v == 0) {
      out += std::signbit(v) ? "-0" : "0";
      return true;
    }
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof(buf), static_cast<int64_t>(v));
    out.append(buf, static_cast<size_t>(r.ptr - buf));
    return true;
  }
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  LayOut(out, buf, static_cast<size_t>(r.ptr - buf), abs < 1e-6 || abs >= 1e21);
  return true;
}

// Converting the float itself rather than a widened double keeps the digits short: 0.1f gives 0.1,
// not 0.10000000149011612.
bool Writer::AppendFloat(std::string& out, float v) {
  if (!std::isfinite(v)) return false;
  const float abs = std::fabs(v);
  // Zero must not reach LayOut: being below 1e-6 it would take the exponent form and come out as
  // 0e+0.
  if (v == 0) {
    out += std::signbit(v) ? "-0" : "0";
    return true;
  }
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  LayOut(out, buf, static_cast<size_t>(r.ptr - buf), abs < 1e-6f || abs >= 1e21f);
  return true;
}

}  // namespace qel::json
