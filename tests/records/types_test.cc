/*
 * Checks how timestamped values, the slots that hold them and two kinds of measurement behave when
 * set, read, encoded to JSON and masked for a privacy level. A value goes into a slot through Set,
 * which refuses a wrong type first and a disallowed value second, and comes back from Latest with
 * the time of the last real change. Larger tests are tables run in a loop, with the row's name or
 * level streamed into the failure message. Masking changes objects in place, so those loops build
 * or copy a new object for each row.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/collections/comparable.h"
#include "foundation/json/encode.h"
#include "foundation/qeltime/time.h"
#include "foundation/value/value.h"
#include "records/privacy/anonymizer.h"
#include "records/types/discrete.h"
#include "records/types/measures.h"

namespace qel::types {
namespace {

using collections::ComparablePtr;
using collections::MakeComparable;
using collections::MakeMapComparable;
using Object = Value::Object;

// The milliseconds are passed as nanoseconds with the seconds left at 0, so FromUnix has to carry
// the excess. 1700000000123 ms becomes 1700000000123000000 ns, which still fits in int64_t, and
// -500 ms becomes -500000000 ns, half a second before the epoch.
DiscreteValue Dv(std::string key, ComparablePtr value, int64_t ms = 1700000000123) {
  // UTC: no local-zone lookup, which glibc does not make thread-safe for the race detector.
  return DiscreteValue{std::move(key), qeltime::Time::FromUnix(0, ms * 1000000), std::move(value)};
}

// The output is compared byte for byte, so the member order key, timestamp, value and the lack of
// whitespace are part of what is held fixed here.
TEST(DiscreteValueTest, MarshalJSON) {
  struct Case {
    const char* name;
    DiscreteValue value;
    std::string want;
  };
  // A default-constructed time encodes as null while the epoch encodes as 0, so the two stay
  // distinct. The map row lists longitude before city to show that the output is sorted, and its
  // angle brackets must come out as unicode escapes.
  const std::vector<Case> cases = {
      {"text", Dv("public_ip", MakeComparable("abc")),
       R"({"key":"public_ip","timestamp":1700000000123,"value":"abc"})"},
      {"zero time", DiscreteValue{"k", qeltime::Time(), MakeComparable("abc")},
       R"({"key":"k","timestamp":null,"value":"abc"})"},
      {"map, keys sorted",
       Dv("geoip", MakeMapComparable(Object{{"longitude", -122.42}, {"city", "<SF>"}})),
       R"({"key":"geoip","timestamp":1700000000123,"value":{"city":"\u003cSF\u003e","longitude":-122.42}})"},
      {"epoch", Dv("k", MakeComparable("x"), 0), R"({"key":"k","timestamp":0,"value":"x"})"},
      {"before the epoch", Dv("k", MakeComparable("x"), -500),
       R"({"key":"k","timestamp":-500,"value":"x"})"},
      {"no value", Dv("k", nullptr), R"({"key":"k","timestamp":1700000000123,"value":null})"},
  };
  for (const auto& c : cases) {
    auto got = c.value.MarshalJSON();
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// JSON has no way to write NaN, so encoding has to report an error instead of emitting a broken
// document.
TEST(DiscreteValueTest, MarshalJSONFailsWithEncodeError) {
  auto bad = Dv("geoip", MakeMapComparable(Object{{"latitude", std::nan("")}}));
  auto got = bad.MarshalJSON();
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().Message().find("NaN"), std::string::npos);
  // In a list, the failure reaches the whole encoding.
  std::vector<DiscreteValue> list = {Dv("a", MakeComparable("x")), bad};
  EXPECT_FALSE(json::Marshal(list).has_value());
  // With the bad element gone the same list encodes, which shows that the element alone caused the
  // failure.
  list.pop_back();
  EXPECT_EQ(*json::Marshal(list), R"([{"key":"a","timestamp":1700000000123,"value":"x"}])");
}

// A clone points at the same underlying value instead of copying it. Duplicate means equal key and
// equal value content: the values compared here are separate objects, and times 1 and 2 still
// match. A null value differs from "x" but equals another null.
TEST(DiscreteValueTest, CloneSharesAndIsDuplicateIgnoresTime) {
  auto v = Dv("k", MakeComparable("x"), 1);
  auto clone = v.Clone();
  EXPECT_EQ(clone.Value.get(), v.Value.get());
  EXPECT_TRUE(v.IsDuplicate(Dv("k", MakeComparable("x"), 2)));
  EXPECT_FALSE(v.IsDuplicate(Dv("other", MakeComparable("x"), 1)));
  EXPECT_FALSE(v.IsDuplicate(Dv("k", MakeComparable("y"), 1)));
  EXPECT_FALSE(v.IsDuplicate(Dv("k", nullptr, 1)));
  EXPECT_TRUE(Dv("k", nullptr).IsDuplicate(Dv("k", nullptr)));
}

// Each call makes new objects, so a slot can match a candidate against this list only by content,
// not by pointer.
std::vector<ComparablePtr> Allowed(std::initializer_list<const char*> values) {
  std::vector<ComparablePtr> out;
  for (const char* v : values) out.push_back(MakeComparable(v));
  return out;
}

TEST(DiscreteTest, NewDiscreteDefaults) {
  auto d = NewDiscrete("device_info");
  EXPECT_EQ(d->Key(), "device_info");
  EXPECT_EQ(d->Type(), DiscreteTypeMap);
  EXPECT_FALSE(d->Persist());
  EXPECT_FALSE(d->IsAllowExternalSource());
  EXPECT_EQ(d->Latest(), nullptr);
  // The setters return the slot itself, which is what lets them be chained.
  d->WithPersist().WithAllowExternalSource().WithType(DiscreteTypeString);
  EXPECT_TRUE(d->Persist());
  EXPECT_TRUE(d->IsAllowExternalSource());
  EXPECT_EQ(d->Type(), DiscreteTypeString);
}

TEST(DiscreteTest, SetChecksTypeAndAllowedValues) {
  struct Case {
    const char* name;
    DiscreteType type;
    std::vector<ComparablePtr> allowed;
    ComparablePtr value;
    bool ok;
    // Null in the rows that succeed; the loop dereferences it only in the failure branch, so a
    // failing row must name an error.
    const Error* error;
  };
  // An empty allowed list means no restriction, while a filled one has to name the empty string
  // for it to pass. Numbers are not converted between types: 7.0 is refused by an int slot
  // although it is whole, and int 7 is refused by a float slot. A map comparable holding no map
  // still counts as a map. The last row breaks both rules, so the error it gets shows which check
  // runs first.
  const std::vector<Case> cases = {
      {"int on a text slot",
       DiscreteTypeString,
       {},
       MakeComparable(int64_t{1}),
       false,
       &kDiscreteTypeMismatch},
      {"double on a text slot",
       DiscreteTypeString,
       {},
       MakeComparable(1.5),
       false,
       &kDiscreteTypeMismatch},
      {"text on a text slot", DiscreteTypeString, {}, MakeComparable("x"), true, nullptr},
      {"text not allowed", DiscreteTypeString, Allowed({"sleep", "wake", "unknown"}),
       MakeComparable("hibernate"), false, &kEnumValueNotAllowed},
      {"text allowed", DiscreteTypeString, Allowed({"sleep", "wake", "unknown"}),
       MakeComparable("wake"), true, nullptr},
      {"empty text allowed", DiscreteTypeString,
       Allowed({"connected", "unresponsive", "disconnected", "", "disabled"}), MakeComparable(""),
       true, nullptr},
      {"text on a map slot",
       DiscreteTypeMap,
       {},
       MakeComparable("x"),
       false,
       &kDiscreteTypeMismatch},
      {"map on a map slot",
       DiscreteTypeMap,
       {},
       MakeMapComparable(Object{{"a", 1}}),
       true,
       nullptr},
      {"nil map on a map slot",
       DiscreteTypeMap,
       {},
       std::make_shared<collections::MapComparable<std::string, Value>>(std::nullopt),
       true,
       nullptr},
      {"map on a text slot",
       DiscreteTypeString,
       {},
       MakeMapComparable(Object{}),
       false,
       &kDiscreteTypeMismatch},
      {"int on an int slot", DiscreteTypeInt, {}, MakeComparable(int64_t{7}), true, nullptr},
      {"double on an int slot",
       DiscreteTypeInt,
       {},
       MakeComparable(7.0),
       false,
       &kDiscreteTypeMismatch},
      {"double on a float slot", DiscreteTypeFloat, {}, MakeComparable(7.5), true, nullptr},
      {"int on a float slot",
       DiscreteTypeFloat,
       {},
       MakeComparable(int64_t{7}),
       false,
       &kDiscreteTypeMismatch},
      {"anything on an any slot", DiscreteTypeAny, {}, MakeComparable(int64_t{7}), true, nullptr},
      {"unknown type accepts anything",
       static_cast<DiscreteType>(9),
       {},
       MakeComparable(true),
       true,
       nullptr},
      {"type is checked before allowed values", DiscreteTypeString, Allowed({"a"}),
       MakeComparable(int64_t{1}), false, &kDiscreteTypeMismatch},
  };
  for (const auto& c : cases) {
    // A new slot per row keeps an earlier success from hiding a failed Set, because the failure
    // branch expects Latest to be null.
    auto d = NewDiscrete("k", c.allowed);
    d->WithType(c.type);
    auto got = d->Set(Dv("k", c.value));
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
      EXPECT_TRUE(*got) << c.name;
      ASSERT_NE(d->Latest(), nullptr) << c.name;
      // Comparing pointers proves that the slot keeps the caller's object and makes no copy of the
      // content.
      EXPECT_EQ(d->Latest()->Value.get(), c.value.get()) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_TRUE(Is(got.error(), *c.error)) << c.name << ": " << got.error().Message();
      EXPECT_EQ(d->Latest(), nullptr) << c.name;
    }
  }
  EXPECT_EQ(kDiscreteTypeMismatch.Message(), "discrete value type mismatch");
  EXPECT_EQ(kEnumValueNotAllowed.Message(), "enum value not allowed");
}

// Set has three outcomes: true for a change, false for an accepted duplicate, and an error for a
// refused value. Only the first may touch what the slot holds, so the timestamp tells when the
// value began, not when it was last reported.
TEST(DiscreteTest, DuplicateKeepsOldTimestampAndFailureKeepsCurrent) {
  auto d = NewDiscrete("runtime_power_state", Allowed({"sleep", "wake", "unknown"}));
  d->WithType(DiscreteTypeString);
  ASSERT_EQ(d->Set(Dv("runtime_power_state", MakeComparable("wake"), 1000)), true);
  EXPECT_EQ(d->Set(Dv("runtime_power_state", MakeComparable("wake"), 2000)), false);
  EXPECT_EQ(d->Latest()->Timestamp.UnixMilli(), 1000);

  // A refusal is told from a duplicate by the missing result, hence has_value() here and not a
  // comparison with false.
  EXPECT_FALSE(d->Set(Dv("runtime_power_state", MakeComparable("bogus"), 3000)).has_value());
  EXPECT_EQ(d->Latest()->Timestamp.UnixMilli(), 1000);

  ASSERT_EQ(d->Set(Dv("runtime_power_state", MakeComparable("sleep"), 4000)), true);
  EXPECT_EQ(d->Latest()->Timestamp.UnixMilli(), 4000);

  // A reader's value stays valid while the slot moves on.
  auto held = d->Latest();
  // Clearing drops the slot's own reference, while the pointer taken before it must go on reading
  // "sleep".
  d->Clear();
  EXPECT_EQ(d->Latest(), nullptr);
  EXPECT_EQ(held->Value->Value(), Value("sleep"));
  // After clearing, the same value is a change again.
  EXPECT_EQ(d->Set(Dv("runtime_power_state", MakeComparable("sleep"), 5000)), true);
}

TEST(DiscreteTest, AnonymizeAsNeeded) {
  privacy::MaskingRules rules = {{"local_ip", {"full", privacy::MaskTypeIP}}};
  auto masked = NewDiscrete("network_interface");
  masked->WithAnonymizer(privacy::NewAnonymizer(rules));
  auto plain = NewDiscrete("disk_info");
  struct Case {
    const char* level;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"full", "10.1.2.3"}, {"minimal", "10.1.0.0"}, {"", "10.1.0.0"}, {"none", "10.1.0.0"}};
  for (const auto& c : cases) {
    auto value = MakeMapComparable(Object{{"local_ip", "10.1.2.3"}, {"name", "en0"}});
    masked->AnonymizeAsNeeded(c.level, *value);
    EXPECT_EQ(value->Value(), Value(Object{{"local_ip", c.want}, {"name", "en0"}})) << c.level;
    auto untouched = MakeMapComparable(Object{{"local_ip", "10.1.2.3"}});
    // A slot without an anonymizer must leave the map alone even at "none".
    plain->AnonymizeAsNeeded(c.level, *untouched);
    EXPECT_EQ(untouched->Value(), Value(Object{{"local_ip", "10.1.2.3"}})) << c.level;
  }
  // A map without the entry is unchanged.
  auto other = MakeMapComparable(Object{{"name", "en0"}});
  masked->AnonymizeAsNeeded("none", *other);
  EXPECT_EQ(other->Value(), Value(Object{{"name", "en0"}}));
}

// Three writers and one reader share a slot, so that a race detector or a half-written value would
// show up. The writers also check that a refused value is reported to the thread that sent it,
// whatever the others do meanwhile.
TEST(DiscreteTest, ConcurrentSettersAndReaders) {
  auto d = NewDiscrete("internet_lag_status", Allowed({"responsive", "laggy", "unresponsive"}));
  d->WithType(DiscreteTypeString);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    // t is copied because the loop changes it while the thread runs; the slot can be captured by
    // reference since the threads are joined before it goes away.
    threads.emplace_back([&, t] {
      const char* values[] = {"responsive", "laggy", "unresponsive", "bogus"};
      for (int i = 0; i < 2000; ++i) {
        // The offset t keeps the writers on different values at equal i. With t = 1 and i = 2 the
        // index is 3, "bogus", which is the one Set must refuse.
        auto r = d->Set(Dv("internet_lag_status", MakeComparable(values[(i + t) % 4]), i));
        EXPECT_EQ(r.has_value(), (i + t) % 4 != 3);
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 4000; ++i) {
      // Latest may still be null here, as the reader can run before the first successful Set.
      if (auto v = d->Latest()) {
        EXPECT_NE(v->Value->Value(), Value("bogus"));
        EXPECT_TRUE(v->MarshalJSON().has_value());
      }
    }
  });
  for (auto& t : threads) t.join();
}

// ---- Measures ----

TEST(MeasuresTest, NearbyAPMasking) {
  const NearbyAPMeasure ap{"HomeNetwork",
                           "aa:bb:cc:dd:ee:ff",
                           "802.11ax",
                           5180,
                           36,
                           "80MHz",
                           -52,
                           qeltime::Time::FromUnixMilli(1700000000123)};
  struct Case {
    const char* level;
    std::string ssid;
    std::string bssid;
  };
  // The two names have different thresholds: the BSSID is shown only at "full", the SSID is hidden
  // only at "none". The mask keeps two characters at each end around four stars, whatever the
  // length, so HomeNetwork becomes Ho****rk.
  const std::vector<Case> cases = {
      {"full", "HomeNetwork", "aa:bb:cc:dd:ee:ff"},
      {"minimal", "HomeNetwork", "aa****ff"},
      {"", "HomeNetwork", "aa****ff"},
      {"none", "Ho****rk", "aa****ff"},
  };
  for (const auto& c : cases) {
    NearbyAPMeasure m = ap;
    m.AnonymizeAsNeeded(c.level);
    EXPECT_EQ(m.SSID, c.ssid) << c.level;
    EXPECT_EQ(m.BSSID, c.bssid) << c.level;
    EXPECT_EQ(m.ChannelWidth, ap.ChannelWidth) << c.level;
  }
}

TEST(MeasuresTest, NearbyAPJson) {
  // Empty strings and zeros must still be written, so a reader of the JSON finds the same members
  // in each record.
  NearbyAPMeasure m{"", "", "", 0, 0, "", 0, qeltime::Time::FromUnixMilli(1700000000123)};
  EXPECT_EQ(*json::Marshal(m),
            R"({"ssid":"","bssid":"","wifi_standard":"","frequency_mhz":0,"channel_number":0,)"
            R"("channel_width":"","rssi":0,"last_seen":1700000000123})");
  // The accented letter is expected as plain UTF-8, unlike the angle brackets of a map value,
  // which are escaped.
  m = NearbyAPMeasure{"Café", "aa:bb", "802.11ac", 2412,
                      1,      "20MHz", -70,        qeltime::Time::FromUnixMilli(5)};
  EXPECT_EQ(*json::Marshal(m),
            R"({"ssid":"Café","bssid":"aa:bb","wifi_standard":"802.11ac","frequency_mhz":2412,)"
            R"("channel_number":1,"channel_width":"20MHz","rssi":-70,"last_seen":5})");
}

TEST(MeasuresTest, WebContentMaskingOnlyAtNone) {
  const WebContentMeasures web{1200,
                               300,
                               "https://example.com/",
                               "192.0.2.53",
                               {"198.51.100.7", "2001:db8:aa:bb::1", "bogus"},
                               "FRA"};
  for (const char* level : {"full", "minimal", ""}) {
    WebContentMeasures m = web;
    m.AnonymizeAsNeeded(level);
    EXPECT_EQ(m.DNSResolver, web.DNSResolver) << level;
    EXPECT_EQ(m.DNSFailedResolvers, web.DNSFailedResolvers) << level;
  }
  WebContentMeasures m = web;
  m.AnonymizeAsNeeded("none");
  EXPECT_EQ(m.DNSResolver, "192.0.0.0");
  // IPv4 keeps 16 bits and IPv6 keeps 32, so 2001:db8:aa:bb::1 becomes 2001:db8::. Text that is no
  // address turns into an empty string and is not dropped, so the list keeps its length and order.
  EXPECT_EQ(m.DNSFailedResolvers, (std::vector<std::string>{"198.51.0.0", "2001:db8::", ""}));
  EXPECT_EQ(m.URL, web.URL);
  EXPECT_EQ(m.ServerPoP, web.ServerPoP);
}

}  // namespace
}  // namespace qel::types
