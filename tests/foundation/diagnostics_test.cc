/*
 * Checks how a diagnostics summary is written as a CSV line, a log record and JSON, along with RFC
 * 3339 time text and the reading of resident memory. The memory figures in Example all differ, so
 * a swapped field shows up as a wrong number. PrintToString catches what Print writes to a stream,
 * while the log test has to install its capture handler before Print runs.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "foundation/diagnostics/rss.h"
#include "foundation/diagnostics/summary.h"
#include "foundation/json/json.h"
#include "foundation/log/log.h"

namespace qel::diagnostics {
namespace {

// 2026-12-14T20:15:04.5Z with memory figures 1 to 7 and the two databases.
DiagnosticsSummary Example() {
  DiagnosticsSummary s;
  s.Timestamp.time = qeltime::Time::FromUnix(1797279304, 500000000);
  s.Memory = MemoryInfo{1, 2, 3, 4, 5, 6, 7};
  s.Databases["main"] = DatabaseInfo{10, 2, 5};
  s.Databases["cachedb"] = DatabaseInfo{20, 3, 4};
  return s;
}

std::string PrintToString(const DiagnosticsSummary& s, std::string_view format) {
  std::FILE* f = std::tmpfile();
  s.Print(format, f);
  // Needed between writing and reading: it flushes the output and goes back to the start, so that
  // fread finds it. Closing a tmpfile also deletes it.
  std::rewind(f);
  std::string out;
  char buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

TEST(DiagnosticsSummaryTest, CsvLineAndHeader) {
  // RSS is the last memory field but the first CSV figure, hence 7 before 1 to 6. The half second
  // of the example is dropped here, though JSON keeps it.
  EXPECT_EQ(PrintToString(Example(), "csv"),
            "2026-12-14T20:15:04Z, 7, 1, 2, 3, 4, 5, 6, 12, 5, 27, 4\n");
  EXPECT_EQ(DiagnosticsSummaryCSVHeader(),
            "timestamp,rss,sys_kb,heap_alloc_kb,heap_sys_kb,heap_idle_kb,heap_inuse_kb,"
            "heap_released_kb,main_db,main_db_cache,cache_db,cache_db_cache");
  EXPECT_EQ(PrintToString(Example(), "CSV"), "");

  DiagnosticsSummary other = Example();
  // Database names must match exactly: neither "Main" nor "cache" is taken for a known one, so the
  // four database columns are 0.
  other.Databases = {{"Main", DatabaseInfo{1, 1, 1}}, {"cache", DatabaseInfo{1, 1, 1}}};
  EXPECT_EQ(other.CsvLine(), "2026-12-14T20:15:04Z, 7, 1, 2, 3, 4, 5, 6, 0, 0, 0, 0\n");

  // A zone offset is kept in the time stamp.
  other.Timestamp.time = qeltime::Time::FromUnixInZone(1797279304, 0, 3600, false);
  EXPECT_THAT(other.CsvLine(), ::testing::StartsWith("2026-12-14T21:15:04+01:00, "));
}

TEST(DiagnosticsSummaryTest, LogRecord) {
  auto capture = std::make_shared<log::CaptureHandler>();
  log::ScopedHandler scoped(capture);
  Example().Print("log");
  auto entries = capture->Find("diagnostics summary");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, log::Level::kInfo);
  std::vector<std::string> keys;
  for (const auto& a : entries[0].attrs) keys.push_back(a.key + "=" + log::AttrValueText(a.value));
  EXPECT_THAT(keys, ::testing::ElementsAre(
                        "rss=7", "sys_kb=1", "heap_alloc_kb=2", "heap_sys_kb=3", "heap_idle_kb=4",
                        "heap_inuse_kb=5", "heap_released_kb=6", "main_db_kb=12",
                        "main_db_cache_kb=5", "cache_db_kb=27", "cache_db_cache_kb=4"));
}

TEST(DiagnosticsSummaryTest, JsonRoundTrip) {
  const std::string text =
      R"({"timestamp":"2026-12-14T20:15:04.5Z",)"
      R"("databases":{"cachedb":{"size_kb":20,"wal_size_kb":3,"cache_size_kb":4},)"
      R"("main":{"size_kb":10,"wal_size_kb":2,"cache_size_kb":5}},)"
      R"("memory":{"sys_kb":1,"heap_alloc_kb":2,"heap_sys_kb":3,"heap_idle_kb":4,)"
      R"("heap_inuse_kb":5,"heap_released_kb":6,"rss_kb":7}})";
  // The expected text fixes the key order too: cachedb is written before main although Example
  // adds main first.
  EXPECT_EQ(*json::Marshal(Example()), text);
  DiagnosticsSummary read;
  ASSERT_TRUE(json::Unmarshal(text, read));
  EXPECT_EQ(read.Timestamp, Example().Timestamp);
  EXPECT_EQ(read.Memory, Example().Memory);
  EXPECT_EQ(read.Databases, Example().Databases);
  EXPECT_FALSE(json::Unmarshal(R"({"timestamp":12})", read));
}

TEST(Rfc3339Test, ParseAndFormat) {
  struct Case {
    std::string in;
    std::string out;  // "" when the text must fail
  };
  // Trailing zeros of a fraction are dropped, so .120 comes back as .12. 29 February passes in
  // 2024, a leap year, and fails in 2026. The other failing inputs have a space for the T, no
  // zone, a dot without digits, and hour 24.
  const std::vector<Case> cases = {
      {"2026-12-14T20:15:04Z", "2026-12-14T20:15:04Z"},
      {"2026-12-14T20:15:04.123456789Z", "2026-12-14T20:15:04.123456789Z"},
      {"2026-12-14T20:15:04.120+02:00", "2026-12-14T20:15:04.12+02:00"},
      {"2024-02-29T00:00:00-05:30", "2024-02-29T00:00:00-05:30"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"2026-02-29T00:00:00Z", ""},
      {"2026-12-14 20:15:04Z", ""},
      {"2026-12-14T20:15:04", ""},
      {"2026-12-14T20:15:04.Z", ""},
      {"2026-12-14T24:00:00Z", ""},
  };
  for (const Case& c : cases) {
    auto t = ParseRfc3339(c.in);
    if (c.out.empty()) {
      EXPECT_FALSE(t) << c.in;
      continue;
    }
    ASSERT_TRUE(t) << c.in << ": " << t.error().Message();
    EXPECT_EQ(FormatRfc3339(*t), c.out);
  }
  auto utc = ParseRfc3339("2026-12-14T20:15:04+02:00");
  // 20:15:04 at +02:00 is 18:15:04 UTC, 7200 seconds before the same clock time in UTC.
  EXPECT_EQ(utc->Unix(), 1797279304 - 7200);
}

TEST(RssTest, ReadsVmRSS) {
  // The kB figure is turned into bytes: 2048 * 1024 = 2097152. The VmHWM line ahead of it must be
  // passed over.
  EXPECT_EQ(*ParseVmRSS("Name:\tqel\nVmHWM:\t  9 kB\nVmRSS:\t    2048 kB\n"), 2048u * 1024u);
  EXPECT_FALSE(ParseVmRSS("Name:\tqel\n"));
  auto rss = RSS();
  ASSERT_TRUE(rss) << rss.error().Message();
  EXPECT_GT(*rss, 0u);
  EXPECT_GT(ReadMemoryInfo().RSSKB, 0u);
}

}  // namespace
}  // namespace qel::diagnostics
