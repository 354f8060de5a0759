// Streams written by Go's own encoding/gob (tests/support/gobgen): our reader
// decodes them into the right fields, and our writer reproduces them byte for
// byte where the peer's output is deterministic (records without maps of two
// or more entries). The streams our writer produced are also left in
// OutDir() for the generator's verify mode.
#include <gtest/gtest.h>

#include "shared/encode/gob.h"
#include "shared/encode/time_binary.h"
#include "shared/gob_records.h"

namespace qel::encode::testing {
namespace {

template <class T>
T MustDecode(const std::string& fixture) {
  auto v = DecodeGob<T>(ReadFixture(fixture));
  EXPECT_TRUE(v) << fixture << ": " << (v ? "" : v.error().Message());
  return v ? *v : T{};
}

template <class T>
void ExpectSameBytes(const std::string& fixture, const T& value) {
  auto ours = EncodeGob(value);
  ASSERT_TRUE(ours) << fixture << ": " << ours.error().Message();
  WriteOut(fixture, *ours);
  EXPECT_EQ(*ours, ReadFixture(fixture)) << fixture;
}

TEST(GobFixtureTest, RecordsDecodeIntoTheirFields) {
  EXPECT_EQ(MustDecode<Pair>("pair"), PairValue());
  EXPECT_EQ(MustDecode<WebAuthResponse>("webauth"), WebAuthValue());
  EXPECT_EQ(MustDecode<GeoWanPayload>("geo"), GeoValue());
  EXPECT_EQ(MustDecode<Edge>("edge"), EdgeValue());
  EXPECT_EQ(MustDecode<Edge>("edge_zero"), Edge{});
  EXPECT_EQ(MustDecode<Node>("tree"), TreeValue());
  // Go writes an empty but present map with a count of 0; a nil list inside
  // a map value arrives as an empty list.
  EXPECT_EQ(MustDecode<Maps>("maps"), MapsValue());
}

TEST(GobFixtureTest, TimesKeepInstantAndZone) {
  struct Case {
    std::string fixture;
    int64_t unix;
    int32_t nanos;
    bool utc;
    int32_t offset;
  } cases[] = {
      {"time_utc", 1748781045, 123456789, true, 0},
      {"time_offset", 1709243999, 0, false, 7200},
      {"time_v2", -2208985170, 5, false, -3630},
      {"time_zero", qeltime::Time::kZeroUnixSeconds, 0, true, 0},
  };
  for (const auto& c : cases) {
    auto t = MustDecode<qeltime::Time>(c.fixture);
    EXPECT_EQ(t.Unix(), c.unix) << c.fixture;
    EXPECT_EQ(t.Nanosecond(), c.nanos) << c.fixture;
    EXPECT_EQ(t.IsUTC(), c.utc) << c.fixture;
    EXPECT_EQ(t.ZoneOffsetSeconds(), c.offset) << c.fixture;
    ExpectSameBytes(c.fixture, t);
  }
}

TEST(GobFixtureTest, ByteStrings) {
  for (size_t n : {0, 125, 126, 127, 300}) {
    const std::string name = "bytes_" + std::to_string(n);
    auto got = GobToBytes(ReadFixture(name));
    ASSERT_TRUE(got) << name;
    EXPECT_EQ(*got, BytesOf(n)) << name;
    auto ours = BytesToGobReader(BytesOf(n));
    WriteOut(name, *ours);
    EXPECT_EQ(*ours, ReadFixture(name)) << name;
  }
  auto abc = GobToBytes(ReadFixture("bytes_3"));
  EXPECT_EQ(*abc, Bytes({'a', 'b', 'c'}));
  WriteOut("bytes_3", *BytesToGobReader(*abc));
  // Descriptions before the byte string are read and ignored.
  auto after = GobToBytes(ReadFixture("bytes_after_types"));
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_EQ(*after, Bytes({'a', 'b', 'c'}));
}

TEST(GobFixtureTest, EncoderMatchesThePeerByteForByte) {
  ExpectSameBytes("pair", PairValue());
  ExpectSameBytes("webauth", WebAuthValue());
  ExpectSameBytes("geo", GeoValue());
  ExpectSameBytes("edge", EdgeValue());
  ExpectSameBytes("edge_zero", Edge{});
  ExpectSameBytes("tree", TreeValue());
  // Map order differs from the peer's (random) order: decode instead.
  auto maps = EncodeGob(MapsValue());
  ASSERT_TRUE(maps);
  WriteOut("maps", *maps);
  auto back = DecodeGob<Maps>(*maps);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, MapsValue());
}

}  // namespace
}  // namespace qel::encode::testing
