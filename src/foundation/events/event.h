// The record carried on the notification bus and handed from a monitor to its
// collector, with its kind, result map and collector metadata.
//
// Events are plain values, copied into every subscriber's queue; the values
// their Metadata and Data reference are shared and never changed after
// publishing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "foundation/events/uuid.h"
#include "foundation/json/decode_decl.h"
#include "foundation/json/fields.h"
#include "foundation/qeltime/time.h"
#include "foundation/value/value.h"

namespace qel::events {

// The kind of an event: empty for events published by collectors and the
// sensor core, "trigger" or "schedule" for what a monitor hands its collector.
using EventType = std::string;
inline constexpr std::string_view kEventTypeTrigger = "trigger";
inline constexpr std::string_view kEventTypeSchedule = "schedule";

// The usual payload of collector events: text keys to values of any kind.
using Result = Value::Object;

// An event's identifier: 16 bytes, written in JSON as the canonical text.
struct UUID : UUIDBytes {
  UUID() = default;
  UUID(const UUIDBytes& b) : UUIDBytes(b) {}
  void WriteJson(json::Writer& writer) const;
  Status ReadJson(const Value& token);
};

struct CollectorMetadata {
  // The collector's name from the recipe.
  std::string CollectorID;
  // What the collector reports as its version.
  std::string CollectorVersion;

  friend bool operator==(const CollectorMetadata&, const CollectorMetadata&) = default;
  static constexpr std::string_view kTypeName = "events.CollectorMetadata";
  static constexpr auto kJsonFields = std::tuple{
      json::Field("collectorId", &CollectorMetadata::CollectorID),
      json::Field("collectorVersion", &CollectorMetadata::CollectorVersion),
  };
};

struct Event {
  // Such as "network.changed": a collector's events are keyed by its recipe
  // key, a dot and the event's name.
  std::string Key;
  EventType Type;
  // For events published by a collector, its CollectorMetadata.
  Value Metadata;
  // Most often a Result; for a trigger event the originating Event.
  Value Data;
  // Marks a partial sample.
  bool IsIncomplete = false;
  qeltime::Time Time;
  UUID ID;

  friend bool operator==(const Event&, const Event&) = default;
  static constexpr std::string_view kTypeName = "events.Event";
  static constexpr auto kJsonFields = std::tuple{
      json::Field("key", &Event::Key),
      json::Field("type", &Event::Type),
      json::Field("metadata", &Event::Metadata, json::kOmitEmpty),
      json::Field("data", &Event::Data, json::kOmitEmpty),
      json::Field("isSample", &Event::IsIncomplete, json::kOmitEmpty),
      json::Field("time", &Event::Time),
      json::Field("id", &Event::ID),
  };

  // When this is a trigger event whose Data holds an Event, a copy of that
  // inner event; otherwise nothing. Collectors use it to reach the bus event
  // behind a trigger.
  std::optional<Event> GetOriginatingEvent() const;
};

// The value placed in an event's Metadata or Data for a typed record.
Value MetadataValue(const CollectorMetadata& metadata);
Value EventValue(const Event& event);

// A new version-7 identifier for an event (see NewUUID).
UUID NewEventID();

// True when both maps have the same number of entries and every key of `a` is
// present in `b` with a deeply equal value (same kind and content, recursively);
// an absent map counts as empty.
bool ResultIsEqual(const std::optional<Result>& a, const std::optional<Result>& b);
bool ResultIsEqual(const Result& a, const Result& b);

// `value` as a Result: nothing when it is null; the map itself when it holds an
// object (a Result or a map from text to any value); an empty Result otherwise.
std::optional<Result> AnyToResult(const Value& value);

}  // namespace qel::events

// Event records are read in many places; their decoder is compiled once.
QEL_JSON_DECODED_IN_ONE_FILE(qel::events::Event);
