// The file store and a minute aggregate along one virtual timeline of killed
// runs. Each child process goes on where the last run (and the restart
// after it) left off, or after a gap of seconds, minutes, 6 hours or a day;
// the minute aggregate is caught up as the sensor's start does; the child saves one
// record per virtual second and, at each minute boundary it passes, the
// ended minute's aggregate record when that minute has seconds, as the
// running aggregate's flush does. It is killed at
// a random moment. After every kill the parent opens the store
// on the virtual clock, lets the dataset manager catch the aggregate up, and
// checks that each confirmed second reads back exactly once and in order,
// that the aggregate holds exactly one record for every ended minute whose
// seconds are stored, and that the catalogue's newest-record time is not
// behind the newest stored record.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <random>
#include <set>
#include <thread>

#include "foundation/runtime/manual_clock.h"
#include "records/datasets/sets/aggregate.h"
#include "records/datasets/sets/manager.h"
#include "records/sample_source.h"
#include "store/qelstore/file_store.h"
#include "store/store_testing.h"
#include "support/crash/child_process.h"

namespace qel::qelstore {
namespace {

using namespace std::chrono_literals;
using testing::ScratchDir;
namespace crash = qel::testing::crash;

constexpr int64_t kSecond = 1000;
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kHour = 60 * kMinute;
constexpr int64_t kDay = 24 * kHour;
constexpr int64_t kTimelineStart = 1704108900000;  // 2024-01-01T11:35:00Z
const convert::Format kStorage{convert::FormatType::JSONLines, true};

int64_t Floor(int64_t ms, int64_t step) { return ms - ms % step; }

// A record of "sample_1s" (or of "sample_1m" with a minute's interval).
datasets::RecordPtr Record(int64_t ms, int64_t interval_ms) {
  auto r = datasets::testing::SourceDataset::Make(1, "a");
  datasets::RecordMetadata m{.Timestamp = qeltime::Time::FromUnixMilli(ms), .IntervalMs = interval_ms,
                             .Dataset = "sample"};
  r->Finalize(&m);
  return r;
}

Expected<std::unique_ptr<FileStore>> OpenStore(const std::string& base, const runtime::Clock& clock) {
  FileStoreOptions options;
  options.clock = &clock;
  options.kinds = &datasets::testing::SampleKinds();
  options.archive_spread = 1ms;
  return NewFileStore(base, kStorage, options);
}

// The file store as the manager's record saver.
class Saver final : public datasets::RecordSaver {
 public:
  explicit Saver(FileStore& store) : store_(store) {}
  Expected<qeltime::Time> LastRecordTime(const std::string& key) override { return store_.LastRecordTime(key); }
  Expected<std::vector<datasets::RecordPtr>> RecordsSince(const std::string& key, qeltime::Time t) override {
    return store_.RecordsSince(key, t);
  }
  Status SaveRecords(const std::string& key, const datasets::RecordBatch& batch) override {
    return store_.SaveRecords(key, batch);
  }

 private:
  FileStore& store_;
};

// What the sensor's start does for the aggregate: the dataset manager's
// catch-up of the minutes that ended while nothing ran.
void CatchUp(FileStore& store, const runtime::ManualClock& clock) {
  auto source = std::make_shared<datasets::testing::SourceDataset>(1s, clock);
  auto minute = datasets::NewDatasetAggregate(source, 1min, clock);
  datasets::Manager manager({source, minute}, std::make_shared<Saver>(store),
                            datasets::ManagerConfig{.DefaultRecordBufferSize = 10}, clock);
  manager.Start(runtime::Background());
  manager.Stop();
}

std::vector<int64_t> StoredTimes(FileStore& store, const std::string& key) {
  std::vector<int64_t> out;
  auto records = store.RecordsSince(key, qeltime::Time::FromUnixMilli(kTimelineStart - kDay));
  EXPECT_TRUE(records) << records.error().Message();
  if (records) {
    for (const auto& r : *records) out.push_back(r->Metadata().Timestamp.UnixMilli());
  }
  return out;
}

TEST(FileStoreTimeline, KilledRunsAlongOneVirtualTimelineLoseNothingAndAggregatesCatchUp) {
  ScratchDir dir;
  const std::string base = dir.path() + "/filestore";
  std::mt19937 rng(std::random_device{}());
  constexpr int kRuns = 100;
  // Where the next run starts, after the gap that follows the restart: the
  // same moment (the window the killed run was writing), seconds, minutes,
  // 6 hours (a window change of the minute aggregate) and a day.
  const int64_t gaps[] = {0, 5 * kSecond, 3 * kMinute, 6 * kHour, kDay};
  int64_t now = kTimelineStart;
  std::set<int64_t> confirmed;
  int killed = 0;
  for (int run = 0; run < kRuns; ++run) {
    const int64_t run_start = now + gaps[run % 5];
    {
      // The start's catch-up, done here: a forked child must not run the
      // manager's task groups.
      runtime::ManualClock clock{runtime::WallTime(std::chrono::milliseconds(run_start))};
      auto store = OpenStore(base, clock);
      ASSERT_TRUE(store) << "run " << run << ": " << store.error().Message();
      CatchUp(**store, clock);
      ASSERT_TRUE((*store)->Stop());
    }
    auto child = crash::ChildProcess::Start([&](crash::Reporter& report) {
      runtime::ManualClock clock{runtime::WallTime(std::chrono::milliseconds(run_start))};
      auto store = OpenStore(base, clock);
      if (!store) {
        report.Line("open failed: " + store.error().Message());
        return;
      }
      (*store)->Start(runtime::Background());
      report.Line("ready");
      // The running aggregate owns the minute it starts in: its start loaded
      // that minute's stored seconds (an earlier run's, when this one starts
      // in the minute that run was writing), and it flushes the minute when it
      // ends, even when that is before this run's first own second.
      int64_t minute = Floor(run_start, kMinute);
      auto earlier = (*store)->RecordsSince("sample_1s", qeltime::Time::FromUnixMilli(minute));
      if (!earlier) return report.Line("read failed: " + earlier.error().Message());
      bool minute_has_seconds = !earlier->empty();
      int64_t t = Floor(run_start, kSecond) + kSecond;
      for (int i = 0; i < 3000; ++i, t += kSecond) {
        clock.Set(runtime::WallTime(std::chrono::milliseconds(t)));
        if (Floor(t, kMinute) != minute) {
          // The aggregate's flush of a minute that ended while this run ran.
          if (minute_has_seconds && !(*store)->SaveRecords("sample_1m", {Record(minute, kMinute)})) {
            return report.Line("save failed");
          }
          minute = Floor(t, kMinute);
          minute_has_seconds = false;
        }
        if (!(*store)->SaveRecords("sample_1s", {Record(t, kSecond)})) return report.Line("save failed");
        minute_has_seconds = true;
        report.Line(std::to_string(t));
      }
      (void)(*store)->Stop();
    });
    ASSERT_EQ(child.WaitLine(30s), "ready") << "run " << run;
    std::this_thread::sleep_for(crash::RandomDelay(rng, 1ms, 25ms));
    killed += child.Kill();
    for (const std::string& line : child.Lines()) {
      if (line == "ready") continue;
      ASSERT_TRUE(std::isdigit(static_cast<unsigned char>(line[0]))) << line;
      confirmed.insert(std::stoll(line));
    }

    // The restart: the store opens where the timeline stands, just after the
    // newest second on disk (a kill between a save and its report leaves
    // one second unconfirmed), and the manager catches the aggregate up.
    int64_t last = Floor(run_start, kSecond);
    if (!confirmed.empty() && *confirmed.rbegin() > last) last = *confirmed.rbegin();
    now = last + 1500;
    runtime::ManualClock clock{runtime::WallTime(std::chrono::milliseconds(now))};
    auto store = OpenStore(base, clock);
    ASSERT_TRUE(store) << "run " << run << ": " << store.error().Message();
    CatchUp(**store, clock);

    const std::vector<int64_t> seconds = StoredTimes(**store, "sample_1s");
    ASSERT_TRUE(std::is_sorted(seconds.begin(), seconds.end())) << "run " << run;
    ASSERT_EQ(std::adjacent_find(seconds.begin(), seconds.end()), seconds.end()) << "run " << run << ": a second twice";
    size_t missing = 0;
    for (int64_t ts : confirmed) missing += !std::binary_search(seconds.begin(), seconds.end(), ts);
    ASSERT_EQ(missing, 0u) << "run " << run << ": confirmed seconds lost";

    std::vector<int64_t> minutes = StoredTimes(**store, "sample_1m");
    std::erase_if(minutes, [&](int64_t m) { return m >= Floor(now, kMinute); });
    // A restart rebuilds minutes after the newest stored one; before the
    // first, only those its buffer loads (10 minutes back).
    int64_t from = Floor(now - 10 * kMinute, kMinute);
    if (!minutes.empty()) from = std::min(from, minutes.front());
    std::vector<int64_t> want_minutes;
    for (int64_t ts : seconds) {
      const int64_t m = Floor(ts, kMinute);
      if (m >= from && m < Floor(now, kMinute) && (want_minutes.empty() || want_minutes.back() != m)) {
        want_minutes.push_back(m);
      }
    }
    if (minutes != want_minutes) {
      std::vector<int64_t> extra, lacking;
      std::set_difference(minutes.begin(), minutes.end(), want_minutes.begin(), want_minutes.end(),
                          std::back_inserter(extra));
      std::set_difference(want_minutes.begin(), want_minutes.end(), minutes.begin(), minutes.end(),
                          std::back_inserter(lacking));
      std::string text;
      for (int64_t m : extra) text += " +" + std::to_string((m - kTimelineStart) / kMinute);
      for (int64_t m : lacking) text += " -" + std::to_string((m - kTimelineStart) / kMinute);
      FAIL() << "run " << run << ": the aggregate lacks or repeats a minute (minutes from the start:" << text
             << "; run start " << (run_start - kTimelineStart) / kSecond << " s, restart at "
             << (now - kTimelineStart) / kSecond << " s, " << minutes.size() << " stored)";
    }

    for (const std::string key : {"sample_1s", "sample_1m"}) {
      const auto times = StoredTimes(**store, key);
      if (times.empty()) continue;
      ASSERT_GE((*store)->GetCatalog().Dataset(key).first.LastRecordMS, *std::max_element(times.begin(), times.end()))
          << "run " << run << ": " << key << "'s newest-record time lags";
    }
    ASSERT_TRUE((*store)->Stop());
  }
  std::cout << "runs " << kRuns << ", killed while writing " << killed << ", seconds confirmed " << confirmed.size()
            << ", timeline end " << (now - kTimelineStart) / kHour << " h\n";
  EXPECT_GE(killed, kRuns / 2);
}

}  // namespace
}  // namespace qel::qelstore
