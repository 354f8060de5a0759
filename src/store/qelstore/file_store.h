// The file store: every persisted dataset's records on local disk, grouped
// by dataset key and time window, with a catalogue of what is stored.
//
// Layout of the base folder (folders 0700, files 0600):
//   filestore.lock                  held (advisory, exclusive) while open
//   catalog.json                    the catalogue; ".tmp" while written
//   <key>/<day ms>/<start ms>.jsonl      the pending batch of a window
//   <key>/<day ms>/<start ms>.jsonl.gz   its archive (".tmp" while written)
// Days and window starts are decimal Unix milliseconds (UTC).
//
// The window records arrive for is the open pending batch; when a later
// window begins, the batch goes to the archive worker, which compresses it
// beside the pending file, syncs, renames it into place and only then
// removes the pending file. The catalogue is replaced the same way (never
// removed first), so a crash at any point leaves the old or the new one.
//
// Opening repairs what a killed run left (recovery.cc): archives the
// catalogue does not count yet, pending files of ended windows, pending
// files whose archive exists. Retention (retention.cc) removes archives
// older than a dataset's retention, at open and hourly. Neither removes a
// name the store does not make (layout.h); foreign files get a warning.
//
// Locks: archive_mu_ before mu_ (store); mu_ before a batch's lock, before
// the catalogue's lock and before catalog_mu_; catalog_mu_ before the
// catalogue's lock. Every method may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "foundation/async/task_group.h"
#include "foundation/runtime/chan.h"
#include "foundation/runtime/clock.h"
#include "foundation/fs/file_system.h"
#include "records/datasets/kinds/record_kinds.h"
#include "store/qelstore/data_store.h"
#include "store/qelstore/record_batch.h"

namespace qel::qelstore {

// What the store uses from outside, for tests to replace.
struct FileStoreOptions {
  // Time of catalogue updates and the archive worker's tickers.
  const runtime::Clock* clock = &runtime::RealClock();
  // The record types stored lines decode to.
  const datasets::RecordKinds* kinds = &datasets::BuiltInRecordKinds();
  // The archive worker waits a random whole number of milliseconds below
  // this before each archive, so datasets whose windows end together are
  // not compressed in one burst.
  std::chrono::milliseconds archive_spread{500};
  // Every write of batches, archives and the catalogue goes through this.
  fs::FileSystem* files = &fs::Real();
};

// The window length of a dataset from its records' interval (ms): events 24 h;
// up to 1 s 5 min; up to 5 s 30 min; up to 60 s 6 h; longer 24 h.
std::chrono::milliseconds BatchSizeForInterval(int64_t interval_ms);

class FileStore final : public DataStore {
 public:
  static constexpr size_t kCloseQueueSize = 32;

  ~FileStore() override;

  Catalog& GetCatalog() override;
  Expected<qeltime::Time> LastRecordTime(const std::string& key) override;
  Expected<convert::ReadCloserPtr> RecordReader(const std::string& key, qeltime::Time start,
                                                qeltime::Time end, convert::Format format) override;
  Expected<std::vector<datasets::RecordPtr>> RecordsSince(const std::string& key,
                                                          qeltime::Time since) override;
  void Reset() override;
  // Appends each record to the window of its own timestamp (the window
  // length comes from the first record's interval; a record without a
  // timestamp joins the one before it): to the open pending batch for the
  // newest window, else to what an older window holds on disk (its pending
  // file, or its archive, which is rewritten with the records added). So a
  // call is never dropped: not for a window archived at start (an
  // aggregate's catch-up), nor one left behind by a clock stepped back.
  // Fails with "invalid dataset key %q" for a key that is not a plain folder
  // name, "%s records missing timestamp" (the key) when the first record has
  // no timestamp, or with the first window's write error (the other windows
  // are still written). When the window's file cannot be created, the call
  // fails with "failed to create batch: %w" and the next call for the window
  // tries again. Blocks on file writes; any thread.
  Status SaveRecords(const std::string& key,
                     const std::vector<datasets::RecordPtr>& records) override;
  Status SetRetention(const std::string& key, std::chrono::nanoseconds retention) override;
  // Starts the archive worker (once; later calls do nothing).
  void Start(const runtime::Context& ctx) override;
  // Ends the worker, closes queued and open batches (left pending for the
  // next start), writes a changed catalogue and releases the lock. Always
  // succeeds. The store cannot be started again.
  Status Stop() override;

  // Writes catalog.json now (under catalog_mu_).
  Status SaveCatalog();
  // Writes catalog.json when something changed since the last write.
  void FlushCatalogIfDirty();

  // Paths of the layout above.
  std::string BatchDirPath(const std::string& key, int64_t batch_start) const;
  std::string PendingBatchPath(const std::string& key, int64_t batch_start) const;
  std::string BatchFilePath(const std::string& key, int64_t batch_start) const;
  const std::string& BasePath() const { return base_path_; }

  // Archives one batch: closes it, writes the archive and records it in the
  // catalogue. Used by the worker and start-up recovery; exposed for tests.
  Status ArchiveBatch(const std::shared_ptr<ActiveRecordBatch>& batch);

  // Removes the archives older than each dataset's retention, the days
  // wholly before it, and pending files whose archive exists. Runs at open
  // and every hour on the archive worker; exposed for tests.
  void PruneExpiredBatches();

 private:
  friend Expected<std::unique_ptr<FileStore>> NewFileStore(const std::string&, convert::Format,
                                                           const FileStoreOptions&);
  FileStore(std::string base_path, convert::Format storage_format, const FileStoreOptions& options);

  struct Current {
    std::shared_ptr<ActiveRecordBatch> batch;  // null: drop the records
    bool created = false;
    bool catalog_changed = false;
    std::shared_ptr<ActiveRecordBatch> to_close;
    std::optional<Error> error;
  };
  Current EnsureCurrentBatch(const std::string& key, const std::string& type, int64_t start,
                             std::chrono::milliseconds window);
  // Writes one window's records (SaveRecords without the split).
  Status SaveWindow(const std::string& key, const std::string& type, int64_t start,
                    std::chrono::milliseconds window, std::span<const datasets::RecordPtr> records);
  // Adds records to a window that is not the open one (late_writes.cc):
  // to its archive when it has one (rewritten whole: temp, sync, rename),
  // else appended to its pending file, which is made and queued for
  // archiving when absent. Serialised with archiving by archive_mu_.
  Status WriteLate(const std::string& key, int64_t start, std::span<const datasets::RecordPtr> records);
  // Raises the key's LastRecordMS to `ts` (marks the catalogue dirty).
  void RaiseLastRecordMs(const std::string& key, int64_t ts);
  // The newest record time stored in one window (pending file, else
  // archive), or 0; reads the whole window. For recovery.
  int64_t NewestRecordMsInWindow(const std::string& key, const std::string& type, int64_t start);
  Expected<bool> CreateNewBatch(const std::string& key, const std::string& type, int64_t start,
                                std::chrono::milliseconds window);

  // Start-up recovery (recovery.cc), on the opening thread before anyone
  // else can reach the store.
  Status LoadCatalog();
  Expected<bool> RecoverCatalogFromDisk();
  Status ArchivePendingBatches();
  Expected<std::vector<int64_t>> FindPendingBatches(const CatalogEntry& entry, int64_t now_ms);
  bool RecoverBatchSize(CatalogEntry& entry, const std::vector<int64_t>& starts);
  struct PendingMetadata {
    std::string type;
    int64_t interval_ms = 0;
  };
  std::optional<PendingMetadata> PeekPendingRecordMetadata(const std::string& key, int64_t start);
  Status RestoreActiveBatch(const std::string& key, int64_t start);
  // The names that may be datasets: the catalogue's keys and the folders in
  // the base folder; other files there are reported once (`warn`).
  Expected<std::vector<std::string>> CandidateDatasets(bool warn);

  // Retention (retention.cc).
  void PruneDataset(const CatalogEntry& entry);
  void PruneStaleDayDirectories(int64_t cutoff, const std::string& key);
  void SweepOrphanedPendingFiles(const CatalogEntry& entry);
  // Removes the store's own batch files in a day folder, then the folder
  // when that left it empty; other files stay, with `warning`. Returns
  // whether the folder is gone.
  bool RemoveDayDir(const std::string& path, const char* warning);

  // Archiving (archive_worker.cc).
  void Worker();
  Expected<int64_t> ArchiveFile(const std::string& source, const std::string& destination);
  void UpdateCatalog(const std::string& key, int64_t size, int64_t batch_start, int64_t window_ms);

  // Reads (file_store_reads.cc).
  // The window starts in [from, to] that have a pending file or an archive
  // of `key`, sorted. Walks the day folders that exist, so its cost follows
  // what is stored, not the span asked for.
  std::vector<int64_t> StoredWindowStarts(const std::string& key, int64_t from, int64_t to) const;
  // One window's stored bytes in `wanted`: the pending file, else the
  // archive, else the empty data of `wanted`.
  Expected<convert::ReadCloserPtr> OpenBatchFile(const std::string& key, int64_t start,
                                                 convert::Format wanted);

  // The batch start an archive's name stands for, or -1.
  int64_t ArchiveStart(std::string_view name) const;
  // True for the names the store gives files in a day folder.
  bool IsBatchFileName(std::string_view name) const;

  const std::string base_path_;
  const convert::Format storage_format_;
  const runtime::Clock& clock_;
  const datasets::RecordKinds& kinds_;
  fs::FileSystem& files_;
  const std::chrono::milliseconds archive_spread_;

  std::mutex mu_;
  std::mutex catalog_mu_;
  // Held while a window's files change outside its open batch: archiving
  // (pending file to archive) and late writes. Taken before mu_.
  std::mutex archive_mu_;
  std::atomic<bool> catalog_dirty_{false};
  Catalog catalog_;
  std::map<std::string, std::shared_ptr<ActiveRecordBatch>> active_;
  runtime::Chan<std::shared_ptr<ActiveRecordBatch>> close_queue_{kCloseQueueSize};
  std::unique_ptr<async::TaskGroup> worker_;
  int lock_fd_ = -1;
  bool is_running_ = false;
  bool stopped_ = false;
};

// "qelstore is locked by another process": another process holds the
// store's lock file. Returned unwrapped through the core's start, so a host
// can tell it apart from a real failure with Is().
extern const Error ErrStoreLocked;

// Opens the store in `base_path` (created with its parents): takes the lock
// file, loads the catalogue and repairs it from the files on disk, settles
// the pending batches an earlier run left (the current window's is reopened,
// ended ones are archived) and prunes once. Fails with "failed to create
// qelstore directory: %w", "failed to acquire lock: %w", ErrStoreLocked,
// "failed to load catalog: %w" or "failed to archive
// pending batches: %w"; smaller problems are logged and repaired.
Expected<std::unique_ptr<FileStore>> NewFileStore(const std::string& base_path,
                                                  convert::Format storage_format,
                                                  const FileStoreOptions& options = {});

}  // namespace qel::qelstore
