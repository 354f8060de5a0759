/*
 * Supplies type descriptions to the reader from two directions. ToStreamType flattens a WireType
 * received from the stream into a StreamType, while the table behind BuiltinStreamType holds
 * ready-made entries for the description records themselves, which must be known before the first
 * description can be decoded. BuiltinIdOf finds the same identifiers from the local C++ type, so
 * the table, that function and the GobType field lists in the header have to agree.
 */
#include "shared/encode/wire_type.h"

#include <map>

namespace qel::encode {
namespace {

StreamType Struct(std::string name, std::vector<WireField> fields) {
  StreamType t;
  t.kind = StreamType::Kind::kStruct;
  t.name = std::move(name);
  t.fields = std::move(fields);
  return t;
}

// Built once on first use; the language makes concurrent first callers wait for the
// initialisation. The map is not changed afterwards, so pointers into it stay valid.
const std::map<int32_t, StreamType>& Builtins() {
  static const std::map<int32_t, StreamType> builtins = [] {
    std::map<int32_t, StreamType> m;
    // In gob a field travels as its distance from the previous one, without a name, so the
    // position in this list decides which member is meant. The last three share one record layout
    // and differ only by position.
    m[kTypeWireType] = Struct("wireType", {{"ArrayT", kTypeArrayType},
                                           {"SliceT", kTypeSliceType},
                                           {"StructT", kTypeStructType},
                                           {"MapT", kTypeMapType},
                                           {"GobEncoderT", kTypeGobEncoderType},
                                           {"BinaryMarshalerT", kTypeGobEncoderType},
                                           {"TextMarshalerT", kTypeGobEncoderType}});
    m[kTypeArrayType] = Struct(
        "arrayType", {{"CommonType", kTypeCommonType}, {"Elem", kTypeInt}, {"Len", kTypeInt}});
    m[kTypeCommonType] = Struct("CommonType", {{"Name", kTypeString}, {"Id", kTypeInt}});
    m[kTypeSliceType] = Struct("sliceType", {{"CommonType", kTypeCommonType}, {"Elem", kTypeInt}});
    m[kTypeStructType] =
        Struct("structType", {{"CommonType", kTypeCommonType}, {"Field", kTypeFieldList}});
    m[kTypeFieldType] = Struct("fieldType", {{"Name", kTypeString}, {"Id", kTypeInt}});
    // The one entry that is not a struct: the list held by structType's Field. It names its
    // element by identifier, so the order in which entries are added does not matter.
    StreamType list;
    list.kind = StreamType::Kind::kSlice;
    list.name = "[]*gob.fieldType";
    list.elem = kTypeFieldType;
    m[kTypeFieldList] = list;
    m[kTypeMapType] =
        Struct("mapType", {{"CommonType", kTypeCommonType}, {"Key", kTypeInt}, {"Elem", kTypeInt}});
    m[kTypeGobEncoderType] = Struct("gobEncoderType", {{"CommonType", kTypeCommonType}});
    return m;
  }();
  return builtins;
}

}  // namespace

Expected<StreamType> ToStreamType(WireType wire) {
  // Each has_value() adds 0 or 1: an empty description gives 0, one with both ArrayT and MapT
  // gives 2, and both are refused. After this check the final else below can only be
  // TextMarshalerT.
  int present = wire.ArrayT.has_value() + wire.SliceT.has_value() + wire.StructT.has_value() +
                wire.MapT.has_value() + wire.GobEncoderT.has_value() +
                wire.BinaryMarshalerT.has_value() + wire.TextMarshalerT.has_value();
  if (present != 1) {
    return Unexpected("gob: type description must have exactly one form, has " +
                      std::to_string(present));
  }
  StreamType t;
  if (wire.ArrayT) {
    t.kind = StreamType::Kind::kArray;
    t.name = std::move(wire.ArrayT->Common.Name);
    // Identifiers are copied without being looked up, so this function does not need the element
    // type to be known yet.
    t.elem = wire.ArrayT->Elem;
    t.length = wire.ArrayT->Len;
  } else if (wire.SliceT) {
    t.kind = StreamType::Kind::kSlice;
    t.name = std::move(wire.SliceT->Common.Name);
    t.elem = wire.SliceT->Elem;
  } else if (wire.StructT) {
    t.kind = StreamType::Kind::kStruct;
    t.name = std::move(wire.StructT->Common.Name);
    t.fields = std::move(wire.StructT->Field);
  } else if (wire.MapT) {
    t.kind = StreamType::Kind::kMap;
    t.name = std::move(wire.MapT->Common.Name);
    t.key = wire.MapT->Key;
    t.elem = wire.MapT->Elem;
  } else if (wire.GobEncoderT) {
    // The three external forms carry nothing but a name, so the kind alone records which one the
    // peer used.
    t.kind = StreamType::Kind::kSelfEncoded;
    t.name = std::move(wire.GobEncoderT->Common.Name);
  } else if (wire.BinaryMarshalerT) {
    t.kind = StreamType::Kind::kBinary;
    t.name = std::move(wire.BinaryMarshalerT->Common.Name);
  } else {
    t.kind = StreamType::Kind::kText;
    t.name = std::move(wire.TextMarshalerT->Common.Name);
  }
  return t;
}

// The pointer refers into the static table and must not be freed. Identifiers 1 to 8 also give
// nullptr, as basic types have no entry there.
const StreamType* BuiltinStreamType(int32_t id) {
  const auto& m = Builtins();
  auto it = m.find(id);
  return it == m.end() ? nullptr : &it->second;
}

// Compares addresses, not contents, so it relies on TypeOf giving one TypeInfo object per C++
// type; a copy of a TypeInfo would yield 0.
int32_t BuiltinIdOf(const TypeInfo& t) {
  if (&t == &TypeOf<WireType>()) return kTypeWireType;
  if (&t == &TypeOf<WireArray>()) return kTypeArrayType;
  if (&t == &TypeOf<WireCommon>()) return kTypeCommonType;
  if (&t == &TypeOf<WireSlice>()) return kTypeSliceType;
  if (&t == &TypeOf<WireStruct>()) return kTypeStructType;
  if (&t == &TypeOf<WireField>()) return kTypeFieldType;
  if (&t == &TypeOf<std::vector<WireField>>()) return kTypeFieldList;
  if (&t == &TypeOf<WireMap>()) return kTypeMapType;
  if (&t == &TypeOf<WireExternal>()) return kTypeGobEncoderType;
  return 0;
}

std::string_view BasicTypeName(int32_t id) {
  switch (id) {
    case kTypeBool:
      return "bool";
    case kTypeInt:
      return "int";
    case kTypeUint:
      return "uint";
    case kTypeFloat:
      return "float";
    case kTypeBytes:
      return "bytes";
    case kTypeString:
      return "string";
    case kTypeComplex:
      return "complex";
    case kTypeInterface:
      return "interface";
    default:
      return "";
  }
}

}  // namespace qel::encode
