/*
 * Keeps a privacy level as the exact text it was given and interprets it only when it is read. An
 * unset level therefore prints and ranks as "minimal" but is still written to JSON as the empty
 * text.
 */
#include "shared/config/types.h"

#include "foundation/json/errors.h"
#include "foundation/json/writer.h"
#include "foundation/value/value.h"

namespace qel::config {

std::string IdentifiableLevelType::String() const {
  return level_.empty() ? std::string(kIdentifiableLevelMinimal) : level_;
}

int IdentifiableLevelType::Rank() const {
  if (level_ == kIdentifiableLevelNone) return 0;
  if (level_ == kIdentifiableLevelFull) return 2;
  return 1;
}

void IdentifiableLevelType::WriteJson(json::Writer& writer) const { writer.String(level_); }

Status IdentifiableLevelType::ReadJson(const Value& value) {
  // Null and wrong kinds both return before level_ is assigned, so the earlier level survives
  // either way.
  if (value.IsNull()) return {};
  if (!value.IsString()) {
    const char* kind = value.IsBool()     ? "bool"
                       : value.IsNumber() ? "number"
                       : value.IsArray()  ? "array"
                                          : "object";
    return Unexpected(Error(
        std::make_shared<json::UnmarshalTypeError>(kind, "config.IdentifiableLevelType", "", "")));
  }
  level_ = value.AsString();
  return {};
}

}  // namespace qel::config
