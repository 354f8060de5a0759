// Discrete values: keyed latest-value slots (network interface, public
// address, connection states, ...) with a declared value type, allowed
// values, flags and optional masking, and the stored value with the JSON form
// the sensor API serves.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/collections/comparable.h"
#include "foundation/errors/error.h"
#include "foundation/qeltime/time.h"
#include "records/privacy/anonymizer.h"

namespace qel::json {
class Writer;
}

namespace qel::types {

// "discrete value type mismatch" and "enum value not allowed": the two
// failures of Discrete::Set, compared by identity.
extern const Error kDiscreteTypeMismatch;
extern const Error kEnumValueNotAllowed;

// The kind of value a discrete accepts. Any other number accepts any value.
enum DiscreteType : int {
  DiscreteTypeAny = 0,
  DiscreteTypeString = 1,
  DiscreteTypeInt = 2,    // signed 64-bit integer
  DiscreteTypeFloat = 3,  // double
  DiscreteTypeMap = 4,    // map from text to any value
};

// One stored value. Values are shared by pointer once stored and never
// changed afterwards.
struct DiscreteValue {
  std::string Key;
  // The zero time means none.
  qeltime::Time Timestamp;
  collections::ComparablePtr Value;

  // {"key": ..., "timestamp": Unix ms or null for the zero time, "value": the
  // value's own Encode output}; fails with Encode's error.
  Expected<std::string> MarshalJSON() const;
  // The same form into a writer (for lists of values); Encode's error is
  // recorded in the writer.
  void WriteJson(json::Writer& writer) const;
  // A copy sharing the same Comparable.
  DiscreteValue Clone() const { return *this; }
  // Same key and Equals values; timestamps are not compared.
  bool IsDuplicate(const DiscreteValue& other) const;
};

// A keyed latest-value slot. Configured once at registration (the With*
// calls), then shared by the store's writers and readers: Set, the flag reads
// and AnonymizeAsNeeded take the slot's mutex. Latest never waits for Set's
// checks: the current value sits behind a lock of its own that is held only to
// copy or swap one pointer. (libstdc++ 12's std::atomic<std::shared_ptr> is
// not used: its load releases its internal lock with relaxed order, a data
// race under the memory model that ThreadSanitizer reports.)
class Discrete {
 public:
  // A map-typed slot without flags, value or anonymizer, accepting only values
  // that Equals one of `enum_values` (any value when empty).
  Discrete(std::string key, std::vector<collections::ComparablePtr> enum_values);

  Discrete(const Discrete&) = delete;
  Discrete& operator=(const Discrete&) = delete;

  const std::string& Key() const { return key_; }

  Discrete& WithType(DiscreteType type);
  // The value survives the store's clearing.
  Discrete& WithPersist();
  // The sensor API may write the value.
  Discrete& WithAllowExternalSource();
  Discrete& WithAnonymizer(privacy::Anonymizer anonymizer);

  bool Persist() const;
  bool IsAllowExternalSource() const;
  DiscreteType Type() const;

  // Masks `value` in place for `level` when the slot has an anonymizer.
  void AnonymizeAsNeeded(const privacy::IdentifiableLevelType& level,
                         collections::Comparable& value) const;

  // Stores `value` as the current value. Returns false (no change, the older
  // value and timestamp stay) when it duplicates the current value; fails with
  // kDiscreteTypeMismatch when its kind is not the slot's type and with
  // kEnumValueNotAllowed when it is none of the allowed values.
  Expected<bool> Set(DiscreteValue value);

  // The current value, or null when empty.
  std::shared_ptr<const DiscreteValue> Latest() const;
  // Empties the slot.
  void Clear();

 private:
  bool IsTypeAllowed(const DiscreteValue& value) const;
  bool IsAllowed(const DiscreteValue& value) const;

  mutable std::mutex mu_;
  const std::string key_;
  const std::vector<collections::ComparablePtr> enum_values_;
  DiscreteType expected_type_ = DiscreteTypeMap;
  bool persist_ = false;
  bool allow_external_source_ = false;
  mutable std::mutex latest_mu_;  // taken after mu_, never before it
  std::shared_ptr<const DiscreteValue> latest_;
  std::optional<privacy::Anonymizer> anonymizer_;
};

// Go-style constructor spelling; the slot is shared by pointer.
std::shared_ptr<Discrete> NewDiscrete(std::string key,
                                      std::vector<collections::ComparablePtr> enum_values = {});

}  // namespace qel::types
