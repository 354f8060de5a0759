// The errors of JSON reading and writing, with Go's texts and type names
// (qel::As<json::SyntaxError>(err) finds them through wrapping).
#pragma once

#include <cstdint>
#include <string>

#include "foundation/errors/error.h"

namespace qel::json {

// Malformed JSON text: "unexpected end of JSON input", "invalid character 'x'
// looking for beginning of value", ...
class SyntaxError final : public ErrorImpl {
 public:
  SyntaxError(std::string message, int64_t offset)
      : message_(std::move(message)), offset_(offset) {}
  std::string Message() const override { return message_; }
  std::string TypeName() const override { return "*json.SyntaxError"; }
  // Bytes read before the error.
  int64_t offset() const { return offset_; }

 private:
  std::string message_;
  int64_t offset_;
};

// A JSON value that does not fit its destination: "json: cannot unmarshal
// string into Go struct field Recipe.key of type int".
class UnmarshalTypeError final : public ErrorImpl {
 public:
  // `value`: "string", "number", "number 1.5", "bool", "array", "object";
  // `type`: the destination's Go-like type name; `struct_name` and `field`
  // (the dotted path of JSON keys from the top) are empty outside records.
  UnmarshalTypeError(std::string value, std::string type, std::string struct_name,
                     std::string field)
      : value_(std::move(value)),
        type_(std::move(type)),
        struct_(std::move(struct_name)),
        field_(std::move(field)) {}
  std::string Message() const override;
  std::string TypeName() const override { return "*json.UnmarshalTypeError"; }
  const std::string& value() const { return value_; }
  const std::string& type() const { return type_; }
  const std::string& struct_name() const { return struct_; }
  const std::string& field() const { return field_; }

 private:
  std::string value_, type_, struct_, field_;
};

// A value JSON cannot hold: "json: unsupported value: NaN" (also "+Inf", "-Inf").
class UnsupportedValueError final : public ErrorImpl {
 public:
  explicit UnsupportedValueError(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return "json: unsupported value: " + text_; }
  std::string TypeName() const override { return "*json.UnsupportedValueError"; }

 private:
  std::string text_;
};

}  // namespace qel::json
