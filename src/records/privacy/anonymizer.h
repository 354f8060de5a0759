// Rule-driven masking of the fields of a discrete value for a privacy level.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "foundation/collections/comparable.h"
#include "shared/config/types.h"

namespace qel::privacy {

using IdentifiableLevelType = config::IdentifiableLevelType;

// How a field is masked.
enum MaskType : int {
  MaskTypeString = 0,    // a text, through AnonymizeString
  MaskTypeIP = 1,        // a text, through AnonymizeIP
  MaskTypeLocation = 2,  // a double, rounded to 2 decimals
};

struct MaskRule {
  // The lowest level at which the field is shown unmasked: a rule at "full"
  // masks at "minimal" and "none", a rule at "minimal" at "none" only, a rule
  // at "none" never.
  IdentifiableLevelType IdentifiableLevel;
  privacy::MaskType MaskType = MaskTypeString;
};

// Field name to rule. For a plain text or double value every rule applies to
// the whole value, so such a value carries one rule.
using MaskingRules = std::map<std::string, MaskRule, std::less<>>;

// Masks the fields of values by fixed rules. Immutable once made, so it may be
// shared between threads.
class Anonymizer {
 public:
  explicit Anonymizer(MaskingRules rules) : masking_rules_(std::move(rules)) {}

  // Masks `value` in place for `level`: every rule whose level ranks above
  // `level` masks its field. A map value is masked entry by entry (a missing
  // entry is left alone); a text or double value is masked as a whole. Values
  // of other kinds, and mask types that do not suit the value (a location
  // mask on a text, a text mask on a number), are left unchanged. A masked
  // value that cannot be written back is logged ("failed to set anonymized
  // value") and stays unmasked.
  void AnonymizeComparable(const IdentifiableLevelType& level,
                           collections::Comparable& value) const;

  const MaskingRules& rules() const { return masking_rules_; }

 private:
  const MaskingRules masking_rules_;
};

inline Anonymizer NewAnonymizer(MaskingRules rules) { return Anonymizer(std::move(rules)); }

}  // namespace qel::privacy
