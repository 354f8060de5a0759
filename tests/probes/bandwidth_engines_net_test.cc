// The engines' peak tests against the measurement server's handlers on
// loopback (our own HTTPS server, tests/probes/bandwidth_peer_testing.h),
// and against a server that refuses every request.
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <set>

#include "foundation/async/run.h"
#include "foundation/async/task_group.h"
#include "foundation/json/json.h"
#include "foundation/runtime/clock.h"
#include "net/tls/chain_check.h"
#include "probes/bandwidth/tester.h"
#include "probes/bandwidth_peer_testing.h"
#include "support/eventually.h"
#include "support/test_ca.h"

namespace qel::bandwidth {
namespace {

using namespace std::chrono_literals;
using qel::testing::Eventually;
using qel::testing::IssuedLeaf;
using qel::testing::TestCa;
using testing::SeenRequest;
using testing::SpeedPeer;

struct EnginesCollected {
  std::mutex mu;
  std::vector<Result> results;
  ResultCallback Callback() {
    return [this](const Result& r) {
      std::lock_guard lock(mu);
      results.push_back(r);
    };
  }
  size_t size() {
    std::lock_guard lock(mu);
    return results.size();
  }
};

class EnginePeakTest : public ::testing::Test {
 protected:
  EnginePeakTest()
      : leaf_(ca_.IssueServer({"localhost", {"localhost"}, {"127.0.0.1"}}, "peer")),
        peer_(leaf_.chain_pem, leaf_.key_pem),
        roots_(std::make_shared<const tls::CaPool>(*tls::CaPool::FromPem(ca_.RootPem()))) {
    // Loaded once per process, slow under sanitizers: not inside a step's
    // or a test's time limit.
    tls::SystemRoots();
  }

  Config BaseConfig(const std::string& prefix) const {
    Config c;
    c.ServerURL = peer_.Url("localhost", prefix);
    c.TestIterations = 1;
    c.Connections = 3;
    c.MaxTestDuration = 5s;
    c.AdditionalRootCAs = roots_;
    return c;
  }

  std::unique_ptr<BandwidthTester> Tester(SpeedEngine engine, const Config& c,
                                          EnginesCollected* progress = nullptr) {
    auto t = NewBandwidthTester(engine, c);
    EXPECT_TRUE(t) << (t ? "" : t.error().Message());
    if (!t) return nullptr;
    (*t)->WithTCPSlowStartThreshold(0.1);
    if (progress) (*t)->WithProgressCallback(progress->Callback());
    return std::move(*t);
  }

  TestCa ca_;
  IssuedLeaf leaf_;
  SpeedPeer peer_;
  std::shared_ptr<const tls::CaPool> roots_;
};

void ExpectSound(const Summary& s, std::string_view direction) {
  EXPECT_TRUE(json::Marshal(s));
  EXPECT_FALSE(s.Results.empty());
  for (const Result& r : s.Results) {
    EXPECT_EQ(r.Direction, direction);
    EXPECT_TRUE(std::isfinite(r.Bandwidth));
    EXPECT_GE(r.Bandwidth, 0);
  }
  EXPECT_EQ(s.ServerPoP, "tst1");
  EXPECT_FALSE(s.StartTime.time.IsZero());
  EXPECT_LE(s.StartTime.time, s.EndTime.time);
}

Expected<Summary> Measure(BandwidthTester& t, std::string_view direction,
                          const runtime::Context& ctx) {
  return direction == kDownload ? t.MeasurePeakDownload(ctx) : t.MeasurePeakUpload(ctx);
}

// The wave test keeps two connections busy for the test's time and reports
// the 75th percentile of its buckets; after it returns no task of it runs.
TEST_F(EnginePeakTest, WaveMeasuresBothWays) {
  ASSERT_TRUE(peer_.ok());
  for (std::string_view direction : {kDownload, kUpload}) {
    SCOPED_TRACE(direction);
    EnginesCollected progress;
    auto t = Tester(kEngineWave, BaseConfig("/ok"), &progress);
    ASSERT_TRUE(t);
    size_t tasks_before = async::LiveTasks();
    size_t seen_before = peer_.Seen().size();
    auto start = std::chrono::steady_clock::now();
    auto s = Measure(*t, direction, runtime::Background());
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(s) << s.error().Message();
    // The server's handlers may still be reading the last bodies.
    EXPECT_TRUE(Eventually([&] { return async::LiveTasks() <= tasks_before; }));
    EXPECT_GE(took, 5s);
    ExpectSound(*s, direction);
    EXPECT_DOUBLE_EQ(s->ReportedBandwidth, s->Percentile(75));
    EXPECT_GT(s->ReportedBandwidth, 0);
    EXPECT_EQ(progress.results, s->Results);
    // Five seconds hold at most one stage change: 2 connections, then 4.
    std::set<int64_t> counts;
    for (const Result& r : s->Results) {
      counts.insert(r.Connections);
      EXPECT_EQ(r.BytesAttempted, 0);
      EXPECT_EQ(r.BytesIgnoredInSlowStart, 0);
    }
    EXPECT_LE(*counts.rbegin(), 4);
    // A bucket counts the connections running as it closes: the first ran on
    // the first two; one closed by counts drained after the time ended (a
    // loaded machine) finds none running any more.
    ASSERT_FALSE(s->Results.empty());
    EXPECT_GE(s->Results.front().Connections, 2) << "the first bucket closed without its two connections";
    // Downloads ask for 1,000,000,000 bytes; uploads ask for whole millions
    // from 2,000,000 up to 256,000,000. When the sizes grow depends on the
    // rate this machine reaches and on when each request was sized, so the
    // growth rule itself is checked on the manual clock (WaveUploadSize).
    auto all_seen = peer_.Seen();
    ASSERT_GT(all_seen.size(), seen_before);
    const std::string up = "/ok/__up?bytes=";
    for (size_t i = seen_before; i < all_seen.size(); ++i) {
      const SeenRequest& seen = all_seen[i];
      if (direction == kDownload) {
        EXPECT_EQ(seen.target, "/ok/__down?bytes=1000000000");
      } else {
        EXPECT_EQ(seen.method, "POST");
        ASSERT_TRUE(seen.target.starts_with(up)) << seen.target;
        const int64_t bytes = std::stoll(seen.target.substr(up.size()));
        EXPECT_GE(bytes, 2'000'000) << seen.target;
        EXPECT_LE(bytes, 256'000'000) << seen.target;
        EXPECT_EQ(bytes % 1'000'000, 0) << seen.target;
      }
    }
  }
}

// The stepped test runs steps of growing size and connection count; each
// step's result says how many connections and bytes it was given.
TEST_F(EnginePeakTest, QelStepsBothWays) {
  ASSERT_TRUE(peer_.ok());
  for (std::string_view direction : {kDownload, kUpload}) {
    SCOPED_TRACE(direction);
    EnginesCollected progress;
    Config c = BaseConfig("/ok");
    // The first step's limit, before any rate is known: room for a loaded
    // machine to set up its connections.
    c.MaxTestDuration = 5s;
    auto t = Tester(kEngineQel, c, &progress);
    ASSERT_TRUE(t);
    size_t tasks_before = async::LiveTasks();
    // Loopback keeps improving with size: the caller's deadline ends the test
    // in one of the large steps, which is no failure.
    auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), 10s, runtime::RealClock());
    auto s = Measure(*t, direction, ctx);
    cancel();
    ASSERT_TRUE(s) << s.error().Message();
    // The server's handlers may still be reading the last bodies.
    EXPECT_TRUE(Eventually([&] { return async::LiveTasks() <= tasks_before; }));
    ExpectSound(*s, direction);
    EXPECT_DOUBLE_EQ(s->ReportedBandwidth, s->MaxBandwidth);
    EXPECT_EQ(progress.results, s->Results);
    ASSERT_GE(s->Results.size(), 2u);
    EXPECT_EQ(s->Results[0].Connections, 2);
    EXPECT_EQ(s->Results[0].BytesAttempted, 200'000);
    // All of it unless a loaded machine kept a connection from its bytes
    // within the step's limit (the step without a limit is exact, below).
    EXPECT_GT(s->Results[0].BytesTransferred, 0);
    EXPECT_LE(s->Results[0].BytesTransferred, 200'000);
    for (const Result& r : s->Results) {
      EXPECT_GE(r.Connections, 2);
      EXPECT_LE(r.Connections, 3);
      // A step's time runs from before its requests start: one timed from
      // a monitor that started late (a loaded machine) gave small steps next
      // to no time and a rate far above anything loopback carries.
      EXPECT_LT(r.Bandwidth, 1e12);
      EXPECT_GT(r.TestDuration, 0ns);
      EXPECT_EQ(r.BytesAttempted % r.Connections, 0);
      EXPECT_LE(r.BytesTransferred, r.BytesAttempted);
    }
  }
}

// Without a configured time limit the first step has none either (it is
// not over before it begins).
TEST_F(EnginePeakTest, QelWithoutTimeLimitMeasuresItsFirstStep) {
  ASSERT_TRUE(peer_.ok());
  Config c = BaseConfig("/ok");
  c.MaxTestDuration = 0s;
  auto t = Tester(kEngineQel, c);
  ASSERT_TRUE(t);
  auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), 3s, runtime::RealClock());
  auto s = t->MeasurePeakDownload(ctx);
  cancel();
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_FALSE(s->Results.empty());
  EXPECT_EQ(s->Results[0].BytesTransferred, 200'000);
  EXPECT_GT(s->Results[0].Bandwidth, 0);
}

TEST_F(EnginePeakTest, RefusedRequestFailsTheTest) {
  ASSERT_TRUE(peer_.ok());
  struct Case {
    SpeedEngine engine;
    std::string_view direction;
    std::string want;
  } cases[] = {
      {kEngineWave, kDownload, "download failed with HTTP status 503"},
      {kEngineWave, kUpload, "upload failed with HTTP status 503"},
      // Several failing requests of one step come together.
      {kEngineQel, kDownload,
       "2 error(s) occurred:\nerror[1]:\ndownload failed with HTTP status 503\n"
       "error[2]:\ndownload failed with HTTP status 503\n"},
      {kEngineQel, kUpload,
       "2 error(s) occurred:\nerror[1]:\nupload failed with HTTP status 503\n"
       "error[2]:\nupload failed with HTTP status 503\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.engine << " " << c.direction);
    EnginesCollected progress;
    Config cfg = BaseConfig("/status");
    cfg.MaxTestDuration = 20s;
    auto t = Tester(c.engine, cfg, &progress);
    ASSERT_TRUE(t);
    auto start = std::chrono::steady_clock::now();
    auto s = Measure(*t, c.direction, runtime::Background());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), c.want);
    // The failure ends the test at once, not at the end of its time.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    // No step of the stepped test completes. (The wave test's buckets run
    // on while the refusal is on its way: an upload's bytes are counted as
    // they are sent.)
    if (c.engine == kEngineQel) {
      EXPECT_EQ(progress.size(), 0u);
    }
  }
}

// A test whose caller gives up returns what it measured so far, at once and
// without an error, and leaves no task behind.
TEST_F(EnginePeakTest, CancelledTestReturnsItsPartialSummary) {
  ASSERT_TRUE(peer_.ok());
  struct Case {
    SpeedEngine engine;
    std::string_view direction;
    size_t results_before_cancel;
  } cases[] = {
      {kEngineWave, kDownload, 2},
      {kEngineWave, kUpload, 2},
      {kEngineQel, kDownload, 1},
      {kEngineQel, kUpload, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.engine << " " << c.direction);
    EnginesCollected progress;
    Config cfg = BaseConfig("/ok");
    cfg.MaxTestDuration = 120s;
    cfg.Connections = 2;
    auto t = Tester(c.engine, cfg, &progress);
    ASSERT_TRUE(t);
    size_t tasks_before = async::LiveTasks();
    auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
    async::TaskGroup group("cancel-test");
    std::optional<Expected<Summary>> got;
    std::atomic<bool> finished{false};
    group.Run("measure", [&]() -> Status {
      got = Measure(*t, c.direction, ctx);
      finished = true;
      return Ok();
    });
    ASSERT_TRUE(Eventually([&] { return progress.size() >= c.results_before_cancel; }, 60s));
    auto cancelled_at = std::chrono::steady_clock::now();
    cancel();
    ASSERT_TRUE(Eventually([&] { return finished.load(); }, 60s));
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 10s);
    (void)group.Stop(10s);
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(*got) << (*got).error().Message();
    EXPECT_GE((*got)->Results.size(), c.results_before_cancel);
    ExpectSound(**got, c.direction);
    // The server's handlers may still be reading the last bodies.
    EXPECT_TRUE(Eventually([&] { return async::LiveTasks() <= tasks_before; }));
  }
}

}  // namespace
}  // namespace qel::bandwidth
