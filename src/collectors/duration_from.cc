/*
 * Turns trigger data into a span that is never negative: the event form unwraps one level of bus
 * event, then the data form finds the member, converts it and checks its sign.
 */
#include "collectors/duration_from.h"

#include "foundation/text/duration.h"
#include "shared/config/duration.h"

namespace qel::collectors {

const Error kErrMissingDuration("measure trigger missing duration");
const Error kErrDurationNotText("measure trigger duration must be a duration string");
const Error kErrNegativeDuration("measure trigger duration must not be negative");

namespace {

Expected<std::chrono::nanoseconds> SpanOf(const Value& entry) {
  if (const auto* d = entry.As<config::Duration>()) return d->value();
  if (const auto* d = entry.As<std::chrono::nanoseconds>()) return *d;
  if (const auto* text = entry.GetIf<std::string>()) return text::ParseDuration(*text);
  return Unexpected(kErrDurationNotText);
}

}  // namespace

Expected<std::chrono::nanoseconds> DurationFromData(const Value& data) {
  // Has to come before the lookup: a null holds no member either, and would be reported as missing
  // instead of zero.
  if (data.IsNull()) return std::chrono::nanoseconds(0);
  const Value* entry = data.Find("duration");  // nullptr for a non-object too
  if (entry == nullptr) return Unexpected(kErrMissingDuration);
  auto span = SpanOf(*entry);
  if (!span) return span;
  // One check covers every accepted form, so the text "-5s" parses and is then refused here.
  if (span->count() < 0) return Unexpected(kErrNegativeDuration);
  return span;
}

Expected<std::chrono::nanoseconds> DurationFromEvent(const events::Event& trigger) {
  if (const auto* inner = trigger.Data.As<events::Event>()) return DurationFromData(inner->Data);
  return DurationFromData(trigger.Data);
}

}  // namespace qel::collectors
