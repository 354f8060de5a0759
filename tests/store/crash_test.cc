// The file store under SIGKILL: a child process writes batches and is killed
// at random moments; after each kill the store must open, its catalogue must
// be whole, every record the child saw saved must be readable exactly once,
// the batches left pending must be settled, and retention must remove only
// expired windows.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "foundation/runtime/manual_clock.h"
#include "support/crash/child_process.h"
#include "store/qelstore/file_store.h"
#include "store/store_testing.h"

namespace qel::qelstore {
namespace {

using namespace std::chrono_literals;
using testing::Sample;
using testing::ScratchDir;
namespace crash = qel::testing::crash;

constexpr int64_t kWindow = 5 * 60000;

struct OnDisk {
  std::map<int64_t, int64_t> archives;  // batch start -> size
  std::set<int64_t> pending;
};

OnDisk Batches(const std::string& dataset_dir) {
  OnDisk out;
  if (!std::filesystem::exists(dataset_dir)) return out;  // killed before the first save
  for (const auto& f : std::filesystem::recursive_directory_iterator(dataset_dir)) {
    const std::string name = f.path().filename().string();
    if (const int64_t start = disk::NumberWithSuffix(name, ".jsonl.gz"); start >= 0) {
      out.archives[start] = static_cast<int64_t>(f.file_size());
    } else if (const int64_t start = disk::NumberWithSuffix(name, ".jsonl"); start >= 0) {
      out.pending.insert(start);
    }
  }
  return out;
}

constexpr int64_t kDay = 1704067200000;
const convert::Format kStorage{convert::FormatType::JSONLines, true};

Expected<std::unique_ptr<FileStore>> OpenStore(const std::string& base,
                                               const runtime::Clock* clock = nullptr) {
  FileStoreOptions options;
  if (clock != nullptr) options.clock = clock;
  options.kinds = &datasets::testing::SampleKinds();
  options.archive_spread = 3ms;  // archive while the writer still runs
  return NewFileStore(base, kStorage, options);
}

TEST(FileStoreProcesses, ASecondProcessGetsTheLockError) {
  ScratchDir dir;
  const std::string base = dir.path() + "/filestore";
  auto child = crash::ChildProcess::Start([&](crash::Reporter& report) {
    auto store = OpenStore(base);
    report.Line(store ? "open" : store.error().Message());
    for (;;) ::pause();
  });
  ASSERT_EQ(child.WaitLine(10s), "open");
  auto second = OpenStore(base);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "qelstore is locked by another process");
  EXPECT_TRUE(child.Kill());
  // The lock dies with its holder.
  auto after = OpenStore(base);
  ASSERT_TRUE(after) << after.error().Message();
}

TEST(FileStoreProcesses, SurvivesSigkillAtRandomMoments) {
  ScratchDir dir;
  const std::string base = dir.path() + "/filestore";
  std::mt19937 rng(std::random_device{}());
  constexpr int kRuns = 60;
  constexpr int kPerCall = 25;
  int killed_mid_run = 0;
  int killed_opening = 0;
  size_t archives_seen = 0;  // archives found after each run, before the prune
  int saves = 0;
  std::set<int64_t> earlier;  // confirmed by earlier runs and inside retention
  for (int run = 0; run < kRuns; ++run) {
    std::set<int64_t> confirmed;
    int64_t last_call = -1;
    // Each run writes later windows than the last: 1-second records, 60 s
    // per call, so a 5-minute window closes every 5 calls.
    const int64_t run_start = kDay + int64_t{run} * 24 * 3600 * 1000;
    auto child = crash::ChildProcess::Start([&](crash::Reporter& report) {
      auto store = OpenStore(base);
      if (!store) {
        report.Line("open failed: " + store.error().Message());
        return;
      }
      (*store)->Start(runtime::Background());
      report.Line("ready");
      for (int call = 0; call < 2000; ++call) {
        std::vector<datasets::RecordPtr> records;
        for (int i = 0; i < kPerCall; ++i) records.push_back(Sample(run_start + call * 60000 + i * 600));
        if (!(*store)->SaveRecords("sample_1s", records)) {
          report.Line("save failed");
          return;
        }
        report.Line(std::to_string(call));
        if (call % 5 == 0) std::this_thread::sleep_for(200us);
      }
      (void)(*store)->Stop();
    });
    // Most kills come at a random moment of the writing; every fourth run
    // is killed while the store opens (and archives what the last run left).
    std::vector<std::string> lines;
    if (run % 4 == 3) {
      std::this_thread::sleep_for(crash::RandomDelay(rng, 0ms, 4ms));
      const bool killed = child.Kill();
      lines = child.Lines();
      if (killed && lines.empty()) ++killed_opening;
    } else {
      ASSERT_EQ(child.WaitLine(30s), "ready");
      std::this_thread::sleep_for(crash::RandomDelay(rng, 1ms, 150ms));
      if (child.Kill()) ++killed_mid_run;
      lines = child.Lines();
    }

    for (const std::string& line : lines) {
      if (line == "ready") continue;
      ASSERT_TRUE(std::isdigit(static_cast<unsigned char>(line[0]))) << line;
      const int call = std::stoi(line);
      last_call = std::max<int64_t>(last_call, call);
      ++saves;
      for (int i = 0; i < kPerCall; ++i) confirmed.insert(run_start + call * 60000 + i * 600);
    }

    // The parent's clock stands in the window after the last confirmed
    // call, so the newest pending batch may still be current.
    const int64_t now_ms = run_start + (last_call + 1) * 60000 + 30000;
    runtime::ManualClock clock{runtime::WallTime(std::chrono::milliseconds(now_ms))};
    auto store = OpenStore(base, &clock);
    ASSERT_TRUE(store) << "run " << run << ": " << store.error().Message();
    // The catalogue on disk is whole (or not written yet).
    if (disk::Exists(base + "/catalog.json")) {
      Catalog on_disk;
      Status read = on_disk.UnmarshalJSON(testing::ReadText(base + "/catalog.json"));
      ASSERT_TRUE(read) << "run " << run << ": " << read.error().Message();
    }
    EXPECT_FALSE(disk::Exists(base + "/catalog.json.corrupt")) << "run " << run;
    // This run's records, and those of earlier runs still inside retention:
    // a kill while opening must not lose what the runs before left.
    auto records = (*store)->RecordsSince("sample_1s", qeltime::Time::FromUnixMilli(run_start - 3 * 24 * 3600 * 1000LL));
    ASSERT_TRUE(records) << records.error().Message();
    std::vector<int64_t> stored;
    for (const auto& r : *records) stored.push_back(r->Metadata().Timestamp.UnixMilli());
    ASSERT_TRUE(std::is_sorted(stored.begin(), stored.end())) << "run " << run;
    ASSERT_EQ(std::adjacent_find(stored.begin(), stored.end()), stored.end()) << "run " << run << ": a record twice";
    size_t missing = 0;
    for (int64_t ts : confirmed) missing += !std::binary_search(stored.begin(), stored.end(), ts);
    for (int64_t ts : earlier) missing += !std::binary_search(stored.begin(), stored.end(), ts);
    ASSERT_EQ(missing, 0u) << "run " << run << ": records confirmed saved were lost";

    // Settled: no pending file beside its archive, none newer than the
    // newest archive except the current window's, and the catalogue counts
    // exactly the archives on disk.
    CatalogEntry entry = (*store)->GetCatalog().Dataset("sample_1s").first;
    OnDisk batches = Batches(base + "/sample_1s");
    archives_seen += batches.archives.size();
    for (int64_t start : batches.pending) {
      ASSERT_EQ(batches.archives.count(start), 0u) << "run " << run << ": orphan " << start;
      ASSERT_TRUE(start <= entry.BatchEndMS || now_ms < start + kWindow) << "run " << run << ": unsettled " << start;
    }
    int64_t total = 0;
    for (const auto& [start, size] : batches.archives) total += size;
    ASSERT_EQ(entry.ArchivedBytes, total) << "run " << run;
    ASSERT_TRUE((*store)->Stop());
    store->reset();

    // Retention: a day and a half keeps this run and half of the one before.
    const int64_t cutoff = now_ms - 36 * 3600 * 1000;
    {
      auto again = OpenStore(base, &clock);
      ASSERT_TRUE(again);
      ASSERT_TRUE((*again)->SetRetention("sample_1s", 36h));
      (*again)->PruneExpiredBatches();
      OnDisk after = Batches(base + "/sample_1s");
      for (const auto& [start, size] : batches.archives) {
        ASSERT_EQ(after.archives.count(start), start >= cutoff ? 1u : 0u) << "run " << run << ": " << start;
      }
      total = 0;
      for (const auto& [start, size] : after.archives) total += size;
      ASSERT_EQ((*again)->GetCatalog().Dataset("sample_1s").first.ArchivedBytes, total) << "run " << run;
      // The child runs on the real clock, years later: keep its archives.
      ASSERT_TRUE((*again)->SetRetention("sample_1s", 0ns));
      ASSERT_TRUE((*again)->Stop());
    }
    // What this prune removed is no longer expected: records in windows
    // that start before the cutoff.
    earlier.insert(confirmed.begin(), confirmed.end());
    std::erase_if(earlier, [&](int64_t ts) { return ts - ts % kWindow < cutoff; });
  }
  EXPECT_GE(killed_mid_run, kRuns / 2) << "most runs should be killed while writing";
  EXPECT_GT(killed_opening, 0) << "some runs should be killed while opening";
  // The runs reached the archive path, not only the pending files. Counted
  // run by run: retention removes most archives again, and a loaded machine
  // writes fewer windows per run.
  size_t archives = 0, pending = 0;
  for (const auto& f : std::filesystem::recursive_directory_iterator(base + "/sample_1s")) {
    archives += f.path().string().ends_with(".jsonl.gz");
    pending += f.path().string().ends_with(".jsonl");
  }
  std::cout << "saves confirmed " << saves << ", archives seen " << archives_seen << ", left "
            << archives << ", pending batches " << pending << ", runs killed while writing "
            << killed_mid_run << "/" << kRuns << ", while opening " << killed_opening << "\n";
  EXPECT_GT(archives_seen, 0u);
}

}  // namespace
}  // namespace qel::qelstore
