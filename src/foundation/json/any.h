// Placing typed records in a dynamic Value (Go: storing a struct in an `any`).
//
//   Value data = json::MakeAny(inner_event);      // writes as the record's JSON
//   if (const Event* e = data.As<Event>()) ...    // Go's data.(Event)
#pragma once

#include <concepts>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>

#include "foundation/json/encode.h"
#include "foundation/text/format.h"
#include "foundation/value/value.h"

namespace qel::json {

// A record of type T held in a Value. Equality uses T's operator== when it has
// one, otherwise the records' JSON texts; %v prints T's String() when it has
// one, otherwise the JSON text.
template <class T>
class RecordValue final : public ValueObject {
 public:
  explicit RecordValue(T value) : value_(std::move(value)) {}
  const T& value() const { return value_; }

  void WriteJson(Writer& writer) const override { Write(writer, value_); }
  bool Equals(const ValueObject& other) const override {
    auto* o = dynamic_cast<const RecordValue<T>*>(&other);
    if (o == nullptr) return false;
    if constexpr (std::equality_comparable<T>) {
      return value_ == o->value_;
    } else {
      auto a = Marshal(value_);
      auto b = Marshal(o->value_);
      return a && b && *a == *b;
    }
  }
  std::string TypeName() const override { return text::TypeNameOf<T>(); }
  std::string Text() const override {
    if constexpr (text::internal::HasStringMethod<T>) {
      return value_.String();
    } else {
      auto text = Marshal(value_);
      return text ? *text : std::string("{}");
    }
  }
  const void* Target(const std::type_info& type) const override {
    return type == typeid(T) ? &value_ : nullptr;
  }

 private:
  T value_;
};

// `record` placed in a Value.
template <class T>
Value MakeAny(T record) {
  return Value(std::make_shared<const RecordValue<T>>(std::move(record)));
}

}  // namespace qel::json
