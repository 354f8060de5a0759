// The dynamic value: what Go holds in an `any` (interface{}) in results,
// options, event data and JSON trees.
//
// A Value is null, a bool, a signed or unsigned 64-bit integer, a double, a
// string, an array (Value::Array), an object (Value::Object, keys in
// ascending byte order, which is Go's map order), or a typed record
// (ValueObject) such as an Event placed in another event's data.
//
// Arrays and objects are shared between copies and copied on the first
// change (copy-on-write), so copying a Value is cheap; empty ones allocate
// nothing. Values read from JSON text also keep what only the text tells: a
// number's literal where the number alone does not give it back ("1.50",
// "-0"), and the order in which an object's keys were written.
//
// A Value may be read by many threads at once; changing one Value object
// needs the same exclusion as any other C++ object (copies made from it are
// independent).
#pragma once

#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/text/format.h"

namespace qel {

namespace json {
class Writer;
}

// A typed record stored in a Value. json/any.h provides json::MakeAny(record),
// which wraps any record that has a JSON field table.
class ValueObject {
 public:
  virtual ~ValueObject() = default;
  // Writes the record as JSON (the record's own JSON form).
  virtual void WriteJson(json::Writer& writer) const = 0;
  // Deep equality; `other` may be of any ValueObject type.
  virtual bool Equals(const ValueObject& other) const = 0;
  // The name %T prints, such as "events.Event".
  virtual std::string TypeName() const = 0;
  // The %v text.
  virtual std::string Text() const = 0;
  // The held C++ object when its type is `type`, else nullptr (Value::As uses it).
  virtual const void* Target(const std::type_info& type) const { return nullptr; }
};

class Value {
 public:
  enum class Kind : uint8_t {
    kNull,
    kBool,
    kInt,
    kUint,
    kDouble,
    kString,
    kArray,
    kObject,
    kCustom
  };
  using Array = std::vector<Value>;
  using Object = std::map<std::string, Value, std::less<>>;

  // ---- construction ----
  Value() noexcept = default;        // null
  Value(std::nullptr_t) noexcept {}  // null
  Value(bool v) : data_(v) {}
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>) Value(T v)
      : data_(static_cast<int64_t>(v)) {}
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>) Value(T v)
      : data_(static_cast<uint64_t>(v)) {}
  Value(double v) : data_(v) {}
  // Stored as the double with the float's shortest decimal digits, so 0.1f
  // prints as 0.1, as Go prints a float32.
  Value(float v);
  Value(std::string v) : data_(std::move(v)) {}
  Value(std::string_view v) : data_(std::string(v)) {}
  Value(const char* v) : data_(std::string(v)) {}
  Value(Array v);
  Value(Object v);
  // An object: Value{{"a", 1}, {"b", "x"}}. (Arrays: Value(Value::Array{1, 2}).)
  Value(std::initializer_list<Object::value_type> members) : Value(Object(members)) {}
  // A typed record; a null pointer gives a null Value.
  Value(std::shared_ptr<const ValueObject> object);
  // A number read from text: a double (kind kDouble) that also keeps the
  // literal as written ("1.50", "1E3"), for messages and custom readers.
  static Value NumberLiteral(double value, std::string literal);
  // The integer literal "-0": an int64 0 (kind kInt) that keeps its sign for
  // where Go reads it as a float64 (-0.0 from NumberAsDouble; written "-0").
  static Value IntegerMinusZero();
  // An object read from text, with its members' pointers in the order their
  // keys were written (each key once, at its last place). `order` must point
  // into `members` (moving the map keeps its nodes) and hold each member once;
  // otherwise the order is dropped.
  static Value ObjectInOrder(Object members, std::span<const Object::value_type* const> order);
  // Any vector or string-keyed map of convertible elements.
  template <class T>
  requires(!std::is_same_v<T, Value> && std::is_constructible_v<Value, const T&>)
      Value(const std::vector<T>& items)
      : Value(Array(items.begin(), items.end())) {}
  template <class T, class C, class A>
  requires(std::is_constructible_v<Value, const T&>)
      Value(const std::map<std::string, T, C, A>& members) {
    Object object;
    for (const auto& [key, value] : members) object.emplace_hint(object.end(), key, value);
    *this = Value(std::move(object));
  }

  // ---- kind tests ----
  Kind kind() const {
    const size_t index = data_.index();
    return index == kNumberIndex ? std::get<NumberPtr>(data_)->kind : static_cast<Kind>(index);
  }
  bool IsNull() const { return kind() == Kind::kNull; }
  bool IsBool() const { return kind() == Kind::kBool; }
  bool IsInt() const { return kind() == Kind::kInt; }
  bool IsUint() const { return kind() == Kind::kUint; }
  bool IsDouble() const { return kind() == Kind::kDouble; }
  bool IsNumber() const { return IsInt() || IsUint() || IsDouble(); }
  bool IsString() const { return kind() == Kind::kString; }
  bool IsArray() const { return kind() == Kind::kArray; }
  bool IsObject() const { return kind() == Kind::kObject; }
  bool IsCustom() const { return kind() == Kind::kCustom; }

  // ---- access; the As* accessors require the matching kind (they throw
  // std::bad_variant_access otherwise: a programming error) ----
  bool AsBool() const { return std::get<bool>(data_); }
  int64_t AsInt() const { return *GetIfOrThrow<int64_t>(); }
  uint64_t AsUint() const { return std::get<uint64_t>(data_); }
  double AsDouble() const { return *GetIfOrThrow<double>(); }
  const std::string& AsString() const { return std::get<std::string>(data_); }
  const Array& AsArray() const {
    const auto& p = std::get<ArrayPtr>(data_);
    return p ? *p : EmptyArray();
  }
  const Object& AsObject() const {
    const auto& p = std::get<ObjectPtr>(data_);
    return p ? p->members : EmptyObject();
  }
  const std::shared_ptr<const ValueObject>& AsCustom() const { return std::get<CustomPtr>(data_); }

  // Checked access: the held value when the kind matches, else nullptr.
  // T is one of bool, int64_t, uint64_t, double, std::string, Array, Object.
  template <class T>
  const T* GetIf() const {
    if constexpr (std::is_same_v<T, Array>) {
      auto* p = std::get_if<ArrayPtr>(&data_);
      return p == nullptr ? nullptr : *p ? p->get() : &EmptyArray();
    } else if constexpr (std::is_same_v<T, Object>) {
      auto* p = std::get_if<ObjectPtr>(&data_);
      return p == nullptr ? nullptr : *p ? &(*p)->members : &EmptyObject();
    } else if constexpr (std::is_same_v<T, double>) {
      if (auto* n = std::get_if<NumberPtr>(&data_)) {
        return (*n)->kind == Kind::kDouble ? &(*n)->value : nullptr;
      }
      return std::get_if<double>(&data_);
    } else if constexpr (std::is_same_v<T, int64_t>) {
      if (auto* n = std::get_if<NumberPtr>(&data_)) {
        return (*n)->kind == Kind::kInt ? &(*n)->integer : nullptr;
      }
      return std::get_if<int64_t>(&data_);
    } else {
      return std::get_if<T>(&data_);
    }
  }

  // Any number as a double (int and uint converted); 0 for other kinds.
  double NumberAsDouble() const;

  // The typed record of type T held in a kCustom value, or nullptr: Go's
  // `v.(T)`. Works for records wrapped by json::MakeAny and for classes that
  // derive from ValueObject themselves.
  template <class T>
  const T* As() const {
    auto* p = std::get_if<CustomPtr>(&data_);
    if (p == nullptr || *p == nullptr) return nullptr;
    if (const void* target = (*p)->Target(typeid(T))) return static_cast<const T*>(target);
    if constexpr (std::is_base_of_v<ValueObject, T>) {
      return dynamic_cast<const T*>(p->get());
    } else {
      return nullptr;
    }
  }

  // The literal of a number read from text when the double alone does not
  // give it back, else nullptr.
  const std::string* Literal() const {
    auto* n = std::get_if<NumberPtr>(&data_);
    return n ? &(*n)->literal : nullptr;
  }
  // An object's members in the order the text wrote their keys; empty when
  // the order is not known (built in code, changed since, or fewer than two
  // members): then the map's own order is the only one.
  std::span<const Object::value_type* const> KeyOrder() const;

  // The member `key` of an object, or nullptr (also for non-objects).
  const Value* Find(std::string_view key) const;
  // Number of elements of an array or members of an object; 0 otherwise.
  size_t size() const;
  bool empty() const { return size() == 0; }

  // ---- change (copy-on-write) ----
  // The array/object for changing; a null Value becomes an empty array/object
  // first. Requires kind null or array/object respectively.
  Array& MutableArray();
  Object& MutableObject();
  // The member `key`, inserted as null when absent (a null Value becomes an object).
  Value& operator[](std::string_view key);
  // Appends to an array (a null Value becomes an array).
  void PushBack(Value v) { MutableArray().push_back(std::move(v)); }

  // Deep equality. Different kinds are unequal, including numeric kinds:
  // Value(1) != Value(1.0), as Go's reflect.DeepEqual tells int from float64.
  // Typed records compare with ValueObject::Equals.
  friend bool operator==(const Value& a, const Value& b);

  // Go's %v text: "<nil>", true, 42, 0.1, 1e+21, text as is, "[a b]",
  // "map[k:v k2:v2]"; other verbs apply to the held value (%q of a string).
  void FormatGo(std::string& out, const text::Spec& spec) const;
  // The dynamic type name for %T: "<nil>", "bool", "int64", "uint64",
  // "float64", "string", "[]interface {}", "map[string]interface {}" or the
  // record's TypeName().
  std::string TypeName() const;

 private:
  struct ObjectData {
    Object members;
    // members.size() pointers into `members` in written order, or null when
    // the order is unknown (one pointer, not a vector: most objects have
    // none, and every object pays for this member).
    std::unique_ptr<const Object::value_type*[]> order;
  };
  struct ParsedNumber {
    Kind kind;        // kDouble, or kInt for "-0"
    double value;     // the number as a double
    int64_t integer;  // for kInt
    std::string literal;
  };
  // GetIf<T>, throwing std::bad_variant_access for another kind.
  template <class T>
  const T* GetIfOrThrow() const {
    const T* p = GetIf<T>();
    if (p == nullptr) throw std::bad_variant_access();
    return p;
  }
  // Null pointers stand for empty arrays and objects.
  using ArrayPtr = std::shared_ptr<Array>;
  using ObjectPtr = std::shared_ptr<ObjectData>;
  using CustomPtr = std::shared_ptr<const ValueObject>;
  using NumberPtr = std::shared_ptr<const ParsedNumber>;
  static constexpr size_t kNumberIndex = 9;  // a number with its literal
  static const Array& EmptyArray();
  static const Object& EmptyObject();

  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, ArrayPtr, ObjectPtr,
               CustomPtr, NumberPtr>
      data_;
};

}  // namespace qel
