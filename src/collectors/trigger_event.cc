/*
 * Builds the two forms of trigger event and classifies received ones by the fields the builders
 * set, so both sides have to change together.
 */
#include "collectors/trigger_event.h"

#include <string>

#include "collectors/bus_keys.h"

namespace qel::collectors {

events::Event ScheduleTriggerEvent(std::string_view name) {
  events::Event event;
  event.Key = std::string(name);
  event.Type = std::string(events::kEventTypeSchedule);
  event.ID = events::NewEventID();
  return event;
}

events::Event BusTriggerEvent(std::string_view name, const events::Event& bus_event) {
  events::Event event;
  event.Key = std::string(name);
  event.Type = std::string(events::kEventTypeTrigger);
  event.Data = events::EventValue(bus_event);
  event.ID = bus_event.ID;
  return event;
}

// The schedule type is tested first and settles the matter. Otherwise the presence of an
// originating event decides, not the type text.
TriggerKind KindOf(const events::Event& trigger) {
  if (trigger.Type == events::kEventTypeSchedule) return TriggerKind::kSchedule;
  if (trigger.GetOriginatingEvent()) return TriggerKind::kBusEvent;
  return TriggerKind::kOther;
}

// The key alone is not enough: a schedule tick with the same name yields false.
bool IsOptionsChanged(const events::Event& trigger) {
  return trigger.Key == kOptionsChangedTrigger && KindOf(trigger) == TriggerKind::kBusEvent;
}

std::optional<Value> OriginatingData(const events::Event& trigger) {
  auto origin = trigger.GetOriginatingEvent();
  if (!origin) return std::nullopt;
  return origin->Data;
}

}  // namespace qel::collectors
