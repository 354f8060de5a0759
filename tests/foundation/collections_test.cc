/*
 * Exercises a fixed-size ring that keeps the newest values and a family of comparable values held
 * through shared pointers. The ring tests fill it by single and bulk adds and read it back as
 * oldest-first snapshots, also while other threads write. The comparable tests cover two kinds, a
 * wrapper around one value and a string-keyed map, which share one interface for equality, JSON
 * encoding and decoding, and setting by key. A refused Set or Decode comes back as an error result
 * and must leave the old value in place.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "foundation/collections/circular_slice.h"
#include "foundation/collections/comparable.h"
#include "foundation/value/value.h"

namespace qel::collections {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST(CircularSliceTest, KeepsTheNewestValuesOldestFirst) {
  CircularSlice<int> ring(3);
  EXPECT_THAT(ring.Values(), IsEmpty());
  ring.Add(1);
  ring.Add(2);
  EXPECT_EQ(ring.Len(), 2u);
  EXPECT_THAT(ring.Values(), ElementsAre(1, 2));
  ring.Add(3);
  ring.Add(4);
  EXPECT_EQ(ring.Len(), 3u);
  EXPECT_EQ(ring.Capacity(), 3u);
  EXPECT_THAT(ring.Values(), ElementsAre(2, 3, 4));

  // The list is longer than the ring, so 2, 3 and 4 all go and just the last three of the five new
  // values stay.
  ring.AddMany(std::vector<int>{5, 6, 7, 8, 9});
  EXPECT_THAT(ring.Values(), ElementsAre(7, 8, 9));
}

// Two rings get the same values, one in bulk and one singly, and must end up equal.
TEST(CircularSliceTest, AddManyWrapsLikeRepeatedAdd) {
  // A short list added to a partly filled ring must wrap past the end of the
  // storage exactly as single adds would.
  CircularSlice<int> many(4);
  CircularSlice<int> single(4);
  for (int v : {1, 2, 3}) {
    many.Add(v);
    single.Add(v);
  }
  // One slot is free here: 4 fills it, then 5 and 6 push out 1 and 2, which leaves 3, 4, 5, 6.
  many.AddMany(std::vector<int>{4, 5, 6});
  for (int v : {4, 5, 6}) single.Add(v);
  EXPECT_THAT(many.Values(), ElementsAre(3, 4, 5, 6));
  EXPECT_EQ(many.Values(), single.Values());

  // An empty list is a no-op; it must not move the ring's position or drop a value.
  many.AddMany(std::vector<int>{});
  EXPECT_THAT(many.Values(), ElementsAre(3, 4, 5, 6));
}

// Three adds into two slots mean the ring has already dropped a value when Reset runs, so the test
// also covers a start that is no longer the first one.
TEST(CircularSliceTest, ResetEmptiesButKeepsCapacity) {
  CircularSlice<std::string> ring(2);
  ring.Add("a");
  ring.Add("b");
  ring.Add("c");
  ring.Reset();
  EXPECT_EQ(ring.Len(), 0u);
  EXPECT_THAT(ring.Values(), IsEmpty());
  EXPECT_EQ(ring.Capacity(), 2u);
  // Old storage contents must not resurface after a reset.
  ring.Add("d");
  EXPECT_THAT(ring.Values(), ElementsAre("d"));
}

TEST(CircularSliceTest, SnapshotIsIndependentOfLaterChanges) {
  CircularSlice<int> ring(2);
  ring.Add(1);
  ring.Add(2);
  std::vector<int> seen;
  // The loop walks the snapshot taken before its first step. Adding 10 turns the ring into 2, 10,
  // so a live view could yield 10 where the snapshot still yields 2.
  for (int v : ring.Values()) {
    seen.push_back(v);
    ring.Add(v * 10);
  }
  EXPECT_THAT(seen, ElementsAre(1, 2));
  EXPECT_THAT(ring.Values(), ElementsAre(10, 20));
}

// A requested capacity of 0 is raised to 1, so the second add replaces the first instead of having
// nowhere to go.
TEST(CircularSliceTest, CapacityBelowOneHoldsOneValue) {
  CircularSlice<int> ring(0);
  EXPECT_EQ(ring.Capacity(), 1u);
  ring.Add(1);
  ring.Add(2);
  EXPECT_THAT(ring.Values(), ElementsAre(2));
}

// std::vector<bool> packs its elements and hands out proxies rather than bool references, so the
// bool ring needs its own check. Four values into three slots drop the first true.
TEST(CircularSliceTest, BoolRing) {
  CircularSlice<bool> ring(3);
  ring.AddMany(std::vector<bool>{true, false, true, true});
  EXPECT_THAT(ring.Values(), ElementsAre(false, true, true));
}

TEST(CircularSliceTest, ParallelWritersAndReadersSeeConsistentSnapshots) {
  // Each writer adds increasing values; every snapshot must be a run of the
  // ring's size or less, never a torn or over-long one.
  CircularSlice<int> ring(8);
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&] {
      // Mixes bulk and single adds, so both paths contend with each other and with the reader.
      for (int i = 0; i < 5000; ++i) {
        if (i % 3 == 0) {
          ring.AddMany(std::vector<int>{i, i + 1});
        } else {
          ring.Add(i);
        }
      }
    });
  }
  std::thread reader([&] {
    while (!stop.load()) {
      // Writers may run between these two calls, so the snapshot size and the length are each held
      // against the capacity, not against each other.
      auto snap = ring.Values();
      size_t len = ring.Len();
      EXPECT_LE(snap.size(), 8u);
      EXPECT_LE(len, 8u);
    }
  });
  // The writers finish before stop is set, which keeps the reader running beside them. All threads
  // must be joined before the ring they capture by reference goes out of scope.
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();
  EXPECT_EQ(ring.Len(), 8u);
}

// ---- Comparable ----

using Object = Value::Object;

ComparablePtr Map(Object o) { return MakeMapComparable(std::move(o)); }

TEST(ComparableTest, MapEquality) {
  struct Case {
    const char* name;
    ComparablePtr a;
    ComparablePtr b;
    bool want;
  };
  // A nil map and an empty map count as equal here, although they encode differently, as null and
  // {}. Numbers compare by type as well: integer 1 is not 1.0.
  const std::vector<Case> cases = {
      {"nested maps built separately", Map({{"a", 1}, {"b", Object{{"c", "x"}}}}),
       Map({{"a", 1}, {"b", Object{{"c", "x"}}}}), true},
      {"number and text", Map({{"a", 1}}), Map({{"a", "1"}}), false},
      {"int and double", Map({{"a", 1}}), Map({{"a", 1.0}}), false},
      {"nested differs", Map({{"b", Object{{"c", "x"}}}}), Map({{"b", Object{{"c", "y"}}}}), false},
      {"nested map and text", Map({{"b", Object{{"c", "x"}}}}), Map({{"b", "x"}}), false},
      {"sizes differ", Map({{"a", 1}}), Map({{"a", 1}, {"b", 2}}), false},
      {"same size, other key", Map({{"a", 1}}), Map({{"b", 1}}), false},
      {"absent values", Map({{"a", nullptr}}), Map({{"a", nullptr}}), true},
      {"absent and present", Map({{"a", nullptr}}), Map({{"a", 0}}), false},
      {"lists compare without failing", Map({{"l", Value::Array{1, "x"}}}),
       Map({{"l", Value::Array{1, "x"}}}), true},
      {"lists differ", Map({{"l", Value::Array{1}}}), Map({{"l", Value::Array{1, 2}}}), false},
      {"map and wrapper", Map({{"a", "x"}}), MakeComparable("x"), false},
      {"wrapper and map", MakeComparable("x"), Map({{"a", "x"}}), false},
      {"wrappers equal", MakeComparable("x"), MakeComparable(std::string("x")), true},
      {"wrappers differ", MakeComparable("x"), MakeComparable("y"), false},
      {"wrappers of other types", MakeComparable("1"), MakeComparable(int64_t{1}), false},
      {"nil map equals empty map",
       std::make_shared<MapComparable<std::string, Value>>(std::nullopt), Map({}), true},
  };
  for (const auto& c : cases) {
    // Equals dispatches on its left operand, so both directions are checked; a map and a wrapper
    // must each refuse the other.
    EXPECT_EQ(c.a->Equals(c.b.get()), c.want) << c.name;
    EXPECT_EQ(c.b->Equals(c.a.get()), c.want) << c.name << " (reversed)";
  }
  EXPECT_FALSE(MakeComparable("x")->Equals(nullptr));
  EXPECT_FALSE(Map({})->Equals(nullptr));
}

TEST(ComparableTest, Encode) {
  struct Case {
    const char* name;
    ComparablePtr value;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"text", MakeComparable("abc"), R"("abc")"},
      {"escaped text", MakeComparable("<a&b>"), R"("\u003ca\u0026b\u003e")"},
      {"keys in byte order", Map({{"b", 1}, {"a", 2}}), R"({"a":2,"b":1})"},
      {"nested", Map({{"z", Object{{"y", 0.5}, {"x", true}}}, {"a", Value::Array{1, "s"}}}),
       R"({"a":[1,"s"],"z":{"x":true,"y":0.5}})"},
      {"absent value", Map({{"a", nullptr}}), R"({"a":null})"},
      {"nil map", std::make_shared<MapComparable<std::string, Value>>(std::nullopt), "null"},
      {"empty map", Map({}), "{}"},
  };
  for (const auto& c : cases) {
    auto got = c.value->Encode();
    // Stops the test on an error, since the next line dereferences the result.
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // JSON has no NaN, so encoding must fail with an error instead of writing invalid text.
  auto nan = Map({{"lat", std::nan("")}})->Encode();
  ASSERT_FALSE(nan.has_value());
  EXPECT_THAT(nan.error().Message(), HasSubstr("NaN"));
}

// The wrapper holds a single value, so Set ignores the key, but the new value must have the
// wrapped type.
TEST(ComparableTest, WrapperSet) {
  auto c = MakeComparable("abc");
  ASSERT_TRUE(c->Set("ignored key", Value("xyz")).has_value());
  EXPECT_EQ(c->Value(), Value("xyz"));

  auto bad = c->Set("", Value(42));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "cannot set value of type int64 to CompareableWrapper[string]");
  bad = c->Set("", Value(1.5));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(),
            "cannot set value of type float64 to CompareableWrapper[string]");
  bad = c->Set("", Value());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "cannot set value of type <nil> to CompareableWrapper[string]");
  EXPECT_EQ(c->Value(), Value("xyz"));  // unchanged by failures

  // No conversion is tried: text that reads as a number is still refused by a float wrapper.
  auto d = MakeComparable(2.5);
  ASSERT_TRUE(d->Set("", Value(37.77)).has_value());
  EXPECT_EQ(d->Value(), Value(37.77));
  bad = d->Set("", Value("37.77"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(),
            "cannot set value of type string to CompareableWrapper[float64]");
}

TEST(ComparableTest, MapSet) {
  auto m = Map({{"name", "office"}, {"local_ip", "10.1.2.3"}});
  ASSERT_TRUE(m->Set("local_ip", Value("10.1.0.0")).has_value());
  ASSERT_TRUE(m->Set("added", Value(Object{{"x", 1}})).has_value());
  EXPECT_EQ(
      m->Value(),
      Value(Object{{"added", Object{{"x", 1}}}, {"local_ip", "10.1.0.0"}, {"name", "office"}}));

  // Set refuses null for a field, even though a map may be built or decoded with null fields.
  auto bad = m->Set("name", Value());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(),
            "cannot set field value of type <nil> to MapComparable[string, interface {}]");

  // An empty key replaces the whole map, which must be a map.
  ASSERT_TRUE(m->Set("", Value(Object{{"only", true}})).has_value());
  EXPECT_EQ(m->Value(), Value(Object{{"only", true}}));
  bad = m->Set("", Value("text"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(),
            "cannot set value of type string to MapComparable[string, interface {}]");
  EXPECT_EQ(m->Value(), Value(Object{{"only", true}}));

  // A map of texts only takes texts.
  auto texts = MakeMapComparable(std::map<std::string, std::string>{{"a", "x"}});
  bad = texts->Set("a", Value(1));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(),
            "cannot set field value of type int64 to MapComparable[string, string]");
  // One field of the wrong type rejects the whole replacement: "b" is a number, so the map keeps
  // its old content and "a" alone is not taken over.
  bad = texts->Set("", Value(Object{{"a", "x"}, {"b", 2}}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(texts->Value(), Value(Object{{"a", "x"}}));

  // A field set on a nil map creates the map.
  auto nil = std::make_shared<MapComparable<std::string, Value>>(std::nullopt);
  EXPECT_TRUE(nil->Value().IsNull());
  ASSERT_TRUE(nil->Set("k", Value("v")).has_value());
  EXPECT_EQ(nil->Value(), Value(Object{{"k", "v"}}));
}

TEST(ComparableTest, Decode) {
  auto c = MakeComparable("a");
  ASSERT_TRUE(c->Decode(R"("b")").has_value());
  EXPECT_EQ(c->Value(), Value("b"));
  // The first input is malformed JSON, the second is valid JSON of the wrong type; both fail and
  // "b" stays.
  EXPECT_FALSE(c->Decode("{").has_value());
  EXPECT_FALSE(c->Decode("1").has_value());
  EXPECT_EQ(c->Value(), Value("b"));

  auto m = Map({{"x", 1}});
  // Decoding replaces the map rather than merging into it, so "x" is gone afterwards.
  ASSERT_TRUE(m->Decode(R"({"b":{"c":[1,2]},"a":null})").has_value());
  EXPECT_EQ(m->Value(), Value(Object{{"a", nullptr}, {"b", Object{{"c", Value::Array{1, 2}}}}}));
  // Decoding null succeeds and gives a nil map, which encodes as null again and not as {}.
  ASSERT_TRUE(m->Decode("null").has_value());
  EXPECT_EQ(*m->Encode(), "null");
}

}  // namespace
}  // namespace qel::collections
