// A JSON writer that produces exactly what Go's encoding/json produces.
//
// Strings: '"' and '\' escaped; "<", ">" and "&" as \u003c \u003e \u0026
// (unless HTML escaping is switched off, as with Go's Encoder.SetEscapeHTML);
// U+2028 and U+2029 as \u2028 \u2029; \n \r \t as such and the other control
// characters as \u00XX (\b and \f too, as Go 1.19 writes them); every byte that
// is not valid UTF-8 as \ufffd. Numbers: integers exact; doubles as the
// ECMAScript number-to-text conversion (shortest round-trip digits, exponent
// form only below 1e-6 or from 1e21: 1e+21, 1e-7); floats with Go's float32
// rule; NaN and infinities are refused: the writer records
// "json: unsupported value: NaN" and writes null in its place.
//
// Commas and colons are placed automatically. In indented mode (Go's
// MarshalIndent) each element starts a new line with the prefix and one indent
// per level, a key is followed by ": ", and empty objects and arrays stay
// "{}" and "[]".
//
// A Writer is used by one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/errors/error.h"

namespace qel::json {

class Writer {
 public:
  // Compact output into the writer's own buffer.
  Writer();
  // Indented output into the writer's own buffer.
  Writer(std::string_view prefix, std::string_view indent);
  // Appends to `out`, which must outlive the writer. Compact, or indented when
  // `indent` or `prefix` is non-empty.
  explicit Writer(std::string& out, std::string_view prefix = {}, std::string_view indent = {});
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Go's Encoder.SetEscapeHTML; on by default.
  void SetEscapeHtml(bool on) { escape_html_ = on; }

  void Null();
  void Bool(bool v);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);
  void Float(float v);
  void String(std::string_view v);

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The next member's key; the value follows with the next call.
  void Key(std::string_view key);
  // A key known to need no escaping (what field tables check when built).
  void PlainKey(std::string_view key);

  // A value that is already valid, compact JSON text; written as is.
  void RawValue(std::string_view json);

  // Records a failure (the first one is kept); the output must then be discarded.
  void Fail(Error err);
  bool ok() const { return !error_.has_value(); }
  const std::optional<Error>& error() const { return error_; }
  Status status() const;

  // The buffer written to (for a caller's string: all of it, including what it
  // held before).
  const std::string& text() const { return *out_; }
  // That buffer (moved out of the writer's own buffer, or copied from the
  // caller's string), or the first recorded error.
  Expected<std::string> Finish();

  // Appends `s` as a quoted JSON string with Go's escaping (no writer state).
  static void AppendString(std::string& out, std::string_view s, bool escape_html = true);
  // Appends a double with Go's JSON number rules; false (nothing appended) for NaN/Inf.
  static bool AppendDouble(std::string& out, double v);
  static bool AppendFloat(std::string& out, float v);

 private:
  void BeforeValue();
  void NewLine(size_t depth);
  void Open(char c);
  void Close(char c);
  void NonFinite(double v);

  std::string own_;
  std::string* out_;
  std::string prefix_;
  std::string indent_;
  bool pretty_ = false;
  bool escape_html_ = true;
  bool after_key_ = false;
  // One entry per open container: 0 while empty, 1 once it has a member.
  std::string stack_;
  std::optional<Error> error_;
};

}  // namespace qel::json
