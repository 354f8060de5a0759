/*
 * Masking runs rule by rule: a rule that applies at the given level reads the value, masks the
 * part it names and writes that part back. Each rule reads the value afresh, so it sees what
 * earlier rules wrote.
 */
#include "records/privacy/anonymizer.h"

#include <optional>

#include "foundation/log/log.h"
#include "foundation/value/value.h"
#include "records/privacy/mask.h"

namespace qel::privacy {
namespace {

// The masked form of `target`, or nothing when the mask type does not suit it.
std::optional<Value> AnonymizeValue(MaskType mask_type, const Value& target) {
  if (const double* d = target.GetIf<double>()) {
    if (mask_type == MaskTypeLocation) return Value(RoundCoordinate(*d));
    return std::nullopt;
  }
  if (const std::string* s = target.GetIf<std::string>()) {
    if (mask_type == MaskTypeString) return Value(AnonymizeString(*s));
    if (mask_type == MaskTypeIP) return Value(AnonymizeIP(*s));
  }
  return std::nullopt;
}

void AnonymizeField(std::string_view field, MaskType mask_type, collections::Comparable& value) {
  // Kept in a local because `target` points into it and must stay valid until the masked form is
  // made.
  const Value whole = value.Value();
  const Value* target = nullptr;
  // Stays empty for a plain text or double, where Set replaces the whole value; an object sets the
  // entry named by the field.
  std::string_view key;
  if (whole.IsDouble() || whole.IsString()) {
    target = &whole;
  } else if (whole.IsObject()) {
    target = whole.Find(field);
    key = field;
  }
  if (target == nullptr) return;
  auto masked = AnonymizeValue(mask_type, *target);
  if (!masked) return;
  if (auto st = value.Set(key, *masked); !st) {
    log::Error("failed to set anonymized value", {{"field", field}, {"error", st.error()}});
  }
}

}  // namespace

void Anonymizer::AnonymizeComparable(const IdentifiableLevelType& level,
                                     collections::Comparable& value) const {
  const int rank = level.Rank();
  for (const auto& [field, rule] : masking_rules_) {
    // The comparison is strict, so a level equal to the rule's own shows the field unmasked.
    if (rank < rule.IdentifiableLevel.Rank()) AnonymizeField(field, rule.MaskType, value);
  }
}

}  // namespace qel::privacy
