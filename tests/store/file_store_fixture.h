// The file store tests' fixture: a store over a scratch folder with a
// manual clock at 2024-01-01T00:10:00Z and a log capture.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <initializer_list>
#include <thread>

#include "foundation/runtime/manual_clock.h"
#include "foundation/fs/folders.h"
#include "store/convert/convert.h"
#include "store/qelstore/file_store.h"
#include "store/store_testing.h"

namespace qel::qelstore::testing {

using namespace std::chrono_literals;

constexpr int64_t kDay = 1704067200000;  // 2024-01-01T00:00:00Z
constexpr int64_t kMin = 60000;
const convert::Format kStorage{convert::FormatType::JSONLines, true};

class FileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { logs_ = LogCapture::Install(); }
  void TearDown() override {
    store_.reset();
    LogCapture::Uninstall(logs_);
  }

  FileStore& Open(fs::FileSystem& files = fs::Real()) {
    FileStoreOptions options;
    options.files = &files;
    options.clock = &clock_;
    options.kinds = &datasets::testing::SampleKinds();
    auto store = NewFileStore(dir_.path() + "/qelstore/filestore", kStorage, options);
    EXPECT_TRUE(store) << store.error().Message();
    store_ = std::move(*store);
    return *store_;
  }
  std::string Base() const { return dir_.path() + "/qelstore/filestore"; }
  // Paths of a window's files, also while no store is open.
  std::string Pending(int64_t start, const std::string& key = "sample_1s") const {
    return Base() + "/" + key + "/" + std::to_string(start - start % (24 * 60 * kMin)) + "/" +
           std::to_string(start) + ".jsonl";
  }
  std::string Archive(int64_t start, const std::string& key = "sample_1s") const {
    return Pending(start, key) + ".gz";
  }
  // Stops and forgets the store, so that the next Open starts afresh.
  void Close() {
    if (store_) {
      ASSERT_TRUE(store_->Stop());
    }
    store_.reset();
  }
  // The lines of records at `times`, each with its line feed.
  static std::string Lines(std::initializer_list<int64_t> times) {
    std::string out;
    for (int64_t t : times) out += *Sample(t)->Encode() + "\n";
    return out;
  }
  // Writes `text` to `path` under the base folder, making its folders.
  void Put(const std::string& relative, const std::string& text) const {
    const std::string path = Base() + "/" + relative;
    ASSERT_TRUE(fs::MakeDirs(fs::Real(), path.substr(0, path.find_last_of('/'))));
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  // The catalogue as it is on disk.
  CatalogEntry OnDisk(const std::string& key = "sample_1s") const {
    Catalog on_disk;
    EXPECT_TRUE(on_disk.UnmarshalJSON(ReadText(Base() + "/catalog.json")));
    return on_disk.Dataset(key).first;
  }
  // Replaces the catalogue file (the store must be closed).
  void WriteCatalog(const std::vector<CatalogEntry>& entries) const {
    Catalog c;
    for (const auto& e : entries) c.Add(e);
    ASSERT_TRUE(disk::WriteFileAtomic(fs::Real(), Base() + "/catalog.json", c.MarshalJSON() + "\n"));
  }
  // Waits (bounded) until `path` exists.
  static bool AppearsSoon(const std::string& path) {
    for (int i = 0; i < 500; ++i) {
      if (disk::Exists(path)) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  std::vector<int64_t> StoredTimes(const std::string& key = "sample_1s") {
    auto records = store_->RecordsSince(key, qeltime::Time::FromUnixMilli(kDay - 7 * 24 * 3600000LL));
    EXPECT_TRUE(records) << records.error().Message();
    std::vector<int64_t> times;
    if (records) {
      for (const auto& r : *records) times.push_back(r->Metadata().Timestamp.UnixMilli());
    }
    return times;
  }

  runtime::ManualClock clock_{runtime::WallTime(std::chrono::milliseconds(kDay + 10 * kMin))};
  ScratchDir dir_;
  std::shared_ptr<LogCapture> logs_;
  std::unique_ptr<FileStore> store_;
};

}  // namespace qel::qelstore::testing
