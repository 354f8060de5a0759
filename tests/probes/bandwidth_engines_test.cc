// The engines' peak-test decisions without a network, on the manual clock:
// engine 0's step time limits, its stepping through sizes and connection
// counts, and its slow-start accounting; engine 2's buckets, stages and
// upload sizes, driven by scripted byte counts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "foundation/runtime/manual_clock.h"
#include "probes/bandwidth/peak_steps.h"
#include "probes/bandwidth/wave_monitor.h"
#include "probes/bandwidth/wave_stages.h"

namespace qel::bandwidth {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(PeakTimeout, Table) {
  struct Case {
    int64_t size;
    double best;
    nanoseconds max;
    nanoseconds want;
  } cases[] = {
      // No rate yet: the configured limit, whatever it is.
      {100'000, 0, 7s, 7s},
      {100'000, 0, 0s, 0s},
      // 0.25 s estimated: at least a second.
      {25'000'000, 800e6, 0s, 1s},
      {25'000'000, 800e6, 30s, 1s},
      // 10 s estimated.
      {100'000'000, 80e6, 0s, 10s},
      {100'000'000, 80e6, 10s, 10s},
      {100'000'000, 80e6, 30s, 10s},
      {100'000'000, 80e6, 4s, 4s},
      // Rounded up to whole seconds, a millisecond's grace: 10.0005 s, 10.002 s.
      {10'000'500, 8e6, 0s, 10s},
      {10'002'000, 8e6, 0s, 11s},
      // A rate so low that the estimate passes any duration: the cap.
      {250'000'000, 1e-12, 9s, 9s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes at " << c.best << " max " << c.max.count());
    EXPECT_EQ(CalculateDynamicTimeout(c.size, c.best, c.max), c.want);
  }
}

// Runs a plan with the scripted bandwidths (one per step; negative: the
// caller's context cut the step short at that rate's magnitude) and returns
// the steps taken.
std::vector<PeakStepPlan::Step> Drive(PeakStepPlan& plan, std::vector<double> script) {
  std::vector<PeakStepPlan::Step> steps;
  double best = 0;
  size_t i = 0;
  while (auto step = plan.Current()) {
    steps.push_back(*step);
    if (i >= script.size()) {
      ADD_FAILURE() << "the plan asked for more steps than scripted";
      break;
    }
    double bw = std::abs(script[i]);
    best = std::max(best, bw);
    plan.Record(bw, best, script[i] < 0);
    ++i;
  }
  EXPECT_EQ(i, script.size()) << "the plan ended before the script";
  return steps;
}

TEST(PeakStepPlan, Table) {
  struct Case {
    std::string name;
    int64_t connections;
    std::vector<double> script;
    std::vector<std::pair<int64_t, int64_t>> want;  // size, connections
    int64_t final_max;
  } cases[] = {
      {"one connection asked: two per step, every size while each improves",
       1,
       {100, 100, 100, 100, 100, 100},
       {{100'000, 2}, {1'000'000, 2}, {10'000'000, 2}, {25'000'000, 2}, {100'000'000, 2},
        {250'000'000, 2}},
       2},
      {"a size that does not come within 5 % of the best ends stepping",
       2,
       {100, 95},
       {{100'000, 2}, {1'000'000, 2}},
       2},
      {"connections grow while they help; a drop caps later sizes",
       4,
       {100, 120, 130, 130, 150, 140, 150, 155, 100, 120},
       {{100'000, 2}, {100'000, 3}, {100'000, 4}, {1'000'000, 2}, {1'000'000, 3},
        {1'000'000, 4}, {10'000'000, 2}, {10'000'000, 3}, {25'000'000, 2}, {25'000'000, 3}},
       3},
      {"a drop at three connections caps at two, never below",
       6,
       {100, 90, 100, 100, 100, 100, 100},
       {{100'000, 2}, {100'000, 3}, {1'000'000, 2}, {10'000'000, 2}, {25'000'000, 2},
        {100'000'000, 2}, {250'000'000, 2}},
       2},
      {"a cut-short step ends its size; an improved size goes on",
       4,
       {100, -10, -5},
       {{100'000, 2}, {100'000, 3}, {1'000'000, 2}},
       4},
      {"a step at exactly 95 % of the one before it ends its size",
       5,
       {100, 100, 95, 90, 80},
       {{100'000, 2}, {100'000, 3}, {100'000, 4}, {1'000'000, 2}, {1'000'000, 3}},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeakStepPlan plan(c.connections);
    auto steps = Drive(plan, c.script);
    std::vector<std::pair<int64_t, int64_t>> got;
    for (const auto& s : steps) got.emplace_back(s.size, s.connections);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(plan.max_connections(), c.final_max);
  }
}

TEST(PeakStepMeter, SlowStartTable) {
  struct Count {
    nanoseconds after;  // since the previous count
    int64_t bytes;
  };
  struct Case {
    std::string name;
    std::string direction;
    int64_t total;
    double fraction;
    std::vector<Count> counts;
    nanoseconds finish_after;  // since the last count
    Result want;
  };
  std::vector<Count> download_fast;  // 14 × 10 MB, one every 100 ms
  for (int i = 0; i < 14; ++i) download_fast.push_back({100ms, 10'000'000});
  std::vector<Count> download_short(download_fast.begin(), download_fast.end() - 2);
  std::vector<Count> upload{{100ms, 5'000'000}};
  for (int i = 0; i < 10; ++i) upload.push_back({100ms, 10'000'000});
  std::vector<Count> upload_short(upload.begin(), upload.end() - 1);
  Case cases[] = {
      // The threshold is 20 MB: slow start ends at the first count once more
      // than 20 MB are in (the fourth, at 0.4 s; the 30 MB before it are
      // left out), and 110 MB are counted from then on.
      {"download, slow start left out", "download", 200'000'000, 0.1, download_fast, 0ms,
       Result{"download", 0, 0, 140'000'000, 30'000'000, 1000ms, 110e6 * 8 / 1.0}},
      // 90 MB after slow start: too few, the whole transfer counts.
      {"download, too few bytes after slow start", "download", 200'000'000, 0.1, download_short,
       100ms, Result{"download", 0, 0, 120'000'000, 0, 1300ms, 120e6 * 8 / 1.3}},
      // The threshold is 0: only the first count is slow start, which ends
      // as the second arrives (at 0.2 s).
      {"upload, first count left out", "upload", 200'000'000, 0.1, upload, 0ms,
       Result{"upload", 0, 0, 105'000'000, 5'000'000, 900ms, 100e6 * 8 / 0.9}},
      {"upload, too few bytes after the first count", "upload", 200'000'000, 0.1, upload_short,
       0ms, Result{"upload", 0, 0, 95'000'000, 0, 1000ms, 95e6 * 8 / 1.0}},
      {"nothing arrived and no time passed", "download", 200'000'000, 0.1, {}, 0ms,
       Result{"download", 0, 0, 0, 0, 0ms, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::ManualClock clock;
    PeakStepMeter meter(c.direction, c.total, c.fraction, clock);
    for (const Count& n : c.counts) {
      clock.Advance(n.after);
      meter.Add(n.bytes);
    }
    clock.Advance(c.finish_after);
    Result got = meter.Finish();
    EXPECT_EQ(got.Direction, c.want.Direction);
    EXPECT_EQ(got.BytesTransferred, c.want.BytesTransferred);
    EXPECT_EQ(got.BytesIgnoredInSlowStart, c.want.BytesIgnoredInSlowStart);
    EXPECT_EQ(got.TestDuration, c.want.TestDuration);
    EXPECT_NEAR(got.Bandwidth, c.want.Bandwidth, 1e-6 * c.want.Bandwidth);
    EXPECT_EQ(got.Connections, 0);
    EXPECT_EQ(got.BytesAttempted, 0);
  }
}

TEST(WaveUploadSize, Table) {
  struct Case {
    int64_t current;
    double bytes_per_second;
    int64_t want;
  } cases[] = {
      {2'000'000, 50e6, 12'000'000},    // 12.5 MB, down to whole megabytes
      {2'000'000, 1.2e9, 256'000'000},  // capped
      {4'000'000, 20e6, 4'000'000},     // 5 MB is not more than 1 MB above 4 MB
      {4'000'000, 20.1e6, 4'000'000},   // 5.025 MB rounds down to 5 MB
      {4'000'000, 24e6, 6'000'000},
      {12'000'000, 8e6, 12'000'000},    // never shrinks
      {2'000'000, 0, 2'000'000},
      {2'000'000, std::numeric_limits<double>::quiet_NaN(), 2'000'000},
      {2'000'000, std::numeric_limits<double>::infinity(), 256'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.current << " at " << c.bytes_per_second);
    std::atomic<int64_t> size(c.current);
    EXPECT_EQ(MaybeAdjustUploadSize(size, c.bytes_per_second), c.want != c.current);
    EXPECT_EQ(size.load(), c.want);
  }
}

// The connections as the stages see them, without a network.
class ScriptedLoad final : public WaveLoad {
 public:
  Expected<std::vector<int64_t>> StartConnections(int count) override {
    std::vector<int64_t> ids;
    for (int i = 0; i < count; ++i) ids.push_back(next_id_++);
    active_ += count;
    started.push_back(ids);
    return ids;
  }
  void Cancel(const std::vector<int64_t>& ids) override {
    active_ -= static_cast<int64_t>(ids.size());
    cancelled.push_back(ids);
  }
  int64_t ActiveCount() const override { return active_; }

  std::vector<std::vector<int64_t>> started, cancelled;

 private:
  int64_t next_id_ = 2;  // the test's first two connections are 0 and 1
  int64_t active_ = 2;
};

// Drives a download monitor with counts every 50 ms and ticks every 250 ms,
// at `rate` bytes per second in each stage, for `length` of time; returns
// the times (since the start) of the stage changes.
struct WaveRun {
  std::vector<nanoseconds> changes;
  Summary summary;
};

WaveRun DriveWave(ScriptedLoad& load, const std::string& direction, double baseline, double four,
                  double six, nanoseconds length, std::atomic<int64_t>& size,
                  runtime::Context test_ctx = runtime::Background()) {
  runtime::ManualClock clock;
  WaveRun run;
  WaveMonitor monitor(direction, load, test_ctx, run.summary, size, nullptr, clock);
  WaveStage stage = WaveStage::kBaseline;
  bool was_done = false;
  for (nanoseconds t = 50ms; t <= length; t += 50ms) {
    clock.Advance(50ms);
    double rate = monitor.stages().stage() == WaveStage::kBaseline ? baseline
                  : monitor.stages().stage() == WaveStage::kFour   ? four
                                                                  : six;
    monitor.OnCount(static_cast<int64_t>(rate * 0.05));
    if (t % 250ms == 0ns) {
      EXPECT_TRUE(monitor.OnTick());
    }
    if (monitor.stages().stage() != stage || monitor.stages().done() != was_done) {
      run.changes.push_back(t);
      stage = monitor.stages().stage();
      was_done = monitor.stages().done();
    }
  }
  monitor.Finish();
  return run;
}

TEST(WaveStages, Table) {
  struct Case {
    std::string name;
    double baseline, four, six;  // bytes per second in each stage
    nanoseconds length;
    WaveStage final_stage;
    bool done;
    size_t started, cancelled;
    int64_t final_active;
  } cases[] = {
      {"more connections help: six kept", 10e6, 20e6, 30e6, 12s, WaveStage::kSix, true, 2, 0, 6},
      {"four no better than two: reverted", 10e6, 9e6, 0, 12s, WaveStage::kFour, true, 1, 1, 2},
      {"four equal to two: kept, on to six", 10e6, 10e6, 10e6, 12s, WaveStage::kSix, true, 2, 0,
       6},
      {"six worse than four: reduced", 10e6, 20e6, 15e6, 12s, WaveStage::kSix, true, 2, 1, 4},
      // Five seconds allow one stage change only.
      {"five seconds: one change", 10e6, 20e6, 30e6, 5s, WaveStage::kFour, false, 1, 0, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedLoad load;
    std::atomic<int64_t> size(kWaveDownloadSize);
    WaveRun run = DriveWave(load, "download", c.baseline, c.four, c.six, c.length, size);
    ASSERT_GE(run.changes.size(), 1u);
    // The baseline is judged at the first tick 3 s into it with more than
    // 3 s of full buckets: the first bucket began with the first count at
    // 50 ms, the seventh closed at 3.55 s, the next tick is at 3.75 s.
    EXPECT_EQ(run.changes[0], 3750ms);
    if (run.changes.size() > 1) {
      EXPECT_GE(run.changes[1], 3750ms + 3s);
    }
    EXPECT_EQ(load.started.size(), c.started);
    EXPECT_EQ(load.cancelled.size(), c.cancelled);
    EXPECT_EQ(load.ActiveCount(), c.final_active);
    if (c.cancelled > 0) {
      // The pair cancelled is the pair last added.
      EXPECT_EQ(load.cancelled.back(), load.started.back());
    }
    EXPECT_EQ(size.load(), kWaveDownloadSize);  // a download's size never changes
    // Every result carries the connection count of its time and a finite rate.
    for (const Result& r : run.summary.Results) {
      EXPECT_TRUE(std::isfinite(r.Bandwidth));
      EXPECT_GE(r.Connections, 2);
    }
  }
}

TEST(WaveStages, EndedTestChangesNothing) {
  ScriptedLoad load;
  std::atomic<int64_t> size(kWaveDownloadSize);
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  cancel();
  WaveRun run = DriveWave(load, "download", 10e6, 20e6, 30e6, 8s, size, ctx);
  EXPECT_TRUE(load.started.empty());
  EXPECT_TRUE(load.cancelled.empty());
}

TEST(WaveMonitor, BucketsOfDownloadAndUpload) {
  runtime::ManualClock clock;
  ScriptedLoad load;
  Summary summary;
  std::vector<Result> reported;
  std::atomic<int64_t> size(kWaveDownloadSize);
  WaveMonitor monitor("download", load, runtime::Background(), summary, size,
                      [&](const Result& r) { reported.push_back(r); }, clock);
  // The first count opens the first bucket and is not part of it.
  clock.Advance(100ms);
  monitor.OnCount(1'000'000);
  clock.Advance(300ms);
  monitor.OnCount(1'000'000);
  EXPECT_TRUE(summary.Results.empty());
  // 500 ms after the first count: the bucket closes with the count that ends it.
  clock.Advance(200ms);
  monitor.OnCount(1'500'000);
  ASSERT_EQ(summary.Results.size(), 1u);
  EXPECT_EQ(summary.Results[0].BytesTransferred, 2'500'000);
  EXPECT_EQ(summary.Results[0].TestDuration, 500ms);
  EXPECT_DOUBLE_EQ(summary.Results[0].Bandwidth, 2.5e6 * 8 / 0.5);
  EXPECT_EQ(summary.Results[0].Connections, 2);
  EXPECT_EQ(summary.Results[0].BytesAttempted, 0);
  // The last bucket, closed at the very moment the previous one did: no
  // time, rate 0 (never infinite or NaN), and it counts in the summary.
  monitor.Finish();
  ASSERT_EQ(summary.Results.size(), 2u);
  EXPECT_EQ(summary.Results[1].TestDuration, 0ns);
  EXPECT_EQ(summary.Results[1].Bandwidth, 0);
  EXPECT_EQ(reported.size(), 2u);

  // An upload's first bucket begins with the monitor and lasts a second; its
  // first tick sizes requests by the rate so far: 50 MB/s gives 12 MB.
  runtime::ManualClock up_clock;
  Summary up_summary;
  std::atomic<int64_t> up_size(kWaveInitialUploadSize);
  WaveMonitor up("upload", load, runtime::Background(), up_summary, up_size, nullptr, up_clock);
  for (int i = 1; i <= 20; ++i) {
    up_clock.Advance(50ms);
    up.OnCount(2'500'000);
    if (i % 5 == 0) {
      EXPECT_TRUE(up.OnTick());
    }
    if (i == 5) {
      EXPECT_EQ(up_size.load(), 12'000'000);
    }
  }
  ASSERT_EQ(up_summary.Results.size(), 1u);
  EXPECT_EQ(up_summary.Results[0].BytesTransferred, 50'000'000);
  EXPECT_EQ(up_summary.Results[0].TestDuration, 1s);
  EXPECT_EQ(up_size.load(), 12'000'000);  // 12.5 MB again: not enough more
  // A short last bucket counts in the summary and its percentile.
  up_clock.Advance(5ms);
  up.OnCount(5'000'000);
  up.Finish();
  ASSERT_EQ(up_summary.Results.size(), 2u);
  EXPECT_EQ(up_summary.Results[1].TestDuration, 5ms);
  EXPECT_DOUBLE_EQ(up_summary.Percentile(75), up_summary.Results[0].Bandwidth);
  EXPECT_DOUBLE_EQ(up_summary.Percentile(100), 5e6 * 8 / 0.005);
}

TEST(WaveStages, LastBucketIsNoStageEvidence) {
  // Full buckets go to the stage's summary; the unfinished last one does not.
  runtime::ManualClock clock;
  ScriptedLoad load;
  Summary summary;
  std::atomic<int64_t> size(kWaveDownloadSize);
  WaveMonitor monitor("download", load, runtime::Background(), summary, size, nullptr, clock);
  clock.Advance(50ms);
  monitor.OnCount(1000);
  clock.Advance(500ms);
  monitor.OnCount(1000);
  clock.Advance(100ms);
  monitor.OnCount(1000);
  monitor.Finish();
  EXPECT_EQ(summary.Results.size(), 2u);
}

TEST(WaveStageName, Table) {
  EXPECT_EQ(WaveStageName(WaveStage::kBaseline), "baseline");
  EXPECT_EQ(WaveStageName(WaveStage::kFour), "four");
  EXPECT_EQ(WaveStageName(WaveStage::kSix), "six");
  EXPECT_EQ(WaveStageName(static_cast<WaveStage>(7)), "unknown");
}

}  // namespace
}  // namespace qel::bandwidth
