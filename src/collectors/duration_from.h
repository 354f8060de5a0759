// Reading a measurement's "duration" from trigger data: the on-demand
// triggers ("nearby_ap.scan", "nearby_ap.start", "qelring.measure") carry
// how long to measure.
#pragma once

#include <chrono>

#include "foundation/errors/error.h"
#include "foundation/events/event.h"
#include "foundation/value/value.h"

namespace qel::collectors {

// "measure trigger missing duration".
extern const Error kErrMissingDuration;
// "measure trigger duration must be a duration string".
extern const Error kErrDurationNotText;
// "measure trigger duration must not be negative".
extern const Error kErrNegativeDuration;

// The "duration" of `data`:
//   - null: zero, no error;
//   - an object (a Result or any text-keyed map) is looked up; any other
//     value counts as an empty object;
//   - no "duration" member: kErrMissingDuration;
//   - a span (a config::Duration or std::chrono::nanoseconds record): that
//     span; a text: parsed in Go's duration notation (the parser's error
//     returned as is, such as `time: invalid duration "x"`);
//   - any other member (a number, null): kErrDurationNotText;
//   - a negative span: kErrNegativeDuration.
Expected<std::chrono::nanoseconds> DurationFromData(const Value& data);

// DurationFromData of the data of the bus event behind `trigger` when its
// Data holds an event (a trigger fired by the bus), else of its own Data (a
// period tick has none: zero).
Expected<std::chrono::nanoseconds> DurationFromEvent(const events::Event& trigger);

}  // namespace qel::collectors
