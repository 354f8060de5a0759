// One field table for records that travel both as JSON and in the binary
// value stream: each member is listed once, with its stream name (the peer's
// field name) and its JSON key and flags, and both forms are derived from
// that one list, so the two can never disagree on which fields exist or in
// what order.
//
//   struct Link {
//     std::string Relationship;
//     std::optional<qeltime::Time> ExpirationTS;
//
//     static constexpr auto kFields = std::tuple{
//         encode::RecordField<&Link::Relationship>("Relationship", "relationship"),
//         encode::RecordField<&Link::ExpirationTS>("ExpirationTS", "expiration_ts",
//                                                   json::kOmitEmpty),
//     };
//     static constexpr auto kJsonFields = encode::JsonFieldsOf(kFields);
//   };
//   template <>
//   struct qel::encode::GobType<Link> {
//     static constexpr std::string_view kName = "Link";
//     static constexpr std::string_view kPackage = "qelinfo";
//     static std::vector<FieldInfo> Fields() { return StreamFieldsOf(Link::kFields); }
//   };
#pragma once

#include <cstdint>
#include <string_view>
#include <tuple>
#include <vector>

#include "foundation/json/fields.h"
#include "shared/encode/type_info.h"

namespace qel::encode {

// One member: its stream name, its JSON key and the JSON flags (json::kOmitEmpty,
// json::kNullIfEmpty).
template <auto Member>
struct RecordFieldDef {
  static constexpr auto kMember = Member;
  std::string_view stream_name;
  std::string_view json_key;
  uint8_t json_flags;
};

template <auto Member>
constexpr RecordFieldDef<Member> RecordField(std::string_view stream_name,
                                             std::string_view json_key, uint8_t json_flags = 0) {
  return RecordFieldDef<Member>{stream_name, json_key, json_flags};
}

// The JSON field table (see foundation/json/fields.h) of a record's fields.
template <class... F>
constexpr auto JsonFieldsOf(const std::tuple<F...>& fields) {
  return std::apply(
      [](const F&... f) {
        return std::tuple{json::Field(f.json_key, F::kMember, f.json_flags)...};
      },
      fields);
}

// The stream fields of a record's fields, in the same order.
template <class... F>
std::vector<FieldInfo> StreamFieldsOf(const std::tuple<F...>& fields) {
  return std::apply(
      [](const F&... f) { return std::vector<FieldInfo>{Field<F::kMember>(f.stream_name)...}; },
      fields);
}

}  // namespace qel::encode
