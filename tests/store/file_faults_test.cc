// A full disk, an I/O error and a write cut short, on every file the system
// writes: the store's pending batches, archives and catalogue, the push
// spool, and the configuration files. Each gives a clear error naming the
// file, and nothing written before is lost.
#include <gtest/gtest.h>

#include <functional>

#include "foundation/fs/path_error.h"
#include "records/datasets/push/data_pusher.h"
#include "records/datasets/push/http_push_target.h"
#include "records/push_testing.h"
#include "shared/config/config_override.h"
#include "shared/config/directories.h"
#include "store/file_store_fixture.h"
#include "support/faulty_file_system.h"

namespace qel::qelstore::testing {
namespace {

using ::qel::testing::FaultyFileSystem;
using datasets::testing::Json;
using datasets::testing::MakeRecord;
using datasets::testing::Receiver;

class FileFaultsTest;
struct Target;
std::vector<Target> Targets();

// One file the system writes: how to write the data that must survive, the
// write that meets the fault, and what survives.
struct Target {
  std::string name;
  // The fault hits writes to paths containing this.
  std::string path_part;
  std::function<void(FileFaultsTest&)> earlier;
  // The faulty write's error text ("" when it succeeded).
  std::function<std::string(FileFaultsTest&)> write;
  // The error text up to the system's reason.
  std::function<std::string(FileFaultsTest&)> error_before_reason;
  std::function<void(FileFaultsTest&)> earlier_data_kept;
};

// Test names carry the target's name; its functions print as nothing.
void PrintTo(const Target& target, std::ostream* out) { *out << target.name; }

class FileFaultsTest : public FileStoreTest, public ::testing::WithParamInterface<std::tuple<Target, int>> {
 public:
  friend std::vector<Target> Targets();
  std::string Spool() const { return dir_.path() + "/spool/remote.spool"; }
  std::string ConfigDir() const { return dir_.path() + "/config"; }

  std::shared_ptr<datasets::DataPusher> Pusher() {
    if (!pusher_) {
      rx_.SetStatus(500);
      pusher_ = datasets::NewDataPusher(datasets::NewHTTPPushTarget(rx_.URL(), nullptr).value(), {}, 4 << 20,
                                        std::chrono::seconds(2), true, std::chrono::nanoseconds(-1), "jsonl",
                                        {datasets::WithDiskSpool(Spool()), datasets::WithFileSystem(files_)});
    }
    return pusher_;
  }
  // Queues a record and sends the queue to a receiver that refuses it.
  void FailedSend(uint32_t n) {
    ASSERT_TRUE(Pusher()->Push(std::make_shared<const datasets::RecordBatch>(
        std::vector<datasets::RecordPtr>{MakeRecord(n)})));
    ASSERT_FALSE(Pusher()->flushWithCtx(runtime::Background()));
  }
  static Expected<config::ConfigOverride> Layer(const std::string& endpoint) {
    return config::NewConfigOverride("", "device_local", R"({"qel.endpoint": [")" + endpoint + R"("]})",
                                     qeltime::Time::Now());
  }
  static std::string Error(const Status& status) { return status ? "" : status.error().Message(); }
  std::vector<std::string> Leftovers(const std::string& dir) const {
    std::vector<std::string> temps;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
      if (e.path().filename().string().find(".tmp") != std::string::npos) temps.push_back(e.path());
    }
    return temps;
  }

  FaultyFileSystem files_;
  Receiver rx_;
  std::shared_ptr<datasets::DataPusher> pusher_;
  std::string before_;
};

constexpr int64_t kW0 = kDay, kW1 = kDay + 5 * kMin, kW2 = kDay + 10 * kMin;  // the clock is in kW2

std::vector<Target> Targets() {
  return {
      {"pending_batch", ".jsonl",
       [](FileFaultsTest& t) { ASSERT_TRUE(t.Open(t.files_).SaveRecords("sample_1s", {Sample(kW2 + 1000)})); },
       [](FileFaultsTest& t) { return t.Error(t.store_->SaveRecords("sample_1s", {Sample(kW2 + 2000)})); },
       [](FileFaultsTest& t) { return "failed to flush batch: write " + t.Pending(kW2) + ": "; },
       [](FileFaultsTest& t) {
         t.Close();  // the disk still full: the buffered record is lost, never the written one
         t.Open();
         EXPECT_EQ(t.StoredTimes(), std::vector<int64_t>{kW2 + 1000});
       }},
      {"archive", ".gz",
       [](FileFaultsTest& t) {
         FileStore& store = t.Open(t.files_);
         ASSERT_TRUE(store.SaveRecords("sample_1s", {Sample(kW0 + 1000), Sample(kW0 + 2000)}));
         ASSERT_TRUE(store.SaveRecords("sample_1s", {Sample(kW1 + 1000)}));
       },
       [](FileFaultsTest& t) {
         return t.Error(t.store_->ArchiveBatch(std::make_shared<ActiveRecordBatch>(-1, "", kW0, "sample_1s")));
       },
       [](FileFaultsTest& t) { return "failed to archive batch: failed to write archive: write " + t.Archive(kW0) + ".tmp: "; },
       [](FileFaultsTest& t) {
         EXPECT_FALSE(disk::Exists(t.Archive(kW0)));
         EXPECT_EQ(t.Leftovers(t.Base()), std::vector<std::string>{});
         EXPECT_EQ(t.StoredTimes(), (std::vector<int64_t>{kW0 + 1000, kW0 + 2000, kW1 + 1000}));
         t.files_.Clear();  // room again: the next attempt archives the batch whole
         ASSERT_TRUE(t.store_->ArchiveBatch(std::make_shared<ActiveRecordBatch>(-1, "", kW0, "sample_1s")));
         EXPECT_EQ(Gunzip(ReadText(t.Archive(kW0))), t.Lines({kW0 + 1000, kW0 + 2000}));
       }},
      {"catalogue", "catalog.json",
       [](FileFaultsTest& t) {
         ASSERT_TRUE(t.Open(t.files_).SaveRecords("sample_1s", {Sample(kW2 + 1000)}));
         ASSERT_TRUE(t.store_->SaveCatalog());
         t.before_ = ReadText(t.Base() + "/catalog.json");
       },
       [](FileFaultsTest& t) {
         EXPECT_TRUE(t.store_->SetRetention("sample_1s", std::chrono::hours(48)));
         return t.Error(t.store_->SaveCatalog());
       },
       [](FileFaultsTest& t) { return "failed to encode catalog: write " + t.Base() + "/catalog.json.tmp: "; },
       [](FileFaultsTest& t) {
         EXPECT_EQ(ReadText(t.Base() + "/catalog.json"), t.before_);
         EXPECT_EQ(t.Leftovers(t.Base()), std::vector<std::string>{});
       }},
      {"push_spool", "remote.spool",
       [](FileFaultsTest& t) {
         t.FailedSend(1);
         t.before_ = ReadText(t.Spool());
         ASSERT_FALSE(t.before_.empty());
       },
       [](FileFaultsTest& t) {
         t.logs_->Clear();
         t.FailedSend(2);
         auto warned = t.logs_->With("failed to write spool file");
         return warned.size() == 1 ? warned[0] : "";
       },
       [](FileFaultsTest& t) {
         return "failed to write spool file path=" + t.Spool() + " error=writing spool file: write " + t.Spool() +
                ".tmp: ";
       },
       [](FileFaultsTest& t) {
         EXPECT_EQ(ReadText(t.Spool()), t.before_);
         EXPECT_EQ(t.Leftovers(t.dir_.path() + "/spool"), std::vector<std::string>{});
         // Both records are still queued and go out once the receiver takes them.
         t.rx_.SetStatus(200);
         ASSERT_TRUE(t.Pusher()->flushWithCtx(runtime::Background()));
         const std::string body = datasets::testing::SystemGunzip(t.rx_.Requests().back().body);
         EXPECT_NE(body.find(Json(*MakeRecord(1))), std::string::npos);
         EXPECT_NE(body.find(Json(*MakeRecord(2))), std::string::npos);
       }},
      {"config_layer", "localconfig.json",
       [](FileFaultsTest& t) {
         ASSERT_TRUE(fs::MakeDirs(t.files_, t.ConfigDir()));
         ASSERT_TRUE(FileFaultsTest::Layer("192.0.2.1")->Write(t.ConfigDir(), t.files_));
       },
       [](FileFaultsTest& t) { return t.Error(FileFaultsTest::Layer("192.0.2.2")->Write(t.ConfigDir(), t.files_)); },
       [](FileFaultsTest& t) {
         return "failed to write config override to file " + t.ConfigDir() + "/localconfig.json: write " +
                t.ConfigDir() + "/.tmp-localconfig.json-" + std::to_string(::getpid()) + "-";
       },
       [](FileFaultsTest& t) {
         auto kept = config::NewConfigOverrideFromFile(t.ConfigDir(), true);
         ASSERT_TRUE(kept) << kept.error().Message();
         EXPECT_TRUE(kept->Overrides.Equals(FileFaultsTest::Layer("192.0.2.1")->Overrides));
         EXPECT_EQ(t.Leftovers(t.ConfigDir()), std::vector<std::string>{});
       }},
      {"certificate", "certificate.crt",
       [](FileFaultsTest& t) {
         ASSERT_TRUE(fs::MakeDirs(t.files_, t.ConfigDir()));
         ASSERT_TRUE(config::SaveFileToDir(t.ConfigDir(), "certificate.crt", "old certificate", 0600, t.files_));
       },
       [](FileFaultsTest& t) {
         return t.Error(config::SaveFileToDir(t.ConfigDir(), "certificate.crt", std::string(5000, 'n'), 0600, t.files_));
       },
       [](FileFaultsTest& t) {
         return "write " + t.ConfigDir() + "/.tmp-certificate.crt-" + std::to_string(::getpid()) + "-";
       },
       [](FileFaultsTest& t) {
         EXPECT_EQ(ReadText(t.ConfigDir() + "/certificate.crt"), "old certificate");
         EXPECT_EQ(t.Leftovers(t.ConfigDir()), std::vector<std::string>{});
       }},
  };
}

TEST_P(FileFaultsTest, ClearErrorAndNoEarlierDataLost) {
  const auto& [target, error] = GetParam();
  target.earlier(*this);
  ASSERT_FALSE(HasFatalFailure());
  files_.Add({.op = FaultyFileSystem::Op::kWrite, .error = error, .path_part = target.path_part});

  const std::string message = target.write(*this);
  const std::string reason = fs::ErrnoText(error == FaultyFileSystem::kShortWrite ? ENOSPC : error);
  EXPECT_TRUE(message.starts_with(target.error_before_reason(*this))) << message;
  EXPECT_TRUE(message.ends_with(": " + reason)) << message;
  EXPECT_GT(files_.Injected(), 0);
  target.earlier_data_kept(*this);
}

// The archive's name must be durable before the pending batch goes: when the
// folder cannot be synced the archive counts as failed and the pending file
// stays for the next attempt.
TEST_F(FileFaultsTest, ArchiveWhoseFolderSyncFailsKeepsThePendingBatch) {
  FileStore& store = Open(files_);
  ASSERT_TRUE(store.SaveRecords("sample_1s", {Sample(kW0 + 1000)}));
  ASSERT_TRUE(store.SaveRecords("sample_1s", {Sample(kW1 + 1000)}));
  const std::string day = fs::DirOf(Pending(kW0));
  // The archive's own sync first, then its folder's.
  files_.Add({.op = FaultyFileSystem::Op::kSync, .error = EIO, .path_part = day, .nth = 2});
  Status archived = store.ArchiveBatch(std::make_shared<ActiveRecordBatch>(-1, "", kW0, "sample_1s"));
  ASSERT_FALSE(archived);
  EXPECT_EQ(archived.error().Message(),
            "failed to archive batch: failed to commit archive file: sync " + day + ": input/output error");
  EXPECT_TRUE(disk::Exists(Pending(kW0)));
  EXPECT_EQ(OnDisk().ArchivedBytes, 0);
}

INSTANTIATE_TEST_SUITE_P(Files, FileFaultsTest,
                         ::testing::Combine(::testing::ValuesIn(Targets()),
                                            ::testing::Values(ENOSPC, EIO, FaultyFileSystem::kShortWrite)),
                         [](const auto& info) {
                           return std::get<0>(info.param).name + "_" +
                                  ::qel::testing::ErrorName(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace qel::qelstore::testing
