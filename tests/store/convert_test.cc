/*
 * Exercises the streaming conversion between JSON lines, columnar JSON and JSON arrays, each plain
 * or gzip-compressed. Many tests go through RunConversion, which calls Convert, reads the
 * resulting stream to its end and returns output and error together; Converted also expects that
 * there was no error, and Gunzip opens compressed results. Failures appear at two moments: Convert
 * itself refuses an unsupported pair or an unreadable gzip header, while bad content shows only in
 * a later Read, after some output may have been delivered. When Convert fails, the source still
 * belongs to the caller.
 */
#include "store/convert/convert.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/json/parse.h"
#include "store/store_testing.h"

namespace qel::convert {
namespace {

// The flag stands for gzip compression. kLines is also what a default-constructed Format equals.
const Format kLines{FormatType::JSONLines, false};
const Format kLinesGz{FormatType::JSONLines, true};
const Format kColumns{FormatType::JSONColumns, false};
const Format kColumnsGz{FormatType::JSONColumns, true};
const Format kArray{FormatType::JSONArray, false};
const Format kArrayGz{FormatType::JSONArray, true};

using qelstore::testing::Gzip;

// Decompresses through our own reader (multi-member aware).
std::string Gunzip(const std::string& data) {
  auto src = StringReader(data);
  // The gzip reader is built on a reference to src, so src has to stay alive until ReadAll is
  // done.
  auto gz = NewGzipReader(*src);
  EXPECT_TRUE(gz) << gz.error().Message();
  // The expectation above does not return on failure, so this guard keeps an absent reader from
  // being used.
  if (!gz) return "";
  auto text = ReadAll(**gz);
  EXPECT_TRUE(text) << text.error().Message();
  return text ? *text : "";
}

// Converts `input` and reads the whole result; the error text on failure.
struct Outcome {
  // May be filled even when error is set: it keeps what was read before the stream failed.
  std::string data;
  std::string error;  // set-up or streaming failure
};

Outcome RunConversion(const std::string& input, Format from, Format to) {
  ReadCloserPtr src = StringReader(input);
  auto out = Convert(src, from, to);
  if (!out) return {"", out.error().Message()};
  std::string data;
  // Small on purpose of the loop: longer results take several reads, so state kept between reads
  // is exercised too.
  char buf[1000];
  for (;;) {
    auto n = (*out)->Read(buf);
    if (!n) return {data, n.error().Message()};
    // A read of zero bytes without an error marks the end of the stream.
    if (*n == 0) break;
    data.append(buf, *n);
  }
  EXPECT_TRUE((*out)->Close());
  return {data, ""};
}

std::string Converted(const std::string& input, Format from, Format to) {
  Outcome o = RunConversion(input, from, to);
  EXPECT_EQ(o.error, "");
  return o.data;
}

TEST(FormatTest, NamesAndExtensions) {
  EXPECT_EQ(String(FormatType::JSONLines), "JSONLines");
  EXPECT_EQ(String(FormatType::JSONColumns), "JSONColumns");
  EXPECT_EQ(String(FormatType::JSONArray), "JSONArray");
  EXPECT_EQ(String(static_cast<FormatType>(7)), "FormatType(7)");
  EXPECT_EQ(kLines.Extension(), ".jsonl");
  EXPECT_EQ(kLinesGz.Extension(), ".jsonl.gz");
  EXPECT_EQ(kColumns.Extension(), ".cjson");
  EXPECT_EQ(kArrayGz.Extension(), ".json.gz");
  // An unknown type gets no extension at all, not even the ".gz" its compression flag would add.
  EXPECT_EQ((Format{static_cast<FormatType>(7), true}.Extension()), "");
  EXPECT_EQ(Format{}, kLines);
  EXPECT_EQ(GetFormatter(static_cast<FormatType>(3)), nullptr);
  EXPECT_EQ(GetFormatter(FormatType::JSONColumns)->EmptyData(), "{}");
  // Arrays can be produced but not turned into columns. SetUpFailures shows the same refusal as an
  // error from Convert.
  EXPECT_FALSE(GetFormatter(FormatType::JSONArray)->ConvertTo(FormatType::JSONColumns));
}

TEST(ConvertTest, SameFormatReturnsTheSourceItself) {
  ReadCloserPtr src = StringReader("{\"a\":1}\n");
  // The address is taken before the call because ownership moves to the result. Equal pointers
  // show that no reader was wrapped around the source.
  ReadCloser* raw = src.get();
  auto out = Convert(src, kLines, kLines);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->get(), raw);
}

TEST(ConvertTest, NoSourceGivesEmptyData) {
  struct Case {
    Format to;
    std::string want;
  };
  // With no source the result is the target's empty data, so columns give "{}" without a newline.
  // A source that exists but is empty gives "{}" with a newline, as DocumentedExamples shows.
  for (const Case& c : std::vector<Case>{{kLines, ""}, {kColumns, "{}"}, {kArray, "[]"}}) {
    ReadCloserPtr none;
    auto out = Convert(none, kLines, c.to);
    ASSERT_TRUE(out);
    EXPECT_EQ(*ReadAll(**out), c.want);
  }
  ReadCloserPtr none;
  auto out = Convert(none, kLines, kArrayGz);
  ASSERT_TRUE(out);
  // The target's compression applies to the empty data too, so a reader of the file still finds a
  // proper gzip stream.
  EXPECT_EQ(Gunzip(*ReadAll(**out)), "[]");
  std::vector<ReadCloserPtr> nothing;
  auto many = ConvertMany(nothing, kLines, kColumns);
  ASSERT_TRUE(many);
  EXPECT_EQ(*ReadAll(**many), "{}");
}

// The documented examples, byte for byte.
TEST(ConvertTest, DocumentedExamples) {
  struct Case {
    std::string input;
    Format from, to;
    std::string want;
  };
  // Each key becomes a column, filled with null in rows that lack it: {"a":1} then {"b":2} gives a
  // = [1,null] and b = [null,2]. On the way back null cells are left out, so an explicit null,
  // like c here, does not return. Blank lines and a null record add no row. Lines and columns end
  // with a newline, arrays do not.
  const std::vector<Case> cases = {
      {"{\"a\":1}\n{\"a\":2,\"b\":\"x\"}\n", kLines, kColumns, "{\"a\":[1,2],\"b\":[null,\"x\"]}\n"},
      {"{\"a\":1}\n{\"b\":2}\n", kLines, kColumns, "{\"a\":[1,null],\"b\":[null,2]}\n"},
      {"{\"a\":[1,null],\"b\":[null,2]}\n", kColumns, kLines, "{\"a\":1}\n{\"b\":2}\n"},
      {"{\"a\":1,\"c\":null}\n", kLines, kColumns, "{\"a\":[1],\"c\":[null]}\n"},
      {"{\"a\":[1],\"c\":[null]}\n", kColumns, kLines, "{\"a\":1}\n"},
      {"{\"a\":1}\n\n{\"b\":2}\n", kLines, kArray, "[{\"a\":1},{\"b\":2}]"},
      {"", kLines, kArray, "[]"},
      {"\n\n", kLines, kArray, "[]"},
      {"", kLines, kColumns, "{}\n"},
      {"null\n", kLines, kColumns, "{}\n"},
      {"{\"a\":[1,2]}", kColumns, kArray, "[{\"a\":1},{\"a\":2}]"},
      {"{}", kColumns, kLines, ""},
      {"{\"a\":[],\"b\":[]}", kColumns, kLines, ""},
      // Windows line ends, and a last line without its newline.
      {"{\"a\":1}\r\n{\"a\":2}", kLines, kArray, "[{\"a\":1},{\"a\":2}]"},
      // Anything after the columnar object is not read.
      {"{\"a\":[1]} trailing garbage", kColumns, kLines, "{\"a\":1}\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Converted(c.input, c.from, c.to), c.want)
        << c.input << " " << String(c.from.Type) << " -> " << String(c.to.Type);
  }
}

// Columnar re-encoding goes through doubles; lines to array copies bytes.
TEST(ConvertTest, NumbersAndStringsInColumnarPassThroughGenericValues) {
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so the columnar form ends in 992.
  const std::string line =
      "{\"big\":9007199254740993,\"f\":1.50,\"e\":1e21,\"small\":1e-7,"
      "\"s\":\"a<b>&c\",\"u\":\"\\u00e9\\/\",\"n\":{\"z\":1,\"a\":[2.0,\"x\"]},\"t\":true}\n";
  // The expected text is the input line without its newline, in brackets, so 1.50, the key order
  // and the escapes all stay as written.
  EXPECT_EQ(Converted(line, kLines, kArray), "[" + line.substr(0, line.size() - 1) + "]");
  const std::string columns = Converted(line, kLines, kColumns);
  // Keys come out sorted, in the nested object too. The characters <, > and & are written as
  // escapes, while the escaped letter and slash of the input come out plain.
  EXPECT_EQ(columns,
            "{\"big\":[9007199254740992],\"e\":[1e+21],\"f\":[1.5],\"n\":[{\"a\":[2,\"x\"],\"z\":1}],"
            "\"s\":[\"a\\u003cb\\u003e\\u0026c\"],\"small\":[1e-7],\"t\":[true],"
            "\"u\":[\"\u00e9/\"]}\n");
  EXPECT_EQ(Converted(columns, kColumns, kLines),
            "{\"big\":9007199254740992,\"e\":1e+21,\"f\":1.5,\"n\":{\"a\":[2,\"x\"],\"z\":1},"
            "\"s\":\"a\\u003cb\\u003e\\u0026c\",\"small\":1e-7,\"t\":true,\"u\":\"\u00e9/\"}\n");
  // Duplicate keys: the last one wins, as with the general reader.
  EXPECT_EQ(Converted("{\"a\":1,\"a\":2}\n", kLines, kColumns), "{\"a\":[2]}\n");
}

TEST(ConvertTest, SetUpFailures) {
  struct Case {
    std::string input;
    Format from, to;
    std::string want;
  };
  // The gzip header is read during set-up, so these inputs fail before the first Read. No bytes at
  // all give EOF, plain text an invalid header, and a header that stops after two bytes an
  // unexpected EOF. The messages for unsupported pairs name the type alone: kColumnsGz appears as
  // JSONColumns.
  const std::vector<Case> cases = {
      {"[]", kArray, kLines, "unsupported format conversion: JSONArray -> JSONLines"},
      {"[]", kArray, kColumnsGz, "unsupported format conversion: JSONArray -> JSONColumns"},
      {"", kLinesGz, kArray, "failed to decompress source: EOF"},
      {"{\"a\":1}\n{\"a\":2}\n", kLinesGz, kArray, "failed to decompress source: gzip: invalid header"},
      {"\x1f\x8b", kLinesGz, kArray, "failed to decompress source: unexpected EOF"},
      {"x", {static_cast<FormatType>(9), false}, kArray, "unknown source format: FormatType(9)"},
  };
  for (const Case& c : cases) {
    ReadCloserPtr src = StringReader(c.input);
    ReadCloser* raw = src.get();
    auto out = Convert(src, c.from, c.to);
    ASSERT_FALSE(out) << c.want;
    EXPECT_EQ(out.error().Message(), c.want);
    EXPECT_EQ(src.get(), raw) << "the caller keeps the source on failure";
  }
}

TEST(ConvertTest, StreamingFailuresFollowTheOutputAlreadyProduced) {
  const std::string long_line = "{\"a\":\"" + std::string(70000, 'x') + "\"}\n";
  Outcome o = RunConversion("{\"a\":1}\n" + long_line, kLines, kArray);
  EXPECT_EQ(o.error, "failed to scan json lines: bufio.Scanner: token too long");
  // The bracket and the first record were already delivered when the long line was met, and no
  // closing bracket follows. A consumer has to check for the error, since the output alone is not
  // complete JSON.
  EXPECT_EQ(o.data, "[{\"a\":1}");
  // A line of 65,535 bytes plus its newline still fits.
  const std::string fits = "{\"a\":\"" + std::string(65535 - 8, 'y') + "\"}";
  // The 8 taken off above are the six characters before the filler and the two after it. This
  // check guards that sum if the surrounding text is edited.
  ASSERT_EQ(fits.size(), 65535u);
  EXPECT_EQ(RunConversion(fits + "\n", kLines, kArray).data, "[" + fits + "]");

  struct Case {
    std::string input;
    Format from, to;
    std::string want;
  };
  // In the uneven table a has 2 values, which sets the expected length, and b with 3 is refused.
  // An empty columnar source is an error, unlike "{}", which is a valid table without rows.
  const std::vector<Case> cases = {
      {"{\"a\":1}\n{\"a\":\n", kLines, kColumns,
       "failed to unmarshal record: unexpected end of JSON input"},
      {"[1]\n", kLines, kColumns,
       "failed to unmarshal record: json: cannot unmarshal array into Go value of type "
       "map[string]interface {}"},
      {"{\"a\":x}\n", kLines, kColumns,
       "failed to unmarshal record: invalid character 'x' looking for beginning of value"},
      {"{\"a\":[1,2],\"b\":[1,2,3]}", kColumns, kLines, "column \"b\" has length 3, expected 2"},
      {"", kColumns, kLines, "failed to decode columnar JSON: EOF"},
      {"{\"a\":[1,", kColumns, kLines, "failed to decode columnar JSON: unexpected EOF"},
      {"[1]", kColumns, kLines,
       "failed to decode columnar JSON: json: cannot unmarshal array into Go value of type "
       "map[string][]interface {}"},
      {"{\"a\":1}", kColumns, kLines,
       "failed to decode columnar JSON: json: cannot unmarshal number into Go value of type "
       "[]interface {}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RunConversion(c.input, c.from, c.to).error, c.want) << c.input;
  }
  // A truncated compressed source.
  std::string gz = Gzip("{\"a\":1}\n{\"a\":2}\n");
  // A gzip member ends in eight bytes of checksum and length. Cutting six leaves the header and
  // the compressed data whole, so Convert succeeds and the failure reaches the line scanner during
  // reading.
  o = RunConversion(gz.substr(0, gz.size() - 6), kLinesGz, kArray);
  EXPECT_EQ(o.error, "failed to scan json lines: unexpected EOF");
}

TEST(ConvertTest, CompressionOnEitherSide) {
  const std::string lines = "{\"a\":1}\n{\"b\":\"x\"}\n";
  // Several members read as one stream.
  std::string two_members = Gzip("{\"a\":1}\n") + Gzip("{\"b\":\"x\"}\n");
  EXPECT_EQ(Converted(two_members, kLinesGz, kArray), "[{\"a\":1},{\"b\":\"x\"}]");
  EXPECT_EQ(Gunzip(Converted(lines, kLines, kColumnsGz)), "{\"a\":[1,null],\"b\":[null,\"x\"]}\n");
  EXPECT_EQ(Gunzip(Converted(Gzip(lines), kLinesGz, kArrayGz)), "[{\"a\":1},{\"b\":\"x\"}]");
  // Only the compression differs between source and target, and the text has to come through
  // unchanged.
  EXPECT_EQ(Gunzip(Converted(lines, kLines, kLinesGz)), lines);
  EXPECT_EQ(Converted(Gzip(lines), kLinesGz, kLines), lines);
  // Bytes after a member that start no other member.
  EXPECT_EQ(RunConversion(Gzip(lines) + "junk", kLinesGz, kLines).error, "gzip: invalid header");
  // A large input crosses many buffers both ways.
  std::string big;
  // The numbering makes each line unique, so a lost, repeated or swapped buffer would show. The
  // text comes to 428,890 bytes, against reads of at most 1000.
  for (int i = 0; i < 20000; ++i) big += "{\"i\":" + std::to_string(i) + ",\"s\":\"abc\"}\n";
  EXPECT_EQ(Converted(Converted(big, kLines, kLinesGz), kLinesGz, kLines), big);
}

TEST(ConvertTest, ConvertManyReadsTheSourcesAsOneStream) {
  std::vector<ReadCloserPtr> sources;
  // Each source is a gzip stream of its own, and the result is still a single array.
  sources.push_back(StringReader(Gzip("{\"a\":1}\n{\"a\":2}\n")));
  sources.push_back(StringReader(Gzip("{\"a\":3}\n")));
  auto out = ConvertMany(sources, kLinesGz, kArray);
  ASSERT_TRUE(out);
  EXPECT_EQ(*ReadAll(**out), "[{\"a\":1},{\"a\":2},{\"a\":3}]");
  EXPECT_TRUE((*out)->Close());

  std::vector<ReadCloserPtr> plain;
  plain.push_back(StringReader("{\"a\":1}\n"));
  plain.push_back(StringReader("{\"b\":2}\n"));
  auto columns = ConvertMany(plain, kLines, kColumns);
  // Both sources feed one table: b first appears in the second source, yet the row from the first
  // gets its null.
  ASSERT_TRUE(columns);
  EXPECT_EQ(*ReadAll(**columns), "{\"a\":[1,null],\"b\":[null,2]}\n");

  std::vector<ReadCloserPtr> bad;
  bad.push_back(StringReader("[]"));
  bad.push_back(StringReader("[]"));
  auto refused = ConvertMany(bad, kArray, kLines);
  ASSERT_FALSE(refused);
  // The list itself must be untouched, so the caller can still close the sources or try another
  // target.
  EXPECT_EQ(bad.size(), 2u) << "the caller keeps the sources on failure";
}

// One batch of every record kind (the shapes the datasets write: dimension
// keys, metadata, the kind's own values, absent optional keys): columnar
// output is stable under a round trip through lines, and the lines carry the
// same values as the input.
TEST(ConvertTest, EveryRecordKindRoundTrips) {
  const std::string dims =
      "\"qel_id\":\"sensor-7f3a\",\"qel_name\":\"Kitchen sensor\",\"network_type\":1,"
      "\"network_name\":\"HomeNet \\u003c5G\\u003e\",\"private_ip\":\"192.168.1.23\","
      "\"isp_name\":\"Example \\u0026 Co\",\"latitude\":52.370216,\"longitude\":4.895168";
  struct Kind {
    std::string type;
    std::string own_first;   // the kind's values in the first record
    std::string own_second;  // in the second (some left out)
  };
  const std::vector<Kind> kinds = {
      {"qelring", "\"target\":\"a\",\"rtt_avg_us\":1500", "\"target\":\"b\""},
      {"responsiveness", "\"lag_avg_us\":1500,\"packet_loss_pct\":33.333333333333336",
       "\"lag_avg_us\":0"},
      {"speed", "\"download_kbps\":95000.5,\"upload_kbps\":12000,\"server\":\"edge\"",
       "\"download_kbps\":1e-7"},
      {"speed_progress", "\"progress\":0.25,\"direction\":\"down\"", "\"progress\":1"},
      {"web_responsiveness", "\"url\":\"https://example.com/?a=1&b=2\",\"ttfb_us\":80000",
       "\"failed_resolvers\":[\"10.0.0.1\",\"10.0.0.2\"]"},
      {"scores", "\"score\":87.5,\"responsiveness_score\":90", "\"score\":null"},
      {"reliability", "\"unresponsive_ms\":0,\"measured_ms\":1000", "\"measured_ms\":999"},
      {"digest", "\"lag_count\":3,\"lag_avg\":1500.25,\"lag_var_sum\":9007199254740993",
       "\"speed_age_ms\":60000"},
      {"system_telemetry", "\"cpu_pct\":12.5,\"mem_used_bytes\":17179869184",
       "\"battery\":{\"charging\":true,\"pct\":80}"},
      {"wifi_link", "\"rssi_dbm\":-61,\"bssid\":\"a4:2b:b0:12:34:56\",\"channel\":36",
       "\"rssi_dbm\":-70"},
      {"nearby_ap", "\"ssid\":\"Caf\u00e9\",\"rssi_dbm\":-80", "\"ssid\":\"\""},
  };
  for (const Kind& k : kinds) {
    // The second record has no interval_ms and mostly other values of its kind, so the columns get
    // null cells to carry through the round trip.
    const std::string lines = "{" + dims + ",\"timestamp\":1704067201000,\"interval_ms\":1000," +
                              "\"dataset\":\"" + k.type + "\"," + k.own_first + "}\n" + "{" + dims +
                              ",\"timestamp\":1704067202000,\"dataset\":\"" + k.type + "\"," +
                              k.own_second + "}\n";
    const std::string columns = Converted(lines, kLines, kColumns);
    const std::string back = Converted(columns, kColumns, kLines);
    // Compares columns with columns, because lines change on the first pass: keys are sorted and
    // nulls dropped. The null score of the second "scores" record is lost in back, but its column
    // survives since the first record has a score. A key that is null in both records would lose
    // its column here.
    EXPECT_EQ(Converted(back, kLines, kColumns), columns) << k.type;
    EXPECT_EQ(Gunzip(Converted(Converted(lines, kLines, kLinesGz), kLinesGz, kColumnsGz)), columns);
    // Same records, keys now sorted: compare values.
    size_t at = 0, at_back = 0;
    for (int i = 0; i < 2; ++i) {
      // Both texts are walked line by line with separate positions, since sorted keys and dropped
      // nulls give the lines different lengths.
      size_t end = lines.find('\n', at), end_back = back.find('\n', at_back);
      auto want = json::Parse(std::string_view(lines).substr(at, end - at));
      auto got = json::Parse(std::string_view(back).substr(at_back, end_back - at_back));
      ASSERT_TRUE(want && got);
      std::string w, g;
      for (const auto& [key, value] : want->AsObject()) {
        if (value.IsNull()) continue;  // null values leave the record
        const Value* other = got->Find(key);
        ASSERT_NE(other, nullptr) << k.type << " " << key;
        // Compared as doubles because the columnar pass rounds: lag_var_sum goes in as
        // 9007199254740993 and returns as 9007199254740992, and both read as the same double.
        if (value.IsNumber()) {
          EXPECT_EQ(other->NumberAsDouble(), value.NumberAsDouble()) << k.type << " " << key;
        } else {
          EXPECT_EQ(*other, value) << k.type << " " << key;
        }
      }
      at = end + 1;
      at_back = end_back + 1;
    }
    // The expected array is cut out of back: the first line, a comma, then the second line without
    // its newline. The length drops both newlines; for two lines of "{}" the size is 6 and the
    // first newline is at 2, so 6 - 2 - 2 = 2 characters remain.
    EXPECT_EQ(Converted(columns, kColumns, kArray),
              "[" + back.substr(0, back.find('\n')) + "," +
                  back.substr(back.find('\n') + 1, back.size() - back.find('\n') - 2) + "]");
  }
}

}  // namespace
}  // namespace qel::convert
