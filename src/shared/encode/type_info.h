// Local type descriptions for the binary value stream: what the decoder and
// the encoder know about a C++ type, built once per type from its C++ form.
//
// Supported C++ types and their stream kinds:
//   bool                                  boolean
//   int8_t .. int64_t                     signed integer (range-checked on read)
//   uint8_t .. uint64_t                   unsigned integer (range-checked on read)
//   float, double                         floating-point number
//   std::complex<float|double>            complex number
//   std::string                           text
//   Bytes (std::vector<uint8_t>)          byte string
//   std::vector<T>                        list
//   std::array<T, N>                      array
//   std::map<K, V>                        map
//   std::optional<T>                      optional value (a pointer in the peer)
//   records and own-encoded types         declared with a GobType specialization
//
// A record declares its stream name and fields:
//
//   template <>
//   struct qel::encode::GobType<Pair> {
//     static constexpr std::string_view kName = "Pair";
//     static constexpr std::string_view kPackage = "main";  // informational
//     static std::vector<FieldInfo> Fields() {
//       return {Field<&Pair::id>("ID"), Field<&Pair::count>("Count")};
//     }
//   };
//
// A type with its own encoding declares kName, kPackage, kForm (self-encoded,
// binary-form or text-form) and three functions:
//   static Expected<Bytes> Marshal(const T&);
//   static Status Unmarshal(T&, std::span<const uint8_t>);
//   static bool IsZero(const T&);  // a zero value field is left out
//
// Descriptions are immutable once built and may be used from any thread.
#pragma once

#include <array>
#include <complex>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "foundation/errors/error.h"
#include "shared/encode/wire.h"

namespace qel::encode {

enum class Kind : uint8_t {
  kBool,
  kInt,
  kUint,
  kFloat,
  kComplex,
  kString,
  kBytes,
  kList,
  kArray,
  kMap,
  kRecord,
  kOptional,
  kExternal,
};

// Which of the type's own encoders produced the bytes of an own-encoded value.
enum class ExternalForm : uint8_t { kSelfEncoded, kBinary, kText };

struct TypeInfo;
using TypeFn = const TypeInfo& (*)();

// One field of a record: its stream name, its type and how to reach it.
struct FieldInfo {
  std::string_view name;
  TypeFn type;
  void* (*get)(void* record);
  const void* (*cget)(const void* record);
};

struct TypeInfo {
  Kind kind;
  uint8_t bits = 0;               // width of integers and floats (of each part for complex)
  std::string go_name;            // the peer's type name; empty for unnamed composites
  std::string go_string;          // the peer's full type text, e.g. "[]qelinfo.Link"
  std::vector<FieldInfo> fields;  // records
  TypeFn elem = nullptr;          // list, array, map value, optional
  TypeFn key = nullptr;           // map key
  size_t length = 0;              // arrays
  ExternalForm form = ExternalForm::kSelfEncoded;

  // Containers, type-erased over the C++ object.
  size_t (*size)(const void*) = nullptr;             // list, array, map
  const void* (*at)(const void*, size_t) = nullptr;  // list, array
  void* (*at_mut)(void*, size_t) = nullptr;          // array
  void* (*append)(void*) = nullptr;                  // list: a new default element
  void (*clear)(void*) = nullptr;                    // list, map
  bool (*has)(const void*) = nullptr;                // optional
  const void* (*get)(const void*) = nullptr;         // optional (present)
  void* (*emplace)(void*) = nullptr;                 // optional: the value, made if absent
  // Maps: visit entries in order; stop when fn returns false.
  void (*each)(const void*, void* ctx,
               bool (*fn)(void* ctx, const void* k, const void* v)) = nullptr;
  void* (*new_key)() = nullptr;
  void (*delete_key)(void*) = nullptr;
  // Moves the key in and returns the value slot, reset to its default.
  void* (*slot)(void* map, void* key) = nullptr;

  // Own-encoded types.
  Expected<Bytes> (*marshal)(const void*) = nullptr;
  Status (*unmarshal)(void*, std::span<const uint8_t>) = nullptr;
  bool (*is_zero)(const void*) = nullptr;
};

// Specialise for records and own-encoded types (see the file comment).
template <class T>
struct GobType;

template <class T>
const TypeInfo& TypeOf();

namespace internal {

template <class M>
struct MemberTraits;
template <class C, class T>
struct MemberTraits<T C::*> {
  using Class = C;
  using Type = T;
};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsArray : std::false_type {};
template <class T, size_t N>
struct IsArray<std::array<T, N>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsComplex : std::false_type {};
template <class T>
struct IsComplex<std::complex<T>> : std::true_type {};

template <class T>
concept IsRecord = requires {
  { GobType<T>::kName } -> std::convertible_to<std::string_view>;
  { GobType<T>::Fields() } -> std::convertible_to<std::vector<FieldInfo>>;
};

template <class T>
concept IsExternal = requires(const T& c, T& m, std::span<const uint8_t> b) {
  { GobType<T>::kForm } -> std::convertible_to<ExternalForm>;
  { GobType<T>::Marshal(c) } -> std::same_as<Expected<Bytes>>;
  { GobType<T>::Unmarshal(m, b) } -> std::same_as<Status>;
  { GobType<T>::IsZero(c) } -> std::same_as<bool>;
};

inline std::string Qualified(std::string_view package, std::string_view name) {
  if (package.empty()) return std::string(name);
  return std::string(package) + "." + std::string(name);
}

template <class T>
TypeInfo Build() {
  TypeInfo t{};
  if constexpr (std::is_same_v<T, bool>) {
    t.kind = Kind::kBool;
    t.go_name = t.go_string = "bool";
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, char>) {
    t.kind = Kind::kInt;
    t.bits = sizeof(T) * 8;
    t.go_name = t.go_string = "int" + std::to_string(t.bits);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    t.kind = Kind::kUint;
    t.bits = sizeof(T) * 8;
    t.go_name = t.go_string = "uint" + std::to_string(t.bits);
  } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    t.kind = Kind::kFloat;
    t.bits = sizeof(T) * 8;
    t.go_name = t.go_string = "float" + std::to_string(t.bits);
  } else if constexpr (IsComplex<T>::value) {
    static_assert(std::is_same_v<T, std::complex<float>> ||
                  std::is_same_v<T, std::complex<double>>);
    t.kind = Kind::kComplex;
    t.bits = sizeof(T) * 4;
    t.go_name = t.go_string = "complex" + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_same_v<T, std::string>) {
    t.kind = Kind::kString;
    t.go_name = t.go_string = "string";
  } else if constexpr (std::is_same_v<T, Bytes>) {
    t.kind = Kind::kBytes;
    t.go_string = "[]uint8";
  } else if constexpr (IsVector<T>::value) {
    using E = typename T::value_type;
    static_assert(!std::is_same_v<E, bool>, "std::vector<bool> has no element references");
    t.kind = Kind::kList;
    t.elem = &TypeOf<E>;
    t.go_string = "[]" + TypeOf<E>().go_string;
    t.size = [](const void* p) { return static_cast<const T*>(p)->size(); };
    t.at = [](const void* p, size_t i) -> const void* { return &(*static_cast<const T*>(p))[i]; };
    t.append = [](void* p) -> void* { return &static_cast<T*>(p)->emplace_back(); };
    t.clear = [](void* p) { static_cast<T*>(p)->clear(); };
  } else if constexpr (IsArray<T>::value) {
    using E = typename T::value_type;
    t.kind = Kind::kArray;
    t.elem = &TypeOf<E>;
    t.length = std::tuple_size_v<T>;
    t.go_string = "[" + std::to_string(t.length) + "]" + TypeOf<E>().go_string;
    t.size = [](const void* p) { return static_cast<const T*>(p)->size(); };
    t.at = [](const void* p, size_t i) -> const void* { return &(*static_cast<const T*>(p))[i]; };
    t.at_mut = [](void* p, size_t i) -> void* { return &(*static_cast<T*>(p))[i]; };
  } else if constexpr (IsMap<T>::value) {
    using K = typename T::key_type;
    using V = typename T::mapped_type;
    t.kind = Kind::kMap;
    t.key = &TypeOf<K>;
    t.elem = &TypeOf<V>;
    t.go_string = "map[" + TypeOf<K>().go_string + "]" + TypeOf<V>().go_string;
    t.size = [](const void* p) { return static_cast<const T*>(p)->size(); };
    t.clear = [](void* p) { static_cast<T*>(p)->clear(); };
    t.each = [](const void* p, void* ctx, bool (*fn)(void*, const void*, const void*)) {
      for (const auto& [k, v] : *static_cast<const T*>(p)) {
        if (!fn(ctx, &k, &v)) return;
      }
    };
    t.new_key = []() -> void* { return new K(); };
    t.delete_key = [](void* k) { delete static_cast<K*>(k); };
    t.slot = [](void* m, void* k) -> void* {
      V& v = (*static_cast<T*>(m))[std::move(*static_cast<K*>(k))];
      v = V();
      return &v;
    };
  } else if constexpr (IsOptional<T>::value) {
    using E = typename T::value_type;
    t.kind = Kind::kOptional;
    t.elem = &TypeOf<E>;
    t.go_string = "*" + TypeOf<E>().go_string;
    t.has = [](const void* p) { return static_cast<const T*>(p)->has_value(); };
    t.get = [](const void* p) -> const void* { return &**static_cast<const T*>(p); };
    t.emplace = [](void* p) -> void* {
      auto* o = static_cast<T*>(p);
      if (!o->has_value()) o->emplace();
      return &**o;
    };
  } else if constexpr (IsRecord<T>) {
    static_assert(std::is_default_constructible_v<T>);
    t.kind = Kind::kRecord;
    t.go_name = std::string(GobType<T>::kName);
    t.go_string = Qualified(GobType<T>::kPackage, GobType<T>::kName);
    t.fields = GobType<T>::Fields();
  } else if constexpr (IsExternal<T>) {
    t.kind = Kind::kExternal;
    t.form = GobType<T>::kForm;
    t.go_name = std::string(GobType<T>::kName);
    t.go_string = Qualified(GobType<T>::kPackage, GobType<T>::kName);
    t.marshal = [](const void* p) { return GobType<T>::Marshal(*static_cast<const T*>(p)); };
    t.unmarshal = [](void* p, std::span<const uint8_t> b) {
      return GobType<T>::Unmarshal(*static_cast<T*>(p), b);
    };
    t.is_zero = [](const void* p) { return GobType<T>::IsZero(*static_cast<const T*>(p)); };
  } else {
    static_assert(sizeof(T) == 0, "type has no binary value stream description");
  }
  return t;
}

}  // namespace internal

// The description of T, built on first use.
template <class T>
const TypeInfo& TypeOf() {
  static const TypeInfo info = internal::Build<T>();
  return info;
}

// A record field: `Field<&Rec::member>("StreamName")`.
template <auto Member>
FieldInfo Field(std::string_view name) {
  using Traits = internal::MemberTraits<decltype(Member)>;
  using C = typename Traits::Class;
  using M = typename Traits::Type;
  return FieldInfo{
      name,
      &TypeOf<M>,
      [](void* r) -> void* { return &(static_cast<C*>(r)->*Member); },
      [](const void* r) -> const void* { return &(static_cast<const C*>(r)->*Member); },
  };
}

}  // namespace qel::encode
