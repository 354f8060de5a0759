// Reads of the file store: records since a time and whole windows as a byte
// stream, across the open batch, pending files and archives.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "foundation/fs/folders.h"
#include "store/convert/convert.h"
#include "store/file_store_fixture.h"

namespace qel::qelstore {
namespace {

using namespace std::chrono_literals;
using namespace testing;

constexpr int64_t kW0 = kDay, kW1 = kDay + 5 * kMin, kW2 = kDay + 10 * kMin;  // the clock is in kW2
const convert::Format kLines{convert::FormatType::JSONLines, false};
const convert::Format kArray{convert::FormatType::JSONArray, false};

class FileStoreReadsTest : public FileStoreTest {
 protected:
  // W0 archived, W1 pending beside a stale archive of other content, W2 open.
  void Fill() {
    FileStore& store = Open();
    ASSERT_TRUE(store.SaveRecords("sample_1s", {Sample(kW0 + 1000), Sample(kW0 + 2000)}));
    ASSERT_TRUE(store.SaveRecords("sample_1s", {Sample(kW1 + 1000)}));
    ASSERT_TRUE(store.SaveRecords("sample_1s", {Sample(kW1 + 2000)}));
    ASSERT_TRUE(store.ArchiveBatch(std::make_shared<ActiveRecordBatch>(-1, "", kW0, "sample_1s")));
    ASSERT_TRUE(store.SaveRecords("sample_1s", {Sample(kW2 + 1000), Sample(kW2 + 2000)}));
    Put("sample_1s/1704067200000/1704067500000.jsonl.gz", Gzip(Lines({kW1 + 3000})));
  }
  Expected<std::string> Read(int64_t start, int64_t end, convert::Format format = kLines,
                             const std::string& key = "sample_1s") {
    auto reader = store_->RecordReader(key, start == 0 ? qeltime::Time() : qeltime::Time::FromUnixMilli(start),
                                       end == 0 ? qeltime::Time() : qeltime::Time::FromUnixMilli(end), format);
    if (!reader) return Unexpected(reader.error());
    auto text = convert::ReadAll(**reader);
    EXPECT_TRUE((*reader)->Close());
    return text;
  }
  std::vector<int64_t> Since(qeltime::Time since) {
    auto records = store_->RecordsSince("sample_1s", since);
    EXPECT_TRUE(records) << records.error().Message();
    std::vector<int64_t> times;
    for (const auto& r : *records) {
      times.push_back(r->Metadata().Timestamp.UnixMilli());
      EXPECT_EQ(r->Metadata().DatasetKey, "sample_1s");
      EXPECT_EQ(r->Metadata().CreationTS, qeltime::Time::FromUnixMilli(kW2));
    }
    return times;
  }
};

TEST_F(FileStoreReadsTest, EachRecordOnceInOrderAcrossOpenPendingAndArchived) {
  Fill();
  ASSERT_FALSE(disk::Exists(Pending(kW0)));
  ASSERT_TRUE(disk::Exists(Archive(kW1)) && disk::Exists(Pending(kW1)));
  // From the middle of the archived window, to the millisecond; the pending
  // file wins over the archive beside it; the open window comes from memory.
  EXPECT_EQ(Since(qeltime::Time::FromUnixMilli(kW0 + 1001)),
            (std::vector<int64_t>{kW0 + 2000, kW1 + 1000, kW1 + 2000, kW2 + 1000, kW2 + 2000}));
  EXPECT_EQ(Since(qeltime::Time::FromUnixMilli(kW0 + 1000)).size(), 6u);

  // Compressed JSON lines: the archive passes through as it is stored, then
  // one fresh member per other window; all of it decompresses to the lines.
  auto gz = Read(kW0 + 1, kW2 + 5 * kMin, kStorage);
  ASSERT_TRUE(gz) << gz.error().Message();
  EXPECT_TRUE(gz->starts_with(ReadText(Archive(kW0))));
  EXPECT_EQ(Gunzip(*gz), Lines({kW0 + 1000, kW0 + 2000, kW1 + 1000, kW1 + 2000, kW2 + 1000, kW2 + 2000}));
  EXPECT_EQ(*Read(kW1, kW2 + 1, kArray),
            "[" + *Sample(kW1 + 1000)->Encode() + "," + *Sample(kW1 + 2000)->Encode() + "," +
                *Sample(kW2 + 1000)->Encode() + "," + *Sample(kW2 + 2000)->Encode() + "]");
}

TEST_F(FileStoreReadsTest, RangeReadsDeliverWholeWindows) {
  Fill();
  const std::string w0 = Lines({kW0 + 1000, kW0 + 2000}), w1 = Lines({kW1 + 1000, kW1 + 2000}),
                    w2 = Lines({kW2 + 1000, kW2 + 2000});
  struct Case {
    const char* name;
    int64_t start, end;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"start inside a window, no end: that window and the next", kW0 + 1000, 0, w0 + w1},
           {"start on a boundary, no end: one window", kW1, 0, w1},
           {"end before the next window starts", kW0 + 1, kW1, w0},
           {"end at the start of the window holding start", kW1 + 1, kW1, ""},
           {"end before it", kW1 + 1, kW0 + 7, ""},
           {"from the epoch's first millisecond to now", 1, kW2 + 1, w0 + w1 + w2},
           {"from long before the epoch", -50LL * 365 * 24 * 3600 * 1000, kW2 + 1, w0 + w1 + w2},
           {"far past, no end", -50LL * 365 * 24 * 3600 * 1000, 0, ""},
           {"into the future", kW2, kW2 + 1000LL * 24 * 3600 * 1000, w2},
       }) {
    auto got = Read(c.start, c.end);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  EXPECT_EQ(*Read(kW1 + 1, kW1, kArray), "[]");
  EXPECT_EQ(*Read(kW0, 0, kArray, "never_saved"), "[]");
  EXPECT_EQ(Read(0, kW1).error().Message(), "startTime is required");
  // An archive that is not gzip data fails the range read; RecordsSince
  // leaves that window out and reads the rest.
  Put("sample_1s/1704067200000/1704067200000.jsonl.gz", "not gzip");
  EXPECT_FALSE(Read(kW0, 0));
  EXPECT_EQ(Since(qeltime::Time::FromUnixMilli(kW0)).size(), 4u);
}

// A read from the first representable time must not step through every
// window since then (about six million five-minute windows from 1970): it
// visits only the windows on disk. The bound is generous; the figure is in
// the store benchmark.
TEST_F(FileStoreReadsTest, ReadsFromLongAgoVisitOnlyStoredWindows) {
  Fill();
  const auto began = std::chrono::steady_clock::now();
  auto all = Read(1, kW2 + 1);
  std::vector<int64_t> since_zero = Since(qeltime::Time());
  std::vector<int64_t> since_negative = Since(qeltime::Time::FromUnixMilli(-1));
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, *Read(kW0, kW2 + 1));
  EXPECT_EQ(since_zero, Since(qeltime::Time::FromUnixMilli(kW0)));
  EXPECT_EQ(since_negative, since_zero);
  EXPECT_LT(took, 10s);
}

TEST_F(FileStoreReadsTest, AnswersWithoutRecordsOrWithoutAType) {
  ASSERT_TRUE(fs::MakeDirs(fs::Real(), Base()));
  WriteCatalog({CatalogEntry{"untyped", "", 0, 0, 0, 0, 300000, 0, 0}});
  FileStore& store = Open();
  ASSERT_TRUE(store.SetRetention("retention_only", 24h));
  auto none = store.RecordsSince("retention_only", qeltime::Time::FromUnixMilli(kDay));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(store.LastRecordTime("retention_only")->IsZero());
  auto untyped = store.RecordsSince("untyped", qeltime::Time::FromUnixMilli(kDay));
  ASSERT_FALSE(untyped);
  EXPECT_EQ(untyped.error().Message(), "dataset type not recorded in catalog for untyped");
}

}  // namespace
}  // namespace qel::qelstore

namespace qel::qelstore {
namespace {

// Reads while a writer moves through windows and the archive worker
// compresses them (real clock, a spread of at most a millisecond): every
// read sees each record at most once and in order, and once the writer is
// done and the store stopped, a read sees them all.
TEST(FileStoreConcurrency, ReadsDuringWritesAndArchivingSeeEachRecordOnceInOrder) {
  ScratchDir dir;
  FileStoreOptions options;
  options.kinds = &datasets::testing::SampleKinds();
  options.archive_spread = 1ms;
  auto opened = NewFileStore(dir.path() + "/filestore", kStorage, options);
  ASSERT_TRUE(opened);
  FileStore& store = **opened;
  store.Start(runtime::Background());
  constexpr int kWindows = 30, kPerWindow = 5;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int w = 0; w < kWindows; ++w) {
      for (int i = 0; i < kPerWindow; ++i) {
        EXPECT_TRUE(store.SaveRecords("sample_1s", {Sample(kDay + w * 5 * kMin + i * 1000)}));
      }
    }
    done = true;
  });
  auto check = [](const std::vector<int64_t>& times) {
    for (size_t i = 1; i < times.size(); ++i) {
      if (times[i] <= times[i - 1]) return false;
    }
    return true;
  };
  int reads = 0;
  while (!done || reads < 3) {
    auto records = store.RecordsSince("sample_1s", qeltime::Time::FromUnixMilli(kDay));
    ASSERT_TRUE(records);
    std::vector<int64_t> times;
    for (const auto& r : *records) times.push_back(r->Metadata().Timestamp.UnixMilli());
    ASSERT_TRUE(check(times)) << "read " << reads;
    auto range = store.RecordReader("sample_1s", qeltime::Time::FromUnixMilli(kDay),
                                    qeltime::Time::FromUnixMilli(kDay + kWindows * 5 * kMin), kStorage);
    ASSERT_TRUE(range);
    auto gz = convert::ReadAll(**range);
    ASSERT_TRUE(gz) << gz.error().Message();
    (void)(*range)->Close();
    size_t lines = 0;
    for (char c : Gunzip(*gz)) lines += c == '\n';
    EXPECT_LE(lines, size_t{kWindows * kPerWindow});
    ++reads;
  }
  writer.join();
  ASSERT_TRUE(store.Stop());
  auto all = store.RecordsSince("sample_1s", qeltime::Time::FromUnixMilli(kDay));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), size_t{kWindows * kPerWindow});
}

}  // namespace
}  // namespace qel::qelstore
