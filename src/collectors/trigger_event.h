// Trigger events: what a monitor hands its collector, and how a collector
// reads them.
//
// A trigger event's Key is the recipe trigger's event name (such as
// "content"). Its Type tells why it fired: "schedule" for a tick of the
// trigger's period (a new identifier, no data) or "trigger" for a matching
// bus event (Data holds that whole event, ID is its identifier). Neither
// carries a time or metadata.
#pragma once

#include <optional>
#include <string_view>

#include "foundation/events/event.h"
#include "foundation/value/value.h"

namespace qel::collectors {

// Why a trigger event fired.
enum class TriggerKind {
  kSchedule,  // a tick of the trigger's period
  kBusEvent,  // a bus event matched one of the trigger's "on" entries
  kOther,     // neither (not made by a monitor)
};

// The trigger event of a period tick of trigger `name`.
events::Event ScheduleTriggerEvent(std::string_view name);
// The trigger event of trigger `name` fired by `bus_event`.
events::Event BusTriggerEvent(std::string_view name, const events::Event& bus_event);

TriggerKind KindOf(const events::Event& trigger);

// Whether `trigger` is the implicit "options.changed" trigger of its recipe.
bool IsOptionsChanged(const events::Event& trigger);

// The data of the bus event behind `trigger` (for "options.changed": the new
// typed options); nothing for a trigger not fired by a bus event.
std::optional<Value> OriginatingData(const events::Event& trigger);

}  // namespace qel::collectors
