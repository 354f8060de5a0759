/*
 * Pins down the exact text that the JSON writer, decoder and parser produce, error messages
 * included, and how dynamic values compare and remember key order. The record types come first:
 * each lists its members in a kJsonFields table, or has its own WriteJson and ReadJson, and
 * Marshal and Unmarshal work from these. Between them the records cover the field kinds and
 * options under test, so one document can exercise many rules at once. Most write tests go through
 * Written, which reports a failed Marshal as a test failure. Decode tests often reuse one record
 * across several Unmarshal calls on purpose, because what a call leaves untouched is part of what
 * they check, so the order of those calls matters.
 */
#include "foundation/json/json.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "foundation/text/duration.h"
#include "foundation/text/quote.h"

// Record types as other packages declare them.
namespace qel::config {

// A type with its own JSON forms: written as duration text, read from text or
// an integer count of nanoseconds.
struct Span {
  std::chrono::nanoseconds d{};
  // A zero span still gives text, "0s", which is why a default Recipe shows "every":"0s".
  void WriteJson(json::Writer& w) const { w.String(text::FormatDuration(d)); }
  // Assigns d only once the input is known to be good, so a failed read keeps the former span. The
  // integer 1500000000 gives 1.5 s and the text "1m30s" gives 90 s.
  Status ReadJson(const Value& v) {
    if (v.IsInt()) {
      d = std::chrono::nanoseconds(v.AsInt());
      return {};
    }
    // The decoder hands null to a custom reader as well, so null ends here as an error, whereas a
    // plain scalar field ignores it.
    if (!v.IsString()) return Unexpected("invalid duration");
    auto parsed = text::ParseDuration(v.AsString());
    if (!parsed) return Unexpected(parsed.error());
    d = *parsed;
    return {};
  }
  bool operator==(const Span&) const = default;
};

// Comparable through operator==, which AnyTest relies on: two wrapped Maintainers are equal if
// their members are. The tests also fill it by position, so name must stay ahead of email.
struct Maintainer {
  std::string name;
  std::string email;
  bool operator==(const Maintainer&) const = default;
  static constexpr auto kJsonFields = std::tuple{
      json::Field("name", &Maintainer::name),
      json::Field("email", &Maintainer::email, json::kOmitEmpty),
  };
};

// Has no operator== on purpose of AnyTest, where two wrapped Triggers are compared by the JSON
// they write. Adding one would take that path out of the test. Tests brace-initialize it by
// position, so the member order matters too.
struct Trigger {
  std::string event;
  std::vector<std::string> on;
  std::string delay;
  double stagger_percent = 0;
  // The order of the entries is the order of the keys in the output. The key is free to differ
  // from the member's name, as staggerPercent does.
  static constexpr auto kJsonFields = std::tuple{
      json::Field("event", &Trigger::event),
      json::Field("on", &Trigger::on, json::kOmitEmpty),
      json::Field("delay", &Trigger::delay, json::kOmitEmpty),
      json::Field("staggerPercent", &Trigger::stagger_percent, json::kOmitEmpty),
  };
};

// Written and read as its number, not its name: kOn gives 2, and the text "on" is refused. The gap
// between 0 and 2 tells the value apart from a position in the list. kOff counts as empty for
// kOmitEmpty.
enum class Mode : int { kOff = 0, kOn = 2 };

// Holds one member of each kind the field tables must handle: scalars, a nested record, a list of
// records, a map, an optional, a shared pointer, a dynamic Value, a type with its own JSON form, a
// narrow integer and an enum.
struct Recipe {
  std::string name;
  std::string key;
  int64_t version = 0;
  Maintainer maintainer;
  std::vector<Trigger> triggers;
  std::map<std::string, std::string> labels;
  // For kOmitEmpty an optional is empty when it holds nothing, not when it holds zero: a limit of
  // 0 is written as "limit":0.
  std::optional<int64_t> limit;
  // Without kOmitEmpty a null pointer is written as null. As the target is const and may be
  // shared, decoding has to replace the pointer with a new record instead of writing through it.
  std::shared_ptr<const Maintainer> owner;
  Value options;
  Span every;
  // Narrow enough that a valid integer such as 300 overflows it, which has to be a decode error
  // and not a wrapped value.
  int8_t small = 0;
  Mode mode = Mode::kOff;
  static constexpr auto kJsonFields = std::tuple{
      json::Field("name", &Recipe::name),
      json::Field("key", &Recipe::key),
      json::Field("version", &Recipe::version),
      json::Field("maintainer", &Recipe::maintainer),
      json::Field("triggers", &Recipe::triggers, json::kOmitEmpty),
      json::Field("labels", &Recipe::labels, json::kOmitEmpty),
      json::Field("limit", &Recipe::limit, json::kOmitEmpty),
      json::Field("owner", &Recipe::owner),
      json::Field("options", &Recipe::options, json::kOmitEmpty),
      json::Field("every", &Recipe::every),
      json::Field("small", &Recipe::small, json::kOmitEmpty),
      json::Field("mode", &Recipe::mode, json::kOmitEmpty),
  };
};

}  // namespace qel::config

namespace qel::records {

// latitude has no omit option, so an absent value appears as "latitude":null, while an empty
// network_name leaves no key at all.
struct Dimensions {
  std::string qel_id;
  std::string network_name;
  std::optional<double> latitude;
  bool operator==(const Dimensions&) const = default;
  static constexpr auto kJsonFields = std::tuple{
      json::Field("qel_id", &Dimensions::qel_id),
      json::Field("network_name", &Dimensions::network_name, json::kOmitEmpty),
      json::Field("latitude", &Dimensions::latitude),
  };
};

struct Metadata {
  int64_t timestamp = 0;
  int64_t interval_ms = 0;
  std::string dataset;
  static constexpr auto kJsonFields = std::tuple{
      json::Field("timestamp", &Metadata::timestamp),
      json::Field("interval_ms", &Metadata::interval_ms, json::kOmitEmpty),
      json::Field("dataset", &Metadata::dataset),
  };
};

// Embed lifts the members' keys into the enclosing object, with no "dimensions" or "metadata" key
// of their own. A null dimensions pointer adds no keys when writing, and stays null when the input
// has none of its keys.
struct BaseRecord {
  std::shared_ptr<const Dimensions> dimensions;
  Metadata metadata;
  static constexpr auto kJsonFields = std::tuple{
      json::Embed(&BaseRecord::dimensions),
      json::Embed(&BaseRecord::metadata),
  };
};

// Base puts the inherited keys ahead of the record's own. The three ways to write an empty
// container sit side by side here: null for codes, {} for counts and no key for blob.
struct WebRecord : BaseRecord {
  double ttfb_ms = 0;
  std::vector<int64_t> codes;
  // Keeps two states apart that a plain list cannot: absent is written as null, present but empty
  // as [].
  std::optional<std::vector<int64_t>> maybe;
  std::map<std::string, int64_t> counts;
  // A list of bytes is written as base64 text, unlike codes, which becomes a JSON array of
  // numbers.
  std::vector<uint8_t> blob;
  // A bare duration is written as its count of nanoseconds, so 1500 ms gives 1500000000. Duration
  // text needs a wrapper such as config::Span.
  std::chrono::nanoseconds elapsed{};
  float ratio = 0;
  static constexpr auto kJsonFields = std::tuple{
      json::Base<BaseRecord>(),
      json::Field("ttfb_ms", &WebRecord::ttfb_ms),
      json::Field("codes", &WebRecord::codes, json::kNullIfEmpty),
      json::Field("maybe", &WebRecord::maybe),
      json::Field("counts", &WebRecord::counts),
      json::Field("blob", &WebRecord::blob, json::kOmitEmpty),
      json::Field("elapsed", &WebRecord::elapsed),
      json::Field("ratio", &WebRecord::ratio),
  };
};

}  // namespace qel::records

namespace qel::json {
namespace {

// Marshals a value and fails the test, without stopping it, if that is refused. The error is read
// only on failure, since the streamed message is evaluated only then; the caller gets "" and its
// own comparison fails as well.
std::string Written(const auto& value) {
  auto text = Marshal(value);
  EXPECT_TRUE(text.has_value()) << text.error().Message();
  return text.value_or("");
}

// Goes straight to the static string writer, so the escaping seen is the default one, with <, >
// and & escaped.
std::string WrittenString(std::string_view s) {
  std::string out;
  Writer::AppendString(out, s);
  return out;
}

TEST(WriterTest, EscapesStringsLikeGo) {
  const struct {
    // A std::string and not a char pointer, so that the case with a NUL inside can carry its
    // length of 5 and is not cut after "nul".
    std::string in;
    const char* want;
  } cases[] = {
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x1f\b\f\t\n\r", R"("\u001f\u0008\u000c\t\n\r")"},
      {"quote\" back\\ slash/", R"("quote\" back\\ slash/")"},
      {"\x7f", "\"\x7f\""},
      {"bad\xff", R"("bad\ufffd")"},
      {"cut\xc3", R"("cut\ufffd")"},
      {"\xc3(", R"("\ufffd(")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xf0\x9f\x98\x80 caf\xc3\xa9 \xef\xbf\xbd",
       "\"\xf0\x9f\x98\x80 caf\xc3\xa9 \xef\xbf\xbd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(WrittenString(c.in), c.want) << c.want;

  std::string out;
  Writer w(out);
  // The setting belongs to one Writer; with it off, <, > and & go out as they are.
  w.SetEscapeHtml(false);
  w.String("<&>");
  EXPECT_EQ(out, "\"<&>\"");
}

// Plain digits are used from 1e-6 up to but not including 1e21, exponent form outside, and the
// digits are the fewest that read back as the same double. So 608959019036403564544 ends in zeros
// after its 16 significant digits, and 9007199254740993, which no double can hold, is already
// ...992 before it is written.
TEST(WriterTest, NumbersLikeGo) {
  const struct {
    double v;
    const char* want;
  } doubles[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {100, "100"},
      {-3, "-3"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1e-10, "1e-10"},
      {0.000001234, "0.000001234"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {123456789.125, "123456789.125"},
      {123456789012.0, "123456789012"},
      {608959019036403564544.0, "608959019036403600000"},
      {9007199254740993.0, "9007199254740992"},
      {1.5e300, "1.5e+300"},
      {0.14499731193676701, "0.14499731193676701"},
  };
  for (const auto& c : doubles) EXPECT_EQ(Written(c.v), c.want) << c.want;

  // Floats need their own shortest form: widened to double first, 0.1f would come out as
  // 0.10000000149011612.
  EXPECT_EQ(Written(0.1f), "0.1");
  EXPECT_EQ(Written(1e-7f), "1e-7");
  EXPECT_EQ(Written(16777216.0f), "16777216");
  EXPECT_EQ(Written(std::numeric_limits<float>::max()), "3.4028235e+38");
  // Integers must not pass through a double on the way, as these limits need up to 20 digits and a
  // double keeps about 17.
  EXPECT_EQ(Written(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(Written(std::numeric_limits<int64_t>::max()), "9223372036854775807");
  EXPECT_EQ(Written(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
}

TEST(WriterTest, RefusesNaNAndInfinity) {
  const struct {
    double v;
    const char* want;
  } cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    // The bad number follows a good one inside a list, so the error has to come up through the
    // container after writing has begun.
    auto got = Marshal(std::vector<double>{1, c.v});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.want);
    EXPECT_NE(qel::As<UnsupportedValueError>(got.error()), nullptr);
  }
  // AppendJson leaves the caller's buffer as it was.
  std::string out = "keep";
  EXPECT_FALSE(AppendJson(out, std::vector<float>{std::numeric_limits<float>::quiet_NaN()}));
  EXPECT_EQ(out, "keep");
}

// The fixed seed repeats the same 20000 values in each run, so a failure can be reproduced.
TEST(WriterTest, RandomDoublesRoundTripThroughParse) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    // Random bits, and not a random number from a range, spread the values over all exponents,
    // subnormals and both signs included.
    uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    // An exponent field of all ones means NaN or infinity, which JSON cannot express. About one
    // pattern in 2048 has it, so some ten of the 20000 are skipped.
    if (!std::isfinite(v)) continue;
    std::string text;
    ASSERT_TRUE(Writer::AppendDouble(text, v));
    auto parsed = Parse(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    // Read through NumberAsDouble because text without a point or exponent, such as "-3", parses
    // as an integer.
    const double back = parsed->NumberAsDouble();
    // Comparing bytes is stricter than ==, as it also tells the signs of zero apart; the second
    // clause lets zeros through whatever their sign.
    ASSERT_EQ(std::memcmp(&back, &v, sizeof v) == 0 || (v == 0 && back == 0), true) << text;
    // Exponent form exactly outside [1e-6, 1e21).
    const double a = std::fabs(v);
    const bool exponent = text.find('e') != std::string::npos;
    // Checked as an equality, so it catches an exponent used too early as well as one that is
    // missing. Zero is exempted because it lies below 1e-6 yet is written as plain "0".
    ASSERT_EQ(exponent, a != 0 && (a < 1e-6 || a >= 1e21)) << text;
  }
}

TEST(WriterTest, IndentsLikeMarshalIndent) {
  // Has filled and empty containers at the same level: the filled ones are broken over lines, the
  // empty ones stay {} and [].
  Value v{{"a", 1},
          {"b", Value::Array{1, 2}},
          {"c", Value::Object{}},
          {"d", Value::Array{}},
          {"e", Value{{"x", "y"}}}};
  EXPECT_EQ(*MarshalIndent(v, "", "  "),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [\n"
            "    1,\n"
            "    2\n"
            "  ],\n"
            "  \"c\": {},\n"
            "  \"d\": [],\n"
            "  \"e\": {\n"
            "    \"x\": \"y\"\n"
            "  }\n"
            "}");
  // The prefix starts each line except the first, which is left to the caller, and the indent
  // follows it once per level.
  EXPECT_EQ(*MarshalIndent(Value{{"a", 1}}, ">", "\t"), "{\n>\t\"a\": 1\n>}");
  EXPECT_EQ(*MarshalIndent(Value(5), "", "  "), "5");
  EXPECT_EQ(*MarshalIndent(config::Maintainer{"a", "b"}, "", "  "),
            "{\n  \"name\": \"a\",\n  \"email\": \"b\"\n}");

  // Built without a target string, this Writer keeps the text itself and Finish returns it.
  // RawValue copies its text unchecked by this test but still counts as an element, so the comma
  // before 2 is placed as usual.
  Writer raw;
  raw.BeginArray();
  raw.RawValue(R"({"a":1})");
  raw.Int(2);
  raw.EndArray();
  EXPECT_EQ(*raw.Finish(), R"([{"a":1},2])");
  EXPECT_EQ(Written(v), R"({"a":1,"b":[1,2],"c":{},"d":[],"e":{"x":"y"}})");
}

TEST(FieldTableTest, WritesInOrderWithOmitEmpty) {
  config::Recipe r;
  // Shows which empty members survive: those without kOmitEmpty. The nested maintainer follows its
  // own table, so it keeps "name" and drops "email".
  EXPECT_EQ(
      Written(r),
      R"({"name":"","key":"","version":0,"maintainer":{"name":""},"owner":null,"every":"0s"})");

  r.name = "Ping <fast>";
  r.key = "ping";
  r.version = 3;
  r.maintainer = {"Ann", "ann@example.com"};
  // The two triggers leave out different keys: the first has no delay, the second has neither "on"
  // nor "staggerPercent".
  r.triggers = {{"tick", {"network.changed"}, "", 12.5}, {"boot", {}, "1s", 0}};
  // Map keys come out in byte order, so "Beta" precedes "alpha" because capitals sort before small
  // letters.
  r.labels = {{"zeta", "z"}, {"alpha", "a"}, {"Beta", "b"}};
  r.limit = 0;
  r.owner = std::make_shared<const config::Maintainer>(config::Maintainer{"Bob", ""});
  r.options = Value{{"count", 5}};
  r.every.d = std::chrono::seconds(90);
  r.small = -3;
  r.mode = config::Mode::kOn;
  EXPECT_EQ(Written(r),
            R"({"name":"Ping \u003cfast\u003e","key":"ping","version":3,)"
            R"("maintainer":{"name":"Ann","email":"ann@example.com"},)"
            R"("triggers":[{"event":"tick","on":["network.changed"],"staggerPercent":12.5},)"
            R"({"event":"boot","delay":"1s"}],)"
            R"("labels":{"Beta":"b","alpha":"a","zeta":"z"},"limit":0,)"
            R"("owner":{"name":"Bob"},"options":{"count":5},"every":"1m30s","small":-3,"mode":2})");
}

TEST(FieldTableTest, LongOutputRoundTrips) {
  // Enough output to make the writer's buffer grow several times.
  std::vector<config::Maintainer> people;
  for (int i = 0; i < 200; ++i) {
    people.push_back({"person number " + std::to_string(i), "p" + std::to_string(i) + "@x"});
  }
  const std::string text = Written(people);
  std::vector<config::Maintainer> back;
  // Asserted and not just expected, as the comparison that follows means little after a failed
  // decode.
  ASSERT_TRUE(Unmarshal(text, back));
  EXPECT_EQ(back, people);
  // The existing "[" must remain in front: AppendJson adds to the string and does not replace it.
  std::string appended = "[";
  ASSERT_TRUE(AppendJson(appended, people));
  EXPECT_EQ(appended, "[" + text);
}

TEST(FieldTableTest, EmbeddedRecordsNilListsBytesAndDurations) {
  records::WebRecord w;
  // The interval of 0 is omitted from the output, while timestamp and dataset have no such option.
  w.metadata = {1700000000123, 0, "web"};
  w.ttfb_ms = 12.5;
  // No dimensions: none of their keys; empty list with kNullIfEmpty: null;
  // absent optional list: null; empty map: {}.
  EXPECT_EQ(Written(w), R"({"timestamp":1700000000123,"dataset":"web","ttfb_ms":12.5,"codes":null,)"
                        R"("maybe":null,"counts":{},"elapsed":0,"ratio":0})");

  w.dimensions = std::make_shared<const records::Dimensions>(records::Dimensions{"q1", "", {}});
  w.codes = {200};
  // Makes the list present but empty, which turns "maybe":null into "maybe":[].
  w.maybe.emplace();
  // The first three bytes fill one base64 group, AQID. The last, 250, is 11111010 in binary: its
  // top six bits are 62, written "+", the other two padded with zeros are 32, written "g", and
  // "==" fills the group. The "+" shows that the standard alphabet is used.
  w.blob = {1, 2, 3, 250};
  w.elapsed = std::chrono::milliseconds(1500);
  w.ratio = 0.1f;
  EXPECT_EQ(Written(w),
            R"({"qel_id":"q1","latitude":null,"timestamp":1700000000123,"dataset":"web",)"
            R"("ttfb_ms":12.5,"codes":[200],"maybe":[],"counts":{},"blob":"AQID+g==",)"
            R"("elapsed":1500000000,"ratio":0.1})");

  records::WebRecord back;
  // Starts from a fresh record, so that dimensions has to be created by the decoder when it meets
  // the first of its keys.
  ASSERT_TRUE(Unmarshal(Written(w), back));
  ASSERT_NE(back.dimensions, nullptr);
  EXPECT_EQ(*back.dimensions, *w.dimensions);
  EXPECT_EQ(back.metadata.timestamp, 1700000000123);
  EXPECT_EQ(back.metadata.dataset, "web");
  EXPECT_EQ(back.codes, w.codes);
  EXPECT_EQ(back.maybe, w.maybe);
  EXPECT_EQ(back.blob, w.blob);
  EXPECT_EQ(back.elapsed, w.elapsed);
  EXPECT_EQ(back.ratio, 0.1f);
  // Writing the copy again also covers the members not compared one by one above, such as ttfb_ms
  // and counts.
  EXPECT_EQ(Written(back), Written(w));

  // A record without dimension keys leaves the pointer absent.
  records::WebRecord plain;
  ASSERT_TRUE(Unmarshal(R"({"timestamp":5,"dataset":"web"})", plain));
  EXPECT_EQ(plain.dimensions, nullptr);
  EXPECT_EQ(plain.metadata.timestamp, 5);

  records::WebRecord bad;
  // The position in the message counts from 0 within the base64 text: in "AQ!D" the "!" has index
  // 2.
  auto status = Unmarshal(R"({"blob":"AQ!D"})", bad);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "illegal base64 data at input byte 2");
}

TEST(DecodeTest, LenientLikeGo) {
  // Filled beforehand so that the test can tell kept, merged and replaced members apart after
  // decoding.
  config::Recipe r;
  r.name = "old";
  r.version = 7;
  r.labels = {{"keep", "1"}};
  r.triggers = {{"a", {"x"}, "1s", 5}};
  ASSERT_TRUE(Unmarshal(R"({"KEY":"k","unknown":{"deep":[1,2]},"labels":{"new":"2"},)"
                        R"("triggers":[{"event":"b"},{"event":"c"}],"limit":4})",
                        r));
  EXPECT_EQ(r.name, "old");  // absent: kept
  EXPECT_EQ(r.key, "k");     // matched case-insensitively
  EXPECT_EQ(r.version, 7);
  // Maps are merged: the entry already there stays next to the new one.
  EXPECT_EQ(r.labels, (std::map<std::string, std::string>{{"keep", "1"}, {"new", "2"}}));
  // Asserted because the lines below index both elements. The first reuses the old trigger, the
  // second is newly made, hence its empty delay.
  ASSERT_EQ(r.triggers.size(), 2u);
  // Go decodes into the existing element: fields absent from the input stay.
  EXPECT_EQ(r.triggers[0].event, "b");
  EXPECT_EQ(r.triggers[0].delay, "1s");
  EXPECT_EQ(r.triggers[1].event, "c");
  EXPECT_EQ(r.triggers[1].delay, "");
  EXPECT_EQ(r.limit, 4);

  // Keys are assigned in the order written: of keys that match one field
  // (exactly or by case), the last one wins, as in Go.
  ASSERT_TRUE(Unmarshal(R"({"Name":"fold","name":"exact"})", r));
  EXPECT_EQ(r.name, "exact");
  ASSERT_TRUE(Unmarshal(R"({"name":"exact","Name":"fold"})", r));
  EXPECT_EQ(r.name, "fold");
  ASSERT_TRUE(Unmarshal(R"({"kEY":"a","Key":"b","KEY":"c"})", r));
  EXPECT_EQ(r.key, "c");
  ASSERT_TRUE(Unmarshal(R"({"KEY":"c","kEY":"a","Key":"b","kEY":"d"})", r));
  EXPECT_EQ(r.key, "d");  // a repeated key counts where it was written last
  ASSERT_TRUE(Unmarshal(R"({"\u212aEY":"kelvin","nAME":"fold"})", r));
  EXPECT_EQ(r.name, "fold");
  EXPECT_EQ(r.key, "kelvin");  // Go folds the Kelvin sign to k

  // null: scalars and records unchanged, lists and maps cleared, optionals reset.
  r.options = Value(1);
  ASSERT_TRUE(Unmarshal(
      R"({"name":null,"maintainer":null,"triggers":null,"labels":null,"limit":null,"options":null})",
      r));
  EXPECT_EQ(r.name, "fold");
  EXPECT_TRUE(r.triggers.empty());
  EXPECT_TRUE(r.labels.empty());
  EXPECT_FALSE(r.limit.has_value());
  EXPECT_TRUE(r.options.IsNull());

  // Shared records are copied, not changed in place.
  auto shared = std::make_shared<const config::Maintainer>(config::Maintainer{"Ann", "a@x"});
  // Holds a second reference to the old record, through which a change in place would show.
  r.owner = shared;
  ASSERT_TRUE(Unmarshal(R"({"owner":{"name":"Bob"}})", r));
  EXPECT_EQ(shared->name, "Ann");
  // The email comes from the old owner: the decoder starts from a copy of it and overwrites just
  // the keys present.
  EXPECT_EQ(*r.owner, (config::Maintainer{"Bob", "a@x"}));
}

// The literal is quoted when a number is of the right kind but does not fit, as with 1e3, which is
// whole but not written as an integer; a wrong kind is named alone. Inside nested records the
// message has the innermost type and then the whole path, as in Trigger.triggers.staggerPercent.
// Optionals and map values are named by what they hold.
TEST(DecodeTest, TypeMismatchesKeepGoingAndReportTheFirst) {
  const struct {
    const char* json;
    const char* want;
  } cases[] = {
      {R"({"name":5})",
       "json: cannot unmarshal number into Go struct field Recipe.name of type string"},
      {R"({"version":"x"})",
       "json: cannot unmarshal string into Go struct field Recipe.version of type int64"},
      {R"({"version":1.5})",
       "json: cannot unmarshal number 1.5 into Go struct field Recipe.version of type int64"},
      {R"({"version":1e3})",
       "json: cannot unmarshal number 1e3 into Go struct field Recipe.version of type int64"},
      {R"({"version":1.50})",
       "json: cannot unmarshal number 1.50 into Go struct field Recipe.version of type int64"},
      {R"({"version":-0.0})",
       "json: cannot unmarshal number -0.0 into Go struct field Recipe.version of type int64"},
      {R"({"small":300})",
       "json: cannot unmarshal number 300 into Go struct field Recipe.small of type int8"},
      {R"({"maintainer":"x"})",
       "json: cannot unmarshal string into Go struct field Recipe.maintainer of type "
       "config.Maintainer"},
      {R"({"triggers":[{"staggerPercent":"x"}]})",
       "json: cannot unmarshal string into Go struct field Trigger.triggers.staggerPercent of "
       "type float64"},
      {R"({"triggers":{}})",
       "json: cannot unmarshal object into Go struct field Recipe.triggers of type "
       "[]config.Trigger"},
      {R"({"labels":{"a":true}})",
       "json: cannot unmarshal bool into Go struct field Recipe.labels of type string"},
      {R"({"limit":[]})",
       "json: cannot unmarshal array into Go struct field Recipe.limit of type int64"},
      {R"({"mode":"on"})",
       "json: cannot unmarshal string into Go struct field Recipe.mode of type config.Mode"},
      {R"([1])", "json: cannot unmarshal array into Go value of type config.Recipe"},
  };
  for (const auto& c : cases) {
    // A new record per case, so that no case sees values left by another.
    config::Recipe r;
    auto status = Unmarshal(c.json, r);
    ASSERT_FALSE(status) << c.json;
    EXPECT_EQ(status.error().Message(), c.want);
    EXPECT_NE(qel::As<UnmarshalTypeError>(status.error()), nullptr);
  }

  // Decoding goes on after a mismatch; the first error is returned.
  config::Recipe r;
  // Two members are wrong here, key and version. The error must name key, and name and small,
  // which follow it, must still be set.
  auto status = Unmarshal(R"({"key":7,"name":"n","version":"v","small":4})", r);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(),
            "json: cannot unmarshal number into Go struct field Recipe.key of type string");
  EXPECT_EQ(r.name, "n");
  EXPECT_EQ(r.small, 4);

  // Outside a record there is no field to name, so the message says "Go value".
  int plain = 0;
  status = Unmarshal("\"x\"", plain);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "json: cannot unmarshal string into Go value of type int");
  uint16_t u = 0;
  EXPECT_EQ(Unmarshal("-1", u).error().Message(),
            "json: cannot unmarshal number -1 into Go value of type uint16");
  uint64_t big = 0;
  // This is 2^64 - 1, above the int64 range, so the parser has to keep it as an unsigned integer
  // on the way.
  ASSERT_TRUE(Unmarshal("18446744073709551615", big));
  EXPECT_EQ(big, std::numeric_limits<uint64_t>::max());
}

TEST(DecodeTest, CustomReadersGetEveryTokenAndTheirErrorStops) {
  config::Recipe r;
  ASSERT_TRUE(Unmarshal(R"({"every":"1m30s"})", r));
  EXPECT_EQ(r.every.d, std::chrono::seconds(90));
  ASSERT_TRUE(Unmarshal(R"({"every":1500000000})", r));
  EXPECT_EQ(r.every.d, std::chrono::milliseconds(1500));

  // The span still holds 1.5 s from the call above, which is the value checked for after the
  // failed read.
  r.name = "before";
  auto status = Unmarshal(R"({"every":null,"name":"after"})", r);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "invalid duration");
  EXPECT_EQ(r.every.d, std::chrono::milliseconds(1500));
  EXPECT_EQ(r.name, "before");  // decoding stopped at the failing field

  status = Unmarshal(R"({"every":"5"})", r);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), R"(time: missing unit in duration "5")");
}

// The members start at 1 so that a zero found after decoding must have been read from the input.
struct Point {
  double x = 1;
  float y = 1;
  int64_t i = 1;
  static constexpr auto kJsonFields = std::tuple{
      json::Field("x", &Point::x), json::Field("y", &Point::y), json::Field("i", &Point::i)};
};

TEST(DecodeTest, NegativeZeroKeepsItsSign) {
  // Dynamic values: "-0" and "-0.0" read as minus zero and write as "-0";
  // "-0" is still an integer literal (an int64 0 to integer readers).
  for (const char* text : {"-0", "-0.0", "-0e5"}) {
    auto v = Parse(text);
    ASSERT_TRUE(v) << text;
    // The sign bit is tested because -0 == 0 is true, so a plain comparison would not notice a
    // lost sign.
    EXPECT_TRUE(std::signbit(v->NumberAsDouble())) << text;
    EXPECT_EQ(Marshal(*v).value(), "-0") << text;
  }
  EXPECT_TRUE(Parse("-0")->IsInt());
  EXPECT_EQ(Parse("-0")->AsInt(), 0);
  EXPECT_TRUE(Parse("-0.0")->IsDouble());
  EXPECT_EQ(Marshal(Parse("[0,-0,{\"x\":-0}]").value()).value(), "[0,-0,{\"x\":-0}]");

  // Double fields keep the sign; integer fields take "-0" as 0 (Go's ParseInt
  // does) and refuse "-0.0"; unsigned ones refuse "-0" (Go's ParseUint does).
  Point p;
  ASSERT_TRUE(Unmarshal(R"({"x":-0,"y":-0,"i":-0})", p));
  EXPECT_TRUE(p.x == 0 && std::signbit(p.x));
  EXPECT_TRUE(p.y == 0 && std::signbit(p.y));
  EXPECT_EQ(p.i, 0);
  EXPECT_EQ(Marshal(p).value(), R"({"x":-0,"y":-0,"i":0})");
  uint16_t u = 5;
  EXPECT_EQ(Unmarshal("-0", u).error().Message(),
            "json: cannot unmarshal number -0 into Go value of type uint16");
  // A refused number leaves the target as it was.
  EXPECT_EQ(u, 5u);
}

// The input order is the reverse of the order that the table or the map would give: key precedes
// version in Recipe's table, and "a" sorts before "b". Reporting in either of those orders would
// name the other member.
TEST(DecodeTest, MismatchesAreReportedInDocumentOrder) {
  config::Recipe r;
  auto status = Unmarshal(R"({"version":"v","key":7})", r);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(),
            "json: cannot unmarshal string into Go struct field Recipe.version of type int64");
  std::map<std::string, int> m;
  status = Unmarshal(R"({"b":"x","a":true})", m);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "json: cannot unmarshal string into Go value of type int");
}

TEST(DecodeTest, MessagesQuoteAtMostAFewHundredBytesOfInput) {
  // A long number literal: named as written, cut.
  const std::string digits(100'000, '7');
  int64_t i = 0;
  // A valid number with a fraction, so the parser accepts it and the refusal comes from the int64
  // target.
  auto status = Unmarshal("0." + digits, i);
  ASSERT_FALSE(status);
  const std::string message = status.error().Message();
  EXPECT_LT(message.size(), 400u);
  // rfind with position 0 can match only at the start, so a result of 0 means the message begins
  // with this text.
  EXPECT_EQ(message.rfind("json: cannot unmarshal number 0.7777", 0), 0u) << message;
  EXPECT_NE(message.find("..."), std::string::npos);

  // A number beyond the double range (the parser's own error).
  status = Unmarshal("1" + digits, i);
  ASSERT_FALSE(status);
  EXPECT_LT(status.error().Message().size(), 400u);

  // A bad duration of 1 MB of bad bytes (read as U+FFFD, quoted as 12 bytes each).
  config::Recipe r;
  status = Unmarshal("{\"every\":\"" + std::string(1 << 20, '\xff') + "\"}", r);
  ASSERT_FALSE(status);
  EXPECT_LT(status.error().Message().size(), 1200u);
  EXPECT_EQ(status.error().Message().rfind("time: invalid duration \"\\xef\\xbf\\xbd", 0), 0u)
      << status.error().Message().substr(0, 100);

  // Custom readers quote tokens through TokenText, which cuts too.
  EXPECT_EQ(TokenText(Value(std::string(1000, 'a'))).size(), text::kMaxQuotedInput + 3);
  // The parsed value still knows its literal: 1.50 is not shortened to 1.5.
  EXPECT_EQ(TokenText(Parse("1.50").value()), "1.50");
}

TEST(InputLimitsTest, FilesAndBodiesAreRefusedBySize) {
  // A writable array and not a pointer to a literal, because mkdtemp replaces the X characters in
  // place.
  char dir_template[] = "/tmp/json_limits_XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string path = std::string(dir_template) + "/layer.json";
  // Mode "w" empties the file first, so after each call the file is exactly size bytes long.
  auto write = [&](size_t size) {
    FILE* f = fopen(path.c_str(), "w");
    const std::string data(size, ' ');
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
  };
  // The limit is inclusive: 100 bytes pass a limit of 100, and 101 are refused.
  write(100);
  EXPECT_EQ(ReadFileLimited(path, 100).value().size(), 100u);
  write(101);
  auto big = ReadFileLimited(path, 100);
  ASSERT_FALSE(big);
  EXPECT_TRUE(Is(big.error(), kErrTooLarge));
  EXPECT_EQ(big.error().Message(),
            "read " + path + ": file of 101 bytes is larger than the limit of 100 bytes");
  // What is not a regular file is cut off while read.
  auto endless = ReadFileLimited("/dev/zero", 20000);
  // /dev/zero has no end and no useful size to look up, so the reader must stop by counting, and
  // the message can say only "at least".
  ASSERT_FALSE(endless);
  EXPECT_TRUE(Is(endless.error(), kErrTooLarge));
  EXPECT_NE(endless.error().Message().find("file of at least"), std::string::npos);

  auto missing = ReadFileLimited(path + ".absent", 100);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + path + ".absent: no such file or directory");
  // The file goes first, as rmdir removes only empty directories.
  unlink(path.c_str());
  rmdir(dir_template);

  // Inclusive here too: 4194304 bytes, or 4 MiB, pass and one more is refused.
  EXPECT_TRUE(CheckSize("request body", kMaxApiBodyBytes, kMaxApiBodyBytes));
  auto body = CheckSize("request body", kMaxApiBodyBytes + 1, kMaxApiBodyBytes);
  ASSERT_FALSE(body);
  EXPECT_TRUE(Is(body.error(), kErrTooLarge));
  EXPECT_EQ(body.error().Message(),
            "request body of 4194305 bytes is larger than the limit of 4194304 bytes");
}

// The spelling of a number picks its kind: a point or an exponent makes a double, otherwise it is
// an integer while it fits. 18446744073709551615 is the largest uint64; one more, 2^64, falls back
// to a double.
TEST(ParseTest, ValuesAndNumberKinds) {
  auto v = Parse(R"( {"i":1,"n":-5,"u":18446744073709551615,"big":18446744073709551616,)"
                 R"("d":1.0,"e":1e2,"z":-0,"s":"a\u00e9\ud83d\ude00\/","t":true,"nil":null,)"
                 R"("a":[],"o":{},"dup":1,"dup":2} )");
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  EXPECT_EQ(*v->Find("i"), Value(1));
  EXPECT_EQ(*v->Find("n"), Value(-5));
  EXPECT_EQ(*v->Find("u"), Value(std::numeric_limits<uint64_t>::max()));
  EXPECT_EQ(*v->Find("big"), Value(18446744073709551616.0));
  EXPECT_EQ(*v->Find("d"), Value(1.0));
  // Kind is part of equality, so the double 1.0 differs from the integer 1.
  EXPECT_NE(*v->Find("d"), Value(1));
  EXPECT_EQ(*v->Find("e"), Value(100.0));
  EXPECT_EQ(*v->Find("z"), Value(0));  // an integer that keeps its sign for doubles
  EXPECT_TRUE(std::signbit(v->Find("z")->NumberAsDouble()));
  EXPECT_EQ(v->Find("s")->AsString(), "a\u00e9\U0001F600/");
  EXPECT_EQ(*v->Find("t"), Value(true));
  EXPECT_TRUE(v->Find("nil")->IsNull());
  EXPECT_TRUE(v->Find("a")->IsArray());
  EXPECT_TRUE(v->Find("o")->IsObject());
  EXPECT_EQ(*v->Find("dup"), Value(2));
}

TEST(ParseTest, ObjectsRememberTheOrderOfTheirKeys) {
  auto v = Parse(R"({"b":1,"a":{},"c":[],"b":2})").value();
  std::vector<std::string> keys;
  // KeyOrder yields pointers to the key and value pairs, so v has to outlive the loop.
  for (const auto* member : v.KeyOrder()) keys.push_back(member->first);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "c", "b"}));  // "b" where written last
  EXPECT_EQ(*v.Find("b"), Value(2));
  EXPECT_TRUE(v.Find("a")->IsObject() && v.Find("a")->empty());
  EXPECT_TRUE(v.Find("c")->IsArray() && v.Find("c")->empty());

  Value copy = v;
  // The index operator inserts the missing key "d", which is what makes the copy drop its order.
  copy["d"] = 4;  // a changed object no longer knows an order; the original does
  EXPECT_TRUE(copy.KeyOrder().empty());
  EXPECT_EQ(v.KeyOrder().size(), 3u);
  // Without a remembered order the keys come out sorted: "b" now precedes "c", though the input
  // had it last.
  EXPECT_EQ(Marshal(copy).value(), R"({"a":{},"b":2,"c":[],"d":4})");
}

TEST(ParseTest, InvalidTextBecomesReplacementCharacters) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"\"\xff\"", "\xef\xbf\xbd"},
      {"\"a\xc3\"", "a\xef\xbf\xbd"},
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {R"("\ud800")", "\xef\xbf\xbd"},
      {R"("\ud800\u0041")",
       "\xef\xbf\xbd"
       "A"},
      {R"("\udc00\ud83d\ude00")", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {R"("\u0000")", std::string(1, '\0')},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.in);
    ASSERT_TRUE(v.has_value()) << c.in;
    EXPECT_EQ(v->AsString(), c.want) << c.in;
  }
}

// Input that ends inside a literal, number or escape is reported as an unexpected space, while
// other early ends give "unexpected end of JSON input". "01" fails after the top-level value
// because 0 is already a complete number. In "[1e400, x]" the syntax error wins over the earlier
// number that is out of range, so range errors must wait until the whole text has proved well
// formed.
TEST(ParseTest, SyntaxErrorsHaveGoTexts) {
  const struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"  ", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {R"({"a")", "unexpected end of JSON input"},
      {R"({"a":)", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {R"("abc)", "unexpected end of JSON input"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"nul", "invalid character ' ' in literal null (expecting 'l')"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"fx", "invalid character 'x' in literal false (expecting 'a')"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{,}", "invalid character ',' looking for beginning of object key string"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"-", "invalid character ' ' in numeric literal"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e", "invalid character ' ' in exponent of numeric literal"},
      {"1e+", "invalid character ' ' in exponent of numeric literal"},
      {"\"a\tb\"", R"(invalid character '\t' in string literal)"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\)", "invalid character ' ' in string escape code"},
      {R"("\u12x4")", R"(invalid character 'x' in \u hexadecimal character escape)"},
      {"'a'", R"(invalid character '\'' looking for beginning of value)"},
      {"\xff", "invalid character '\xc3\xbf' looking for beginning of value"},
      {"\x01", R"(invalid character '\x01' looking for beginning of value)"},
      {"[1e400, x]", "invalid character 'x' looking for beginning of value"},
      {"1e400", "json: cannot unmarshal number 1e400 into Go value of type float64"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.in);
    ASSERT_FALSE(v.has_value()) << c.in;
    EXPECT_EQ(v.error().Message(), c.want) << c.in;
  }
  auto v = Parse("[1 2]");
  ASSERT_NE(qel::As<SyntaxError>(v.error()), nullptr);
  // The offset counts the bytes read up to and including the bad one: "2" has index 3 in "[1 2]",
  // so it is 4.
  EXPECT_EQ(qel::As<SyntaxError>(v.error())->offset(), 4);
  EXPECT_TRUE(Valid(R"({"a":[1,2.5,"x",null]})"));
  EXPECT_FALSE(Valid("{"));
}

TEST(ParseTest, NestingIsCapped) {
  // Exactly kMaxDepth levels are still accepted; the next input has one more and is refused at its
  // last opening bracket.
  const std::string ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_TRUE(Parse(ok).has_value());
  const std::string deep = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  auto v = Parse(deep);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().Message(), "invalid character '[' exceeded max depth");
  // What counts is that the call returns an error at all: following a million levels by recursion
  // could exhaust the stack.
  EXPECT_FALSE(Parse(std::string(1'000'000, '[')).has_value());
  EXPECT_FALSE(Parse(std::string(100'000, '{')).has_value());
}

TEST(AnyTest, RecordsInsideValues) {
  config::Maintainer m{"Ann", "a@x"};
  // The wrapped record keeps its type inside the Value, so it is written by its own field table,
  // with name before email, even when nested in an object.
  Value data = MakeAny(m);
  Value event{{"data", data}, {"key", "k"}};
  EXPECT_EQ(Written(event), R"({"data":{"name":"Ann","email":"a@x"},"key":"k"})");
  ASSERT_NE(data.As<config::Maintainer>(), nullptr);
  EXPECT_EQ(data.As<config::Maintainer>()->name, "Ann");
  // Asking for another record type gives a null pointer, not a conversion.
  EXPECT_EQ(data.As<config::Trigger>(), nullptr);
  EXPECT_EQ(data, MakeAny(config::Maintainer{"Ann", "a@x"}));
  EXPECT_NE(data, MakeAny(config::Maintainer{"Bob", "a@x"}));
  // A wrapped record and a plain object are not equal even when both hold the same names and
  // values.
  EXPECT_NE(data, Value(Value::Object{{"name", "Ann"}, {"email", "a@x"}}));
  // Without operator==, records compare by their JSON.
  EXPECT_EQ(MakeAny(config::Trigger{"t", {}, "", 1}), MakeAny(config::Trigger{"t", {}, "", 1}));
  EXPECT_EQ(data.TypeName(), "config.Maintainer");
  // %T prints the same type name as TypeName, and %v prints the record's JSON.
  EXPECT_EQ(text::Sprintf("%T %v", data, data),
            R"(config.Maintainer {"name":"Ann","email":"a@x"})");
}

}  // namespace
}  // namespace qel::json
