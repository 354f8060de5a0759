// Field tables: one declaration per record type that drives both writing and
// reading its JSON, with Go's rules (fields in declaration order, omitempty).
//
//   struct Trigger {
//     std::string event;
//     std::vector<std::string> on;
//     double stagger_percent = 0;
//
//     static constexpr auto kJsonFields = std::tuple{
//         json::Field("event", &Trigger::event),
//         json::Field("on", &Trigger::on, json::kOmitEmpty),
//         json::Field("staggerPercent", &Trigger::stagger_percent, json::kOmitEmpty),
//     };
//   };
//
// Put the table after the members. For a type whose header should not know
// about JSON, a free function found by ADL works too:
//   constexpr auto JsonFields(std::type_identity<Trigger>) { return std::tuple{...}; }
//
// Members may be: bool; integer and enum types (written as numbers; Go's int
// is 64-bit, so use int64_t for it); double; float (Go's float32 rules);
// std::string; std::vector<T> (std::vector<uint8_t> is Go's []byte: a base64
// text); std::map<std::string, T> (keys sorted); std::optional<T>,
// std::shared_ptr<T> (also of const T) and std::unique_ptr<T> (absent: null);
// std::chrono durations (Go's time.Duration: an integer count of their ticks);
// qel::Value; records with their own table; and types with custom JSON:
//   void WriteJson(json::Writer&) const;        // or ADL WriteJson(Writer&, const T&)
//   qel::Status ReadJson(const qel::Value&);    // or ADL ReadJson(const Value&, T&)
//   bool IsJsonEmpty() const;                   // optional: omitempty test (default: never empty)
// Custom readers are called for every token including null (as Go calls
// UnmarshalJSON); their error stops decoding and is returned unchanged.
//
// Go's embedded structs: json::Embed(&T::member) writes the member's fields
// inline (the member may be a record or a shared_ptr/unique_ptr/optional of a
// record: absent writes nothing, and reading allocates it when one of its keys
// appears); json::Base<B>() does the same for a base class B. Keys must be
// unique across a record and what it embeds.
//
// %T and error messages name a record "pkg.Name" from its C++ name
// (qel::config::Recipe gives "config.Recipe"); a record may set
//   static constexpr std::string_view kTypeName = "config.Recipe";
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "foundation/errors/error.h"

namespace qel {
class Value;
}

namespace qel::json {

class Writer;

// Field flags.
inline constexpr uint8_t kOmitEmpty = 1;  // Go's omitempty: left out when empty
inline constexpr uint8_t kNullIfEmpty =
    2;  // an empty list or map is written as null (Go's nil slice)

namespace internal {
constexpr bool IsPlainKey(std::string_view key) {
  for (char c : key) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      return false;
    }
  }
  return true;
}
}  // namespace internal

template <class C, class M>
struct FieldDef {
  std::string_view key;
  M C::*member;
  uint8_t flags;
  bool plain_key;
};

template <class C, class M>
struct EmbedDef {
  M C::*member;
};

template <class B>
struct BaseDef {
  using Type = B;
};

// One member with its JSON key and flags (kOmitEmpty, kNullIfEmpty).
template <class C, class M>
constexpr FieldDef<C, M> Field(std::string_view key, M C::*member, uint8_t flags = 0) {
  return FieldDef<C, M>{key, member, flags, internal::IsPlainKey(key)};
}

// An embedded record whose fields are written inline (Go's embedded struct).
template <class C, class M>
constexpr EmbedDef<C, M> Embed(M C::*member) {
  return EmbedDef<C, M>{member};
}

// The fields of base class B, inline.
template <class B>
constexpr BaseDef<B> Base() {
  return BaseDef<B>{};
}

// ---- traits shared by the writer and the reader ----
namespace internal {

template <class T>
concept HasMemberFields = requires {
  T::kJsonFields;
};
template <class T>
concept HasAdlFields = requires {
  JsonFields(std::type_identity<T>{});
};

template <class T>
concept Record = HasMemberFields<T> || HasAdlFields<T>;

template <class T>
constexpr auto FieldsOf() {
  if constexpr (HasMemberFields<T>) {
    return T::kJsonFields;
  } else {
    return JsonFields(std::type_identity<T>{});
  }
}

template <class T>
concept HasMemberWrite = requires(const T& v, Writer& w) {
  v.WriteJson(w);
};
template <class T>
concept HasAdlWrite = requires(const T& v, Writer& w) {
  WriteJson(w, v);
};
template <class T>
concept CustomWrite = HasMemberWrite<T> || HasAdlWrite<T>;

template <class T>
concept HasMemberRead = requires(T& v, const Value& j) {
  { v.ReadJson(j) } -> std::same_as<Status>;
};
template <class T>
concept HasAdlRead = requires(T& v, const Value& j) {
  { ReadJson(j, v) } -> std::same_as<Status>;
};
template <class T>
concept CustomRead = HasMemberRead<T> || HasAdlRead<T>;

template <class T>
concept HasJsonEmpty = requires(const T& v) {
  { v.IsJsonEmpty() } -> std::convertible_to<bool>;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct IsUniquePtr : std::false_type {};
template <class T>
struct IsUniquePtr<std::unique_ptr<T>> : std::true_type {};

template <class T>
concept PointerLike = IsOptional<T>::value || IsSharedPtr<T>::value || IsUniquePtr<T>::value;

}  // namespace internal
}  // namespace qel::json
