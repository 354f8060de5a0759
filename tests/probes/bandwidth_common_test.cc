// The bandwidth testers' common layer without a network: test URLs, points of
// presence, the summary's statistics and JSON, the report's JSON, bandwidth
// text, the random and progress readers, the engine table and the sizing of
// the basic upload.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "foundation/json/json.h"
#include "foundation/runtime/manual_clock.h"
#include "probes/bandwidth/basic_tester.h"
#include "probes/bandwidth/iperf_tester.h"
#include "probes/bandwidth/progress_reader.h"
#include "probes/bandwidth/random_reader.h"
#include "probes/bandwidth/test_urls.h"
#include "probes/bandwidth/tester.h"
#include "probes/bandwidth/transfer_conn.h"
#include "probes/bandwidth/types.h"

namespace qel::bandwidth {
namespace {

using namespace std::chrono_literals;

TEST(BandwidthUrls, Table) {
  struct Case {
    std::string base, kind;
    int64_t bytes;
    std::string want;
  } cases[] = {
      {"https://speed.example", "download", 100, "https://speed.example/__down?bytes=100"},
      {"https://speed.example/", "download", 100, "https://speed.example/__down?bytes=100"},
      {"https://speed.example/", "upload", 5000000, "https://speed.example/__up?bytes=5000000"},
      {"https://speed.example/base", "upload", 0, "https://speed.example/base/__up?bytes=0"},
      {"https://speed.example/", "latency", 10, "https://speed.example"},
      {"https://speed.example", "", 10, "https://speed.example"},
      // Only one trailing "/" is ignored.
      {"https://speed.example//", "download", 1, "https://speed.example//__down?bytes=1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BuildTestURL(c.base, c.kind, c.bytes), c.want) << c.base << " " << c.kind;
  }
}

// The rows fix the order of preference: X-Qel-Server-PoP, Cf-Meta-Colo, Cf-Ray, then X-Served-By.
// A value that is blank after trimming, or that holds no usable code, does not end the search; the
// next header is tried. So a Cf-Ray of "-" still lets X-Served-By supply "FRA".
TEST(BandwidthServerPoP, Table) {
  // In Cf-Ray the code is what follows the last "-", with text required on both sides:
  // "8a1b-2c3d-CDG" gives "CDG", while "-LHR" and "8a1b2c3d4e5f-" give nothing. In X-Served-By the
  // last entry of a comma-separated list decides, so the IAD and AMS pair gives "AMS".
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{{"X-Qel-Server-PoP", "  ams1 \t"}}, "ams1"},
      {{{"X-Qel-Server-PoP", "ams1"}, {"Cf-Meta-Colo", "FRA"}}, "ams1"},
      {{{"X-Qel-Server-PoP", "   "}, {"Cf-Meta-Colo", " FRA "}}, "FRA"},
      {{{"Cf-Ray", "8a1b2c3d4e5f-LHR"}}, "LHR"},
      {{{"Cf-Ray", " 8a1b-2c3d-CDG "}}, "CDG"},
      {{{"Cf-Ray", "-LHR"}}, ""},
      {{{"Cf-Ray", "8a1b2c3d4e5f-"}}, ""},
      {{{"Cf-Ray", "8a1b2c3d4e5f"}}, ""},
      {{{"X-Served-By", "cache-fra-etou8220-FRA"}}, "FRA"},
      {{{"X-Served-By", "cache-iad-kiad7000-IAD, cache-ams21-AMS"}}, "AMS"},
      {{{"X-Served-By", "cache-lhr7"}}, ""},            // no "-" after position 6
      {{{"X-Served-By", "cache-abc-"}}, ""},            // "-" is the last character
      {{{"X-Served-By", "varnish-fra-etou-FRA"}}, ""},  // not a cache entry
      {{{"X-Served-By", "cache-"}}, ""},
      {{{"Cf-Ray", "-"}, {"X-Served-By", "cache-fra-etou8220-FRA"}}, "FRA"},
  };
  for (const auto& c : cases) {
    http::Header h;
    for (const auto& [k, v] : c.headers) h.Add(k, v);
    // The first row has no headers, so the failure text must test for that before it reads
    // headers[0].
    EXPECT_EQ(ServerPoPFromHeader(h), c.want) << (c.headers.empty() ? "" : c.headers[0].second);
  }
}

// Units step by 1000, not 1024, and the unit is chosen before the number is rounded. That is why
// 999999 stays in Kbps and prints as "1000.00 Kbps" instead of moving up to Mbps. Gbps is the
// largest unit, so 2.5e12 prints as 2500 of them.
TEST(BandwidthFormat, Table) {
  struct Case {
    double bps;
    std::string want;
  } cases[] = {
      {0, "0.00 bps"},
      {999.994, "999.99 bps"},
      {1000, "1.00 Kbps"},
      {1500, "1.50 Kbps"},
      {999999, "1000.00 Kbps"},
      {1'000'000, "1.00 Mbps"},
      {12'345'678, "12.35 Mbps"},
      {1e9, "1.00 Gbps"},
      {2.5e12, "2500.00 Gbps"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatBandwidth(c.bps), c.want) << c.bps;
}

// The bandwidth is set independently of the bytes and the duration: 1000 bytes in 1 s would be
// 8000 bit/s, yet a row may ask for 42. The summary tests therefore show that the statistics come
// from the stored Bandwidth and are not worked out again from the totals.
Result WithBandwidth(double bw, int64_t bytes = 1000, std::chrono::nanoseconds d = 1s) {
  Result r;
  r.Direction = "download";
  r.Connections = 1;
  r.BytesTransferred = bytes;
  r.TestDuration = d;
  r.Bandwidth = bw;
  return r;
}

TEST(BandwidthSummary, Statistics) {
  // An even count takes the mean of the two middle values as the median, (20 + 30) / 2 = 25, but a
  // percentile is always one of the samples here. The expected values agree with rounding the
  // index (n - 1) * 75 / 100 down: 1.5 becomes 1 for three samples, giving 20, and 2.25 becomes 2
  // for four, giving 30.
  struct Case {
    std::vector<double> bandwidths;
    double median, p75, avg, min, max;
  } cases[] = {
      {{}, 0, 0, 0, 0, 0},
      {{42}, 42, 42, 42, 42, 42},
      {{10, 30, 20}, 20, 20, 20, 10, 30},
      {{10, 20, 30, 40}, 25, 30, 25, 10, 40},
      {{40, 10, 30, 20}, 25, 30, 25, 10, 40},
  };
  for (const auto& c : cases) {
    Summary s;
    // The fields checked below are read straight after the last Add, with no closing call, so Add
    // has to keep them current. The first result must also set the minimum outright: compared with
    // the initial 0, a minimum of 10 would never be recorded.
    for (double b : c.bandwidths) s.Add(WithBandwidth(b));
    EXPECT_DOUBLE_EQ(s.Median(), c.median);
    EXPECT_DOUBLE_EQ(s.Percentile(75), c.p75);
    EXPECT_DOUBLE_EQ(s.AvgBandwidth, c.avg);
    EXPECT_DOUBLE_EQ(s.MinBandwidth, c.min);
    EXPECT_DOUBLE_EQ(s.MaxBandwidth, c.max);
    EXPECT_EQ(s.TestCount, static_cast<int64_t>(c.bandwidths.size()));
    // Each result carries the helper's default 1000 bytes and 1 s, so both totals follow from the
    // count alone.
    EXPECT_EQ(s.TotalBytes, 1000 * static_cast<int64_t>(c.bandwidths.size()));
    EXPECT_EQ(s.TotalTime, std::chrono::seconds(c.bandwidths.size()));
  }
}

// Samples are added out of order, so the ends are right only if the percentile sorts them.
// Requests outside 0 to 100 are clamped to the smallest or largest sample and must not index
// outside the list.
TEST(BandwidthSummary, PercentileEnds) {
  Summary s;
  for (double b : {5.0, 1.0, 3.0}) s.Add(WithBandwidth(b));
  EXPECT_DOUBLE_EQ(s.Percentile(0), 1);
  EXPECT_DOUBLE_EQ(s.Percentile(100), 5);
  EXPECT_DOUBLE_EQ(s.Percentile(-10), 1);
  EXPECT_DOUBLE_EQ(s.Percentile(250), 5);
}

// The whole text is compared, which pins key names, key order and the form of unset values. An
// empty result list is null and not [], unset times are written as year 1, and an empty server_pop
// is left out altogether.
TEST(BandwidthSummary, EmptyJson) {
  auto json = json::Marshal(Summary{});
  ASSERT_TRUE(json) << json.error().Message();
  EXPECT_EQ(*json,
            R"({"results":null,"total_bytes":0,"total_time":0,"max_bandwidth":0,"min_bandwidth":0,)"
            R"("avg_bandwidth":0,"reported_bandwidth":0,"test_count":0,)"
            R"("start_time":"0001-01-01T00:00:00Z","end_time":"0001-01-01T00:00:00Z"})");
}

TEST(BandwidthSummary, FilledJson) {
  Summary s;
  s.Add(WithBandwidth(80'000'000.5, 10'000'000, 1s));
  // The same instant is 19:33:20 in UTC; the 3600 s offset makes it print as 20:33:20 with
  // "+01:00". The nanoseconds 123456700 lose their trailing zeros and become ".1234567", while the
  // end time, with none, prints no fraction.
  s.StartTime.time = qeltime::Time::FromUnixInZone(1766000000, 123456700, 3600, false);
  s.EndTime.time = qeltime::Time::FromUnix(1766000001, 0);
  s.ReportedBandwidth = s.MaxBandwidth;
  s.ServerPoP = "ams1";
  auto json = json::Marshal(s);
  ASSERT_TRUE(json) << json.error().Message();
  // Durations are written as whole nanoseconds, so 1 s is 1000000000. The zero counts
  // bytes_attempted and bytes_ignored_slow_start stay in the text, unlike an empty server_pop, and
  // the half bit in 80000000.5 must survive formatting.
  EXPECT_EQ(
      *json,
      R"({"results":[{"direction":"download","connections":1,"bytes_attempted":0,)"
      R"("bytes_transferred":10000000,"bytes_ignored_slow_start":0,"test_duration":1000000000,)"
      R"("bandwidth":80000000.5}],"total_bytes":10000000,"total_time":1000000000,)"
      R"("max_bandwidth":80000000.5,"min_bandwidth":80000000.5,"avg_bandwidth":80000000.5,)"
      R"("reported_bandwidth":80000000.5,"test_count":1,)"
      R"("start_time":"2025-12-17T20:33:20.1234567+01:00","end_time":"2025-12-17T19:33:21Z",)"
      R"("server_pop":"ams1"})");
}

TEST(BandwidthReport, Json) {
  Report r;
  r.SessionID = "s-1";
  r.DeviceID = "dev<1>";
  r.Timestamp = qeltime::Time::FromUnixMilli(1766000000123);
  r.TestType = std::string(kTestTypeContent);
  r.Engine = kEngineWave;
  r.ServerURL = "https://speed.example/";
  r.BandwidthTier = "gold";
  auto bare = json::Marshal(r);
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare,
            R"({"session_id":"s-1","device_id":"dev\u003c1\u003e","timestamp":1766000000123,)"
            R"("test_type":"content","engine":2,"server_url":"https://speed.example/",)"
            R"("bandwidth_tier":"gold","bandwidth_group":""})");
  // A summary appears because it is set, not because it holds results: this empty one is written
  // in full, with null results.
  r.Upload = Summary{};
  r.Error = "download failed";
  auto full = json::Marshal(r);
  ASSERT_TRUE(full);
  EXPECT_NE(full->find(R"("bandwidth_group":"","upload_summary":{"results":null,)"),
            std::string::npos)
      << *full;
  EXPECT_TRUE(full->ends_with(R"("error":"download failed"})")) << *full;
  EXPECT_EQ(full->find("download_summary"), std::string::npos);
}

// A duration of zero or less gives a rate of 0 instead of a division by zero or a negative rate.
// The last row needs floating point from the start, since the largest int64_t times 8 no longer
// fits in 64 bits; as a double the result is about 7.4e28 and still finite.
TEST(BandwidthRate, NeverNaNOrInfinite) {
  struct Case {
    int64_t bytes;
    std::chrono::nanoseconds d;
    double want;
  } cases[] = {
      {1'000'000, 1s, 8'000'000},
      {0, 0ns, 0},
      {100, 0ns, 0},
      {100, -5s, 0},
      {std::numeric_limits<int64_t>::max(), 1ns, 8.0 * 9.223372036854775807e18 * 1e9},
  };
  for (const auto& c : cases) {
    double r = RateBitsPerSecond(c.bytes, c.d);
    EXPECT_TRUE(std::isfinite(r));
    EXPECT_DOUBLE_EQ(r, c.want) << c.bytes << " " << c.d.count();
  }
}

TEST(BandwidthEngines, Table) {
  EXPECT_EQ(NewSpeedEngine("qel"), 0);
  EXPECT_EQ(NewSpeedEngine("iperf"), 1);
  EXPECT_EQ(StringToSpeedEngine("wave"), 2);
  // Names are matched with their case, and an unknown or empty name gives -1.
  EXPECT_EQ(NewSpeedEngine("Wave"), -1);
  EXPECT_EQ(NewSpeedEngine(""), -1);

  // -1 is what a failed name lookup returns, so passing it straight on to the factory ends in this
  // error. 3 is the first number past the known engines.
  for (SpeedEngine bad : {SpeedEngine{7}, SpeedEngine{-1}, SpeedEngine{3}}) {
    auto t = NewBandwidthTester(bad, Config{});
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Message(), "unsupported speed test engine: " + std::to_string(bad));
  }
  for (SpeedEngine good : {kEngineQel, kEngineIPerf, kEngineWave}) {
    auto t = NewBandwidthTester(good, Config{.ServerURL = "https://127.0.0.1:1"});
    ASSERT_TRUE(t) << good;
    // The setters are called through the common tester type and must return the very same object,
    // not a copy, so that calls can be chained. A null progress callback is accepted as well.
    EXPECT_EQ(&(*t)->WithTCPSlowStartThreshold(0.1), t->get());
    EXPECT_EQ(&(*t)->WithProgressCallback(nullptr), t->get());
  }
}

TEST(BandwidthEngines, IPerfStubFailsEveryMeasurement) {
  auto t = NewBandwidthTester(kEngineIPerf, Config{});
  ASSERT_TRUE(t);
  runtime::Context ctx;
  // The four measurements run while this table is being filled, so each row already holds its
  // outcome. The wanted error is held by reference to the shared error value, which Is then looks
  // for; the text is checked separately.
  struct Case {
    Expected<Summary> got;
    const Error& want;
    std::string text;
  } cases[] = {
      {(*t)->MeasureBasicDownload(ctx), kErrIPerfBasicDownload,
       "basic download is not supported with iperf"},
      {(*t)->MeasureBasicUpload(ctx), kErrIPerfBasicUpload,
       "basic upload is not supported with iperf"},
      {(*t)->MeasurePeakDownload(ctx), kErrIPerfNotSupported,
       "iperf is not supported in this build"},
      {(*t)->MeasurePeakUpload(ctx), kErrIPerfNotSupported, "iperf is not supported in this build"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got);
    EXPECT_TRUE(Is(c.got.error(), c.want));
    EXPECT_EQ(c.got.error().Message(), c.text);
  }
}

TEST(BandwidthRandomReader, ByteLimitAcrossTheSharedBuffer) {
  std::string_view shared = InitSharedBuffer();
  ASSERT_EQ(shared.size(), kSharedBufferSize);
  // The limit is two and a half times the shared block, so the reads give 1,000,000, 1,000,000 and
  // 500,000 bytes. After that the reader keeps returning 0, which is its end of data and not an
  // error.
  RandomReader r(2'500'000, 0ns);
  std::vector<char> buf(kSharedBufferSize);
  std::vector<size_t> got;
  for (int i = 0; i < 5; ++i) {
    size_t n = r.Read(buf);
    got.push_back(n);
    // By the third read 2,000,000 bytes have gone out, exactly two passes over the block, so the
    // data must start at its head again.
    if (i == 2) {
      EXPECT_EQ(std::string_view(buf.data(), n), shared.substr(0, n));
    }
  }
  EXPECT_EQ(got, (std::vector<size_t>{1'000'000, 1'000'000, 500'000, 0, 0}));
  EXPECT_EQ(r.BytesRead(), 2'500'000);
}

TEST(BandwidthRandomReader, ReadsWrapAndContinueWhereTheyLeftOff) {
  std::string_view shared = InitSharedBuffer();
  RandomReader r(0, 0ns);  // no limit
  std::vector<char> buf(700'000);
  ASSERT_EQ(r.Read(buf), 700'000u);
  // A read fills the caller's buffer even across the block's end, by copying in two pieces. Next,
  // which hands out views, cannot do that and returns a shorter piece.
  ASSERT_EQ(r.Read(buf), 700'000u);  // 300,000 from the end, 400,000 from the start
  EXPECT_EQ(std::string_view(buf.data(), 300'000), shared.substr(700'000));
  EXPECT_EQ(std::string_view(buf.data() + 300'000, 400'000), shared.substr(0, 400'000));
  // The shared block is the same memory for every reader and stays as it was.
  EXPECT_EQ(InitSharedBuffer().data(), shared.data());
}

TEST(BandwidthRandomReader, TimeLimitStartsAtTheFirstRead) {
  runtime::ManualClock clock;
  // The first read happens at 10 s and sets the end at 12 s. A read at exactly 12 s still
  // succeeds, and one nanosecond later the reader is at its end. Had the time run from
  // construction, the very first read would have returned nothing.
  RandomReader r(0, 2s, clock);
  std::vector<char> buf(1000);
  clock.Advance(10s);  // before the first read: no effect
  EXPECT_EQ(r.Read(buf), 1000u);
  clock.Advance(2s);
  EXPECT_EQ(r.Read(buf), 1000u);  // at the end, not after it
  clock.Advance(1ns);
  EXPECT_EQ(r.Read(buf), 0u);
}

// Views lie in the shared block itself: one ends where the block does, the
// next starts over at its head; the byte and time limits hold as for reads.
TEST(BandwidthRandomReader, ViewsStopAtTheBlocksEndAndKeepTheLimits) {
  std::string_view shared = InitSharedBuffer();
  runtime::ManualClock clock;
  RandomReader r(1'700'000, 5s, clock);
  std::string_view a = r.Next(900'000);
  // Comparing addresses, not contents, proves that the view points into the shared block and that
  // nothing was copied.
  EXPECT_EQ(a.data(), shared.data());
  EXPECT_EQ(a.size(), 900'000u);
  std::string_view b = r.Next(900'000);  // only what is left of the block
  EXPECT_EQ(b.data(), shared.data() + 900'000);
  EXPECT_EQ(b.size(), 100'000u);
  // Here the byte limit is the smaller bound: 1,700,000 less the 900,000 and 100,000 already
  // handed out leaves 700,000, though the block could supply the full 900,000.
  std::string_view c = r.Next(900'000);  // the byte limit leaves 700,000
  EXPECT_EQ(c.data(), shared.data());
  EXPECT_EQ(c.size(), 700'000u);
  EXPECT_TRUE(r.Next(900'000).empty());
  EXPECT_EQ(r.BytesRead(), 1'700'000);

  RandomReader timed(0, 2s, clock);
  EXPECT_EQ(timed.Next(10).size(), 10u);
  clock.Advance(2s);
  EXPECT_EQ(timed.Next(10).size(), 10u);
  clock.Advance(1ns);
  EXPECT_TRUE(timed.Next(10).empty());
  EXPECT_EQ(timed.BytesRead(), 20);
}

// An upload's socket may hold what it sends in 20 ms: at a slow rate the
// dialled mark stands, so bytes counted as they are handed over stay bytes
// on their way; a fast one raises the mark (bounded) and wakes less often.
TEST(BandwidthNotSentMark, AFewMillisecondsOfTheSendRate) {
  constexpr size_t kFloor = 131'072;
  // The mark is sent * 20 ms / elapsed, held between the given floor and kMaxNotSentLowWater. For
  // 6,250,000 bytes in 50 ms that is 2,500,000. The SIZE_MAX row would overflow if multiplied in
  // integers of that size; the result must reach the upper bound and not wrap to a small number.
  struct Case {
    size_t sent;
    std::chrono::nanoseconds elapsed;
    size_t floor;
    size_t want;
  } cases[] = {
      {125'000, 50ms, kFloor, kFloor},                 // 20 Mbit/s: 50,000 bytes in 20 ms
      {6'250'000, 50ms, kFloor, 2'500'000},            // 1 Gbit/s
      {62'500'000, 50ms, kFloor, kMaxNotSentLowWater},  // 10 Gbit/s: bounded
      {6'250'000, 50ms, 3'000'000, 3'000'000},         // never below the dialled mark
      {6'250'000, 0ns, kFloor, kFloor},                // no time: no rate
      {0, 50ms, kFloor, kFloor},
      {SIZE_MAX, 1ns, kFloor, kMaxNotSentLowWater},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sent) + " bytes in " + std::to_string(c.elapsed.count()) + " ns");
    EXPECT_EQ(NotSentMark(c.sent, c.elapsed, c.floor), c.want);
  }
}

TEST(BandwidthProgressReader, EveryReadReportsWithoutInterval) {
  runtime::Chan<int64_t> queue(kByteCountQueueSize);
  RandomReader source(25, 0ns);
  // The source is captured by reference and must outlive the progress reader. The lambda only
  // adapts its plain size to the Expected result that the progress reader takes.
  ProgressReader p([&](std::span<char> out) -> Expected<size_t> { return source.Read(out); }, queue,
                   0ns);
  std::vector<char> buf(10);
  std::vector<int64_t> reads;
  while (true) {
    auto n = p.Read(buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    reads.push_back(static_cast<int64_t>(*n));
  }
  EXPECT_EQ(reads, (std::vector<int64_t>{10, 10, 5}));
  std::vector<int64_t> reported;
  while (auto v = queue.TryReceive()) reported.push_back(*v);
  // The final read of 0 bytes puts nothing in the queue; otherwise a fourth entry would show up
  // here.
  EXPECT_EQ(reported, reads);
}

TEST(BandwidthProgressReader, FullQueueLosesCountsAndReadingGoesOn) {
  runtime::Chan<int64_t> queue(2);
  RandomReader source(0, 0ns);
  ProgressReader p([&](std::span<char> out) -> Expected<size_t> { return source.Read(out); }, queue,
                   0ns);
  std::vector<char> buf(100);
  // Nobody drains the queue, so a send that waited for room would hang the test at the third read.
  // The counts of the last three reads are dropped instead, while the data itself still arrives in
  // full.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(*p.Read(buf), 100u);
  EXPECT_EQ(queue.Len(), 2u);
  EXPECT_TRUE(p.Close());
  EXPECT_EQ(queue.Len(), 2u);  // nothing left to flush
}

TEST(BandwidthProgressReader, IntervalBatchesUntilFlush) {
  runtime::ManualClock clock;
  runtime::Chan<int64_t> queue(kByteCountQueueSize);
  Error boom("read failed");
  int calls = 0;
  ProgressReader p(
      [&](std::span<char> out) -> Expected<size_t> {
        // The fifth call fails, after four good reads of 7 bytes. A failed read adds nothing to
        // the count, as the final report of 3 shows.
        if (++calls == 5) return Unexpected(boom);
        return out.size();
      },
      queue, 50ms, clock);
  std::vector<char> buf(7);
  EXPECT_EQ(*p.Read(buf), 7u);  // first read: reported at once
  EXPECT_EQ(*p.Read(buf), 7u);
  EXPECT_EQ(*p.Read(buf), 7u);
  clock.Advance(51ms);
  // The two reads before this one were held back because no time had passed since the first
  // report. This one finds 51 ms gone and sends 7 + 7 + 7 together.
  EXPECT_EQ(*p.Read(buf), 7u);  // interval passed: 21 bytes
  auto failed = p.Read(buf);    // the wrapped error passes through
  ASSERT_FALSE(failed);
  EXPECT_TRUE(Is(failed.error(), boom));
  // Count adds bytes without calling the read function. The last report was made at this same
  // clock time, so the 3 bytes wait until Flush sends them.
  p.Count(3);
  p.Flush();
  std::vector<int64_t> reported;
  while (auto v = queue.TryReceive()) reported.push_back(*v);
  EXPECT_EQ(reported, (std::vector<int64_t>{7, 21, 3}));
}

// The least report, raised by the queue's reader while the request runs:
// every read apart until then, lumps of at least that many bytes after, and
// the rest at Flush; no byte is lost or counted twice.
TEST(BandwidthProgressReader, LeastReportRaisedWhileReading) {
  // In "raised at once" three reads of 40 reach 120 and go out, and the remaining 40 + 10 leave at
  // Flush. With an interval both conditions must hold: the clock stands still after the first
  // report, so 20 + 100 + 100 stays back although it is above 100, and Flush sends 220.
  struct Case {
    const char* name;
    std::chrono::nanoseconds interval;
    std::vector<int64_t> reads;
    size_t raise_after;  // reads before the least report becomes 100
    std::vector<int64_t> want;
  } cases[] = {
      {"never raised", 0ns, {10, 20, 30}, 3, {10, 20, 30}},
      {"raised at once", 0ns, {40, 40, 40, 40, 10}, 0, {120, 50}},
      {"raised midway", 0ns, {10, 20, 60, 60, 60, 5}, 2, {10, 20, 120, 65}},
      {"one read above it", 0ns, {10, 250, 7}, 1, {10, 250, 7}},
      {"with an interval", 50ms, {10, 20, 100, 100}, 1, {10, 220}},
  };
  for (const auto& c : cases) {
    runtime::ManualClock clock;
    runtime::Chan<int64_t> queue(kByteCountQueueSize);
    std::atomic<int64_t> least{0};
    // Bytes are fed through Count alone, so no read function is needed. The threshold is passed by
    // address, which lets a later store take effect on a reader already in use.
    ProgressReader p(nullptr, queue, c.interval, clock, &least);
    for (size_t i = 0; i < c.reads.size(); ++i) {
      // The store comes before the count, so the read with this index is the first one judged by
      // the new threshold. "never raised" uses 3, one past its last index.
      if (i == c.raise_after) least.store(100);
      p.Count(c.reads[i]);
    }
    p.Flush();
    std::vector<int64_t> reported;
    while (auto v = queue.TryReceive()) reported.push_back(*v);
    EXPECT_EQ(reported, c.want) << c.name;
  }
}

// Sizes are tried from large to small, and those above the byte limit are left out. A limit of
// zero or less means no limit. When neither standard size fits, the limit itself is the one size,
// so a limit of 5,000 gives 5,000 and the list is not empty.
TEST(BandwidthUpload, PreTestSizes) {
  struct Case {
    int64_t max_bytes;
    std::vector<int64_t> want;
  } cases[] = {
      {0, {100'000, 10'000}},
      {-5, {100'000, 10'000}},
      {150'000, {100'000, 10'000}},
      {100'000, {100'000, 10'000}},
      {50'000, {10'000}},
      {10'000, {10'000}},
      {5'000, {5'000}},
      {1, {1}},
  };
  for (const auto& c : cases) EXPECT_EQ(UploadPreTestSizes(c.max_bytes), c.want) << c.max_bytes;
}

TEST(BandwidthUpload, SizingTheAttempt) {
  // In the first row 100,000 in 100 ms is 1,000,000 a second, and the 9 s left allow 9,000,000,
  // which rounding lowers to 8,000,000. The byte limit leaves 3,000,000 - 100,000 = 2,900,000,
  // used unrounded. At 10,000 a second, 8.5 s give 85,000. The slow link could move just 80,000 in
  // its last 4 s, less than the 100,000 before, so no size is given.
  struct Case {
    std::string name;
    int64_t max_bytes;
    std::chrono::nanoseconds max_duration;
    int64_t a;
    std::chrono::nanoseconds duration, elapsed;
    std::optional<int64_t> want;
  } cases[] = {
      {"documented example", 50'000'000, 10s, 100'000, 100ms, 1s, 8'000'000},
      {"byte limit binds", 3'000'000, 10s, 100'000, 100ms, 1s, 2'900'000},
      {"time binds over rounding", 50'000'000, 10s, 10'000, 1s, 1'500ms, 85'000},
      {"rounding binds", 50'000'000, 10s, 100'000, 100ms, 1'050ms, 8'000'000},
      {"no byte limit", 0, 10s, 100'000, 100ms, 1s, std::nullopt},
      {"no time left", 50'000'000, 10s, 100'000, 100ms, 10s, std::nullopt},
      {"slow link", 50'000'000, 10s, 100'000, 5s, 6s, std::nullopt},
      {"no duration measured", 50'000'000, 10s, 0, 0ns, 0ns, std::nullopt},
      {"zero time limit", 50'000'000, 0s, 0, 0ns, 0ns, std::nullopt},
      {"negative time limit", 50'000'000, -3s, 100'000, 100ms, 0ns, std::nullopt},
  };
  // An empty result means that no further attempt can be sized, which is different from a size of
  // 0. Missing limits, used-up time and a zero duration all end there, so none of them leads to a
  // division by zero or a negative size.
  for (const auto& c : cases) {
    Config cfg;
    cfg.MaxBytesPerTest = c.max_bytes;
    cfg.MaxTestDuration = c.max_duration;
    EXPECT_EQ(SizeUploadAttempt(cfg, c.a, c.duration, c.elapsed), c.want) << c.name;
  }
}

TEST(BandwidthUpload, ErrorWrapping) {
  Error reset("Send failure: Connection reset by peer", http::kErrConnectionReset);
  Error other("some failure");
  // A connection reset is replaced, not wrapped: the transport's own text disappears and the error
  // matches kErrUploadConnectionReset but no longer http::kErrConnectionReset. Code that needs the
  // transport error must test for it before this call.
  EXPECT_EQ(WrapUploadErr("upload pretest failed", reset).Message(),
            "upload pretest failed: connection reset by peer, possibly due to a too-slow upload");
  EXPECT_TRUE(Is(WrapUploadErr("x", reset), kErrUploadConnectionReset));
  EXPECT_FALSE(Is(WrapUploadErr("x", reset), http::kErrConnectionReset));
  EXPECT_EQ(WrapUploadErr("upload attempt failed", other).Message(),
            "upload attempt failed: some failure");
  // Other errors keep their identity under the added prefix, so callers can still match the cause.
  EXPECT_TRUE(Is(WrapUploadErr("x", other), other));
  // Both checks look through wrapping. A cancelled context is not a timeout, so a caller that
  // stops a test is not mistaken for a time limit running out.
  EXPECT_TRUE(IsTimeout(Error::Wrap("Post \"u\"", runtime::kDeadlineExceeded)));
  EXPECT_FALSE(IsTimeout(Error::Wrap("Post \"u\"", runtime::kCanceled)));
  EXPECT_TRUE(IsConnReset(Error::Wrap("Post \"u\"", reset)));
  EXPECT_FALSE(IsConnReset(other));
}

}  // namespace
}  // namespace qel::bandwidth
