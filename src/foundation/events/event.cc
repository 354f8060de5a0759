/*
 * Turns event identifiers and records into JSON or dynamic values, recovers typed payloads from
 * such values, and compares result maps. Identifiers are read through the parser of their UUID
 * base type, while payloads are recovered by asking a Value for the type it should hold.
 */
#include "foundation/events/event.h"

#include "foundation/json/any.h"
#include "foundation/json/decode.h"

namespace qel::events {

void UUID::WriteJson(json::Writer& writer) const { writer.String(String()); }

Status UUID::ReadJson(const Value& token) {
  if (!token.IsString()) {
    return Unexpected("json: cannot unmarshal " + json::TokenText(token) +
                      " into Go value of type uuid.UUID");
  }
  // The bytes are replaced only after a successful parse, so bad text leaves the old identifier in
  // place.
  auto parsed = UUIDBytes::Parse(token.AsString());
  if (!parsed) return Unexpected(parsed.error());
  bytes = parsed->bytes;
  return {};
}

std::optional<Event> Event::GetOriginatingEvent() const {
  if (Type != kEventTypeTrigger) return std::nullopt;
  if (const Event* inner = Data.As<Event>()) return *inner;
  return std::nullopt;
}

Value MetadataValue(const CollectorMetadata& metadata) { return json::MakeAny(metadata); }
Value EventValue(const Event& event) { return json::MakeAny(event); }

UUID NewEventID() { return UUID(NewUUID()); }

bool ResultIsEqual(const Result& a, const Result& b) {
  if (a.size() != b.size()) return false;
  // Keys are unique and the sizes match, so finding every key of a in b leaves no room for an
  // extra key in b.
  for (const auto& [key, value] : a) {
    auto it = b.find(key);
    if (it == b.end() || !(it->second == value)) return false;
  }
  return true;
}

bool ResultIsEqual(const std::optional<Result>& a, const std::optional<Result>& b) {
  static const Result kEmpty;
  // Both arguments are plain maps here, which selects the other overload rather than calling this
  // one again.
  return ResultIsEqual(a ? *a : kEmpty, b ? *b : kEmpty);
}

std::optional<Result> AnyToResult(const Value& value) {
  if (value.IsNull()) return std::nullopt;
  if (const Result* object = value.GetIf<Result>()) return *object;
  return Result{};
}

}  // namespace qel::events

QEL_JSON_DECODE_HERE(qel::events::Event);
