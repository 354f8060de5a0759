// Type descriptions as they travel in the stream (identifiers 16 to 24), and
// the reader's compact form of a received description.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors/error.h"
#include "shared/encode/type_info.h"

namespace qel::encode {

// The records below mirror the peer's own description records field by
// field; their field names are part of the format.
struct WireCommon {
  std::string Name;  // informational
  int32_t Id = 0;
};
struct WireArray {
  WireCommon Common;
  int32_t Elem = 0;
  int64_t Len = 0;
};
struct WireSlice {
  WireCommon Common;
  int32_t Elem = 0;
};
struct WireField {
  std::string Name;
  int32_t Id = 0;
};
struct WireStruct {
  WireCommon Common;
  std::vector<WireField> Field;
};
struct WireMap {
  WireCommon Common;
  int32_t Key = 0;
  int32_t Elem = 0;
};
struct WireExternal {
  WireCommon Common;
};
// Exactly one member is present.
struct WireType {
  std::optional<WireArray> ArrayT;
  std::optional<WireSlice> SliceT;
  std::optional<WireStruct> StructT;
  std::optional<WireMap> MapT;
  std::optional<WireExternal> GobEncoderT;
  std::optional<WireExternal> BinaryMarshalerT;
  std::optional<WireExternal> TextMarshalerT;
};

// A received description in the reader's form.
struct StreamType {
  enum class Kind : uint8_t { kArray, kSlice, kStruct, kMap, kSelfEncoded, kBinary, kText };
  Kind kind = Kind::kStruct;
  std::string name;
  int32_t elem = 0;  // array, slice, map value
  int32_t key = 0;   // map
  int64_t length = 0;
  std::vector<WireField> fields;  // struct
};

// Converts a received description; fails unless exactly one form is present.
Expected<StreamType> ToStreamType(WireType wire);

// The fixed descriptions of identifiers 16 to 24, or nullptr.
const StreamType* BuiltinStreamType(int32_t id);

// The fixed identifier of a local description type (16 to 24), or 0.
int32_t BuiltinIdOf(const TypeInfo& t);

// The name of a fixed identifier 1 to 8 ("bool", "int", ...), or "".
std::string_view BasicTypeName(int32_t id);

}  // namespace qel::encode

template <>
struct qel::encode::GobType<qel::encode::WireCommon> {
  static constexpr std::string_view kName = "CommonType";
  static constexpr std::string_view kPackage = "gob";
  static std::vector<FieldInfo> Fields() {
    return {Field<&WireCommon::Name>("Name"), Field<&WireCommon::Id>("Id")};
  }
};
template <>
struct qel::encode::GobType<qel::encode::WireArray> {
  static constexpr std::string_view kName = "arrayType";
  static constexpr std::string_view kPackage = "gob";
  static std::vector<FieldInfo> Fields() {
    return {Field<&WireArray::Common>("CommonType"), Field<&WireArray::Elem>("Elem"),
            Field<&WireArray::Len>("Len")};
  }
};
template <>
struct qel::encode::GobType<qel::encode::WireSlice> {
  static constexpr std::string_view kName = "sliceType";
  static constexpr std::string_view kPackage = "gob";
  static std::vector<FieldInfo> Fields() {
    return {Field<&WireSlice::Common>("CommonType"), Field<&WireSlice::Elem>("Elem")};
  }
};
template <>
struct qel::encode::GobType<qel::encode::WireField> {
  static constexpr std::string_view kName = "fieldType";
  static constexpr std::string_view kPackage = "gob";
  static std::vector<FieldInfo> Fields() {
    return {Field<&WireField::Name>("Name"), Field<&WireField::Id>("Id")};
  }
};
template <>
struct qel::encode::GobType<qel::encode::WireStruct> {
  static constexpr std::string_view kName = "structType";
  static constexpr std::string_view kPackage = "gob";
  static std::vector<FieldInfo> Fields() {
    return {Field<&WireStruct::Common>("CommonType"), Field<&WireStruct::Field>("Field")};
  }
};
template <>
struct qel::encode::GobType<qel::encode::WireMap> {
  static constexpr std::string_view kName = "mapType";
  static constexpr std::string_view kPackage = "gob";
  static std::vector<FieldInfo> Fields() {
    return {Field<&WireMap::Common>("CommonType"), Field<&WireMap::Key>("Key"),
            Field<&WireMap::Elem>("Elem")};
  }
};
template <>
struct qel::encode::GobType<qel::encode::WireExternal> {
  static constexpr std::string_view kName = "gobEncoderType";
  static constexpr std::string_view kPackage = "gob";
  static std::vector<FieldInfo> Fields() { return {Field<&WireExternal::Common>("CommonType")}; }
};
template <>
struct qel::encode::GobType<qel::encode::WireType> {
  static constexpr std::string_view kName = "wireType";
  static constexpr std::string_view kPackage = "gob";
  static std::vector<FieldInfo> Fields() {
    return {Field<&WireType::ArrayT>("ArrayT"),
            Field<&WireType::SliceT>("SliceT"),
            Field<&WireType::StructT>("StructT"),
            Field<&WireType::MapT>("MapT"),
            Field<&WireType::GobEncoderT>("GobEncoderT"),
            Field<&WireType::BinaryMarshalerT>("BinaryMarshalerT"),
            Field<&WireType::TextMarshalerT>("TextMarshalerT")};
  }
};
