// Trigger events as a monitor delivers them to a collector, for tests: a
// bus event, the trigger that carries it, and a period's tick.
#pragma once

#include <string>
#include <utility>

#include "foundation/events/event.h"
#include "foundation/value/value.h"

namespace qel::collectors::testing {

// A bus event with a fresh identifier.
inline events::Event BusEvent(std::string key, Value data = Value()) {
  events::Event e;
  e.Key = std::move(key);
  e.Type = "";
  e.Data = std::move(data);
  e.ID = events::NewEventID();
  return e;
}

// The monitor's form of a bus-fired trigger.
inline events::Event TriggerFor(std::string trigger, const events::Event& origin) {
  events::Event e;
  e.Key = std::move(trigger);
  e.Type = "trigger";
  e.Data = events::EventValue(origin);
  e.ID = origin.ID;
  return e;
}

// A period's tick of trigger `trigger`.
inline events::Event Scheduled(std::string trigger) {
  events::Event e;
  e.Key = std::move(trigger);
  e.Type = "schedule";
  e.ID = events::NewEventID();
  return e;
}

}  // namespace qel::collectors::testing
