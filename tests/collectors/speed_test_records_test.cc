// The speed test's rules without the network: which servers a test may use,
// the probe URLs of the selection race, the rotation step, the account's
// tier and group, the progress measures, and the measures and report of a
// finished test.
#include "collectors/bandwidth/speed_test_records.h"

#include <gtest/gtest.h>

#include <limits>

#include "foundation/errors/join.h"
#include "foundation/json/encode.h"
#include "foundation/json/parse.h"

namespace qel::collectors::bandwidth {
namespace {

using namespace std::chrono_literals;
namespace bw = qel::bandwidth;
using config::SpeedServer;

TEST(SpeedTestRecords, FilterKeepsServersOfTheEnginesInOrder) {
  const std::vector<SpeedServer> servers = {
      {.Engine = "wave", .URL = "https://a/"},
      {.Engine = "qel", .URL = "https://b/"},
      {.Engine = "iperf", .URL = "c:5201"},
      {.Engine = "Wave", .URL = "https://d/"},
      {.Engine = "wave", .URL = "https://e/"},
  };
  struct Case {
    std::vector<std::string> engines;
    std::vector<std::string> urls;
  };
  const Case cases[] = {
      {{"qel", "wave"}, {"https://a/", "https://b/", "https://e/"}},
      {{"wave"}, {"https://a/", "https://e/"}},
      {{"Wave"}, {"https://d/"}},  // names compare exactly
      {{}, {}},                    // an empty list admits none
      {{"nope"}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> urls;
    for (const auto& s : FilterServersByEngine(servers, c.engines)) urls.push_back(s.URL);
    EXPECT_EQ(urls, c.urls) << ::testing::PrintToString(c.engines);
  }
}

// ProbeURLFor has three outcomes, and the cases cover each: a URL, success with no URL (the server
// is skipped, as for "ftp"), and an error. A case with an empty error text expects one of the
// first two.
TEST(SpeedTestRecords, ProbeURLs) {
  struct Case {
    SpeedServer server;
    std::optional<std::string> url;  // none: skipped
    std::string error;
  };
  const Case cases[] = {
      {{.Engine = "qel", .URL = "https://s.test/"}, "https://s.test/__down?bytes=1000", ""},
      {{.Engine = "wave", .URL = "https://s.test:8443/speed"}, "https://s.test:8443/speed/__down?bytes=1000", ""},
      {{.Engine = "wave", .URL = "https://s.test/", .SkipVerify = true},
       "https://s.test/__down?bytes=1000#skipverify=1",
       ""},
      {{.Engine = "iperf", .URL = "iperf.test:5201"}, "icmp://iperf.test", ""},
      {{.Engine = "iperf", .URL = "[::1]:5201"}, "icmp://::1", ""},
      {{.Engine = "iperf", .URL = "bad host:1"}, std::nullopt, "failed to parse iperf URL \"bad host:1\": "},
      {{.Engine = "ftp", .URL = "https://s.test/"}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server.Engine + " " + c.server.URL);
    auto got = ProbeURLFor(c.server, 1000);
    // Only the start of the message is compared, so the text after the quoted URL may change
    // without breaking the test.
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().Message().starts_with(c.error)) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    // The outer value says that the call succeeded; the optional inside it is compared here, so a
    // skipped server must give an empty optional and not an empty string.
    EXPECT_EQ(*got, c.url);
  }
}

// The next index is (index + 1) modulo count in these cases: -1 starts at 0, 2 of 3 wraps to 0,
// and 5 of 3 gives 6 mod 3 = 0. The largest int32_t must not be incremented in 32 bits, where
// signed overflow is undefined; the expected 0 agrees with 2147483648 mod 2.
TEST(SpeedTestRecords, RotationStepsAndWraps) {
  struct Case {
    int32_t index;
    size_t count;
    int32_t next;
  };
  const Case cases[] = {
      {-1, 3, 0}, {0, 3, 1}, {2, 3, 0}, {5, 3, 0},  // an index from a longer list still wraps
      {-1, 1, 0}, {std::numeric_limits<int32_t>::max(), 2, 0},
      {-7, 3, 0},  // a negative index never gives a negative entry
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NextRotationIndex(c.index, c.count), c.next) << c.index << " over " << c.count;
  }
}

// Tier and group fall back separately: a tier that is a number gives "community" while the group
// beside it is still taken. An empty text counts as absent, so neither field of the result is ever
// empty in these cases.
TEST(SpeedTestRecords, TierAndGroup) {
  struct Case {
    const char* name;
    std::optional<Value> info;
    std::string tier, group;
  };
  const Case cases[] = {
      {"absent", std::nullopt, "community", "default"},
      {"not a map", Value("x"), "community", "default"},
      {"empty texts", Value(Value::Object{{"bandwidth_tier", Value("")}, {"bandwidth_group", Value("")}}),
       "community", "default"},
      {"both", Value(Value::Object{{"bandwidth_tier", Value("pro")}, {"bandwidth_group", Value("beta")}}), "pro",
       "beta"},
      {"group only, tier of another kind",
       Value(Value::Object{{"bandwidth_tier", Value(3)}, {"bandwidth_group", Value("beta")}}), "community", "beta"},
  };
  for (const auto& c : cases) {
    auto got = TierAndGroupOf(c.info);
    EXPECT_EQ(got.tier, c.tier) << c.name;
    EXPECT_EQ(got.group, c.group) << c.name;
  }
}

// Bits per second are divided by 1000 and the fraction dropped: 12,345,678.9 gives 12,345, and
// 999.9 gives 0. 1e13 would be 1e10 kbps, more than 32 bits hold, so the maximum is expected.
// Converting NaN or an out-of-range double to an integer is undefined in C++, so such values have
// to be caught before the cast.
TEST(SpeedTestRecords, KbpsAreCutTowardZeroAndHeldIn32Bits) {
  struct Case {
    double bps;
    uint32_t kbps;
  };
  const Case cases[] = {
      {12'345'678.9, 12'345},
      {999.9, 0},
      {-5, 0},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {1e13, std::numeric_limits<uint32_t>::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(KbpsOf(c.bps), c.kbps) << c.bps;
}

// The times are fixed: 1,000 ms to 3,000 ms, which matches the total of 2 s. The tests below
// expect that end time and that duration literally, so change them together.
bw::Summary SummaryOf(double reported, int64_t bytes, std::string pop) {
  bw::Summary s;
  s.ReportedBandwidth = reported;
  s.TotalBytes = bytes;
  s.TotalTime = 2s;
  s.StartTime.time = qeltime::Time::FromUnixMilli(1'000);
  s.EndTime.time = qeltime::Time::FromUnixMilli(3'000);
  s.ServerPoP = std::move(pop);
  return s;
}

// The attempted bytes come from the profiles, not from the summaries: a content test reports
// 10,000,000 down even when neither leg has a summary, and a "top" test reports 0 even when its
// download succeeded.
TEST(SpeedTestRecords, MeasuresOfATest) {
  const SpeedServer server{.Engine = "wave", .URL = "https://s.test/"};
  config::BandwidthConfig down_profile, up_profile;
  down_profile.TransferBytes = 10'000'000;
  up_profile.TransferBytes = 4'000'000;
  struct Case {
    const char* name;
    bool content;
    std::optional<bw::Summary> down, up;
    std::optional<uint32_t> down_kbps, up_kbps;
    datasets::BandwidthStatus down_status, up_status;
    uint64_t down_attempted;
    std::string pop;
  };
  const Case cases[] = {
      {"content, both", true, SummaryOf(12'345'678.9, 5'000, "ams"), SummaryOf(2'000'000, 7'000, "fra"), 12'345,
       2'000, datasets::BandwidthStatusResult, datasets::BandwidthStatusResult, 10'000'000, "ams"},
      {"top, download only", false, SummaryOf(8'000, 5'000, ""), std::nullopt, 8, std::nullopt,
       datasets::BandwidthStatusResult, datasets::BandwidthStatusNoResult, 0, ""},
      {"the upload's point of presence when the download has none", true, SummaryOf(8'000, 1, ""),
       SummaryOf(8'000, 1, "fra"), 8, 8, datasets::BandwidthStatusResult, datasets::BandwidthStatusResult,
       10'000'000, "fra"},
      {"neither", true, std::nullopt, std::nullopt, std::nullopt, std::nullopt, datasets::BandwidthStatusNoResult,
       datasets::BandwidthStatusNoResult, 10'000'000, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = BuildBandwidthMeasures("uuid-1", server, c.content, down_profile, up_profile, c.down, c.up);
    EXPECT_EQ(m.TestUUID, "uuid-1");
    EXPECT_EQ(m.SpeedTestServer, "https://s.test/");
    EXPECT_EQ(m.SpeedEngine, datasets::SpeedEngineWave);
    EXPECT_EQ(m.DownloadKbps, c.down_kbps);
    EXPECT_EQ(m.UploadKbps, c.up_kbps);
    EXPECT_EQ(m.DownloadStatus, c.down_status);
    EXPECT_EQ(m.UploadStatus, c.up_status);
    EXPECT_EQ(m.DownloadAttemptedBytes, c.down_attempted);
    EXPECT_EQ(m.UploadAttemptedBytes, c.content ? 4'000'000u : 0u);
    EXPECT_EQ(m.ServerPoP, c.pop);
    // A missing summary leaves the byte count at 0, whereas the kbps value and the times are
    // absent altogether.
    EXPECT_EQ(m.DownloadBytes, c.down ? static_cast<uint64_t>(c.down->TotalBytes) : 0u);
    EXPECT_EQ(m.DownloadStartTime.has_value(), c.down.has_value());
    if (c.down) {
      EXPECT_EQ(m.DownloadEndTime, qeltime::Time::FromUnixMilli(3'000));
    }
  }
  // Zero times stay absent.
  bw::Summary unstamped = SummaryOf(8'000, 1, "");
  // Only the start is cleared, which shows that each time is judged by itself: the end is still
  // recorded.
  unstamped.StartTime.time = qeltime::Time();
  auto m = BuildBandwidthMeasures("u", server, false, down_profile, up_profile, unstamped, std::nullopt);
  EXPECT_FALSE(m.DownloadStartTime.has_value());
  EXPECT_TRUE(m.DownloadEndTime.has_value());
}

// The first report is compared as whole text, which pins the order of the keys and shows that
// missing summaries are left out rather than written as null. An engine that is not known is
// reported as -1.
TEST(SpeedTestRecords, ReportOfATest) {
  const SpeedServer unknown{.Engine = "ftp", .URL = "ftp://s.test/"};
  auto report = BuildReport("uuid-1", "sensor-1", qeltime::Time::FromUnixMilli(5'000), "content", unknown,
                            TierAndGroup{}, std::nullopt, std::nullopt, Error("invalid bandwidth engine: ftp"));
  auto text = json::Marshal(report);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            R"({"session_id":"uuid-1","device_id":"sensor-1","timestamp":5000,"test_type":"content",)"
            R"("engine":-1,"server_url":"ftp://s.test/","bandwidth_tier":"community",)"
            R"("bandwidth_group":"default","error":"invalid bandwidth engine: ftp"})");

  const SpeedServer wave{.Engine = "wave", .URL = "https://s.test/"};
  auto full = BuildReport("u", "d", qeltime::Time::FromUnixMilli(1), "top", wave, TierAndGroup{"pro", "beta"},
                          SummaryOf(1e6, 10, "ams"), SummaryOf(2e6, 20, ""), std::nullopt);
  // Parsed back rather than compared as text, so that the test does not depend on the other fields
  // of the summaries.
  auto parsed = json::Parse(*json::Marshal(full));
  ASSERT_TRUE(parsed.has_value());
  const auto& o = parsed->AsObject();
  EXPECT_EQ(o.at("engine"), Value(int64_t{2}));
  EXPECT_EQ(o.at("bandwidth_tier"), Value("pro"));
  EXPECT_EQ(o.at("download_summary").AsObject().at("total_bytes"), Value(int64_t{10}));
  EXPECT_EQ(o.at("upload_summary").AsObject().at("total_bytes"), Value(int64_t{20}));
  EXPECT_FALSE(o.contains("error"));
}

// The three builders share the subject, which supplies the test's id, type, server and engine;
// they differ in where the numbers come from: none for a bare phase, a running result, or the
// final summary.
TEST(SpeedTestRecords, ProgressMeasures) {
  const ProgressSubject subject{"uuid-1", "top", "https://s.test/", bw::kEngineQel};
  auto started = PhaseMeasure(subject, "started", "upload");
  EXPECT_EQ(started.TestPhase, "started");
  EXPECT_EQ(started.Direction, "upload");
  EXPECT_EQ(started.BytesTransferred, 0);
  EXPECT_EQ(started.SpeedEngine, datasets::SpeedEngineQel);
  EXPECT_EQ(started.SpeedTestServer, "https://s.test/");
  EXPECT_EQ(started.TestType, "top");

  // The counts all differ, so two fields swapped in the copy would fail the checks below.
  bw::Result r{.Direction = "download", .Connections = 3, .BytesAttempted = 300, .BytesTransferred = 250,
               .BytesIgnoredInSlowStart = 25, .TestDuration = 1s, .Bandwidth = 2000};
  auto running = RunningMeasure(subject, r);
  EXPECT_EQ(running.TestPhase, "running");
  EXPECT_EQ(running.Connections, 3);
  EXPECT_EQ(running.BytesAttempted, 300);
  EXPECT_EQ(running.BytesTransferred, 250);
  EXPECT_EQ(running.BytesIgnoredInSlowStart, 25);
  EXPECT_EQ(running.TestDuration, 1s);
  EXPECT_EQ(running.Bandwidth, 2000);

  // The bandwidth here is the summary's reported one, and the duration is its total time.
  auto complete = CompleteMeasure(subject, "download", SummaryOf(5e6, 1234, ""));
  EXPECT_EQ(complete.TestPhase, "complete");
  EXPECT_EQ(complete.BytesTransferred, 1234);
  EXPECT_EQ(complete.Bandwidth, 5e6);
  EXPECT_EQ(complete.TestDuration, 2s);
  EXPECT_EQ(PhaseMeasure(ProgressSubject{"u", "content", "x", bw::kEngineUnknown}, "failed", "download").SpeedEngine,
            datasets::SpeedEngineOther);
}

// The fatal mark is found by identity along the chain of wrapped errors, not by message. It
// survives a further wrap on the outside, and the original cause can still be found beneath both
// the mark and the "dial" wrap.
TEST(SpeedTestRecords, AFatalErrorKeepsItsCause) {
  const Error cause("no route");
  Error fatal = FatalSpeedTestError(Error::Wrap("dial", cause));
  EXPECT_EQ(fatal.Message(), "fatal speed test error: dial: no route");
  EXPECT_TRUE(IsFatalSpeedTestError(fatal));
  EXPECT_TRUE(IsFatalSpeedTestError(Error::Wrap("test", fatal)));
  EXPECT_TRUE(Is(fatal, cause));
  EXPECT_FALSE(IsFatalSpeedTestError(Error("fatal speed test error")));  // same text, not the same error
}

}  // namespace
}  // namespace qel::collectors::bandwidth
