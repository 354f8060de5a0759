// Records: the common JSON form, decoding, the kind table, merge dispatch,
// dataset keys and the weighted average.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "foundation/json/encode.h"
#include "foundation/json/errors.h"
#include "records/datasets/sets/dataset.h"
#include "records/datasets/kinds/record.h"
#include "records/datasets/kinds/record_kinds.h"
#include "records/datasets/kinds/weighted_avg.h"
#include "foundation/runtime/manual_clock.h"
#include "support/datasets/sample_record.h"

namespace qel::datasets {
namespace {

using ::testing::HasSubstr;
using testing::SampleKinds;
using testing::SampleRecord;

// Compares encoded records byte for byte with expected JSON text, then reads such text back and
// checks the fields, the errors and the stability of a second encoding. The string pieces here are
// joined into the expected lines, so a change in key order, escaping or omission shows at once. A
// small sample kind with its own kind table goes through the same create, decode and combine
// functions that serve the built-in kinds. The last tests cover the text made from a dataset's
// type and interval, and the weighted average with its limits.
constexpr std::string_view kFullDims =
    R"({"qel_id":"sensor-7f3a","qel_name":"Kitchen sensor","device_name":"kitchen-mac",)"
    R"("qel_version":"1.4.2","utc_offset":60,"network_type":1,"network_name":"HomeNet \u003c5G\u003e",)"
    R"("private_ip":"192.168.1.23","measure_endpoint":"edge.example.net","country_code":"NL",)"
    R"("state":"North Holland","city":"Amsterdam","isp_name":"Example \u0026 Co",)"
    R"("public_ip":"203.0.113.45","latitude":52.370216,"longitude":4.895168,)"
    R"("location_source":1,"network_state":1,"bssid":"a4:2b:b0:12:34:56",)"
    R"("mac_address":"3c:22:fb:aa:bb:cc","measure_endpoint_name":"Amsterdam edge",)";

// These keys are written even at zero, while a zero lag figure or an empty pingers text leaves its
// key out. The piece closes the object, so it can only come last.
constexpr std::string_view kZeroSampleTail =
    R"("latency_count":0,"latency_lost_count":0,"jitter_avg_us":0,"packet_loss_pct":0,)"
    R"("router_latency_count":0,"router_latency_lost_count":0,"router_jitter_avg_us":0,)"
    R"("router_packet_loss_pct":0})";

// kFullDims opens the object and ends in a comma, so the text passed here must begin with a key
// and must close the brace itself.
std::string Full(std::string_view rest) { return std::string(kFullDims) + std::string(rest); }

TEST(RecordJson, CommonFormOrderAndOmitRules) {
  SampleRecord r;
  r.Dims = testing::FullDimensions();
  // The record is built in memory without Finalize, so the metadata is set by hand; the expected
  // text puts it after the dimensions and before the kind's own keys.
  r.Meta.Timestamp = qeltime::Time::FromUnixMilli(1704067201000);
  r.Meta.IntervalMs = 1000;
  r.Meta.Dataset = "sample";
  r.Meta.DatasetKey = "sample_1s";  // never written
  // Also absent from the expected text. It is given a value other than zero so that its absence
  // shows the field is not written, rather than left out for being empty.
  r.Meta.CreationTS = qeltime::Time::FromUnixMilli(5);
  r.Pingers = "icmp:1";
  r.LatencyCount = 4;
  // Needs 17 significant digits to read back as the same double, so the expected text fails if the
  // number writer shortens it.
  r.PacketLossPct = 33.333333333333336;
  EXPECT_EQ(*r.Encode(),
            Full(R"("timestamp":1704067201000,"interval_ms":1000,"dataset":"sample",)"
                 R"("pingers":"icmp:1","latency_count":4,"latency_lost_count":0,"jitter_avg_us":0,)"
                 R"("packet_loss_pct":33.333333333333336,"router_latency_count":0,)"
                 R"("router_latency_lost_count":0,"router_jitter_avg_us":0,)"
                 R"("router_packet_loss_pct":0})"));

  // An event record has no "interval_ms"; empty dimensions keep the always-keys.
  SampleRecord e;
  // An empty Dimensions object differs from none at all: here the coordinates come out as null and
  // the numeric codes as 0, while the record with no object below starts directly with its
  // timestamp.
  e.Dims = std::make_shared<Dimensions>();
  e.Meta.Timestamp = qeltime::Time::FromUnixMilli(1);
  e.Meta.Dataset = "sample";
  EXPECT_EQ(*e.Encode(),
            R"({"qel_id":"","utc_offset":0,"network_type":0,"latitude":null,"longitude":null,)"
            R"("location_source":0,"timestamp":1,"dataset":"sample",)" +
                std::string(kZeroSampleTail));

  // A 30-minute aggregate record; no dimensions reference writes no dimension keys.
  SampleRecord a;
  a.Meta.Timestamp = qeltime::Time::FromUnixMilli(1800000);
  a.Meta.IntervalMs = 1800000;
  a.Meta.Dataset = "sample";
  EXPECT_EQ(*a.Encode(), R"({"timestamp":1800000,"interval_ms":1800000,"dataset":"sample",)" +
                             std::string(kZeroSampleTail));

  // The buffer already holds a character, which shows that encoding appends to the caller's text
  // and does not replace it.
  std::string out = "x";
  ASSERT_TRUE(a.AppendEncoded(out));
  EXPECT_EQ(out, "x" + *a.Encode());
}

TEST(RecordJson, SplicedDimensionsEqualTheFieldTableWriter) {
  // Four shapes of the dimension part: no object, an empty one, a full one, and a masked copy.
  // Both writers must agree on each, including which keys are left out.
  std::vector<DimensionsPtr> snapshots = {nullptr, std::make_shared<Dimensions>(),
                                          testing::FullDimensions(),
                                          testing::FullDimensions()->Anonymize()};
  for (const auto& dims : snapshots) {
    SampleRecord r;
    r.Dims = dims;
    r.Meta.Timestamp = qeltime::Time::FromUnixMilli(1);
    r.LagAvgUs = 9;
    auto spliced = r.Encode();
    ASSERT_TRUE(spliced);
    // json::Marshal is the yardstick here: whatever Encode does to reuse dimension text, the bytes
    // must equal those of the plain writer.
    EXPECT_EQ(*spliced, *json::Marshal(r));
    EXPECT_EQ(*r.Encode(), *spliced);  // from the snapshot's cache the second time
  }
}

TEST(RecordJson, NonFiniteFiguresFailEncoding) {
  SampleRecord r;
  // JSON has no form for NaN or infinity, so encoding has to return an error instead of text.
  r.PacketLossPct = std::numeric_limits<double>::quiet_NaN();
  auto encoded = r.Encode();
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error().Message(), "json: unsupported value: NaN");
  // A failed append must leave the caller's buffer as it was, with no half-written record behind
  // the earlier content. A caller collecting several records in one buffer depends on this.
  std::string out = "keep";
  EXPECT_FALSE(r.AppendEncoded(out));
  EXPECT_EQ(out, "keep");

  SampleRecord far;
  auto dims = testing::FullDimensions();
  // This time the bad number sits in the dimensions, not in the record's own fields, so the
  // failure must also come through the path that splices the dimension text.
  dims->Location.Latitude = std::numeric_limits<double>::infinity();
  far.Dims = dims;
  encoded = far.Encode();
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error().Message(), "json: unsupported value: +Inf");
}

TEST(RecordInterface, BaseOperations) {
  auto made = NewRecordForDataset("sample", SampleKinds());
  ASSERT_TRUE(made);
  MutableRecordPtr r = *made;
  EXPECT_EQ(r->Type(), "");  // empty until finalized
  // The key of an empty Dimensions object. The decoding test expects the same text for a line
  // without dimension keys, so new and decoded records without dimensions fall under one key.
  EXPECT_EQ(r->DimensionsKey(), "d86b04845828d570ff2c96a2c83c1414");
  // A null metadata pointer is accepted and changes nothing: the type is still empty afterwards.
  r->Finalize(nullptr);
  EXPECT_EQ(r->Type(), "");
  // The values are matched to fields by position, so reordering the members of RecordMetadata
  // would change what this line sets.
  RecordMetadata md{qeltime::Time::FromUnixMilli(7), 1000, "sample", {}, "sample_1s"};
  r->Finalize(&md);
  EXPECT_EQ(r->Type(), "sample");
  EXPECT_EQ(r->DatasetKey(), "sample_1s");
  EXPECT_EQ(r->Metadata().Timestamp.UnixMilli(), 7);

  // Two records from the table never share a Dimensions object.
  auto other = *NewRecordForDataset("sample", SampleKinds());
  // This compares pointers, not contents. With a shared object, filling in the dimensions of one
  // new record would change the other as well.
  EXPECT_NE(static_cast<SampleRecord&>(*r).Dims, static_cast<SampleRecord&>(*other).Dims);

  // Anonymize masks a copy; Clone copies.
  auto& typed = static_cast<SampleRecord&>(*r);
  typed.Dims = testing::FullDimensions();
  typed.LatencyCount = 3;
  auto masked = std::dynamic_pointer_cast<SampleRecord>(r->Anonymize());
  ASSERT_TRUE(masked);
  EXPECT_EQ(masked->Dims->Network.PrivateIP, "192.168.0.0");
  // Pointer equality again: masking the same snapshot twice yields the same object, so the masked
  // copy is made once and then shared.
  EXPECT_EQ(masked->Dims, typed.Dims->Anonymize());
  EXPECT_EQ(masked->LatencyCount, 3u);
  EXPECT_EQ(typed.Dims->Network.PrivateIP, "192.168.1.23");
  // The key follows the dimensions now in place. It was the empty key before they were replaced,
  // so it must not be kept from the earlier call.
  EXPECT_EQ(r->DimensionsKey(), typed.Dims->Hash());
  auto clone = std::dynamic_pointer_cast<SampleRecord>(r->Clone());
  EXPECT_EQ(*clone->Encode(), *r->Encode());
}

TEST(RecordKindsTable, UnknownTypesAndCombiners) {
  // The lookup is exact, so "Sample" with a capital is as unknown as an empty name.
  for (std::string_view type : {"bogus", "", "Sample"}) {
    auto r = NewRecordForDataset(type, SampleKinds());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "unhandled dataset type: " + std::string(type));
    // The text is valid JSON, so the failure comes from the kind lookup, and the message lacks the
    // prefix used for lines that cannot be read.
    auto d = DecodeRecord(type, "{}", SampleKinds());
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Message(), "unhandled dataset type: " + std::string(type));
    EXPECT_EQ(RecordCombiner(type, SampleKinds()), nullptr);
  }
  // "speed_progress" and "nearby_ap" never have a merge operation.
  EXPECT_EQ(RecordCombiner(DatasetTypeSpeedProgress), nullptr);
  EXPECT_EQ(RecordCombiner(DatasetTypeNearbyAP), nullptr);
  // Pins the size of the list: adding or removing a dataset type must be matched here.
  EXPECT_EQ(kDatasetTypes.size(), 11u);
}

// A second concrete record type with no keys of its own, used to show that a combiner passes over
// records of another kind.
class OtherRecord : public RecordOf<OtherRecord> {
 public:
  static constexpr auto kJsonFields = std::tuple{json::Base<BaseRecord>()};
};

TEST(RecordCombinerDispatch, KeepsOnlyItsOwnType) {
  CombineFunc combine = RecordCombiner("sample", SampleKinds());
  ASSERT_NE(combine, nullptr);
  // An empty list gives null rather than an empty record, so callers must check the result before
  // using it.
  EXPECT_EQ(combine({}), nullptr);

  auto a = std::make_shared<SampleRecord>();
  a->LatencyCount = 2;
  // The two records get different Dimensions objects so that the pointer check below can tell
  // whose snapshot was kept.
  a->Dims = std::make_shared<Dimensions>();
  auto b = std::make_shared<SampleRecord>();
  b->LatencyCount = 5;
  b->Dims = testing::FullDimensions();
  auto other = std::make_shared<OtherRecord>();

  std::vector<RecordPtr> only_other = {other};
  // With nothing of its own kind in the list, the combiner behaves as for an empty one.
  EXPECT_EQ(combine(only_other), nullptr);

  // The foreign record stands between the two samples and must not stop the merge: 2 + 5 gives 7.
  std::vector<RecordPtr> mixed = {a, other, b};
  auto merged = std::dynamic_pointer_cast<SampleRecord>(combine(mixed));
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->LatencyCount, 7u);
  EXPECT_EQ(merged->Dims, b->Dims);  // the last record's snapshot
  EXPECT_EQ(merged->Type(), "");     // left for the caller to finalize
}

TEST(DecodeRecordTest, ReadsCommonAndKindKeys) {
  // The line ends with a key the kind does not know, holding a nested object and array. The reader
  // has to skip that whole value without failing.
  const std::string line = Full(
      R"("timestamp":1704067201000,"interval_ms":1000,"dataset":"sample","pingers":"icmp:1",)"
      R"("latency_count":4,"packet_loss_pct":12.5,"unknown_key":{"nested":[1,2]}})");
  auto decoded = DecodeRecord("sample", line, SampleKinds());
  ASSERT_TRUE(decoded) << decoded.error().Message();
  auto r = std::dynamic_pointer_cast<SampleRecord>(*decoded);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Type(), "sample");
  EXPECT_EQ(r->Meta.Timestamp.UnixMilli(), 1704067201000);
  EXPECT_EQ(r->Meta.IntervalMs, 1000);
  // Neither the creation time nor the dataset key is part of the JSON form, so both come back
  // empty after decoding.
  EXPECT_TRUE(r->Meta.CreationTS.IsZero());
  EXPECT_EQ(r->DatasetKey(), "");
  EXPECT_EQ(r->LatencyCount, 4u);
  EXPECT_EQ(r->PacketLossPct, 12.5);
  EXPECT_EQ(r->Dims->Network.NetworkName, "HomeNet <5G>");
  EXPECT_EQ(r->Dims->Hash(), testing::FullDimensions()->Hash());

  // A line without dimension keys gives an empty, non-null Dimensions.
  auto bare = std::dynamic_pointer_cast<SampleRecord>(
      *DecodeRecord("sample", R"({"timestamp":5,"dataset":"sample"})", SampleKinds()));
  ASSERT_TRUE(bare->Dims);
  EXPECT_EQ(bare->Dims->Hash(), "d86b04845828d570ff2c96a2c83c1414");
  EXPECT_FALSE(bare->Dims->Location.Latitude);
}

TEST(DecodeRecordTest, RoundTripIsStable) {
  // The first entry must stay first and must hold each key the sample kind can write, in order,
  // because it is also compared with its own encoding. The second checks that a negative timestamp
  // survives.
  std::vector<std::pair<std::string, std::string>> lines = {
      {"sample", Full(R"("timestamp":1704067201000,"interval_ms":1000,"dataset":"sample",)"
                      R"("pingers":"icmp:1,dns:2","lag_avg_us":1500,"lag_count":3,)"
                      R"("latency_avg_us":12500,"latency_count":4,"latency_lost_count":2,)"
                      R"("jitter_avg_us":300,"packet_loss_pct":33.333333333333336,)"
                      R"("router_lag_avg_us":10,"router_lag_count":1,"router_latency_avg_us":900,)"
                      R"("router_latency_count":7,"router_latency_lost_count":0,)"
                      R"("router_jitter_avg_us":20,"router_packet_loss_pct":0})")},
      {"sample", R"({"timestamp":-62135596800000,"dataset":"sample"})"},
  };
  // Every kind registered in the system table, with a full dimension set.
  for (std::string_view type : kDatasetTypes) {
    // A type name may be listed without having a record kind in the built-in table; such names
    // have nothing to decode and are passed over.
    if (BuiltInRecordKinds().Find(type) == nullptr) continue;
    lines.emplace_back(std::string(type),
                       Full(R"("timestamp":1704067201000,"interval_ms":1000,"dataset":")" +
                            std::string(type) + R"("})"));
  }
  for (const auto& [type, line] : lines) {
    const RecordKinds& kinds = type == "sample" ? SampleKinds() : BuiltInRecordKinds();
    auto first = DecodeRecord(type, line, kinds);
    ASSERT_TRUE(first) << type << ": " << first.error().Message();
    auto once = (*first)->Encode();
    ASSERT_TRUE(once);
    auto second = DecodeRecord(type, *once, kinds);
    ASSERT_TRUE(second);
    // Compares the first encoding with the second, not with the input: a sparse line gains the
    // keys that are written even at zero, so only the encoded form is expected to be stable.
    EXPECT_EQ(*(*second)->Encode(), *once) << type;
    // Recognizes the first entry by its address. This works because the loop binds references;
    // iterating over copies would quietly turn this check off.
    if (&line == &lines.front().second) {
      EXPECT_EQ(*once, line) << "a complete line is canonical";
    }
  }
}

TEST(DecodeRecordTest, BadLinesNameTheProblem) {
  // The cases cover broken syntax, wrong value types, numbers out of range (4294967296 is one
  // above the 32-bit unsigned limit), unreadable timestamps and a top level that is not an object.
  struct Case {
    std::string line;
    std::string want;  // a part of the message after the prefix
  } cases[] = {
      {"not json", "invalid character"},
      {"", "unexpected end of JSON input"},
      {R"({"latency_count":"4"})", "latency_count"},
      {R"({"latency_count":-1})", "latency_count"},
      {R"({"latency_count":4294967296})", "latency_count"},
      {R"({"network_type":"wifi"})", "network_type"},
      {R"({"utc_offset":1.5})", "utc_offset"},
      {R"({"latitude":"north"})", "latitude"},
      {R"({"timestamp":"yesterday"})", "yesterday"},
      {R"({"timestamp":1.5})", "1.5"},
      {R"([1,2])", "array"},
      {R"("text")", "string"},
  };
  for (const auto& c : cases) {
    auto r = DecodeRecord("sample", c.line, SampleKinds());
    ASSERT_FALSE(r) << c.line;
    EXPECT_THAT(r.error().Message(), ::testing::StartsWith("failed to unmarshal record: "))
        << c.line;
    EXPECT_THAT(r.error().Message(), HasSubstr(c.want)) << c.line;
    EXPECT_NE(r.error().Cause(), nullptr) << "the reader's error is wrapped: " << c.line;
  }
  auto mismatch = DecodeRecord("sample", R"({"latency_count":"4"})", SampleKinds());
  // Looks for the typed error beneath the wrapping one, so callers can tell a type mismatch from a
  // syntax error without parsing the message.
  EXPECT_NE(As<json::UnmarshalTypeError>(mismatch.error()), nullptr);
}

// Lines the fast reader must hand to the general reader, and ones it reads
// itself: either way the result (or the error) is the general reader's.
TEST(DecodeRecordTest, FastAndGeneralReadersAgree) {
  // Inputs where two readers could easily differ: cut-off literals, trailing data, keys in other
  // letter case, repeated keys, lone surrogates, bytes that are not UTF-8, nulls, and integers at
  // or just past their limits. No outcome is stated for a line, only that both readers reach the
  // same one.
  const std::string lines[] = {
      R"({"latency_count":4,"pingers":"a\u00e9\n","latitude":1.25,"longitude":null})",
      R"({"qel_id":nul})",
      R"({"qel_id":nullx})",
      R"({"qel_id":tru})",
      R"({"latency_count":1} {"latency_count":2})",
      R"({"latency_count":1}})",
      R"({"latency_count":1,})",
      R"({"Latency_Count":5})",
      R"({"latency_count":5,"LATENCY_COUNT":6})",
      R"({"unknown":{"deep":[1,2,{"x":null}]},"latency_count":3})",
      R"({"unknown":tru,"latency_count":3})",
      R"({"packet_loss_pct":-0.0,"jitter_avg_us":-0})",
      R"({"latency_count":1.0})",
      R"({"latency_count":1e2})",
      R"({"pingers":"\ud800"})",
      "{\"pingers\":\"\xff\xfe\"}",
      R"({"latency_count":3,"latency_count":7})",
      R"({"timestamp":null,"latency_count":null,"latitude":5,"longitude":6})",
      R"(  {"utc_offset":-60,"network_state":7}  )",
      R"({"utc_offset":2147483648})",
      R"({"lag_avg_us":4294967295,"router_lag_avg_us":4294967296})",
  };
  for (const std::string& line : lines) {
    auto fast = DecodeRecord("sample", line, SampleKinds());
    auto general = MakeEmptyRecord<SampleRecord>();
    // The cast gives the reader the concrete type, whose field table it needs; the base record
    // alone would not bring in the sample keys.
    auto status = json::Unmarshal(line, static_cast<SampleRecord&>(*general));
    // Stops the test on disagreement, because the code below takes a value or an error from both
    // results at once.
    ASSERT_EQ(fast.has_value(), status.has_value()) << line;
    if (!fast) {
      EXPECT_EQ(fast.error().Message(), "failed to unmarshal record: " + status.error().Message())
          << line;
      continue;
    }
    // The records are compared through their encoded text, which covers the written fields and the
    // dimensions together.
    EXPECT_EQ(*(*fast)->Encode(), *general->Encode()) << line;
  }
}

// ---- keys ----

class KeyedDataset : public BaseDataset {
 public:
  using BaseDataset::BaseDataset;
  // Nothing has to run, since the key depends only on the options.
  void Start(const runtime::Context&) override {}
};

std::string KeyOf(std::string type, std::chrono::nanoseconds interval) {
  return KeyedDataset(DatasetOptions{.Type = std::move(type), .Interval = interval}).Key();
}

TEST(DatasetKeys, TypeAndIntervalText) {
  using namespace std::chrono_literals;
  // A zero interval means no fixed period and gives the "_results" ending; a positive one is
  // appended as text.
  EXPECT_EQ(KeyOf("speed", 0s), "speed_results");
  EXPECT_EQ(KeyOf("responsiveness", 1s), "responsiveness_1s");
  EXPECT_EQ(KeyOf("scores", 1min), "scores_1m");
  EXPECT_EQ(KeyOf("digest", 30min), "digest_30m");

  // The unit is chosen from the exact duration and the number is rounded afterwards, halves
  // upward. So 59600ms stays in seconds and becomes "60s", not "1m", while 90s is already in
  // minutes and becomes "2m". Anything below a second is shown in milliseconds, even when it
  // rounds to 0.
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {500ms, "500ms"}, {1500us, "2ms"},  {1ns, "0ms"},   {1500ms, "2s"},   {59600ms, "60s"},
      {90s, "2m"},      {59min, "59m"},   {2h, "2h"},     {90min, "2h"},    {1s, "1s"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmtInterval(c.d), c.want) << c.d.count();
}

TEST(DatasetKeys, NonPositiveIntervalsAreProgrammingErrors) {
  using namespace std::chrono_literals;
  try {
    fmtInterval(0s);
    FAIL() << "no throw";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "fmtInterval: interval 0s must be > 0");
  }
  // Only zero has a special meaning in a key; a negative interval reaches the same error as a
  // direct call.
  EXPECT_THROW(KeyOf("x", -1s), std::logic_error);
  async::TaskGroup group("test");
  runtime::ManualClock clock;
  try {
    WallClockTicker(group, clock, -2s);
    FAIL() << "no throw";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "WallClockTicker: duration -2s must be > 0");
  }
}

// ---- WeightedAvg ----

TEST(WeightedAvgTest, WeightsAndTruncation) {
  WeightedAvg<uint32_t> u;
  // With nothing added the average is 0, so the division by a zero count has to be avoided.
  EXPECT_EQ(u.Avg(), 0u);
  u.Add(1, 1);
  u.Add(2, 1);
  EXPECT_EQ(u.Avg(), 1u);  // 1.5 cut toward zero
  EXPECT_EQ(u.TotalCount(), 2u);
  u.Reset();
  EXPECT_EQ(u.TotalCount(), 0u);
  EXPECT_EQ(u.Avg(), 0u);

  WeightedAvg<int32_t> i;
  i.Add(-3, 1);
  i.Add(-2, 1);
  EXPECT_EQ(i.Avg(), -2);  // -2.5 cut toward zero

  WeightedAvg<double> d;
  d.Add(10000, 3);
  d.Add(20000, 1);
  // (10000 * 3 + 20000 * 1) / 4 = 12500.
  EXPECT_DOUBLE_EQ(d.Avg(), 12500);

  WeightedAvg<uint32_t> big;
  // The product of value and weight is far beyond 64 bits. The average of a single sample must
  // still be that sample, so the sum must not wrap.
  big.Add(std::numeric_limits<uint32_t>::max(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(big.Avg(), std::numeric_limits<uint32_t>::max());
}

}  // namespace
}  // namespace qel::datasets
