// Comparable: the values kept in discrete state slots. A slot compares a new
// value with its current one (Equals) to tell whether it changed, serves it as
// JSON (Encode) and lets privacy masking write masked fields back (Set).
//
// Two implementations: CompareableWrapper (one value, such as a text) and
// MapComparable (a map from text keys to values, such as a collector's
// result). Neither has a lock of its own: Set changes the value in place, so
// users that share one between threads order their changes themselves.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "foundation/errors/error.h"
#include "foundation/json/encode.h"
#include "foundation/json/parse.h"
#include "foundation/text/format.h"
#include "foundation/value/value.h"

namespace qel::collections {

class Comparable {
 public:
  virtual ~Comparable() = default;

  // Replaces the value with the one decoded from JSON `bytes`; fails on
  // invalid JSON or a value of another type (the value is then unchanged).
  virtual Status Decode(std::string_view bytes) = 0;
  // The value's JSON, or the encoder's error (NaN and infinities fail).
  virtual Expected<std::string> Encode() const = 0;
  // True when `other` is the same kind of Comparable holding an equal value;
  // false for nullptr.
  virtual bool Equals(const Comparable* other) const = 0;
  // Replaces the value, or one of its fields when `key` is not empty; fails
  // when the value is not of the held type.
  virtual Status Set(std::string_view key, const qel::Value& value) = 0;
  // The held value as a dynamic value (a map as an object).
  virtual qel::Value Value() const = 0;
};

using ComparablePtr = std::shared_ptr<Comparable>;

namespace internal {

// How a C++ type travels in a dynamic Value, and its Go type name for
// messages. Supported: std::string, bool, int64_t, uint64_t, double and
// qel::Value itself (Go's `any`).
template <class T>
struct ValueTraits;

template <>
struct ValueTraits<std::string> {
  static const std::string* From(const qel::Value& v) { return v.GetIf<std::string>(); }
  static std::string Name() { return "string"; }
};
template <>
struct ValueTraits<bool> {
  static const bool* From(const qel::Value& v) { return v.GetIf<bool>(); }
  static std::string Name() { return "bool"; }
};
template <>
struct ValueTraits<int64_t> {
  static const int64_t* From(const qel::Value& v) { return v.GetIf<int64_t>(); }
  static std::string Name() { return "int64"; }
};
template <>
struct ValueTraits<uint64_t> {
  static const uint64_t* From(const qel::Value& v) { return v.GetIf<uint64_t>(); }
  static std::string Name() { return "uint64"; }
};
template <>
struct ValueTraits<double> {
  static const double* From(const qel::Value& v) { return v.GetIf<double>(); }
  static std::string Name() { return "float64"; }
};
template <>
struct ValueTraits<qel::Value> {
  // Any present value; null is no value.
  static const qel::Value* From(const qel::Value& v) { return v.IsNull() ? nullptr : &v; }
  static std::string Name() { return "interface {}"; }
};

}  // namespace internal

// One value of type T.
template <class T>
class CompareableWrapper final : public Comparable {
 public:
  explicit CompareableWrapper(T value) : value_(std::move(value)) {}

  Status Decode(std::string_view bytes) override {
    auto parsed = json::Parse(bytes);
    if (!parsed) return std::unexpected(parsed.error());
    return Set("", *parsed);
  }

  Expected<std::string> Encode() const override { return json::Marshal(value_); }

  bool Equals(const Comparable* other) const override {
    auto* o = dynamic_cast<const CompareableWrapper<T>*>(other);
    return o != nullptr && o->value_ == value_;
  }

  // The key is not looked at. Fails with "cannot set value of type %T to
  // CompareableWrapper[%T]" when `value` is not of type T.
  Status Set(std::string_view, const qel::Value& value) override {
    const T* v = internal::ValueTraits<T>::From(value);
    if (v == nullptr) {
      return Unexpected(text::Sprintf("cannot set value of type %s to CompareableWrapper[%s]",
                                      value.TypeName(), internal::ValueTraits<T>::Name()));
    }
    value_ = *v;
    return {};
  }

  qel::Value Value() const override { return qel::Value(value_); }

  const T& value() const { return value_; }

 private:
  T value_;
};

// A map from text keys to values of type V. Go's nil map is modelled too (a
// MapComparable made from std::nullopt): it encodes as null, reads as a null
// value and equals an empty map.
template <class K, class V>
class MapComparable final : public Comparable {
  static_assert(std::is_same_v<K, std::string>, "MapComparable keys are texts");

 public:
  using Map = std::map<K, V, std::less<>>;

  explicit MapComparable(std::optional<Map> value) : value_(std::move(value)) {}

  Status Decode(std::string_view bytes) override {
    auto parsed = json::Parse(bytes);
    if (!parsed) return std::unexpected(parsed.error());
    if (parsed->IsNull()) {
      value_.reset();
      return {};
    }
    return Set("", *parsed);
  }

  Expected<std::string> Encode() const override {
    if (!value_) return std::string("null");
    return json::Marshal(*value_);
  }

  bool Equals(const Comparable* other) const override {
    auto* o = dynamic_cast<const MapComparable<K, V>*>(other);
    if (o == nullptr) return false;
    static const Map kEmpty;
    const Map& a = value_ ? *value_ : kEmpty;
    const Map& b = o->value_ ? *o->value_ : kEmpty;
    if (a.size() != b.size()) return false;
    for (const auto& [key, v] : a) {
      auto it = b.find(key);
      if (it == b.end()) return false;
      // Nested maps, lists and records compare deeply, kinds included
      // (1 and 1.0 differ); a comparison never fails.
      if (!(v == it->second)) return false;
    }
    return true;
  }

  // With an empty key `value` must be a map whose values are all of type V
  // and replaces the whole map, else "cannot set value of type %T to
  // MapComparable[%T, %T]". With a key `value` must be a present value of
  // type V and becomes that key's entry, else "cannot set field value of type
  // %T to MapComparable[%T, %T]".
  Status Set(std::string_view key, const qel::Value& value) override {
    if (key.empty()) {
      const auto* object = value.GetIf<qel::Value::Object>();
      Map replacement;
      bool ok = object != nullptr;
      if (ok) {
        for (const auto& [k, member] : *object) {
          const V* v = internal::ValueTraits<V>::From(member);
          // A null member of a map of any values is still a member.
          if (v == nullptr && !std::is_same_v<V, qel::Value>) {
            ok = false;
            break;
          }
          replacement.emplace_hint(replacement.end(), k, v ? *v : V());
        }
      }
      if (!ok) return Unexpected(Message("cannot set value of type %s to %s", value));
      value_ = std::move(replacement);
      return {};
    }
    const V* v = internal::ValueTraits<V>::From(value);
    if (v == nullptr) return Unexpected(Message("cannot set field value of type %s to %s", value));
    if (!value_) value_.emplace();
    value_->insert_or_assign(std::string(key), *v);
    return {};
  }

  qel::Value Value() const override {
    if (!value_) return qel::Value();
    qel::Value::Object object;
    for (const auto& [key, v] : *value_) object.emplace_hint(object.end(), key, qel::Value(v));
    return qel::Value(std::move(object));
  }

  // The map, or nullptr for a nil map.
  const Map* map() const { return value_ ? &*value_ : nullptr; }

 private:
  static std::string TypeText() {
    return "MapComparable[" + internal::ValueTraits<K>::Name() + ", " +
           internal::ValueTraits<V>::Name() + "]";
  }
  static std::string Message(std::string_view format, const qel::Value& value) {
    return text::Sprintf(format, value.TypeName(), TypeText());
  }

  std::optional<Map> value_;
};

extern template class CompareableWrapper<std::string>;
extern template class MapComparable<std::string, qel::Value>;

// `value` wrapped as a Comparable.
template <class T>
ComparablePtr MakeComparable(T value) {
  return std::make_shared<CompareableWrapper<T>>(std::move(value));
}
inline ComparablePtr MakeComparable(const char* value) {
  return MakeComparable(std::string(value));
}
inline ComparablePtr MakeComparable(std::string_view value) {
  return MakeComparable(std::string(value));
}

// `value` (moved in, not copied) wrapped as a Comparable.
template <class K, class V>
ComparablePtr MakeMapComparable(std::map<K, V, std::less<>> value) {
  return std::make_shared<MapComparable<K, V>>(std::move(value));
}
template <class K, class V>
ComparablePtr MakeMapComparable(const std::map<K, V>& value) {
  return std::make_shared<MapComparable<K, V>>(
      typename MapComparable<K, V>::Map(value.begin(), value.end()));
}
// The common instance: a map from text to any value (a collector's result).
inline ComparablePtr MakeMapComparable(qel::Value::Object value) {
  return std::make_shared<MapComparable<std::string, qel::Value>>(std::move(value));
}

}  // namespace qel::collections
