/*
 * Checks the JSON form of events, the lookup of the event behind a trigger, and the comparison and
 * conversion of results. One fixed ID keeps the expected JSON text constant. The round trip
 * marshals an event, compares the text, then reads that same text into a new event and compares
 * field by field, because metadata does not come back in the form it had.
 */
#include "foundation/events/event.h"

#include <gtest/gtest.h>

#include "foundation/json/decode.h"
#include "foundation/json/encode.h"

namespace qel::events {
namespace {

UUID FixedID() { return UUID(*UUIDBytes::Parse("0189c7a4-1b2c-7def-8123-456789abcdef")); }

TEST(EventTest, MinimalEventWritesOnlyItsFixedKeys) {
  Event e;
  e.Key = "network.changed";
  e.Time = qeltime::Time::FromUnix(1700000000, 123'000'000);
  e.ID = FixedID();
  // Time is written in milliseconds: 1700000000 s and 123000000 ns give 1700000000123. The empty
  // type is still written, whereas metadata, data and isSample are left out when unset.
  EXPECT_EQ(json::Marshal(e).value(),
            R"({"key":"network.changed","type":"","time":1700000000123,)"
            R"("id":"0189c7a4-1b2c-7def-8123-456789abcdef"})");
}

TEST(EventTest, FullEventRoundTrips) {
  Event e;
  e.Key = "response.internet";
  e.Metadata = MetadataValue({"response", "1.2.0"});
  e.Data = Value{{"rtt_us", 1200}, {"state", "connected"}};
  e.IsIncomplete = true;
  e.ID = FixedID();
  std::string text = json::Marshal(e).value();
  // Time was not set, so it is the zero time, the start of year 1, which is -62135596800 seconds
  // from the Unix epoch and is written in milliseconds.
  EXPECT_EQ(text,
            R"({"key":"response.internet","type":"",)"
            R"("metadata":{"collectorId":"response","collectorVersion":"1.2.0"},)"
            R"("data":{"rtt_us":1200,"state":"connected"},"isSample":true,)"
            R"("time":-62135596800000,"id":"0189c7a4-1b2c-7def-8123-456789abcdef"})");
  Event back;
  ASSERT_TRUE(json::Unmarshal(text, back));
  EXPECT_EQ(back.Key, e.Key);
  EXPECT_EQ(back.Data, e.Data);
  EXPECT_TRUE(back.IsIncomplete);
  EXPECT_TRUE(back.Time.IsZero());
  EXPECT_EQ(back.ID, e.ID);
  // Metadata read back from JSON is a plain map, not the typed record.
  EXPECT_EQ(back.Metadata, (Value{{"collectorId", "response"}, {"collectorVersion", "1.2.0"}}));
}

TEST(EventTest, BadIdIsAnError) {
  Event back;
  EXPECT_FALSE(json::Unmarshal(R"({"id":"not-a-uuid"})", back));
  EXPECT_FALSE(json::Unmarshal(R"({"id":12})", back));
}

TEST(EventTest, OriginatingEventOnlyForTriggersHoldingAnEvent) {
  Event inner;
  inner.Key = "network.changed";
  inner.ID = FixedID();

  Event trigger;
  trigger.Type = std::string(kEventTypeTrigger);
  trigger.Data = EventValue(inner);
  auto origin = trigger.GetOriginatingEvent();
  ASSERT_TRUE(origin.has_value());
  EXPECT_EQ(origin->Key, "network.changed");
  EXPECT_EQ(origin->ID, inner.ID);

  // Same Data as the trigger, so only the type can make this lookup come back empty.
  Event schedule = trigger;
  schedule.Type = std::string(kEventTypeSchedule);
  EXPECT_FALSE(schedule.GetOriginatingEvent());

  Event result_trigger;
  result_trigger.Type = std::string(kEventTypeTrigger);
  result_trigger.Data = Value{{"a", 1}};
  EXPECT_FALSE(result_trigger.GetOriginatingEvent());
}

TEST(EventTest, ResultEquality) {
  // No result and an empty result count as equal.
  EXPECT_TRUE(ResultIsEqual(std::nullopt, Result{}));
  EXPECT_TRUE(ResultIsEqual(std::nullopt, std::nullopt));
  // The integer 1 and the floating-point 1.0 are different values here.
  EXPECT_FALSE(ResultIsEqual(Result{{"a", 1}}, Result{{"a", 1.0}}));
  EXPECT_TRUE(ResultIsEqual(Result{{"a", Value{{"b", Value(Value::Array{1, "x"})}}}},
                            Result{{"a", Value{{"b", Value(Value::Array{1, "x"})}}}}));
  EXPECT_FALSE(ResultIsEqual(Result{{"a", 1}}, Result{{"a", 1}, {"b", 2}}));
  EXPECT_FALSE(ResultIsEqual(Result{{"a", 1}}, Result{{"b", 1}}));
}

TEST(EventTest, AnyToResult) {
  EXPECT_FALSE(AnyToResult(Value()).has_value());
  // Text gives a present but empty result, unlike null, which gives no result at all.
  auto from_text = AnyToResult(Value("text"));
  ASSERT_TRUE(from_text.has_value());
  EXPECT_TRUE(from_text->empty());
  auto from_map = AnyToResult(Value{{"k", "v"}});
  ASSERT_TRUE(from_map.has_value());
  EXPECT_EQ(from_map->at("k"), Value("v"));
}

}  // namespace
}  // namespace qel::events
