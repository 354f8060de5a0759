/*
 * Checks the helpers that collectors share for publishing events, reading triggers and passing
 * typed data. Outgoing events go from OutputPublisher to a bus subscription, where the tests read
 * them back. Incoming ones are wrapped by ScheduleTriggerEvent or BusTriggerEvent, and KindOf,
 * OriginatingData and DurationFromEvent then recover their kind and payload. Tables hold most of
 * the edge cases. Each test makes its own bus and events, so the order of the tests does not
 * matter.
 */
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "collectors/bandwidth_event_data.h"
#include "collectors/bus_keys.h"
#include "collectors/collector_base.h"
#include "collectors/duration_from.h"
#include "collectors/options.h"
#include "collectors/output_publisher.h"
#include "collectors/trigger_event.h"
#include "foundation/broadcast/bus.h"
#include "foundation/json/encode.h"
#include "foundation/runtime/manual_clock.h"
#include "shared/config/duration.h"

namespace qel::collectors {
namespace {

using namespace std::chrono_literals;

// The smallest concrete collector: it overrides only Collect, so its Version and Configure are
// those of CollectorBase.
class Plain final : public CollectorBase {
 public:
  Status Collect(const runtime::Context&, runtime::Chan<events::Event>,
                 std::shared_ptr<Output>) override {
    return Ok();
  }
};

// The recipe key and the collector's name are separate inputs. The first becomes the prefix of the
// event key, the second goes into the metadata. The response_lab case gives them different values,
// so mixing them up would fail.
TEST(OutputPublisherTest, PublishesUnderTheRecipeKeyWithTheCollectorsMetadata) {
  struct Case {
    std::string ns, collector, key;
    Value data;
    std::string want_key;
  };
  const std::vector<Case> cases = {
      {"response", "response", "internet.connected", Value("connected"), "response.internet.connected"},
      // A recipe key other than its collector's name keys the events.
      {"response_lab", "response", "firsthop.disconnected", Value(), "response_lab.firsthop.disconnected"},
      {"network", "network", "changed", Value{{"type", "WiFi"}}, "network.changed"},
  };
  // Never advanced, so every published event carries the clock's starting time, which the time
  // check below expects.
  runtime::ManualClock clock;
  auto bus = broadcast::NewNotificationBus();
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  // Subscribed before anything is published, since the loop takes each event from this
  // subscription.
  auto sub = bus->Subscribe(ctx);
  Plain plain;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_key);
    OutputPublisher out(events::CollectorMetadata{c.collector, plain.Version()}, c.ns, bus, clock);
    out.Event(c.key, c.data);
    // Does not wait: the event must already be in the subscriber's buffer when Event returns.
    // Taking it out in each round also leaves the buffer empty for the next case.
    auto got = sub.TryReceive();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Key, c.want_key);
    // Published events have the empty type (not "event").
    EXPECT_EQ(got->Type, "");
    const auto* meta = got->Metadata.As<events::CollectorMetadata>();
    ASSERT_NE(meta, nullptr);
    EXPECT_EQ(meta->CollectorID, c.collector);
    EXPECT_EQ(meta->CollectorVersion, "0.1.0");
    EXPECT_EQ(got->Data, c.data);
    EXPECT_EQ(got->Time.UnixMilli(), 1704067200000);
    EXPECT_FALSE(got->ID.IsNil());
    EXPECT_FALSE(got->IsIncomplete);
  }
  cancel();
}

// Build makes an event without publishing it, so two events with the same key can be compared
// directly. Their identifiers must differ even though their content is the same.
TEST(OutputPublisherTest, EventsHaveFreshIdentifiersAndWriteTheirTypeEmpty) {
  auto bus = broadcast::NewNotificationBus();
  OutputPublisher out(events::CollectorMetadata{"runtime", "0.1.0"}, "runtime", bus);
  events::Event a = out.Build("started", Value());
  events::Event b = out.Build("started", Value());
  EXPECT_NE(a.ID, b.ID);
  auto text = json::Marshal(a);
  ASSERT_TRUE(text.has_value());
  // Pins the order of the written fields as well as their values. The search covers only the
  // middle of the text, because the identifier and the time change from run to run.
  EXPECT_NE(text->find(R"("key":"runtime.started","type":"","metadata":{"collectorId":"runtime","collectorVersion":"0.1.0"},"time":)"),
            std::string::npos)
      << *text;
  // Null data is left out of the text altogether and not written as null.
  EXPECT_EQ(text->find("\"data\""), std::string::npos) << *text;
}

// The publishing thread is also the only one that could read, so a publisher that waited for room
// would hang this test.
TEST(OutputPublisherTest, PublishingWithNoRoomNeverBlocks) {
  auto bus = broadcast::NewNotificationBus();
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  auto sub = bus->Subscribe(ctx);  // never read
  OutputPublisher out(events::CollectorMetadata{"network", "0.1.0"}, "network", bus);
  // Publishes three times what the buffer holds. The subscription ends up exactly full and the
  // other two thirds are dropped without an error.
  for (size_t i = 0; i < 3 * broadcast::kBusBufferSize; ++i) out.Event("changed", Value());
  EXPECT_EQ(sub.Len(), broadcast::kBusBufferSize);
  cancel();
}

// Missing data means a duration of zero, but data without a usable duration entry is an error.
// Negative values are refused whether they come as text or as a typed duration.
TEST(DurationFromDataTest, Table) {
  struct Case {
    std::string name;
    Value data;
    // When empty, the case expects a failure with the message in error; otherwise that message is
    // unused.
    std::optional<std::chrono::nanoseconds> want;
    std::string error;
  };
  // Compound text is summed: 1m30.5s is 60 s plus 30.5 s, or 90500 ms. A bare 0 is accepted
  // without a unit, while a bare 5 is not. A null entry counts as present but of the wrong type,
  // so its message differs from that of a missing entry.
  const std::vector<Case> cases = {
      {"no data", Value(), 0ns, ""},
      {"text", Value{{"duration", "90s"}}, 90s, ""},
      {"compound text", Value{{"duration", "1m30.5s"}}, 90500ms, ""},
      {"zero text", Value{{"duration", "0"}}, 0ns, ""},
      {"span record", Value{{"duration", json::MakeAny(config::Duration(2min))}}, 2min, ""},
      {"negative text", Value{{"duration", "-5s"}}, std::nullopt,
       "measure trigger duration must not be negative"},
      {"negative span", Value{{"duration", json::MakeAny(config::Duration(-1s))}}, std::nullopt,
       "measure trigger duration must not be negative"},
      {"number", Value{{"duration", 5}}, std::nullopt,
       "measure trigger duration must be a duration string"},
      {"null entry", Value{{"duration", nullptr}}, std::nullopt,
       "measure trigger duration must be a duration string"},
      {"no entry", Value{{"other", "5s"}}, std::nullopt, "measure trigger missing duration"},
      {"empty map", Value(Value::Object{}), std::nullopt, "measure trigger missing duration"},
      // Data that is not a map counts as an empty one.
      {"text data", Value("90s"), std::nullopt, "measure trigger missing duration"},
      {"bad text", Value{{"duration", "soon"}}, std::nullopt, "time: invalid duration \"soon\""},
      {"unit missing", Value{{"duration", "5"}}, std::nullopt,
       "time: missing unit in duration \"5\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DurationFromData(c.data);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
  // Callers can recognise this error by its identity, so the check does not rest on the message
  // text alone.
  EXPECT_TRUE(Is(DurationFromData(Value{{"duration", 5}}).error(), kErrDurationNotText));
}

// Covers three sources: a trigger fired by a bus event gives that event's duration, a schedule
// tick has no data and gives zero, and an event that wraps nothing is read from its own data.
TEST(DurationFromEventTest, ReadsTheBusEventBehindATriggerOrItsOwnData) {
  events::Event scan;
  scan.Key = std::string(kKeyNearbyAPScan);
  scan.Data = Value{{"duration", "30s"}};
  scan.ID = events::NewEventID();

  auto fired = DurationFromEvent(BusTriggerEvent("scan", scan));
  ASSERT_TRUE(fired.has_value());
  EXPECT_EQ(*fired, 30s);

  auto tick = DurationFromEvent(ScheduleTriggerEvent("scan"));
  ASSERT_TRUE(tick.has_value());
  EXPECT_EQ(*tick, 0ns);

  // Has neither a trigger type nor a wrapped event. The error for the negative value shows that
  // its own data was read, as skipping it would have given zero.
  events::Event direct;
  direct.Data = Value{{"duration", "-1s"}};
  EXPECT_EQ(DurationFromEvent(direct).error().Message(),
            "measure trigger duration must not be negative");
}

// Shows that the kind of a trigger depends on both its type and what its data holds, not on its
// key.
TEST(TriggerEventTest, KindsTable) {
  events::Event bus_event;
  bus_event.Key = "network.changed";
  bus_event.Data = Value{{"type", "WiFi"}};
  bus_event.Time = qeltime::Time::FromUnixMilli(1700000000123);
  bus_event.ID = events::NewEventID();

  events::Event options_event;
  options_event.Key = OptionsChangedKey("nearby_ap");
  options_event.Data = Value{{"poll_interval", "30s"}};
  options_event.ID = events::NewEventID();

  // Has the type of a bus trigger but carries a plain map. It must be classed as kOther and report
  // no originating data, so the type alone does not decide.
  events::Event not_from_monitor;
  not_from_monitor.Key = "refresh";
  not_from_monitor.Type = std::string(events::kEventTypeTrigger);
  not_from_monitor.Data = Value{{"a", 1}};  // a Result, not an event

  struct Case {
    std::string name;
    events::Event trigger;
    TriggerKind kind;
    std::string type;
    bool options_changed;
    // Empty means that there is no originating event, which differs from an originating event
    // whose data is null.
    std::optional<Value> origin_data;
  };
  // The two options.changed cases share a key but differ in kind. Only the one fired by a bus
  // event counts as an options change, so a schedule entry that happens to have that name is not
  // taken for new options.
  const std::vector<Case> cases = {
      {"period tick", ScheduleTriggerEvent("content"), TriggerKind::kSchedule, "schedule", false,
       std::nullopt},
      {"bus event", BusTriggerEvent("refresh", bus_event), TriggerKind::kBusEvent, "trigger", false,
       bus_event.Data},
      {"implicit options trigger", BusTriggerEvent("options.changed", options_event),
       TriggerKind::kBusEvent, "trigger", true, options_event.Data},
      {"a tick named like the implicit trigger", ScheduleTriggerEvent("options.changed"),
       TriggerKind::kSchedule, "schedule", false, std::nullopt},
      {"trigger type holding a result", not_from_monitor, TriggerKind::kOther, "trigger", false,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KindOf(c.trigger), c.kind);
    EXPECT_EQ(c.trigger.Type, c.type);
    EXPECT_EQ(IsOptionsChanged(c.trigger), c.options_changed);
    EXPECT_EQ(OriginatingData(c.trigger), c.origin_data);
    // Neither kind carries a time or metadata.
    EXPECT_TRUE(c.trigger.Time.IsZero());
    EXPECT_TRUE(c.trigger.Metadata.IsNull());
  }

  // The trigger has the key it was given but takes over the bus event's ID, so work started by it
  // can be traced to its cause. The wrapped event comes back unchanged, with its own key and time.
  events::Event fired = BusTriggerEvent("refresh", bus_event);
  EXPECT_EQ(fired.Key, "refresh");
  EXPECT_EQ(fired.ID, bus_event.ID);
  ASSERT_TRUE(fired.GetOriginatingEvent().has_value());
  EXPECT_EQ(*fired.GetOriginatingEvent(), bus_event);

  // A tick has no event behind it to take an ID from, so each one gets a fresh ID, even under the
  // same key.
  events::Event a = ScheduleTriggerEvent("content");
  events::Event b = ScheduleTriggerEvent("content");
  EXPECT_FALSE(a.ID.IsNil());
  EXPECT_NE(a.ID, b.ID);
  EXPECT_TRUE(a.Data.IsNull());
}

// The first argument is the prefix and the second the full key, so the order matters:
// response.internet.connected does not match the shorter response.internet. An empty prefix
// matches any key, and case counts.
TEST(BusKeysTest, PrefixMatchingTable) {
  struct Case {
    std::string on, key;
    bool match;
  };
  const std::vector<Case> cases = {
      {"network.changed", "network.changed", true},
      {"response.internet.", "response.internet.connected", true},
      {"response.internet.", "response.internet.unresponsive", true},
      {"response.internet.connected", "response.internet", false},
      {"", "anything.at.all", true},
      {"runtime.paused", "runtime.pausedForGood", true},  // a plain prefix test
      {"runtime.paused", "Runtime.paused", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KeyMatches(c.on, c.key), c.match) << c.on << " / " << c.key;
  }
  EXPECT_EQ(Namespaced("bandwidth", "content"), "bandwidth.content");
  EXPECT_EQ(OptionsChangedKey("response"), "response.options.changed");
}

// Options keep their concrete type inside the value. Asking for another collector's type gives a
// null pointer and no conversion, so callers must check the result before using it.
TEST(OptionsTest, TypedOptionsTravelAsTheirRecord) {
  // Options that hold no collector's record become a null value, not an empty record.
  EXPECT_TRUE(OptionsValue(config::CollectorOptions{}).IsNull());

  config::NearbyAPCollectorConfig nearby;
  nearby.PollInterval = config::Duration(30s);
  Value held = OptionsValue(config::CollectorOptions{nearby});
  const auto* got = OptionsAs<config::NearbyAPCollectorConfig>(held);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->PollInterval.value(), 30s);
  EXPECT_EQ(OptionsAs<config::BandwidthCollectorConfig>(held), nullptr);
}

// As returns the record only when the value was made from one. A map with the same field name is
// not converted, and a null value gives a null pointer too.
TEST(BandwidthEventDataTest, TravelsAsATypedRecordAndOtherDataIsNone) {
  config::BandwidthCollectorConfig top;
  top.TopSpeedDown.ThreadCount = 4;
  Value data = BandwidthEventValue(BandwidthEventData{"cmd-9", top});
  const auto* got = data.As<BandwidthEventData>();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->CommandID, "cmd-9");
  ASSERT_TRUE(got->Config.has_value());
  EXPECT_EQ(got->Config->TopSpeedDown.ThreadCount, 4);
  Value map_data{{"CommandID", "cmd-9"}};  // a map, as the API route sends
  EXPECT_EQ(map_data.As<BandwidthEventData>(), nullptr);
  EXPECT_EQ(Value().As<BandwidthEventData>(), nullptr);
  // An absent Config is written as null instead of being left out, unlike the null data of an
  // event.
  auto text = json::Marshal(BandwidthEventData{"cmd-1", std::nullopt});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"CommandID":"cmd-1","Config":null})");
}

// The base Configure accepts both a map it knows nothing about and a null value. A collector that
// needs particular options therefore has to override it and do its own checking.
TEST(CollectorBaseTest, VersionAndPermissiveConfigure) {
  Plain plain;
  EXPECT_EQ(plain.Version(), "0.1.0");
  EXPECT_TRUE(plain.Configure(Value{{"anything", 1}}).has_value());
  EXPECT_TRUE(plain.Configure(Value()).has_value());
}

}  // namespace
}  // namespace qel::collectors
