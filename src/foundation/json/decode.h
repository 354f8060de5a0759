// Reading JSON into C++ values with Go's lenient encoding/json rules, driven
// by the field tables of fields.h.
//
// - Unknown keys are ignored; absent keys leave their fields as they were.
// - A key matches a field exactly first, else case-insensitively (Go's rule).
//   Keys are assigned in the order the text wrote them, so of several keys
//   that match one field the last one written wins.
// - Numbers keep their sign ("-0" gives minus zero to a double) and are named
//   in messages as written ("number 1.50").
// - null leaves bools, numbers, texts and records unchanged; it clears lists
//   and maps, resets optionals and pointers and sets a Value to null; types
//   with a custom reader receive it like any other token.
// - Arrays decode into the existing elements of a vector (Go reuses them) and
//   the vector is cut to the array's length; objects decoded into a map add or
//   replace entries (each replaced entry is decoded from scratch) and keep the
//   others; pointers and optionals decode into a copy of what they hold.
// - A value of the wrong kind, or a number that is not an integer or is out of
//   range for an integer field, is skipped; decoding goes on and the first
//   such error is returned at the end: "json: cannot unmarshal string into Go
//   struct field Recipe.key of type int64". A custom reader's error stops
//   decoding at once and is returned unchanged.
//
// All functions are reentrant.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/errors/error.h"
#include "foundation/json/decode_decl.h"
#include "foundation/json/encode.h"
#include "foundation/json/fields.h"
#include "foundation/json/parse.h"
#include "foundation/text/format.h"
#include "foundation/value/value.h"

namespace qel::json {

// Decode(value, out) and Unmarshal(text, out) are declared in decode_decl.h.

// The JSON text of a token as a reader saw it (compact; a number as its
// literal was written), for messages of custom readers such as
// `strconv.ParseInt: parsing "1.50": invalid syntax`. Cut to
// text::kMaxQuotedInput bytes (then ending in "...").
std::string TokenText(const Value& value);

// ---- implementation ----
namespace internal {

using Entry = Value::Object::value_type;

class DecodeContext {
 public:
  // Records a type mismatch (the first one is kept) with the current field path.
  void Mismatch(std::string value, std::string type);
  std::optional<Error>& saved() { return saved_; }

  std::vector<std::string_view> fields;    // JSON keys from the top to the current field
  std::string (*struct_name)() = nullptr;  // the record whose field is being decoded

 private:
  std::optional<Error> saved_;
};

// "string", "number", "bool", "array", "object" (a typed record counts as an object).
std::string_view KindText(const Value& value);
// "number 1.5": the number as Go names it in a mismatch.
std::string NumberText(const Value& value);
// Case-insensitive key comparison as Go's encoding/json does it.
bool EqualFoldKey(std::string_view field_key, std::string_view json_key);
Status DecodeBytes(const Value& value, std::vector<uint8_t>& out, DecodeContext& ctx);
// Integer conversion with range check; false when `value` is not an integer
// in [min, max].
bool ToInt64(const Value& value, int64_t min, int64_t max, int64_t& out);
bool ToUint64(const Value& value, uint64_t max, uint64_t& out);

template <class T>
Status DecodeInto(const Value& value, T& out, DecodeContext& ctx);

template <class T>
std::string BareName() {
  std::string name = text::TypeNameOf<T>();
  auto dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(dot + 1);
}

template <class F>
struct TableEntry;  // kind of one table element
template <class C, class M>
struct TableEntry<FieldDef<C, M>> {
  static constexpr bool kEmbed = false;
};
template <class C, class M>
struct TableEntry<EmbedDef<C, M>> {
  static constexpr bool kEmbed = true;
  using Held = std::remove_cvref_t<M>;
  using Target = std::remove_const_t<typename std::pointer_traits<Held>::element_type>;
};
template <class C, class M>
requires(!PointerLike<std::remove_cvref_t<M>>) struct TableEntry<EmbedDef<C, M>> {
  static constexpr bool kEmbed = true;
  using Target = std::remove_cvref_t<M>;
};
template <class B>
struct TableEntry<BaseDef<B>> {
  static constexpr bool kEmbed = true;
  using Target = B;
};

template <class T>
struct Table {
  static constexpr auto fields = FieldsOf<T>();
  static constexpr size_t kSize = std::tuple_size_v<decltype(fields)>;
  template <size_t I>
  using Element = std::remove_cvref_t<std::tuple_element_t<I, decltype(fields)>>;
};

template <class T>
int MatchEmbedded(std::string_view key, bool fold);

// Index of the direct field of T matching `key`, or -1.
template <class T>
int MatchDirect(std::string_view key, bool fold) {
  int found = -1;
  [&]<size_t... I>(std::index_sequence<I...>) {
    (([&] {
       using E = typename Table<T>::template Element<I>;
       if constexpr (!TableEntry<E>::kEmbed) {
         if (found >= 0) return;
         const std::string_view k = std::get<I>(Table<T>::fields).key;
         if (fold ? EqualFoldKey(k, key) : k == key) found = static_cast<int>(I);
       }
     }()),
     ...);
  }
  (std::make_index_sequence<Table<T>::kSize>{});
  return found;
}

// True when T or what it embeds has a field matching `key`.
template <class T>
bool MatchAny(std::string_view key, bool fold) {
  return MatchDirect<T>(key, fold) >= 0 || MatchEmbedded<T>(key, fold) >= 0;
}

// Index of the first embedded element of T whose fields match `key`, or -1.
template <class T>
int MatchEmbedded(std::string_view key, bool fold) {
  int found = -1;
  [&]<size_t... I>(std::index_sequence<I...>) {
    (([&] {
       using E = typename Table<T>::template Element<I>;
       if constexpr (TableEntry<E>::kEmbed) {
         if (found < 0 && MatchAny<typename TableEntry<E>::Target>(key, fold)) {
           found = static_cast<int>(I);
         }
       }
     }()),
     ...);
  }
  (std::make_index_sequence<Table<T>::kSize>{});
  return found;
}

template <class T>
Status DecodeFields(std::span<const Entry* const> entries, T& record, DecodeContext& ctx,
                    std::string (*struct_name)());

template <class T, size_t I>
Status DecodeDirect(T& record, const Value& value, DecodeContext& ctx,
                    std::string (*struct_name)()) {
  const auto& field = std::get<I>(Table<T>::fields);
  auto* saved_name = ctx.struct_name;
  ctx.struct_name = struct_name;
  ctx.fields.push_back(field.key);
  Status status = DecodeInto(value, record.*(field.member), ctx);
  ctx.fields.pop_back();
  ctx.struct_name = saved_name;
  return status;
}

template <class T, size_t I>
Status DecodeEmbedded(T& record, std::span<const Entry* const> entries, DecodeContext& ctx,
                      std::string (*struct_name)()) {
  using E = typename Table<T>::template Element<I>;
  using Target = typename TableEntry<E>::Target;
  if constexpr (requires { typename E::Type; }) {
    return DecodeFields<Target>(entries, static_cast<Target&>(record), ctx, struct_name);
  } else {
    auto& member = record.*(std::get<I>(Table<T>::fields).member);
    using M = std::remove_cvref_t<decltype(member)>;
    if constexpr (IsOptional<M>::value) {
      if (!member) member.emplace();
      return DecodeFields<Target>(entries, *member, ctx, struct_name);
    } else if constexpr (IsUniquePtr<M>::value) {
      if (!member) member = std::make_unique<Target>();
      return DecodeFields<Target>(entries, *member, ctx, struct_name);
    } else if constexpr (IsSharedPtr<M>::value) {
      auto copy = member ? std::make_shared<Target>(*member) : std::make_shared<Target>();
      Status status = DecodeFields<Target>(entries, *copy, ctx, struct_name);
      member = std::move(copy);
      return status;
    } else {
      return DecodeFields<Target>(entries, member, ctx, struct_name);
    }
  }
}

template <class T>
Status DecodeFields(std::span<const Entry* const> entries, T& record, DecodeContext& ctx,
                    std::string (*struct_name)()) {
  constexpr size_t kSize = Table<T>::kSize;
  using DirectFn = Status (*)(T&, const Value&, DecodeContext&, std::string (*)());
  using EmbedFn = Status (*)(T&, std::span<const Entry* const>, DecodeContext&, std::string(*)());
  static constexpr auto kDirect = []<size_t... I>(std::index_sequence<I...>) {
    return std::array<DirectFn, kSize>{[] {
      if constexpr (!TableEntry<typename Table<T>::template Element<I>>::kEmbed) {
        return static_cast<DirectFn>(&DecodeDirect<T, I>);
      } else {
        return static_cast<DirectFn>(nullptr);
      }
    }()...};
  }
  (std::make_index_sequence<kSize>{});
  static constexpr auto kEmbedded = []<size_t... I>(std::index_sequence<I...>) {
    return std::array<EmbedFn, kSize>{[] {
      if constexpr (TableEntry<typename Table<T>::template Element<I>>::kEmbed) {
        return static_cast<EmbedFn>(&DecodeEmbedded<T, I>);
      } else {
        return static_cast<EmbedFn>(nullptr);
      }
    }()...};
  }
  (std::make_index_sequence<kSize>{});

  // Entries claimed by embedded records, by table index; built only when used.
  std::vector<std::pair<int, const Entry*>> deferred;
  for (const Entry* entry : entries) {
    const std::string_view key = entry->first;
    int index = MatchDirect<T>(key, false);
    int embedded = -1;
    if (index < 0) embedded = MatchEmbedded<T>(key, false);
    if (index < 0 && embedded < 0) {
      index = MatchDirect<T>(key, true);
      if (index < 0) embedded = MatchEmbedded<T>(key, true);
    }
    if (index >= 0) {
      Status status = kDirect[index](record, entry->second, ctx, struct_name);
      if (!status) return status;
    } else if (embedded >= 0) {
      deferred.emplace_back(embedded, entry);
    }
  }
  if (deferred.empty()) return {};
  std::vector<const Entry*> group;
  for (size_t i = 0; i < kSize; ++i) {
    if (kEmbedded[i] == nullptr) continue;
    group.clear();
    for (const auto& [index, entry] : deferred) {
      if (index == static_cast<int>(i)) group.push_back(entry);
    }
    if (group.empty()) continue;
    Status status = kEmbedded[i](record, group, ctx, struct_name);
    if (!status) return status;
  }
  return {};
}

// The members of an object in the order the text wrote them (Go assigns keys
// one by one, so with keys that differ only by case the last one wins, and
// the first mismatch reported is the first one written).
std::vector<const Entry*> EntriesInOrder(const Value& value);

template <class T>
Status DecodeRecord(const Value& value, T& record, DecodeContext& ctx) {
  return DecodeFields<T>(EntriesInOrder(value), record, ctx, &BareName<T>);
}

template <class T>
Status DecodeInto(const Value& value, T& out, DecodeContext& ctx) {
  if constexpr (HasMemberRead<T>) {
    return out.ReadJson(value);
  } else if constexpr (HasAdlRead<T>) {
    return ReadJson(value, out);
  } else if constexpr (std::is_same_v<T, Value>) {
    out = value;
    return {};
  } else if constexpr (IsOptional<T>::value) {
    if (value.IsNull()) {
      out.reset();
      return {};
    }
    if (!out) out.emplace();
    return DecodeInto(value, *out, ctx);
  } else if constexpr (IsUniquePtr<T>::value) {
    if (value.IsNull()) {
      out.reset();
      return {};
    }
    if (!out) out = std::make_unique<typename T::element_type>();
    return DecodeInto(value, *out, ctx);
  } else if constexpr (IsSharedPtr<T>::value) {
    if (value.IsNull()) {
      out.reset();
      return {};
    }
    using Target = std::remove_const_t<typename T::element_type>;
    auto copy = out ? std::make_shared<Target>(*out) : std::make_shared<Target>();
    Status status = DecodeInto(value, *copy, ctx);
    out = std::move(copy);
    return status;
  } else if (value.IsNull()) {
    if constexpr (IsStdVector<T>::value || IsStdMap<T>::value) out.clear();
    return {};
  } else if constexpr (Record<T>) {
    if (!value.IsObject()) {
      ctx.Mismatch(std::string(KindText(value)), text::TypeNameOf<T>());
      return {};
    }
    return DecodeRecord(value, out, ctx);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (value.IsBool()) {
      out = value.AsBool();
    } else {
      ctx.Mismatch(std::string(KindText(value)), text::TypeNameOf<T>());
    }
    return {};
  } else if constexpr (std::is_enum_v<T>) {
    std::underlying_type_t<T> raw{};
    const bool had_number = value.IsNumber();
    DecodeContext probe;
    Status status = DecodeInto(value, raw, probe);
    if (probe.saved()) {
      ctx.Mismatch(had_number ? NumberText(value) : std::string(KindText(value)),
                   text::TypeNameOf<T>());
    } else {
      out = static_cast<T>(raw);
    }
    return status;
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    int64_t v = 0;
    if (value.IsNumber() &&
        ToInt64(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), v)) {
      out = static_cast<T>(v);
    } else {
      ctx.Mismatch(value.IsNumber() ? NumberText(value) : std::string(KindText(value)),
                   text::TypeNameOf<T>());
    }
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    uint64_t v = 0;
    if (value.IsNumber() && ToUint64(value, std::numeric_limits<T>::max(), v)) {
      out = static_cast<T>(v);
    } else {
      ctx.Mismatch(value.IsNumber() ? NumberText(value) : std::string(KindText(value)),
                   text::TypeNameOf<T>());
    }
    return {};
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!value.IsNumber()) {
      ctx.Mismatch(std::string(KindText(value)), text::TypeNameOf<T>());
      return {};
    }
    const double d = value.NumberAsDouble();
    if constexpr (std::is_same_v<T, float>) {
      if (d > std::numeric_limits<float>::max() || d < -std::numeric_limits<float>::max()) {
        const float rounded = static_cast<float>(d);
        if (rounded == std::numeric_limits<float>::infinity() ||
            rounded == -std::numeric_limits<float>::infinity()) {
          ctx.Mismatch(NumberText(value), text::TypeNameOf<T>());
          return {};
        }
      }
    }
    out = static_cast<T>(d);
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (value.IsString()) {
      out = value.AsString();
    } else {
      ctx.Mismatch(std::string(KindText(value)), text::TypeNameOf<T>());
    }
    return {};
  } else if constexpr (IsChronoDuration<T>::value) {
    typename T::rep ticks{};
    DecodeContext probe;
    (void)DecodeInto(value, ticks, probe);
    if (probe.saved()) {
      ctx.Mismatch(value.IsNumber() ? NumberText(value) : std::string(KindText(value)),
                   text::TypeNameOf<T>());
    } else {
      out = T(ticks);
    }
    return {};
  } else if constexpr (ByteVector<T>) {
    std::vector<uint8_t> bytes;
    Status status = DecodeBytes(value, bytes, ctx);
    if (status)
      out.assign(reinterpret_cast<const typename T::value_type*>(bytes.data()),
                 reinterpret_cast<const typename T::value_type*>(bytes.data()) + bytes.size());
    return {};
  } else if constexpr (IsStdVector<T>::value) {
    if (!value.IsArray()) {
      ctx.Mismatch(std::string(KindText(value)), text::TypeNameOf<T>());
      return {};
    }
    const auto& items = value.AsArray();
    if (out.size() > items.size()) out.resize(items.size());
    out.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
      if (i >= out.size()) out.emplace_back();
      Status status = DecodeInto(items[i], out[i], ctx);
      if (!status) return status;
    }
    return {};
  } else if constexpr (IsStdMap<T>::value) {
    static_assert(std::is_constructible_v<typename T::key_type, const std::string&>,
                  "JSON objects need text keys");
    if (!value.IsObject()) {
      ctx.Mismatch(std::string(KindText(value)), text::TypeNameOf<T>());
      return {};
    }
    for (const Entry* entry : EntriesInOrder(value)) {
      typename T::mapped_type element{};
      Status status = DecodeInto(entry->second, element, ctx);
      out.insert_or_assign(typename T::key_type(entry->first), std::move(element));
      if (!status) return status;
    }
    return {};
  } else {
    static_assert(sizeof(T) == 0, "qel::json cannot read this type: give it a field table");
  }
}

}  // namespace internal

template <class T>
Status Decode(const Value& value, T& out) {
  internal::DecodeContext ctx;
  Status status = internal::DecodeInto(value, out, ctx);
  if (!status) return status;
  if (ctx.saved()) return std::unexpected(*ctx.saved());
  return {};
}

}  // namespace qel::json
