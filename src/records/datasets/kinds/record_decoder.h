// The fast path of record decoding. Internal to the datasets library.
//
// Stored lines are read in bulk (a day of per-second records is 86 400 lines
// per dataset), and the general JSON reader builds a dynamic tree before it
// maps it onto the record. For the lines the system writes itself (exact keys,
// plain scalar values), the fast path reads straight into the record's fields
// through a flat index built once per record type from its field table.
// Whenever anything is unusual (a key that only matches without regard to
// case, a value of an unexpected kind, invalid UTF-8, a nested value under an
// unknown key, a negative zero, a very long line) it gives up, and the caller
// decodes with the general reader on top of what was read so far: every
// field the fast path set is one the general reader sets again from the same
// key, so the result and the error texts are the general reader's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "foundation/json/fields.h"
#include "foundation/qeltime/time.h"
#include "records/datasets/kinds/dimensions.h"

namespace qel::datasets::internal {

enum class FieldKind : uint8_t {
  kString,
  kBool,
  kInt32,
  kUint32,
  kInt64,
  kUint64,
  kDouble,
  kOptionalDouble,
  kTime,
  kOther,  // anything else: the general reader decides
};

struct FlatField {
  std::string_view key;
  FieldKind kind;
  bool in_dimensions;  // the offset is within the Dimensions object, not the record
  ptrdiff_t offset;
};

class FlatTable {
 public:
  void Add(FlatField field) { fields_.push_back(field); }
  // Sorts the keys for lookup; call once after the last Add.
  void Seal();
  const FlatField* Find(std::string_view key) const;
  // True when `key` may match a field without regard to case (Go's rule), so
  // that only the general reader can tell what it sets.
  bool MayFoldMatch(std::string_view key) const;

 private:
  std::vector<FlatField> fields_;
};

template <class M>
constexpr FieldKind KindOf() {
  if constexpr (std::is_same_v<M, std::string>) {
    return FieldKind::kString;
  } else if constexpr (std::is_same_v<M, bool>) {
    return FieldKind::kBool;
  } else if constexpr (std::is_enum_v<M>) {
    return std::is_same_v<std::underlying_type_t<M>, int32_t> ? FieldKind::kInt32
                                                              : FieldKind::kOther;
  } else if constexpr (std::is_same_v<M, int32_t>) {
    return FieldKind::kInt32;
  } else if constexpr (std::is_same_v<M, uint32_t>) {
    return FieldKind::kUint32;
  } else if constexpr (std::is_same_v<M, int64_t>) {
    return FieldKind::kInt64;
  } else if constexpr (std::is_same_v<M, uint64_t>) {
    return FieldKind::kUint64;
  } else if constexpr (std::is_same_v<M, double>) {
    return FieldKind::kDouble;
  } else if constexpr (std::is_same_v<M, std::optional<double>>) {
    return FieldKind::kOptionalDouble;
  } else if constexpr (std::is_same_v<M, qeltime::Time>) {
    return FieldKind::kTime;
  } else {
    return FieldKind::kOther;
  }
}

template <class T>
void Collect(FlatTable& table, const char* root, const T& object, bool in_dimensions);

template <class T, class F>
void CollectOne(FlatTable& table, const char* root, const T& object, const F& entry,
                bool in_dimensions) {
  if constexpr (requires { entry.key; }) {
    using M = std::remove_cvref_t<decltype(object.*(entry.member))>;
    const char* at = reinterpret_cast<const char*>(&(object.*(entry.member)));
    table.Add({entry.key, KindOf<M>(), in_dimensions, at - root});
  } else if constexpr (requires { entry.member; }) {
    using M = std::remove_cvref_t<decltype(object.*(entry.member))>;
    if constexpr (std::is_same_v<M, DimensionsPtr>) {
      static const Dimensions kSample;
      Collect(table, reinterpret_cast<const char*>(&kSample), kSample, true);
    } else {
      static_assert(json::internal::Record<M>,
                    "the fast record reader embeds records and the Dimensions pointer only");
      Collect(table, root, object.*(entry.member), in_dimensions);
    }
  } else {
    using B = typename F::Type;
    Collect(table, root, static_cast<const B&>(object), in_dimensions);
  }
}

template <class T>
void Collect(FlatTable& table, const char* root, const T& object, bool in_dimensions) {
  std::apply([&](const auto&... entry) { (CollectOne(table, root, object, entry, in_dimensions), ...); },
             T::kJsonFields);
}

// The flat index of record type R, built on first use.
template <class R>
const FlatTable& FlatTableOf() {
  static const FlatTable table = [] {
    FlatTable t;
    const auto sample = std::make_unique<R>();
    Collect(t, reinterpret_cast<const char*>(sample.get()), *sample, false);
    t.Seal();
    return t;
  }();
  return table;
}

// Reads `json` into `record` and `dimensions` by `table`. True when the
// whole line was read; false when the general reader must take over (what
// was set so far is consistent with what it will set).
bool FastDecode(const FlatTable& table, std::string_view json, char* record,
                Dimensions& dimensions, bool& dimensions_touched);

}  // namespace qel::datasets::internal
