// Opening a file store over what an earlier run left: the catalogue repaired
// from the files on disk, pending batches settled, retention, reset, and
// files the store did not make left alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "foundation/fs/folders.h"
#include "store/file_store_fixture.h"
#include "support/eventually.h"

namespace qel::qelstore {
namespace {

using namespace std::chrono_literals;
using namespace testing;

constexpr int64_t kWin0 = kDay, kWin1 = kDay + 5 * kMin,
                  kWin2 = kDay + 10 * kMin;  // the clock is in kWin2
constexpr int64_t kDayMs = 24 * 60 * kMin;

int64_t Size(const std::string& path) { return static_cast<int64_t>(ReadText(path).size()); }

// The files under `dir`, relative to it, sorted.
std::vector<std::string> Tree(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& f : std::filesystem::recursive_directory_iterator(dir)) {
    if (f.is_regular_file()) out.push_back(std::filesystem::relative(f.path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(FileStoreTest, OpeningSettlesWhatAnEarlierRunLeft) {
  {
    FileStore& store = Open();  // not started: every window change leaves the batch pending
    ASSERT_TRUE(store.SaveRecords("sample_1s", {Sample(kWin0 + 1000), Sample(kWin0 + 2000)}));
    ASSERT_TRUE(store.SaveRecords("sample_1s", {Sample(kWin1 + 1000)}));
    ASSERT_TRUE(store.SaveRecords("sample_1s", {Sample(kWin2 + 1000), Sample(kWin2 + 2000)}));
  }
  Close();
  const std::string w0 = ReadText(Pending(kWin0)), w1 = ReadText(Pending(kWin1));
  // A batch archived just before the crash, its pending file not yet removed,
  // and a catalogue last written before any of it.
  const int64_t kEarlier = kWin0 - 5 * kMin;
  const std::string earlier = "sample_1s/1703980800000/1704066900000.jsonl";
  Put(earlier, Lines({kEarlier + 1000}));
  Put(earlier + ".gz", Gzip(Lines({kEarlier + 1000})));
  WriteCatalog({CatalogEntry{"sample_1s", "sample", 0, 0, 0, kWin0 + 2000, 300000, 0, 0}});

  FileStore& store = Open();
  EXPECT_FALSE(disk::Exists(Base() + "/" + earlier)) << "the orphan pending file goes";
  EXPECT_EQ(logs_->With("found archived batch missing from catalog").size(), 1u);
  for (auto [start, text] : {std::pair{kWin0, w0}, std::pair{kWin1, w1}}) {
    EXPECT_FALSE(disk::Exists(Pending(start))) << start;
    EXPECT_EQ(Gunzip(ReadText(Archive(start))), text) << start;
  }
  // The current window is open again, with its lines, and continued.
  EXPECT_EQ(ReadText(Pending(kWin2)), Lines({kWin2 + 1000, kWin2 + 2000}));
  CatalogEntry entry = store.GetCatalog().Dataset("sample_1s").first;
  EXPECT_EQ(entry.BatchStartMS, kEarlier);
  EXPECT_EQ(entry.BatchEndMS, kWin1);
  EXPECT_EQ(entry.ArchivedBytes,
            Size(Base() + "/" + earlier + ".gz") + Size(Archive(kWin0)) + Size(Archive(kWin1)));
  EXPECT_EQ(OnDisk().LastRecordMS, kWin2 + 2000)
      << "raised from the restored batch and written at once";
  EXPECT_EQ(StoredTimes(), (std::vector<int64_t>{kEarlier + 1000, kWin0 + 1000, kWin0 + 2000,
                                                 kWin1 + 1000, kWin2 + 1000, kWin2 + 2000}));
  ASSERT_TRUE(store.SaveRecords("sample_1s", {Sample(kWin2 + 3000)}));
  EXPECT_EQ(ReadText(Pending(kWin2)), Lines({kWin2 + 1000, kWin2 + 2000, kWin2 + 3000}));
  Close();

  // Once every window has ended, a late record for an archived window is
  // added to its archive (a pending file beside it would hide the archive
  // from reads), and counted in the catalogue.
  clock_.Set(runtime::WallTime(std::chrono::milliseconds(kWin2 + 60 * kMin)));
  FileStore& later = Open();
  EXPECT_FALSE(disk::Exists(Pending(kWin2)));
  const int64_t bytes_before = later.GetCatalog().Dataset("sample_1s").first.ArchivedBytes;
  ASSERT_TRUE(later.SaveRecords("sample_1s", {Sample(kWin1 + 3000)}));
  EXPECT_FALSE(disk::Exists(Pending(kWin1)));
  EXPECT_EQ(Gunzip(ReadText(Archive(kWin1))), w1 + Lines({kWin1 + 3000}));
  EXPECT_EQ(later.GetCatalog().Dataset("sample_1s").first.ArchivedBytes,
            bytes_before + Size(Archive(kWin1)) - static_cast<int64_t>(Gzip(w1).size()));
  EXPECT_TRUE(logs_->With("dropping records").empty());
  EXPECT_EQ(StoredTimes(),
            (std::vector<int64_t>{kEarlier + 1000, kWin0 + 1000, kWin0 + 2000, kWin1 + 1000,
                                  kWin1 + 3000, kWin2 + 1000, kWin2 + 2000, kWin2 + 3000}));
}

// A kill within the catalogue's flush period leaves LastRecordMS behind the
// records on disk; whether the window was archived by the killed run or is
// archived at the next start, opening raises it to the newest stored record
// (the aggregates' catch-up starts from it).
TEST_F(FileStoreTest, OpeningRaisesTheNewestRecordTimeFromWindowsItArchives) {
  struct Case {
    const char* name;
    bool archived_by_killed_run;
  };
  for (const Case& c : {Case{"pending file of an ended window", false},
                        Case{"archive the catalogue does not know", true}}) {
    SCOPED_TRACE(c.name);
    const int64_t w = kDay;
    const std::string lines = Lines({w + 1000, w + 2000, w + 299000});
    if (c.archived_by_killed_run) {
      Put("sample_1s/1704067200000/1704067200000.jsonl.gz", Gzip(lines));
    } else {
      Put("sample_1s/1704067200000/1704067200000.jsonl", lines);
    }
    WriteCatalog({CatalogEntry{"sample_1s", "sample", 0, 0, 0, w + 1000, 300000, 0, 0}});
    FileStore& store = Open();
    EXPECT_TRUE(disk::Exists(Archive(w)));
    EXPECT_EQ(store.GetCatalog().Dataset("sample_1s").first.LastRecordMS, w + 299000);
    Close();
    std::filesystem::remove_all(Base());
  }
}

// A pending file of a window ahead of now (the clock was ahead for a while,
// then corrected) is archived at open, not reopened: saves for the real
// time are stored, and those that reach its window later are added to it.
TEST_F(FileStoreTest, APendingFileFromAFutureWindowIsArchivedNotReopened) {
  const int64_t future = kDay + 24 * 60 * kMin;  // a day ahead
  Put("sample_1s/1704153600000/1704153600000.jsonl", Lines({future + 1000}));
  WriteCatalog({CatalogEntry{"sample_1s", "sample", 0, 0, 0, future + 1000, 300000, 0, 0}});
  FileStore& store = Open();
  EXPECT_TRUE(disk::Exists(Archive(future)));
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(store.SaveRecords("sample_1s", {Sample(kDay + 10 * kMin + i * 1000)}));
  }
  ASSERT_TRUE(store.SaveRecords("sample_1s", {Sample(future + 2000)}));
  EXPECT_TRUE(logs_->With("dropping records").empty());
  clock_.Set(runtime::WallTime(std::chrono::milliseconds(future + 10 * kMin)));
  auto times = StoredTimes();
  ASSERT_EQ(times.size(), 62u);
  EXPECT_EQ(times.front(), kDay + 10 * kMin);
  EXPECT_EQ(times[59], kDay + 10 * kMin + 59000);
  EXPECT_EQ(times[60], future + 1000);
  EXPECT_EQ(times[61], future + 2000);
}

TEST_F(FileStoreTest, DatasetsUnknownToTheCatalogueGetEntriesFromTheirFiles) {
  ASSERT_TRUE(fs::MakeDirs(fs::Real(), Base()));
  // A corrupt catalogue; an archive and pending files it never named.
  Put("catalog.json", "{\"datasets\":{\"sample_1s\":");
  Put("sample_1s/1704067200000/1704067200000.jsonl.gz", Gzip(Lines({kWin0 + 1000})));
  Put("sample_1s/1704067200000/1704067500000.jsonl", Lines({kWin1 + 1000}));
  Put("events/1703980800000/1703980800000.jsonl",
      "\n" + *Sample(kWin0 - kDayMs, 1, 0)->Encode() + "\n");
  Put("slow_5m/1704067200000/1704067200000.jsonl", *Sample(kWin0, 1, 300000)->Encode() + "\n");
  Put("unreadable/1704067200000/1704067200000.jsonl", "not a record\n" + Lines({kWin0}));
  // Left by runs killed as they began a dataset: nothing whole was written.
  Put("empty/1704067200000/1704067200000.jsonl", "");
  Put("torn/1704067200000/1704067200000.jsonl", Lines({kWin0}).substr(0, 20));

  FileStore& store = Open();
  EXPECT_EQ(ReadText(Base() + "/catalog.json.corrupt"), "{\"datasets\":{\"sample_1s\":");
  EXPECT_EQ(logs_->With("catalog file is corrupt, rebuilding from disk").size(), 1u);
  struct Want {
    const char* key;
    int64_t batch_size;
    int64_t updated;  // now when recovered; the batch start when then archived
  };
  for (const Want& w : std::vector<Want>{{"sample_1s", 300000, kWin1},
                                         {"events", kDayMs, kWin0 - kDayMs},
                                         {"slow_5m", kDayMs, kWin2}}) {
    CatalogEntry entry = OnDisk(w.key);
    EXPECT_EQ(entry.DatasetType, "sample") << w.key;
    EXPECT_EQ(entry.BatchSizeMS, w.batch_size) << w.key;
    EXPECT_EQ(entry.UpdatedTS, w.updated) << w.key;
  }
  // The rebuilt sample_1s entry counts both archives; the others had ended
  // windows and were archived.
  CatalogEntry sample = store.GetCatalog().Dataset("sample_1s").first;
  EXPECT_EQ(sample.ArchivedBytes, Size(Archive(kWin0)) + Size(Archive(kWin1)));
  EXPECT_EQ(sample.BatchEndMS, kWin1);
  EXPECT_TRUE(disk::Exists(Base() + "/events/1703980800000/1703980800000.jsonl.gz"));
  EXPECT_EQ(StoredTimes(), (std::vector<int64_t>{kWin0 + 1000, kWin1 + 1000}));
  // A dataset whose first line says nothing keeps its files for next time.
  EXPECT_EQ(logs_->With("could not determine batch size for rediscovered dataset, will retry on next restart")
                .size(), 1u);
  EXPECT_EQ(ReadText(Base() + "/unreadable/1704067200000/1704067200000.jsonl"),
            "not a record\n" + Lines({kWin0}));
  EXPECT_FALSE(store.GetCatalog().Dataset("unreadable").second);
  // Files without a whole line held nothing ever confirmed, and nothing in
  // them could settle them: they go.
  for (const char* key : {"empty", "torn"}) {
    EXPECT_FALSE(disk::Exists(Base() + "/" + key + "/1704067200000/1704067200000.jsonl")) << key;
    EXPECT_FALSE(store.GetCatalog().Dataset(key).second) << key;
  }
  EXPECT_EQ(logs_->With("removed empty pending batch").size(), 2u);
}

TEST_F(FileStoreTest, FilesTheStoreDidNotMakeSurviveRecoveryRetentionAndReset) {
  {
    FileStore& store = Open();
    ASSERT_TRUE(store.SaveRecords("sample_1s", {Sample(kWin0 - kDayMs)}));  // the day before
    ASSERT_TRUE(store.SaveRecords("sample_1s", {Sample(kWin0 + 1000)}));
    ASSERT_TRUE(store.SaveRecords("sample_1s", {Sample(kWin1 + 1000)}));
  }
  Close();
  const std::vector<std::string> foreign = {
      "notes.txt", "photos/cat.jpg", "sample_1s/README", "sample_1s/1703980800000/keep.txt",
      "sample_1s/1704067200000/1704067200000.jsonl.bak", "sample_1s/1704067200000/old/x.jsonl"};
  for (const std::string& f : foreign) Put(f, "theirs");
  // A catalogue naming batches that are gone: a whole dataset, and the
  // newest archive of another.
  Open();  // archives the three ended windows
  Close();
  CatalogEntry sample = OnDisk();
  ASSERT_EQ(sample.BatchEndMS, kWin1);
  std::filesystem::remove(Archive(kWin1));
  WriteCatalog({sample, CatalogEntry{"gone_1s", "sample", 999, kWin0, kWin1, kWin1, 300000, 0, 0}});
  logs_->Clear();

  FileStore& store = Open();
  auto unknown = logs_->With("ignoring unknown file in store folder");
  EXPECT_EQ(unknown.size(), 6u) << "one warning for each foreign file or folder";
  for (const std::string& f : foreign) {
    EXPECT_EQ(ReadText(Base() + "/" + f), "theirs") << f;
  }
  EXPECT_EQ(logs_->With("catalog names a batch that is missing on disk").size(), 2u);
  CatalogEntry gone = store.GetCatalog().Dataset("gone_1s").first;
  EXPECT_EQ(std::tuple(gone.ArchivedBytes, gone.BatchStartMS, gone.BatchEndMS), std::tuple(0, 0, 0));
  sample = store.GetCatalog().Dataset("sample_1s").first;
  EXPECT_EQ(sample.BatchEndMS, kWin0) << "counted again from what is on disk";
  EXPECT_EQ(sample.ArchivedBytes,
            Size(store.BatchFilePath("sample_1s", kWin0 - kDayMs)) + Size(Archive(kWin0)));

  // Retention removes the old day's batches but not what shares its folder.
  ASSERT_TRUE(store.SetRetention("sample_1s", 5min));
  store.PruneExpiredBatches();
  EXPECT_FALSE(disk::Exists(store.BatchFilePath("sample_1s", kWin0 - kDayMs)));
  EXPECT_FALSE(disk::Exists(Archive(kWin0)));
  EXPECT_EQ(logs_->With("stale directory cleanup: leaving file the store did not create").size(), 1u);

  store.Reset();
  EXPECT_TRUE(store.GetCatalog().DatasetNames().empty());
  std::vector<std::string> left = foreign;
  left.push_back("filestore.lock");
  std::sort(left.begin(), left.end());
  EXPECT_EQ(Tree(Base()), left);
}

// A damaged or edited catalogue must never lead the store outside its folder.
TEST_F(FileStoreTest, CatalogueKeysThatAreNotFolderNamesAreDropped) {
  const std::string outside = dir_.path() + "/qelstore/escape/1704067200000/1704067200000.jsonl";
  Put("../escape/1704067200000/1704067200000.jsonl", "theirs");
  Put("../escape/1704067200000/1704067200000.jsonl.gz", "theirs");
  WriteCatalog({CatalogEntry{"../escape", "sample", 6, kWin0, kWin0, kWin0, 300000, 1, 0},
                CatalogEntry{"a/b", "sample", 0, 0, 0, 0, 300000, 0, 0},
                CatalogEntry{"sample_1s", "sample", 0, 0, 0, 0, 300000, 0, 0}});
  FileStore& store = Open();
  store.PruneExpiredBatches();
  EXPECT_EQ(ReadText(outside), "theirs");
  EXPECT_EQ(ReadText(outside + ".gz"), "theirs");
  EXPECT_EQ(store.GetCatalog().DatasetNames(), std::vector<std::string>{"sample_1s"});
  EXPECT_EQ(logs_->With("ignoring catalog entry with an unusable dataset name").size(), 2u);
  EXPECT_EQ(OnDisk("../escape").Dataset, "") << "the repaired catalogue is written at once";
  EXPECT_EQ(store.SaveRecords("../escape", {Sample(kWin2)}).error().Message(),
            "invalid dataset key \"../escape\"");
}

TEST_F(FileStoreTest, ResetLeavesOnlyTheLock) {
  FileStore& store = Open();
  ASSERT_TRUE(store.SaveRecords("sample_1s", {Sample(kWin0 + 1000)}));
  ASSERT_TRUE(store.SaveRecords("sample_1s", {Sample(kWin1 + 1000)}));
  ASSERT_TRUE(store.ArchiveBatch(std::make_shared<ActiveRecordBatch>(-1, "", kWin0, "sample_1s")));
  store.Reset();
  EXPECT_EQ(*disk::ListDir(Base()), std::vector<std::string>{"filestore.lock"});
  EXPECT_TRUE(store.GetCatalog().DatasetNames().empty());
  EXPECT_TRUE(StoredTimes().empty());
  // The store goes on: the next save starts afresh.
  ASSERT_TRUE(store.SaveRecords("sample_1s", {Sample(kWin2 + 1000)}));
  EXPECT_EQ(StoredTimes(), std::vector<int64_t>{kWin2 + 1000});
}

TEST_F(FileStoreTest, RetentionRemovesOnlyExpiredWindows) {
  // Windows over three days; the clock is at day 3, 00:10, so a retention of
  // 24 hours cuts at day 2, 00:10.
  const int64_t day1 = kDay - 2 * kDayMs, day2 = kDay - kDayMs;
  const std::vector<int64_t> starts = {day1, day1 + 12 * 60 * kMin, day2 + 5 * kMin, day2 + 10 * kMin,
                                       day2 + 12 * 60 * kMin};
  FileStore& store = Open();
  for (int64_t start : starts) ASSERT_TRUE(store.SaveRecords("sample_1s", {Sample(start + 1000)}));
  ASSERT_TRUE(store.SaveRecords("sample_1s", {Sample(kWin2 + 1000)}));  // the open window
  for (int64_t start : starts) {
    ASSERT_TRUE(store.ArchiveBatch(std::make_shared<ActiveRecordBatch>(-1, "", start, "sample_1s")));
  }
  Put("sample_1s/1703894400000/1703916000000.jsonl", Lines({day1 + 6 * 60 * kMin}));  // never archived
  // A dataset kept forever, with a pending file its archive already replaced.
  for (int64_t start : {day1, kWin0})
    ASSERT_TRUE(store.SaveRecords("keep_1s", {Sample(start + 1000)}));
  ASSERT_TRUE(store.ArchiveBatch(std::make_shared<ActiveRecordBatch>(-1, "", day1, "keep_1s")));
  Put("keep_1s/1703894400000/1703894400000.jsonl", Lines({day1 + 1000}));

  ASSERT_TRUE(store.SetRetention("sample_1s", 24h));
  const int64_t kept_bytes = Size(Archive(day2 + 10 * kMin)) + Size(Archive(day2 + 12 * 60 * kMin));
  store.PruneExpiredBatches();
  for (int64_t start : starts) {
    EXPECT_EQ(disk::Exists(Archive(start)), start >= day2 + 10 * kMin) << (start - day1) / kMin;
  }
  EXPECT_FALSE(disk::Exists(Base() + "/sample_1s/1703894400000")) << "day 1 went whole, with its pending file";
  EXPECT_TRUE(disk::Exists(Pending(kWin2)));
  CatalogEntry entry = store.GetCatalog().Dataset("sample_1s").first;
  EXPECT_EQ(entry.BatchStartMS, day2 + 10 * kMin);
  EXPECT_EQ(entry.ArchivedBytes, kept_bytes);
  EXPECT_TRUE(disk::Exists(store.BatchFilePath("keep_1s", day1)));
  EXPECT_FALSE(disk::Exists(store.PendingBatchPath("keep_1s", day1))) << "orphans are swept without retention";
  store.FlushCatalogIfDirty();
  EXPECT_EQ(OnDisk().ArchivedBytes, kept_bytes);

  // The archive worker prunes every hour: one more hour expires day 2, 00:10.
  store.Start(runtime::Background());
  ASSERT_TRUE(clock_.BlockUntilWaiters(2));
  clock_.Advance(1h);
  EXPECT_TRUE(::qel::testing::Eventually([&] { return !disk::Exists(Archive(day2 + 10 * kMin)); }));
  EXPECT_TRUE(disk::Exists(Archive(day2 + 12 * 60 * kMin)));
}

}  // namespace
}  // namespace qel::qelstore
