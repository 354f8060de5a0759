/*
 * Implements a dynamic value as a variant whose arrays and objects sit behind shared pointers.
 * Copies share that storage, and MutableArray and MutableObject are the gates to changing it: they
 * separate a shared value first, and operator[] goes through them. A null array or object pointer
 * means empty, and readers are then given a static empty container. Numbers with a kept literal
 * use a separate alternative that still reports kind double or int.
 */
#include "foundation/value/value.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "foundation/text/float_format.h"

namespace qel {

Value::Value(float v) {
  // The float's shortest decimal form read back as a double.
  char buf[64];
  // One byte is held back for the terminator written below. A plain cast of 0.1f would give
  // 0.10000000149011612; going through the text "0.1" gives 0.1.
  auto r = std::to_chars(buf, buf + sizeof(buf) - 1, v);
  double d = static_cast<double>(v);
  if (r.ec == std::errc()) {
    *r.ptr = '\0';
    std::from_chars(buf, r.ptr, d);
  }
  data_ = d;
}

Value::Value(Array v) {
  if (v.empty()) {
    data_ = ArrayPtr();
  } else {
    data_ = std::make_shared<Array>(std::move(v));
  }
}

Value::Value(Object v) {
  if (v.empty()) {
    data_ = ObjectPtr();
    return;
  }
  auto data = std::make_shared<ObjectData>();
  data->members = std::move(v);
  data_ = std::move(data);
}

Value Value::NumberLiteral(double value, std::string literal) {
  Value v;
  v.data_ = std::make_shared<const ParsedNumber>(
      ParsedNumber{Kind::kDouble, value, 0, std::move(literal)});
  return v;
}

Value Value::IntegerMinusZero() {
  Value v;
  // AsInt reads 0 and NumberAsDouble reads -0.0. Equality compares the integers, so this equals a
  // plain Value(0).
  v.data_ = std::make_shared<const ParsedNumber>(ParsedNumber{Kind::kInt, -0.0, 0, "-0"});
  return v;
}

Value Value::ObjectInOrder(Object members, std::span<const Object::value_type* const> order) {
  Value v;
  if (members.empty()) {
    v.data_ = ObjectPtr();
    return v;
  }
  auto data = std::make_shared<ObjectData>();
  // Only the counts are compared here; that the pointers belong to members is the caller's duty. A
  // single member needs no order.
  if (members.size() >= 2 && order.size() == members.size()) {
    data->order = std::make_unique_for_overwrite<const Object::value_type*[]>(order.size());
    std::copy(order.begin(), order.end(), data->order.get());
  }
  // The map is moved, not copied, because the order's pointers refer to its nodes, which a copy
  // would not share.
  data->members = std::move(members);
  v.data_ = std::move(data);
  return v;
}

const Value::Array& Value::EmptyArray() {
  static const Array empty;
  return empty;
}

const Value::Object& Value::EmptyObject() {
  static const Object empty;
  return empty;
}

std::span<const Value::Object::value_type* const> Value::KeyOrder() const {
  auto* p = std::get_if<ObjectPtr>(&data_);
  if (p == nullptr || *p == nullptr || (*p)->order == nullptr) return {};
  return {(*p)->order.get(), (*p)->members.size()};
}

Value::Value(std::shared_ptr<const ValueObject> object) {
  // A null pointer leaves the value null, so a kCustom value built here has a record to call.
  if (object != nullptr) data_ = std::move(object);
}

double Value::NumberAsDouble() const {
  switch (kind()) {
    case Kind::kInt:
      // AsInt would lose the sign of zero here.
      if (auto* n = std::get_if<NumberPtr>(&data_)) return (*n)->value;  // "-0"
      return static_cast<double>(AsInt());
    case Kind::kUint:
      return static_cast<double>(AsUint());
    case Kind::kDouble:
      return AsDouble();
    default:
      return 0;
  }
}

const Value* Value::Find(std::string_view key) const {
  const Object* object = GetIf<Object>();
  if (object == nullptr) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &it->second;
}

size_t Value::size() const {
  if (const Array* a = GetIf<Array>()) return a->size();
  if (const Object* o = GetIf<Object>()) return o->size();
  return 0;
}

Value::Array& Value::MutableArray() {
  // Kinds other than null and array make the std::get below throw.
  if (IsNull()) data_ = ArrayPtr();
  auto& ptr = std::get<ArrayPtr>(data_);
  if (ptr == nullptr) {
    ptr = std::make_shared<Array>();
  } else if (ptr.use_count() > 1) {
    // Other holders keep the old array. Only this level is copied: nested arrays and objects stay
    // shared until they are changed themselves.
    ptr = std::make_shared<Array>(*ptr);
  }
  return *ptr;
}

Value::Object& Value::MutableObject() {
  if (IsNull()) data_ = ObjectPtr();
  auto& ptr = std::get<ObjectPtr>(data_);
  if (ptr == nullptr) {
    ptr = std::make_shared<ObjectData>();
  } else if (ptr.use_count() > 1) {
    auto copy = std::make_shared<ObjectData>();
    // The written order is left out, since its pointers lead into the old map's nodes.
    copy->members = ptr->members;
    ptr = std::move(copy);
  } else {
    ptr->order.reset();  // the caller may change the members
  }
  return ptr->members;
}

Value& Value::operator[](std::string_view key) {
  Object& object = MutableObject();
  // Searching by string_view first means a std::string key is built only for an insertion. The
  // reference returned points into this value's map, so it lasts only while that member does.
  auto it = object.find(key);
  if (it == object.end()) it = object.emplace(std::string(key), Value()).first;
  return it->second;
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::kNull:
      return true;
    case Value::Kind::kBool:
      return a.AsBool() == b.AsBool();
    case Value::Kind::kInt:
      return a.AsInt() == b.AsInt();
    case Value::Kind::kUint:
      return a.AsUint() == b.AsUint();
    case Value::Kind::kDouble:
      return a.AsDouble() == b.AsDouble();
    case Value::Kind::kString:
      return a.AsString() == b.AsString();
    case Value::Kind::kArray: {
      const auto& x = a.AsArray();
      const auto& y = b.AsArray();
      // Copies sharing one array are equal without a walk through the elements, even if it holds a
      // NaN. Two empty arrays also meet here, both being the static one.
      return &x == &y || x == y;
    }
    case Value::Kind::kObject: {
      const auto& x = a.AsObject();
      const auto& y = b.AsObject();
      return &x == &y || x == y;
    }
    case Value::Kind::kCustom: {
      const auto& x = a.AsCustom();
      const auto& y = b.AsCustom();
      // The pointer test spares the virtual call when both values hold the same record.
      return x == y || x->Equals(*y);
    }
  }
  return false;
}

void Value::FormatGo(std::string& out, const text::Spec& spec) const {
  switch (kind()) {
    case Kind::kNull:
      text::internal::FormatNil(out, spec);
      return;
    case Kind::kBool:
      text::FormatArg(out, spec, AsBool());
      return;
    case Kind::kInt:
      text::FormatArg(out, spec, AsInt());
      return;
    case Kind::kUint:
      text::FormatArg(out, spec, AsUint());
      return;
    case Kind::kDouble:
      text::FormatArg(out, spec, AsDouble());
      return;
    case Kind::kString:
      text::FormatArg(out, spec, AsString());
      return;
    case Kind::kArray:
      text::FormatArg(out, spec, AsArray());
      return;
    case Kind::kObject:
      text::FormatArg(out, spec, AsObject());
      return;
    case Kind::kCustom:
      // The verb is applied to the record's text, as for a string.
      text::FormatArg(out, spec, AsCustom()->Text());
      return;
  }
}

std::string Value::TypeName() const {
  switch (kind()) {
    case Kind::kNull:
      return "<nil>";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int64";
    case Kind::kUint:
      return "uint64";
    case Kind::kDouble:
      return "float64";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "[]interface {}";
    case Kind::kObject:
      return "map[string]interface {}";
    case Kind::kCustom:
      return AsCustom()->TypeName();
  }
  return "<nil>";
}

}  // namespace qel
