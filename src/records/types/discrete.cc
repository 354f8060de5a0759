/*
 * Keeps the latest accepted value of a keyed slot and turns stored values into JSON. A writer
 * hands a value to Set, which compares it with the current one, tests its kind and the allowed
 * list, then swaps in a pointer to a const object; readers fetch that pointer through Latest. Two
 * mutexes split the work: mu_ covers the settings and the whole of Set, so writers run one after
 * another, while latest_mu_ covers the pointer alone. Set takes mu_ first and latest_mu_ inside
 * it, and new code must keep that order.
 */
#include "records/types/discrete.h"

#include "foundation/json/writer.h"
#include "foundation/value/value.h"

namespace qel::types {

const Error kDiscreteTypeMismatch("discrete value type mismatch");
const Error kEnumValueNotAllowed("enum value not allowed");

namespace {

// Two null pointers count as equal and a null never equals a value, so a null entry in the allowed
// list admits a DiscreteValue without a Value.
bool SameValue(const collections::Comparable* a, const collections::Comparable* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return a->Equals(b);
}

}  // namespace

Expected<std::string> DiscreteValue::MarshalJSON() const {
  json::Writer writer;
  WriteJson(writer);
  return writer.Finish();
}

void DiscreteValue::WriteJson(json::Writer& writer) const {
  // Encode first: on failure nothing of this value is written.
  std::string encoded = "null";
  if (Value != nullptr) {
    auto e = Value->Encode();
    if (!e) {
      writer.Fail(e.error());
      return;
    }
    encoded = std::move(*e);
  }
  writer.BeginObject();
  writer.PlainKey("key");
  writer.String(Key);
  writer.PlainKey("timestamp");
  if (Timestamp.IsZero()) {
    writer.Null();
  } else {
    writer.Int(Timestamp.UnixMilli());
  }
  writer.PlainKey("value");
  writer.RawValue(encoded);
  writer.EndObject();
}

bool DiscreteValue::IsDuplicate(const DiscreteValue& other) const {
  return Key == other.Key && SameValue(Value.get(), other.Value.get());
}

Discrete::Discrete(std::string key, std::vector<collections::ComparablePtr> enum_values)
    : key_(std::move(key)), enum_values_(std::move(enum_values)) {}

std::shared_ptr<Discrete> NewDiscrete(std::string key,
                                      std::vector<collections::ComparablePtr> enum_values) {
  return std::make_shared<Discrete>(std::move(key), std::move(enum_values));
}

Discrete& Discrete::WithType(DiscreteType type) {
  std::lock_guard lock(mu_);
  expected_type_ = type;
  return *this;
}

Discrete& Discrete::WithPersist() {
  std::lock_guard lock(mu_);
  persist_ = true;
  return *this;
}

Discrete& Discrete::WithAllowExternalSource() {
  std::lock_guard lock(mu_);
  allow_external_source_ = true;
  return *this;
}

Discrete& Discrete::WithAnonymizer(privacy::Anonymizer anonymizer) {
  std::lock_guard lock(mu_);
  anonymizer_.emplace(std::move(anonymizer));
  return *this;
}

bool Discrete::Persist() const {
  std::lock_guard lock(mu_);
  return persist_;
}

bool Discrete::IsAllowExternalSource() const {
  std::lock_guard lock(mu_);
  return allow_external_source_;
}

DiscreteType Discrete::Type() const {
  std::lock_guard lock(mu_);
  return expected_type_;
}

void Discrete::AnonymizeAsNeeded(const privacy::IdentifiableLevelType& level,
                                 collections::Comparable& value) const {
  std::lock_guard lock(mu_);
  if (anonymizer_) anonymizer_->AnonymizeComparable(level, value);
}

// Runs with mu_ already held by Set, so it reads expected_type_ directly; calling Type() here
// would lock the same non-recursive mutex twice. A missing Value is tested as a default
// qel::Value.
bool Discrete::IsTypeAllowed(const DiscreteValue& value) const {
  const qel::Value v = value.Value != nullptr ? value.Value->Value() : qel::Value();
  switch (expected_type_) {
    case DiscreteTypeString:
      return v.IsString();
    case DiscreteTypeInt:
      return v.IsInt();
    case DiscreteTypeFloat:
      return v.IsDouble();
    case DiscreteTypeMap:
      // A nil map reads as null but is still a map.
      return v.IsObject() ||
             dynamic_cast<const collections::MapComparable<std::string, qel::Value>*>(
                 value.Value.get()) != nullptr;
    default:
      return true;
  }
}

bool Discrete::IsAllowed(const DiscreteValue& value) const {
  if (enum_values_.empty()) return true;
  for (const auto& allowed : enum_values_) {
    if (SameValue(allowed.get(), value.Value.get())) return true;
  }
  return false;
}

Expected<bool> Discrete::Set(DiscreteValue value) {
  std::lock_guard lock(mu_);
  // The duplicate test precedes the other checks, so resending the current value gives false
  // rather than an error. The same key and value at 1000 ms and again at 2000 ms leaves the 1000
  // ms timestamp stored.
  if (auto current = Latest(); current != nullptr && current->IsDuplicate(value)) {
    return false;
  }
  if (!IsTypeAllowed(value)) return Unexpected(kDiscreteTypeMismatch);
  if (!IsAllowed(value)) return Unexpected(kEnumValueNotAllowed);
  auto stored = std::make_shared<const DiscreteValue>(std::move(value));
  {
    std::lock_guard latest_lock(latest_mu_);
    latest_.swap(stored);
  }
  // The replaced value (now in `stored`) is released outside the lock.
  return true;
}

std::shared_ptr<const DiscreteValue> Discrete::Latest() const {
  std::lock_guard lock(latest_mu_);
  return latest_;
}

void Discrete::Clear() {
  // Declared before the lock so that it is destroyed after it: if this was the last reference, the
  // old value's destructor runs with latest_mu_ already free.
  std::shared_ptr<const DiscreteValue> old;
  std::lock_guard lock(latest_mu_);
  latest_.swap(old);
}

}  // namespace qel::types
