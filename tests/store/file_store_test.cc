/*
 * Runs the disk-backed record store through saving, window changes, archiving, restart and
 * recovery, with a clock that moves when a test moves it. A save appends records to a pending
 * JSON-lines file per time window; a record for a later window closes the open one and queues it
 * for a worker, which gzips it and removes the pending file. The catalogue lives in memory and
 * reaches catalog.json on creation of an entry, on a periodic flush and on Stop. Worker tests must
 * first wait for the clock's waiters, then advance it, then poll in real time. The rest checks
 * helpers, catalogue JSON and the record-less ephemeral store.
 */
#include "store/qelstore/file_store.h"

#include <gtest/gtest.h>

#include "foundation/fs/folders.h"

#include <thread>

#include "foundation/runtime/manual_clock.h"
#include "store/convert/convert.h"
#include "store/qelstore/ephemeral_store.h"
#include "store/file_store_fixture.h"
#include "support/eventually.h"

namespace qel::qelstore {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using datasets::RecordPtr;

// Window length grows in steps with the record interval, and each upper bound belongs to the
// shorter window: 1000 ms gives 5 minutes but 1001 ms gives 30, and 60000 ms gives 6 hours but
// 60001 ms gives 24. Zero takes the longest window and a negative value the shortest, so the two
// must not be folded into one case.
TEST(BatchWindow, ByRecordInterval) {
  struct Case {
    int64_t interval_ms;
    std::chrono::milliseconds want;
  };
  for (const Case& c : std::vector<Case>{{0, 24h}, {-5, 5min}, {1000, 5min}, {1001, 30min},
                                         {5000, 30min}, {60000, 6h}, {60001, 24h}, {1800000, 24h}}) {
    EXPECT_EQ(BatchSizeForInterval(c.interval_ms), c.want) << c.interval_ms;
  }
}

TEST_F(FileStoreTest, FirstSaveCreatesTheLayoutAndWritesTheCatalogueAtOnce) {
  FileStore& store = Open();
  ASSERT_TRUE(store.SaveRecords("sample_1s", {}));
  EXPECT_FALSE(disk::Exists(Base() + "/catalog.json")) << "an empty list changes nothing";
  EXPECT_EQ(Mode(Base()), 0700u);
  EXPECT_EQ(Mode(Base() + "/filestore.lock"), 0600u);

  ASSERT_TRUE(store.SaveRecords("sample_1s", {Sample(kDay + 1000), Sample(kDay + 2000, 2)}));
  const std::string pending = Pending(kDay);
  EXPECT_EQ(pending, Base() + "/sample_1s/1704067200000/1704067200000.jsonl");
  EXPECT_EQ(Mode(Base() + "/sample_1s"), 0700u);
  EXPECT_EQ(Mode(Base() + "/sample_1s/1704067200000"), 0700u);
  EXPECT_EQ(Mode(pending), 0600u);
  EXPECT_EQ(ReadText(pending), *Sample(kDay + 1000)->Encode() + "\n" + *Sample(kDay + 2000, 2)->Encode() + "\n");
  // Created entries reach the file at once; the last-record time follows later.
  EXPECT_EQ(Mode(Base() + "/catalog.json"), 0600u);
  Catalog on_disk;
  ASSERT_TRUE(on_disk.UnmarshalJSON(ReadText(Base() + "/catalog.json")));
  auto [entry, found] = on_disk.Dataset("sample_1s");
  ASSERT_TRUE(found);
  EXPECT_EQ(entry.DatasetType, "sample");
  // 300000 ms is the 5-minute window that BatchSizeForInterval gives for intervals up to 1000 ms.
  EXPECT_EQ(entry.BatchSizeMS, 300000);
  // The fixture's clock stands at kDay + 10 minutes, while the records are from the first two
  // seconds of the day. The stamp therefore follows the clock and not the data.
  EXPECT_EQ(entry.UpdatedTS, kDay + 10 * kMin);
  EXPECT_EQ(entry.LastRecordMS, 0);
  EXPECT_EQ(store.GetCatalog().Dataset("sample_1s").first.LastRecordMS, kDay + 2000);
  EXPECT_EQ(*store.LastRecordTime("sample_1s"), qeltime::Time::FromUnixMilli(kDay + 2000));
  // An unknown dataset is a success holding the zero time, so a caller has to test IsZero instead
  // of waiting for an error.
  EXPECT_TRUE(store.LastRecordTime("other")->IsZero());
}

// The first record of a call must have a timestamp; a zero time and a null pointer fail with the
// same message. A later record without one is still kept.
TEST_F(FileStoreTest, MissingFirstTimestampFailsLaterOnesAreWritten) {
  FileStore& store = Open();
  auto no_time = std::make_shared<datasets::testing::SampleRecord>();
  no_time->Meta.Timestamp = qeltime::Time();
  no_time->Meta.Dataset = "sample";
  ASSERT_FALSE(store.SaveRecords("sample_1s", {no_time}));
  EXPECT_EQ(store.SaveRecords("sample_1s", {no_time}).error().Message(), "sample_1s records missing timestamp");
  EXPECT_EQ(store.SaveRecords("sample_1s", {nullptr}).error().Message(), "sample_1s records missing timestamp");
  // The record without a time ends up in the same file as the one before it, in call order, so a
  // gap in the middle of a list costs no data.
  ASSERT_TRUE(store.SaveRecords("sample_1s", {Sample(kDay + 1000), no_time}));
  EXPECT_EQ(ReadText(Pending(kDay)), *Sample(kDay + 1000)->Encode() + "\n" + *no_time->Encode() + "\n");
}

// SetRetention may run before the first record and then creates an entry with neither type nor
// batch size. The first save has to complete that entry; replacing it would lose the user's
// retention.
TEST_F(FileStoreTest, RetentionEntryIsFilledNotReplaced) {
  FileStore& store = Open();
  clock_.Advance(1h);
  ASSERT_TRUE(store.SetRetention("sample_1s", 90min + 500us));
  auto before = store.GetCatalog().Dataset("sample_1s").first;
  // 90 minutes are 5400000 ms; the extra 500 microseconds are cut off, as the catalogue counts
  // whole milliseconds.
  EXPECT_EQ(before.RetentionMS, 5400000);
  EXPECT_EQ(before.UpdatedTS, kDay + 70 * kMin);
  clock_.Advance(1h);
  ASSERT_TRUE(store.SaveRecords("sample_1s", {Sample(kDay + 1000)}));
  Catalog on_disk;
  ASSERT_TRUE(on_disk.UnmarshalJSON(ReadText(Base() + "/catalog.json")));
  auto entry = on_disk.Dataset("sample_1s").first;
  EXPECT_EQ(entry.DatasetType, "sample");
  EXPECT_EQ(entry.BatchSizeMS, 300000);
  EXPECT_EQ(entry.RetentionMS, 5400000);
  // The save ran at kDay + 130 minutes, yet the stamp stays at the 70 minutes of SetRetention:
  // filling in type and batch size does not count as an update.
  EXPECT_EQ(entry.UpdatedTS, kDay + 70 * kMin);
}

TEST_F(FileStoreTest, EachRecordGoesToItsWindowAndEarlierWindowsKeepTheirRecords) {
  FileStore& store = Open();
  // The first record sits on the last millisecond of window 0 to 299999 and the second at 300001,
  // so a single call has to be split over two files.
  ASSERT_TRUE(store.SaveRecords("sample_1s", {Sample(kDay + 4 * kMin + 59999), Sample(kDay + 5 * kMin + 1)}));
  ASSERT_TRUE(store.SaveRecords("sample_1s", {Sample(kDay + 5 * kMin)}));
  EXPECT_EQ(ReadText(Pending(kDay)), Lines({kDay + 4 * kMin + 59999}));
  EXPECT_EQ(ReadText(Pending(kDay + 5 * kMin)), Lines({kDay + 5 * kMin + 1, kDay + 5 * kMin}));
  // Moving to the second window closes the first. Without Start the archive step is skipped and
  // logged, and the batch stays behind as a pending file that can still be appended to.
  EXPECT_EQ(logs_->With("store is stopped, skipping archival of batch").size(), 1u);
  // A call for the window before the open one (a clock stepped back) is
  // appended to that window's file, successfully.
  ASSERT_TRUE(store.SaveRecords("sample_1s", {Sample(kDay + 1000)}));
  EXPECT_TRUE(logs_->With("dropping records").empty());
  EXPECT_EQ(ReadText(Pending(kDay)), Lines({kDay + 4 * kMin + 59999, kDay + 1000}));
  // Reading goes window by window and keeps the append order inside each one. Relative to kDay the
  // result is 299999, 1000, 300001, 300000, so readers must not expect sorted timestamps.
  EXPECT_EQ(StoredTimes(), (std::vector<int64_t>{kDay + 4 * kMin + 59999, kDay + 1000, kDay + 5 * kMin + 1,
                                                 kDay + 5 * kMin}));
  // The last-record time is a maximum: the later saves of 300000 and 1000 do not pull it back from
  // 300001.
  EXPECT_EQ(store.GetCatalog().Dataset("sample_1s").first.LastRecordMS, kDay + 5 * kMin + 1);
}

// The wall clock stepped back 10 minutes while the store runs: every save
// of the windows behind the open one reports success and is stored, in the
// window's archive when the worker archived it meanwhile.
TEST_F(FileStoreTest, AClockSteppedBackLosesNoSave) {
  FileStore& store = Open();
  store.Start(runtime::Background());
  const int64_t open = kDay + 15 * kMin;
  ASSERT_TRUE(store.SaveRecords("sample_1s", {Sample(kDay + 9 * kMin)}));
  // A record at 15 minutes closes the window that starts at 5 minutes, which gives the worker
  // something to archive before the late saves begin.
  ASSERT_TRUE(store.SaveRecords("sample_1s", {Sample(open)}));
  ASSERT_TRUE(clock_.BlockUntilWaiters(3));
  clock_.Advance(500ms);
  ASSERT_TRUE(AppearsSoon(Archive(kDay + 5 * kMin)));
  // The late times run from 5:00 to 14:58 in steps of 2 seconds. The first 150 belong to the
  // window just archived and the other 150 to the 10-minute window, which had no file so far, so
  // both kinds of late window are covered.
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(store.SaveRecords("sample_1s", {Sample(kDay + 5 * kMin + i * 2000)}));
  }
  EXPECT_TRUE(logs_->With("dropping records").empty());
  // The clock stood at about 10 minutes, and reads end at the current time. Setting it to 16
  // minutes brings the record at 15 minutes into range, so 300 late records plus the first two
  // make 302.
  clock_.Set(runtime::WallTime(std::chrono::milliseconds(open + kMin)));
  EXPECT_EQ(StoredTimes().size(), 302u);
  ASSERT_TRUE(store.Stop());
  store_.reset();
  // Counting again after a restart shows that the late records were on disk and not just held in
  // memory.
  Open();
  EXPECT_EQ(StoredTimes().size(), 302u);
}

TEST_F(FileStoreTest, ArchiveWorkerCompressesClosedWindowsAndFlushesTheCatalogue) {
  FileStore& store = Open();
  store.Start(runtime::Background());
  ASSERT_TRUE(store.SaveRecords("sample_1s", {Sample(kDay + 1000), Sample(kDay + 2000)}));
  // The pending text is kept now because the worker deletes that file once the archive is in
  // place.
  const std::string first = ReadText(Pending(kDay));
  ASSERT_TRUE(store.SaveRecords("sample_1s", {Sample(kDay + 5 * kMin)}));
  EXPECT_EQ(logs_->With("queued batch for archival").size(), 1u);
  // Two tickers and the worker's spreading delay.
  ASSERT_TRUE(clock_.BlockUntilWaiters(3));
  clock_.Advance(500ms);
  ASSERT_TRUE(AppearsSoon(Archive(kDay)));
  // The archive appears before the pending file goes, so for a moment both exist. Checking the
  // removal without polling would fail at times.
  EXPECT_TRUE(::qel::testing::Eventually([&] { return !disk::Exists(Pending(kDay)); }));
  EXPECT_EQ(Mode(Archive(kDay)), 0600u);
  EXPECT_EQ(Gunzip(ReadText(Archive(kDay))), first) << "the archive holds the pending bytes exactly";
  EXPECT_FALSE(disk::Exists(Archive(kDay) + ".tmp"));

  // The catalogue change reaches the file on the next 5-second flush.
  ASSERT_TRUE(clock_.BlockUntilWaiters(2));
  // Memory has to show the archived batch before the clock moves. If the flush fired earlier, it
  // would write the old entry, and with the clock standing still no second flush would come.
  for (int i = 0; i < 500 && store.GetCatalog().Dataset("sample_1s").first.BatchEndMS == 0; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  clock_.Advance(5s);
  Catalog on_disk;
  // The flush runs on another thread, so the file is read again until the batch shows up, for 2.5
  // seconds of sleep at most.
  for (int i = 0; i < 500; ++i) {
    ASSERT_TRUE(on_disk.UnmarshalJSON(ReadText(Base() + "/catalog.json")));
    if (on_disk.Dataset("sample_1s").first.BatchEndMS != 0) break;
    std::this_thread::sleep_for(5ms);
  }
  auto entry = on_disk.Dataset("sample_1s").first;
  // Archived bytes count the compressed file, not the records' text.
  EXPECT_EQ(entry.ArchivedBytes, static_cast<int64_t>(ReadText(Archive(kDay)).size()));
  EXPECT_EQ(entry.BatchStartMS, kDay);
  EXPECT_EQ(entry.BatchEndMS, kDay);
  EXPECT_EQ(entry.UpdatedTS, kDay) << "archiving stamps the batch start";
  EXPECT_EQ(entry.LastRecordMS, kDay + 5 * kMin);
  EXPECT_EQ(StoredTimes(), (std::vector<int64_t>{kDay + 1000, kDay + 2000, kDay + 5 * kMin}));
  ASSERT_TRUE(store.Stop());
}

TEST_F(FileStoreTest, AFullCloseQueueLeavesTheBatchPendingAndReadable) {
  FileStore& store = Open();
  store.Start(runtime::Background());
  // The worker takes the first batch and waits on the (stopped) clock; the
  // queue then fills with 32 more.
  ASSERT_TRUE(store.SaveRecords("sample_1s", {Sample(kDay)}));
  ASSERT_TRUE(store.SaveRecords("sample_1s", {Sample(kDay + 5 * kMin)}));
  ASSERT_TRUE(clock_.BlockUntilWaiters(3));
  // Each save closes the window before it, so w from 2 to 34 closes windows 1 to 33. Window 0 is
  // with the worker, 1 to 32 fill the queue, and 33 finds it full, which gives exactly one log
  // line.
  for (int w = 2; w <= 34; ++w) ASSERT_TRUE(store.SaveRecords("sample_1s", {Sample(kDay + w * 5 * kMin)}));
  ASSERT_EQ(logs_->With("close queue full").size(), 1u);
  EXPECT_EQ(logs_->With("close queue full")[0], "close queue full dataset=sample_1s");
  const int64_t left = kDay + 33 * 5 * kMin;
  EXPECT_EQ(ReadText(store.PendingBatchPath("sample_1s", left)), *Sample(left)->Encode() + "\n");
  clock_.Set(runtime::WallTime(std::chrono::milliseconds(kDay + 3 * 60 * kMin)));  // reads stop at now
  // One record in each of the windows 0 to 34 makes 35: the refused batch, the queued ones and the
  // open one can all be read from their pending files.
  EXPECT_EQ(StoredTimes().size(), 35u);
  // Stopping closes what is queued; it stays pending for the next start.
  ASSERT_TRUE(store.Stop());
  EXPECT_TRUE(disk::Exists(store.PendingBatchPath("sample_1s", kDay + 20 * 5 * kMin)));
}

// Saving still works after Stop, but then no flush is running, so a further Stop is what brings
// the new last-record time to disk. Stop therefore has to do its work on every call and not return
// early as already done.
TEST_F(FileStoreTest, ASecondStopClosesAndFlushesWhatCameAfterTheFirst) {
  FileStore& store = Open();
  store.Start(runtime::Background());
  ASSERT_TRUE(store.SaveRecords("sample_1s", {Sample(kDay + 10 * kMin)}));
  ASSERT_TRUE(store.Stop());
  EXPECT_EQ(OnDisk().LastRecordMS, kDay + 10 * kMin);
  ASSERT_TRUE(store.SaveRecords("sample_1s", {Sample(kDay + 10 * kMin + 1000)}));
  ASSERT_TRUE(store.Stop());
  EXPECT_EQ(OnDisk().LastRecordMS, kDay + 10 * kMin + 1000);
  // The lock is free: another store opens the folder.
  store_.reset();
  Open();
  EXPECT_EQ(StoredTimes(), (std::vector<int64_t>{kDay + 10 * kMin, kDay + 10 * kMin + 1000}));
}

// A crash in the middle of a write leaves half a line, from a write that
// was never confirmed. Opening cuts it off, both in the window that goes on
// and in an ended window that is archived, so no download carries it.
TEST_F(FileStoreTest, RestartDropsATornLastLine) {
  // The clock stands in this window, so after the restart the store goes on appending to the same
  // file. That is the harder case: without the cut, the next record would be glued to the half
  // line and both would be unreadable.
  constexpr int64_t kNow = kDay + 10 * kMin;  // the clock's window
  {
    FileStore& store = Open();
    ASSERT_TRUE(store.SaveRecords("sample_1s", {Sample(kNow + 1000)}));
    ASSERT_TRUE(store.Stop());
  }
  // The first store must be gone before the file is touched and the folder opened again, as it
  // holds the lock.
  store_.reset();
  const std::string torn = Sample(kNow + 2000)->Encode()->substr(0, 40);
  const std::string pending = Pending(kNow);
  {
    FILE* f = std::fopen(pending.c_str(), "a");
    std::fwrite(torn.data(), 1, torn.size(), f);
    std::fclose(f);
  }
  // An ended window of the same run, torn the same way.
  Put(Pending(kDay).substr(Base().size() + 1), Lines({kDay + 1000, kDay + 2000}) + torn);

  FileStore& store = Open();
  EXPECT_EQ(logs_->With("dropped torn last line of pending batch").size(), 2u);
  ASSERT_TRUE(store.SaveRecords("sample_1s", {Sample(kNow + 3000), Sample(kNow + 4000)}));
  EXPECT_EQ(ReadText(pending), Lines({kNow + 1000, kNow + 3000, kNow + 4000}));
  // The end is the last millisecond of the ended window, so the output must be exactly its two
  // whole records, with no trace of the half line.
  auto reader = store.RecordReader("sample_1s", qeltime::Time::FromUnixMilli(kDay),
                                   qeltime::Time::FromUnixMilli(kDay + 5 * kMin - 1),
                                   {convert::FormatType::JSONArray, false});
  ASSERT_TRUE(reader) << reader.error().Message();
  EXPECT_EQ(*convert::ReadAll(**reader),
            "[" + *Sample(kDay + 1000)->Encode() + "," + *Sample(kDay + 2000)->Encode() + "]");
  ASSERT_TRUE(store.Stop());
  Open();
  EXPECT_EQ(StoredTimes(),
            (std::vector<int64_t>{kDay + 1000, kDay + 2000, kNow + 1000, kNow + 3000, kNow + 4000}));
  EXPECT_TRUE(logs_->With("failed to decode record").empty());
}

// Cutting a torn line keeps every whole line, also past the reader's chunk.
TEST(DiskTest, DropTornTailKeepsWholeLines) {
  ScratchDir dir;
  const std::string path = dir.path() + "/f.jsonl";
  const std::string long_line(10000, 'x');
  struct Case {
    std::string text;
    int64_t dropped;
  };
  // The result is the number of bytes after the last newline. Text without any newline is cut to
  // nothing, so "torn" gives 4, while an empty file or one ending in a newline loses 0. The
  // 10000-byte lines make the backward search cover more than one chunk.
  for (const Case& c : std::vector<Case>{{"", 0},
                                         {"a\n", 0},
                                         {"a\nb", 1},
                                         {"torn", 4},
                                         {long_line + "\n" + long_line, 10000},
                                         {"a\n" + long_line, 10000}}) {
    FILE* f = std::fopen(path.c_str(), "w");
    std::fwrite(c.text.data(), 1, c.text.size(), f);
    std::fclose(f);
    auto dropped = disk::DropTornTail(path);
    ASSERT_TRUE(dropped) << dropped.error().Message();
    EXPECT_EQ(*dropped, c.dropped) << c.text.size();
    EXPECT_EQ(*disk::FileSize(path), static_cast<int64_t>(c.text.size()) - c.dropped);
  }
  EXPECT_FALSE(disk::DropTornTail(dir.path() + "/missing"));
}

TEST_F(FileStoreTest, CorruptLinesInAnArchiveAreSkipped) {
  FileStore& store = Open();
  ASSERT_TRUE(store.SaveRecords("sample_1s", {Sample(kDay + 1000)}));
  ASSERT_TRUE(store.SaveRecords("sample_1s", {Sample(kDay + 5 * kMin)}));
  // Rewrite the closed window's file with damage in the middle, and archive it.
  const std::string pending = Pending(kDay);
  {
    // The text holds four lines: a good record, a JSON object broken off inside a string, binary
    // bytes, and another good record. Two bad lines in a row must not stop the reader from
    // reaching the last one.
    std::string lines = *Sample(kDay + 1000)->Encode() + "\n{\"timestamp\":\"x\n\x01\x02garbage\n" +
                        *Sample(kDay + 1500)->Encode() + "\n";
    FILE* f = std::fopen(pending.c_str(), "w");
    std::fwrite(lines.data(), 1, lines.size(), f);
    std::fclose(f);
  }
  // The store was never started, so no worker competes for this file and the batch can be archived
  // by a direct call.
  ASSERT_TRUE(store.ArchiveBatch(std::make_shared<ActiveRecordBatch>(-1, "", kDay, "sample_1s")));
  EXPECT_FALSE(disk::Exists(pending));
  EXPECT_EQ(StoredTimes(), (std::vector<int64_t>{kDay + 1000, kDay + 1500, kDay + 5 * kMin}));
  // One warning per bad line. The count is taken before the second read, which covers just the
  // next window.
  EXPECT_EQ(logs_->With("failed to decode record").size(), 2u);

  // Range reads in another format cover the same windows.
  auto reader = store.RecordReader("sample_1s", qeltime::Time::FromUnixMilli(kDay + 5 * kMin),
                                   qeltime::Time::FromUnixMilli(kDay + 6 * kMin),
                                   {convert::FormatType::JSONArray, false});
  ASSERT_TRUE(reader);
  EXPECT_EQ(*convert::ReadAll(**reader), "[" + *Sample(kDay + 5 * kMin)->Encode() + "]");
}

TEST_F(FileStoreTest, CatalogueFileRecovery) {
  // A leftover temporary catalogue is removed and the real one used.
  fs::MakeDirs(fs::Real(), Base());
  {
    Catalog c;
    CatalogEntry e;
    e.Dataset = "sample_1s";
    // The value 7 is a marker: finding it after Open proves that the real file was loaded and not
    // the leftover or an empty catalogue.
    e.RetentionMS = 7;
    c.Add(e);
    ASSERT_TRUE(disk::WriteFileAtomic(fs::Real(), Base() + "/catalog.json", c.MarshalJSON() + "\n"));
    ASSERT_TRUE(disk::WriteFileAtomic(fs::Real(), Base() + "/catalog.json.tmp.x", "half"));
    std::filesystem::rename(Base() + "/catalog.json.tmp.x", Base() + "/catalog.json.tmp");
  }
  Open();
  EXPECT_FALSE(disk::Exists(Base() + "/catalog.json.tmp"));
  EXPECT_EQ(logs_->With("removed leftover temp catalog file (possible crash during previous save)").size(), 1u);
  EXPECT_EQ(store_->GetCatalog().Dataset("sample_1s").first.RetentionMS, 7);
  ASSERT_TRUE(store_->Stop());
  store_.reset();

  // A corrupt one is kept aside and replaced by an empty catalogue at once.
  for (std::string bad : {"", "{\"datasets\":", "[1,2]"}) {
    ASSERT_TRUE(disk::WriteFileAtomic(fs::Real(), Base() + "/catalog.json", bad));
    Open();
    EXPECT_EQ(ReadText(Base() + "/catalog.json.corrupt"), bad);
    EXPECT_TRUE(store_->GetCatalog().DatasetNames().empty());
    EXPECT_TRUE(ReadText(Base() + "/catalog.json").starts_with("{\"datasets\":{},\"updated_ts\":0}\n"));
    ASSERT_TRUE(store_->Stop());
    store_.reset();
  }
  EXPECT_EQ(logs_->With("catalog file is corrupt, rebuilding from disk").size(), 3u);
}

TEST(CatalogJson, FormAndReading) {
  Catalog c;
  EXPECT_EQ(c.MarshalJSON(), "{\"datasets\":{},\"updated_ts\":0}");
  // Values follow the field order seen in the JSON below. Entry b leaves most of them at zero or
  // empty to show that such fields are left out of the text.
  CatalogEntry b{"b_1s", "", 0, 0, 0, 0, 300000, 0, 5};
  CatalogEntry a{"a<1m>", "scores", 10, 1, 2, 3, 21600000, 86400000, 4};
  // Adding b before a shows that the output is sorted by name and does not follow insertion order.
  c.Add(b);
  c.Add(a);
  const std::string json = c.MarshalJSON();
  // The stamp is taken from the catalogue itself, as its value is not fixed by the test.
  const std::string updated = std::to_string(c.UpdatedTS());
  EXPECT_EQ(json,
            "{\"datasets\":{\"a\\u003c1m\\u003e\":{\"Dataset\":\"a\\u003c1m\\u003e\",\"DatasetType\":\"scores\","
            "\"ArchivedBytes\":10,\"BatchStartMS\":1,\"BatchEndMS\":2,\"LastRecordMS\":3,"
            "\"BatchSizeMS\":21600000,\"RetentionMS\":86400000,\"UpdatedTS\":4},"
            "\"b_1s\":{\"Dataset\":\"b_1s\",\"BatchSizeMS\":300000,\"UpdatedTS\":5}},\"updated_ts\":" +
                updated + "}");
  Catalog back;
  ASSERT_TRUE(back.UnmarshalJSON(json));
  EXPECT_EQ(back.Dataset("a<1m>").first, a);
  EXPECT_EQ(back.UpdatedTS(), c.UpdatedTS());
  // The catalogue still holds two entries here, so a null list has to clear them and not merely be
  // accepted. Unknown keys are ignored.
  ASSERT_TRUE(back.UnmarshalJSON("{\"datasets\":null,\"extra\":1}"));
  EXPECT_TRUE(back.DatasetNames().empty());
  EXPECT_FALSE(back.UnmarshalJSON("nope"));
}

// Saves succeed and update the catalogue entry, but the records are dropped: reads give an empty
// result and not an error. The folder passed in cannot be used, and its absence afterwards proves
// that the disk was not touched.
TEST(EphemeralStoreTest, KeepsOnlyACatalogue) {
  auto store = NewDataStore("ephemeral", "/nonexistent/never/created");
  ASSERT_TRUE(store);
  DataStore& s = **store;
  ASSERT_TRUE(s.SaveRecords("sample_1s", {}));
  EXPECT_TRUE(s.GetCatalog().DatasetNames().empty());
  ASSERT_TRUE(s.SaveRecords("sample_1s", {Sample(kDay + 1000), Sample(kDay + 3000)}));
  auto entry = s.GetCatalog().Dataset("sample_1s").first;
  EXPECT_EQ(entry.Dataset, "sample_1s");
  EXPECT_EQ(entry.DatasetType, "sample");
  EXPECT_EQ(entry.LastRecordMS, kDay + 3000);
  EXPECT_GT(entry.UpdatedTS, 0);
  // No windows exist without files, so the batch size stays 0, unlike the 300000 of the file
  // store.
  EXPECT_EQ(entry.BatchSizeMS, 0);
  auto reader = s.RecordReader("sample_1s", {}, {}, {convert::FormatType::JSONArray, false});
  ASSERT_TRUE(reader);
  EXPECT_EQ(*convert::ReadAll(**reader), "[]");
  EXPECT_TRUE(s.RecordsSince("sample_1s", {})->empty());
  // The catalogue entry knows the newest time, yet LastRecordTime reports zero, since there is no
  // stored record to continue from.
  EXPECT_TRUE(s.LastRecordTime("sample_1s")->IsZero());
  EXPECT_FALSE(disk::Exists("/nonexistent/never/created"));
}

}  // namespace
}  // namespace qel::qelstore
