// Writing C++ values as JSON with Go's encoding/json rules, driven by the
// field tables of fields.h.
//
// All functions are reentrant; a Writer is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "foundation/errors/error.h"
#include "foundation/json/fields.h"
#include "foundation/json/writer.h"
#include "foundation/value/value.h"

namespace qel::json {

// Writes `value` (any type listed in fields.h).
template <class T>
void Write(Writer& w, const T& value);

// Writes a dynamic value: objects with sorted keys, typed records through
// their own WriteJson.
void WriteValue(Writer& w, const Value& value);

// Go's []byte form: standard base64 with padding, as a JSON string.
void WriteBytes(Writer& w, std::span<const uint8_t> bytes);

// Go's omitempty test: false, 0, "", empty or absent list/map, absent
// pointer/optional, null Value; records are never empty; types with custom JSON
// are empty when their IsJsonEmpty() says so (never, without one).
template <class T>
bool IsEmpty(const T& value);

// Go's json.Marshal: compact JSON, or the first error (NaN, infinity, or what
// a custom writer reported).
template <class T>
Expected<std::string> Marshal(const T& value) {
  Writer w;
  Write(w, value);
  return w.Finish();
}

// Go's json.MarshalIndent (config files use indent "  ").
template <class T>
Expected<std::string> MarshalIndent(const T& value, std::string_view prefix,
                                    std::string_view indent) {
  Writer w(prefix, indent);
  Write(w, value);
  return w.Finish();
}

// Appends the compact JSON of `value` to `out`; on failure `out` is restored
// to what it was and the error returned.
template <class T>
Status AppendJson(std::string& out, const T& value) {
  const size_t mark = out.size();
  Writer w(out);
  Write(w, value);
  if (!w.ok()) {
    out.resize(mark);
    return std::unexpected(*w.error());
  }
  return {};
}

// ---- implementation ----
namespace internal {

template <class T>
struct IsStdVector : std::false_type {};
template <class T, class A>
struct IsStdVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStdMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsStdMap<std::map<K, V, C, A>> : std::true_type {};
template <class T>
struct IsChronoDuration : std::false_type {};
template <class R, class P>
struct IsChronoDuration<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
concept ByteVector = IsStdVector<T>::value &&(std::is_same_v<typename T::value_type, uint8_t> ||
                                              std::is_same_v<typename T::value_type, std::byte>);

template <class T>
concept StringType = std::is_convertible_v<const T&, std::string_view> && !Record<T>;

template <class T>
void WriteFields(Writer& w, const T& record);

template <class T, class F>
void WriteField(Writer& w, const T& record, const F& field) {
  if constexpr (requires { field.key; }) {
    const auto& member = record.*(field.member);
    const bool empty = (field.flags & (kOmitEmpty | kNullIfEmpty)) != 0 && IsEmpty(member);
    if (empty && (field.flags & kOmitEmpty)) return;
    if (field.plain_key) {
      w.PlainKey(field.key);
    } else {
      w.Key(field.key);
    }
    if (empty) {
      w.Null();
    } else {
      Write(w, member);
    }
  } else if constexpr (requires { field.member; }) {
    const auto& member = record.*(field.member);
    using M = std::remove_cvref_t<decltype(member)>;
    if constexpr (PointerLike<M>) {
      if (member) WriteFields(w, *member);
    } else {
      WriteFields(w, member);
    }
  } else {
    WriteFields(w, static_cast<const typename F::Type&>(record));
  }
}

template <class T>
void WriteFields(Writer& w, const T& record) {
  static constexpr auto fields = FieldsOf<T>();
  std::apply([&](const auto&... f) { (WriteField(w, record, f), ...); }, fields);
}

}  // namespace internal

template <class T>
void Write(Writer& w, const T& value) {
  using namespace internal;
  if constexpr (HasMemberWrite<T>) {
    value.WriteJson(w);
  } else if constexpr (HasAdlWrite<T>) {
    WriteJson(w, value);
  } else if constexpr (std::is_same_v<T, Value>) {
    WriteValue(w, value);
  } else if constexpr (Record<T>) {
    w.BeginObject();
    WriteFields(w, value);
    w.EndObject();
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(value);
  } else if constexpr (std::is_enum_v<T>) {
    Write(w, static_cast<std::underlying_type_t<T>>(value));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(static_cast<int64_t>(value));
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(static_cast<uint64_t>(value));
  } else if constexpr (std::is_same_v<T, float>) {
    w.Float(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(static_cast<double>(value));
  } else if constexpr (StringType<T>) {
    w.String(std::string_view(value));
  } else if constexpr (IsChronoDuration<T>::value) {
    w.Int(static_cast<int64_t>(value.count()));
  } else if constexpr (ByteVector<T>) {
    WriteBytes(
        w, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(value.data()), value.size()));
  } else if constexpr (PointerLike<T>) {
    if (value) {
      Write(w, *value);
    } else {
      w.Null();
    }
  } else if constexpr (IsStdMap<T>::value) {
    static_assert(std::is_convertible_v<const typename T::key_type&, std::string_view>,
                  "JSON objects need text keys");
    w.BeginObject();
    for (const auto& [key, member] : value) {
      w.Key(key);
      Write(w, member);
    }
    w.EndObject();
  } else if constexpr (std::ranges::range<T>) {
    w.BeginArray();
    for (const auto& element : value) Write(w, element);
    w.EndArray();
  } else {
    static_assert(sizeof(T) == 0, "qel::json cannot write this type: give it a field table");
  }
}

template <class T>
bool IsEmpty(const T& value) {
  using namespace internal;
  if constexpr (CustomWrite<T> || CustomRead<T>) {
    if constexpr (HasJsonEmpty<T>) {
      return value.IsJsonEmpty();
    } else {
      return false;
    }
  } else if constexpr (std::is_same_v<T, Value>) {
    return value.IsNull();
  } else if constexpr (Record<T>) {
    return false;
  } else if constexpr (std::is_same_v<T, bool>) {
    return !value;
  } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    return value == T{};
  } else if constexpr (StringType<T>) {
    return std::string_view(value).empty();
  } else if constexpr (IsChronoDuration<T>::value) {
    return value.count() == 0;
  } else if constexpr (PointerLike<T>) {
    return !value;
  } else if constexpr (std::ranges::sized_range<T>) {
    return std::ranges::size(value) == 0;
  } else {
    return false;
  }
}

}  // namespace qel::json
