/*
 * Pins the exact text the log handlers produce and how records travel from the free logging
 * functions to the installed handler. The formatting tests build a Record by hand and compare the
 * string Format returns, so the writers given to those handlers are never read. The default-logger
 * tests install a handler through ScopedHandler and log through Info, Warn and the like, sharing
 * that one process-wide handler, so each must leave it as it was. The last test sends large
 * records from several threads through a pipe to see that they stay whole.
 */
#include "foundation/log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log/handlers.h"
#include "foundation/value/value.h"
#include "support/log_testing.h"

namespace qel::log {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

using testing::StringWriter;

// Runs a test body in a fixed zone two hours ahead of UTC.
class ZoneTest : public ::testing::Test {
 private:
  // POSIX zone strings count hours west of UTC as positive, so -2 means two hours ahead: noon UTC
  // prints as 14:00+02:00.
  testing::ScopedZone zone_{"XST-2"};
};

// 2026-12-14T12:00:00.123456789Z
const TimePoint kNoonUtc = TimePoint(std::chrono::duration_cast<TimePoint::duration>(
    std::chrono::seconds(1797249600) + 123456789ns));

// Holds one attribute per value kind. The JSON and the text test both use it, so a changed entry
// needs both expected strings changed. The last value is 2^64-1, which would come out wrong if it
// passed through a signed 64-bit integer.
std::vector<Attr> RichAttrs() {
  return {
      {"mode", "sensor"},
      {"port", 7443},
      {"ratio", 0.5},
      {"ok", true},
      {"rtt", std::chrono::nanoseconds(1500ms)},
      {"err", qel::Error("dial tcp: connection refused")},
      Group("req", {{"method", "GET"}, {"path", "/a b"}}),
      {"html", "<a&b>"},
      {"extra", Value{{"k", Value(Value::Array{1, 2})}}},
      {"big", uint64_t{18446744073709551615u}},
  };
}

using HandlerFormatTest = ZoneTest;

TEST_F(HandlerFormatTest, JsonRecordWithEveryAttributeKind) {
  auto attrs = RichAttrs();
  JsonHandler h(std::make_shared<StringWriter>(), {});
  // JSON keeps all nine fraction digits and writes a duration as whole nanoseconds, so 1500ms
  // becomes 1500000000. A group becomes a nested object.
  EXPECT_EQ(h.Format(Record{kNoonUtc, Level::kInfo, "started", attrs}),
            R"({"time":"2026-12-14T14:00:00.123456789+02:00","level":"INFO","msg":"started",)"
            R"("mode":"sensor","port":7443,"ratio":0.5,"ok":true,"rtt":1500000000,)"
            R"("err":"dial tcp: connection refused","req":{"method":"GET","path":"/a b"},)"
            R"("html":"<a&b>","extra":{"k":[1,2]},"big":18446744073709551615})"
            "\n");
}

TEST_F(HandlerFormatTest, TextRecordWithEveryAttributeKind) {
  auto attrs = RichAttrs();
  TextHandler h(std::make_shared<StringWriter>(), {});
  // The text form cuts the time to milliseconds, writes the same duration as 1.5s and flattens the
  // group into dotted keys such as req.method. Values are quoted because of their spaces; <a&b>
  // has none and stays bare.
  EXPECT_EQ(h.Format(Record{kNoonUtc, Level::kWarn, "started now", attrs}),
            "time=2026-12-14T14:00:00.123+02:00 level=WARN msg=\"started now\" mode=sensor "
            "port=7443 ratio=0.5 ok=true rtt=1.5s err=\"dial tcp: connection refused\" "
            "req.method=GET req.path=\"/a b\" html=<a&b> extra=\"map[k:[1 2]]\" "
            "big=18446744073709551615\n");
}

TEST_F(HandlerFormatTest, UtcOptionRewritesRecordTimeAndTimeAttributes) {
  // The first attribute deliberately has the same key as the record's own time, so that both
  // appear in the output under "time".
  std::vector<Attr> attrs = {{"time", kNoonUtc}, {"at", kNoonUtc}};
  JsonHandler utc(std::make_shared<StringWriter>(), {Level::kInfo, true});
  JsonHandler local(std::make_shared<StringWriter>(), {Level::kInfo, false});
  const Record r{kNoonUtc, Level::kError, "m", attrs};
  // The option moves the record time and the attribute keyed "time" to UTC. The attribute "at"
  // holds the same instant but keeps the local offset, because the rewrite goes by key and not by
  // value type.
  EXPECT_EQ(utc.Format(r),
            R"({"time":"2026-12-14T12:00:00.123456789Z","level":"ERROR","msg":"m",)"
            R"("time":"2026-12-14T12:00:00.123456789Z","at":"2026-12-14T14:00:00.123456789+02:00"})"
            "\n");
  EXPECT_EQ(
      local.Format(r),
      R"({"time":"2026-12-14T14:00:00.123456789+02:00","level":"ERROR","msg":"m",)"
      R"("time":"2026-12-14T14:00:00.123456789+02:00","at":"2026-12-14T14:00:00.123456789+02:00"})"
      "\n");
}

TEST(HandlerEdgeTest, NonFiniteNumbersBecomeErrorTexts) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // JSON has no numerals for NaN or infinity, so an error text takes the value's place. For "c"
  // the infinity sits inside an array, and the text replaces the whole attribute, not just that
  // element.
  std::vector<Attr> attrs = {{"a", nan}, {"b", -inf}, {"c", Value(Value::Array{Value(inf)})}};
  JsonHandler h(std::make_shared<StringWriter>(), {Level::kInfo, true});
  const std::string line = h.Format(Record{kNoonUtc, Level::kInfo, "m", attrs});
  EXPECT_THAT(line, ::testing::HasSubstr(R"("a":"!ERROR:json: unsupported value: NaN",)"
                                         R"("b":"!ERROR:json: unsupported value: -Inf",)"
                                         R"("c":"!ERROR:json: unsupported value: +Inf"})"));
  TextHandler t(std::make_shared<StringWriter>(), {Level::kInfo, true});
  EXPECT_THAT(t.Format(Record{kNoonUtc, Level::kInfo, "m", attrs}),
              ::testing::HasSubstr(" a=NaN b=-Inf c=[+Inf]\n"));
}

TEST(HandlerEdgeTest, GroupsEmptyOmittedUnnamedInlined) {
  // The empty group must leave no trace, the unnamed one hands its members to the parent, and
  // nested names add up: g holding h holding y gives g.h.y in text and nested objects in JSON.
  std::vector<Attr> attrs = {Group("empty", {}), Group("", {{"x", 1}}),
                             Group("g", {Group("h", {{"y", 2}})})};
  JsonHandler j(std::make_shared<StringWriter>(), {Level::kInfo, true});
  TextHandler t(std::make_shared<StringWriter>(), {Level::kInfo, true});
  const Record r{kNoonUtc, Level::kInfo, "m", attrs};
  EXPECT_THAT(j.Format(r), ::testing::EndsWith(R"("msg":"m","x":1,"g":{"h":{"y":2}}})"
                                               "\n"));
  EXPECT_THAT(t.Format(r), ::testing::EndsWith(" msg=m x=1 g.h.y=2\n"));
}

TEST(HandlerEdgeTest, TextQuotingFollowsTheTextRules) {
  struct Case {
    std::string value;
    std::string text;
  };
  // Quotes appear for an empty value, a space, an equals sign, a quote, a control character, an
  // invalid UTF-8 byte or the no-break space. A lone backslash or an accented letter needs none,
  // so the backslash is not doubled there.
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"k=v", "\"k=v\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "back\\slash"},
      {"tab\there", "\"tab\\there\""},
      {"héllo", "héllo"},
      {"bad\xff", "\"bad\\xff\""},
      {"nb\u00a0sp", "\"nb\\u00a0sp\""},
  };
  TextHandler t(std::make_shared<StringWriter>(), {Level::kInfo, true});
  for (const Case& c : cases) {
    std::vector<Attr> attrs = {{"v", c.value}};
    EXPECT_THAT(t.Format(Record{kNoonUtc, Level::kInfo, "m", attrs}),
                ::testing::EndsWith(" v=" + c.text + "\n"))
        << c.value;
  }
  // JSON escapes invalid UTF-8 and line separators, not HTML characters.
  std::vector<Attr> attrs = {{"v", "a\xff<\u2028"}};
  JsonHandler j(std::make_shared<StringWriter>(), {Level::kInfo, true});
  EXPECT_THAT(j.Format(Record{kNoonUtc, Level::kInfo, "m", attrs}),
              ::testing::EndsWith(R"("v":"a\ufffd<\u2028"})"
                                  "\n"));
}

TEST(TimeTextTest, DigitsAndOffsets) {
  struct Case {
    TimePoint t;
    int offset;
    TimeDigits digits;
    std::string text;
  };
  const TimePoint whole(std::chrono::seconds(1797249600));
  // kNano trims trailing zeros (.5), kMilli pads to three digits (.500) and kSeconds drops the
  // fraction. The offset -5 * 3600 - 1800 is -19800 seconds, so noon becomes 06:30-05:30, and
  // +13:00 crosses into the next day. The last case is 999ms before the epoch: the seconds must
  // round down to -1, since rounding toward zero would give 1970 and a negative fraction.
  const std::vector<Case> cases = {
      {whole, 0, TimeDigits::kNano, "2026-12-14T12:00:00Z"},
      {whole + 500ms, 0, TimeDigits::kNano, "2026-12-14T12:00:00.5Z"},
      {whole + 500ms, 0, TimeDigits::kMilli, "2026-12-14T12:00:00.500Z"},
      {whole + 500ms, 0, TimeDigits::kSeconds, "2026-12-14T12:00:00Z"},
      {whole, -5 * 3600 - 1800, TimeDigits::kNano, "2026-12-14T06:30:00-05:30"},
      {whole, 13 * 3600, TimeDigits::kNano, "2026-12-15T01:00:00+13:00"},
      {TimePoint(std::chrono::seconds(-1)) + 1ms, 0, TimeDigits::kMilli,
       "1969-12-31T23:59:59.001Z"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendTimeWithOffset(out, c.t, c.offset, c.digits);
    EXPECT_EQ(out, c.text);
  }
  std::string zero;
  // Year 1 lies far outside the roughly 292 years around 1970 that a 64-bit nanosecond count can
  // hold, so this call takes plain seconds.
  AppendUnixTime(zero, -62135596800, 0, 0, TimeDigits::kNano);
  EXPECT_EQ(zero, "0001-01-01T00:00:00Z");
}

TEST(AttrValueTextTest, DefaultTextForms) {
  // The value text carries no quotes even with a space in it; quoting belongs to the text handler.
  EXPECT_EQ(AttrValueText(std::string("a b")), "a b");
  EXPECT_EQ(AttrValueText(int64_t{-3}), "-3");
  EXPECT_EQ(AttrValueText(1e21), "1e+21");
  EXPECT_EQ(AttrValueText(std::chrono::nanoseconds(90s)), "1m30s");
  EXPECT_EQ(AttrValueText(qel::Error("boom")), "boom");
  EXPECT_EQ(AttrValueText(AttrGroup{{"a", 1}, {"b", "x"}}), "[a=1 b=x]");
  // A map comes out sorted by key, so b, a turns into a, b, whereas the group above keeps the
  // order it was given.
  EXPECT_EQ(AttrValueText(Value{{"b", 2}, {"a", "x"}}), "map[a:x b:2]");
}

TEST(DefaultLoggerTest, ThresholdFollowsTheInstalledHandler) {
  auto capture = std::make_shared<CaptureHandler>(Level::kWarn);
  // From here the free functions reach the capture handler, and its kWarn level decides what
  // Enabled answers.
  ScopedHandler scoped(capture);
  EXPECT_FALSE(Enabled(Level::kInfo));
  EXPECT_TRUE(Enabled(Level::kWarn));
  Info("dropped", {{"k", 1}});
  Warn("kept", {{"k", 1}, {"s", "v"}});
  Error("also kept");
  auto entries = capture->Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].message, "kept");
  EXPECT_EQ(entries[0].AttrText("s"), "v");
  EXPECT_EQ(entries[1].level, Level::kError);
  {
    ScopedHandler inner(std::make_shared<CaptureHandler>(Level::kDebug));
    EXPECT_TRUE(Enabled(Level::kDebug));
  }
  // The inner scope has ended, so the kWarn handler is back and debug is refused again.
  EXPECT_FALSE(Enabled(Level::kDebug));
  SetDefaultHandler(nullptr);
  Error("nowhere");  // no handler: nothing happens
  EXPECT_FALSE(Enabled(Level::kError));
  // Reinstalls the handler that the enclosing scope put in place, undoing the null set above.
  SetDefaultHandler(capture);
}

TEST(DefaultLoggerTest, FanoutGivesEachHandlerWhatItsLevelAdmits) {
  auto debug = std::make_shared<CaptureHandler>(Level::kDebug);
  auto error = std::make_shared<CaptureHandler>(Level::kError);
  // The fan-out admits a record if one of its handlers does, then asks each in turn: "d" reaches
  // only the debug capture, "e" reaches both.
  auto fan = std::make_shared<FanoutHandler>(std::vector<std::shared_ptr<Handler>>{debug, error});
  ScopedHandler scoped(fan);
  Debug("d");
  Error("e");
  EXPECT_EQ(debug->Entries().size(), 2u);
  ASSERT_EQ(error->Entries().size(), 1u);
  EXPECT_EQ(error->Entries()[0].message, "e");
  // With no handlers there is nobody to admit a record, so even an error is refused.
  EXPECT_FALSE(FanoutHandler({}).Enabled(Level::kError));
}

// A writer that logs while it writes: the nesting is cut off, not endless.
class EchoWriter final : public Writer {
 public:
  // Info goes to the default handler, which in the test below writes to this same object, so each
  // call can cause another one inside it. The count is raised first, so that nested calls are
  // included.
  Expected<size_t> Write(std::string_view data) override {
    ++writes;
    Info("echo");
    return data.size();
  }
  int writes = 0;
};

TEST(DefaultLoggerTest, LoggingFromInsideASinkIsBounded) {
  auto w = std::make_shared<EchoWriter>();
  ScopedHandler scoped(std::make_shared<JsonHandler>(w, HandlerOptions{Level::kInfo, false}));
  Info("start");
  // "start" makes write 1, its echo write 2 and that one's echo write 3; the echo logged inside
  // the third write is dropped.
  EXPECT_EQ(w->writes, 3);
}

}  // namespace
}  // namespace qel::log

namespace qel::log {
namespace {

TEST(FdWriterTest, RecordsFromManyThreadsNeverMix) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto writer = NewFdWriter(fds[1]);
  // Records far above the pipe's atomic size: each write(2) is cut short
  // while the reader drains, and another thread's record must not land in
  // the gap.
  constexpr int kThreads = 6, kRecords = 8;
  constexpr size_t kSize = 200 * 1024;
  std::string received;
  // The reader must run before the writers start, because a record is larger than the pipe holds
  // and a write would otherwise block for good.
  std::thread reader([&] {
    char buf[65536];
    for (;;) {
      const ssize_t n = read(fds[0], buf, sizeof buf);
      // read returns 0 once the write end is closed and the pipe is empty, which is how this loop
      // ends.
      if (n <= 0) break;
      received.append(buf, static_cast<size_t>(n));
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      // Each thread repeats its own letter, so a foreign byte inside a record is easy to spot.
      const std::string record = std::string(kSize, static_cast<char>('a' + t)) + "\n";
      for (int i = 0; i < kRecords; ++i) ASSERT_EQ(writer->Write(record).value(), record.size());
    });
  }
  for (auto& w : writers) w.join();
  // The close must come after the writers have finished and before the reader is joined; without
  // it the reader would wait for more data forever.
  close(fds[1]);
  reader.join();
  close(fds[0]);
  ASSERT_EQ(received.size(), kThreads * kRecords * (kSize + 1));
  // The total of 48 records of 204801 bytes was checked above, so fixed steps land on record
  // starts. In a whole record the first byte that differs from its letter is the line end at
  // kSize.
  for (size_t at = 0; at < received.size(); at += kSize + 1) {
    const std::string_view record(received.data() + at, kSize + 1);
    ASSERT_EQ(record.find_first_not_of(record[0]), kSize) << "record at byte " << at << " is mixed";
  }
}

}  // namespace
}  // namespace qel::log
