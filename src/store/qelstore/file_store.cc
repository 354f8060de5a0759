/*
 * Opens the on-disk store under an exclusive lock and carries the saving path from a list of
 * records to the files of their time windows. A save is cut into runs of one window; each run goes
 * to the dataset's open batch, which is replaced when a later window begins, or to the late-write
 * path when its window is no longer open. The replaced batch is queued for the archive worker. The
 * open batches and the running state are guarded by mu_, while record writes and catalogue saves
 * happen after it is released. Newest record times only mark the catalogue dirty, and a later
 * flush writes them.
 */
#include "store/qelstore/file_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "foundation/fs/folders.h"
#include "foundation/log/log.h"
#include "foundation/text/format.h"
#include "store/convert/convert.h"
#include "store/qelstore/disk.h"
#include "store/qelstore/layout.h"

namespace qel::qelstore {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using layout::FloorTo;
using layout::kDayMs;
using layout::kPendingBatchFormat;
using layout::NowMs;

}  // namespace

milliseconds BatchSizeForInterval(int64_t interval_ms) {
  // Zero must be tested first, since it would also pass the next test and get 5 minutes. The
  // limits are inclusive: 1000 gives 5 minutes, 1001 gives 30 minutes and 60001 gives 24 hours.
  if (interval_ms == 0) return hours(24);
  if (interval_ms <= 1000) return minutes(5);
  if (interval_ms <= 5000) return minutes(30);
  if (interval_ms <= 60000) return hours(6);
  return hours(24);
}

FileStore::FileStore(std::string base_path, convert::Format storage_format,
                     const FileStoreOptions& options)
    : base_path_(std::move(base_path)),
      storage_format_(storage_format),
      clock_(*options.clock),
      kinds_(*options.kinds),
      files_(*options.files),
      archive_spread_(std::max(options.archive_spread, milliseconds(1))) {}

FileStore::~FileStore() {
  // An explicit Stop makes this a no-op; otherwise it runs here and its status is dropped, as a
  // destructor has no way to return it.
  if (!stopped_) (void)Stop();
}

const Error ErrStoreLocked("qelstore is locked by another process");

Expected<std::unique_ptr<FileStore>> NewFileStore(const std::string& base_path,
                                                  convert::Format storage_format,
                                                  const FileStoreOptions& options) {
  if (Status s = fs::MakeDirs(*options.files, base_path); !s) {
    return Unexpected(text::Errorf("failed to create qelstore directory: %w", s.error()));
  }
  const std::string lock_path = base_path + "/filestore.lock";
  // Close-on-exec matters here because a flock lasts as long as any copy of the descriptor is
  // open: a program started by the host would otherwise keep the store locked after this process
  // ends.
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Unexpected(text::Errorf("failed to acquire lock: %w", disk::SystemError("open", lock_path, errno)));
  }
  // Non-blocking, so a second opener gets ErrStoreLocked at once instead of waiting for the
  // holder.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return Unexpected(ErrStoreLocked);
    return Unexpected(text::Errorf("failed to acquire lock: %w", disk::SystemError("flock", lock_path, err)));
  }
  std::unique_ptr<FileStore> store(new FileStore(base_path, storage_format, options));
  // From here the store owns the descriptor. The error returns below destroy the store, and its
  // destructor runs Stop, which releases the lock.
  store->lock_fd_ = fd;
  // The order matters: settling pending batches and pruning both work from catalogue entries, so
  // the catalogue has to be loaded and repaired first.
  if (Status s = store->LoadCatalog(); !s) {
    return Unexpected(text::Errorf("failed to load catalog: %w", s.error()));
  }
  if (Status s = store->ArchivePendingBatches(); !s) {
    return Unexpected(text::Errorf("failed to archive pending batches: %w", s.error()));
  }
  store->PruneExpiredBatches();
  return store;
}

Catalog& FileStore::GetCatalog() {
  std::lock_guard lock(mu_);
  return catalog_;
}

std::string FileStore::BatchDirPath(const std::string& key, int64_t batch_start) const {
  // The folder is the UTC day holding the window start: a start of 90000000 (25 hours) lies in
  // folder 86400000.
  return text::Sprintf("%s/%s/%d", base_path_, key, FloorTo(batch_start, kDayMs));
}

std::string FileStore::PendingBatchPath(const std::string& key, int64_t batch_start) const {
  return text::Sprintf("%s/%d%s", BatchDirPath(key, batch_start), batch_start,
                       kPendingBatchFormat.Extension());
}

int64_t FileStore::ArchiveStart(std::string_view name) const {
  return disk::NumberWithSuffix(name, storage_format_.Extension());
}

bool FileStore::IsBatchFileName(std::string_view name) const {
  if (layout::PendingStart(name) >= 0 || ArchiveStart(name) >= 0) return true;
  // The temporary name is tested by cutting the four characters of ".tmp" and checking the rest as
  // an archive name, so 90000000.jsonl.gz.tmp counts as the store's own but notes.tmp does not.
  return name.ends_with(".tmp") && ArchiveStart(name.substr(0, name.size() - 4)) >= 0;
}

std::string FileStore::BatchFilePath(const std::string& key, int64_t batch_start) const {
  return text::Sprintf("%s/%d%s", BatchDirPath(key, batch_start), batch_start,
                       storage_format_.Extension());
}

Status FileStore::SaveCatalog() {
  // Held across both encoding and writing. Two savers therefore can't share the temporary file,
  // and the one that writes last has also encoded last, so older contents never replace newer
  // ones.
  std::lock_guard lock(catalog_mu_);
  disk::AtomicWriteErrors errors{"failed to create temp catalog file: %w", "failed to encode catalog: %w",
                                 "failed to sync catalog file: %w", "failed to rename catalog file: %w"};
  return disk::WriteFileAtomic(files_, base_path_ + "/catalog.json", catalog_.MarshalJSON() + "\n", errors);
}

void FileStore::FlushCatalogIfDirty() {
  bool expected = true;
  // The flag is cleared before the save, not after: a change made during the write sets it again
  // and is picked up by the next flush. A failed save puts the flag back for the same reason.
  if (!catalog_dirty_.compare_exchange_strong(expected, false)) return;
  if (Status s = SaveCatalog(); !s) {
    log::Error("failed to flush catalog", {{"error", s.error()}});
    catalog_dirty_.store(true);
  }
}

Status FileStore::SaveRecords(const std::string& key, const std::vector<datasets::RecordPtr>& records) {
  if (records.empty()) return Ok();
  if (!layout::IsDatasetName(key)) return Unexpected(text::Sprintf("invalid dataset key %q", key));
  const datasets::RecordPtr& first = records.front();
  if (!first || first->Metadata().Timestamp.IsZero()) {
    return Unexpected(text::Sprintf("%s records missing timestamp", key));
  }
  // The first record decides the window length and the type for the whole call, even when later
  // records differ.
  const milliseconds window = BatchSizeForInterval(first->Metadata().IntervalMs);
  const std::string type = first->Type();
  // Each record goes to the window of its own time, so a call that spans
  // windows (an aggregate's catch-up after a restart) is stored whole and
  // every window's reads find their records. A record without a time joins
  // the run before it.
  Status result = Ok();
  size_t begin = 0;
  int64_t start = FloorTo(first->Metadata().Timestamp.UnixMilli(), window.count());
  // Runs one step past the end so that the last run is saved too. With a 300000 ms window and
  // times 299000, 300000, none and 599999, the first record is saved to window 0 and the other
  // three to window 300000. Runs are consecutive, so records that jump back to an earlier window
  // form a further run.
  for (size_t i = 1; i <= records.size(); ++i) {
    int64_t next = start;
    if (i < records.size() && records[i] && !records[i]->Metadata().Timestamp.IsZero()) {
      next = FloorTo(records[i]->Metadata().Timestamp.UnixMilli(), window.count());
    }
    if (i < records.size() && next == start) continue;
    std::span<const datasets::RecordPtr> run(records.data() + begin, i - begin);
    // Keeps the first error and carries on, so one failing window doesn't cost the others their
    // records.
    if (Status s = SaveWindow(key, type, start, window, run); !s && result) result = s;
    begin = i;
    start = next;
  }
  if (!result) return result;
  if (log::Enabled(log::Level::kDebug)) {
    log::Debug("SaveRecords completed", {{"dataset", key}, {"count", static_cast<int64_t>(records.size())}});
  }
  return Ok();
}

// Picks the target under mu_, then does the slow work without it. The outcome is an open batch, an
// error, or neither, which means the window takes the late path.
Status FileStore::SaveWindow(const std::string& key, const std::string& type, int64_t start,
                             milliseconds window, std::span<const datasets::RecordPtr> records) {
  Current current;
  {
    std::lock_guard lock(mu_);
    current = EnsureCurrentBatch(key, type, start, window);
  }
  // Done before the error check, because a replaced batch has already left active_ and must be
  // closed even when its successor could not be created. Its pending file stays on disk for the
  // next start to archive.
  if (current.to_close) {
    if (Status s = current.to_close->CloseBatch(); !s) {
      log::Error("failed to close unarchived batch", {{"dataset", key}, {"error", s.error()}});
    }
  }
  if (current.error) return Unexpected(text::Errorf("failed to create batch: %w", *current.error));
  if (current.batch) {
    const bool debug = log::Enabled(log::Level::kDebug);  // the saving path skips building attributes
    if (current.created && debug) log::Debug("created new batch", {{"dataset", key}, {"batch_start", start}});
    // A new or completed entry is written at once instead of waiting for a flush. A failure is
    // only logged, since the records can still be stored.
    if (current.catalog_changed) {
      if (Status s = SaveCatalog(); !s) {
        log::Error("failed to save catalog after creating dataset entry", {{"dataset", key}, {"error", s.error()}});
      }
    }
    if (Status s = current.batch->WriteRecords(records); !s) return s;
  } else if (Status s = WriteLate(key, start, records); !s) {
    // A window that is no longer open (archived, or left behind by a clock
    // stepped back): its records are added to what it holds on disk.
    return s;
  }
  // Reached only after the write succeeded, so the catalogue doesn't announce records that were
  // not stored. Zero means no record in the run had a usable time.
  int64_t newest = 0;
  for (const auto& r : records) {
    if (r && !r->Metadata().Timestamp.IsZero()) newest = std::max(newest, r->Metadata().Timestamp.UnixMilli());
  }
  if (newest != 0) RaiseLastRecordMs(key, newest);
  return Ok();
}

void FileStore::RaiseLastRecordMs(const std::string& key, int64_t ts) {
  std::lock_guard lock(mu_);
  auto [entry, found] = catalog_.Dataset(key);
  // Only raises the value: late records at 300000 leave a stored 900000 alone. The file is not
  // written here, which keeps a disk write out of each save.
  if (found && entry.LastRecordMS < ts) {
    entry.LastRecordMS = ts;
    catalog_.Add(entry);
    catalog_dirty_.store(true);
  }
}

// The caller holds mu_. A result with neither batch nor error sends the records to WriteLate;
// to_close may be set alongside any outcome that follows a replaced batch.
FileStore::Current FileStore::EnsureCurrentBatch(const std::string& key, const std::string& type,
                                                 int64_t start, milliseconds window) {
  Current result;
  if (auto it = active_.find(key); it != active_.end()) {
    const std::shared_ptr<ActiveRecordBatch> open = it->second;
    if (open->BatchStart() == start) {
      result.batch = open;
      return result;
    }
    if (open->BatchStart() > start) return result;  // a window left behind
    // Once the batch leaves active_, reads of its window come from the pending file instead of its
    // lines in memory.
    open->ClearRecords();
    active_.erase(it);
    if (is_running_) {
      // Must not wait, as mu_ is held and a full queue would stall every save and read. With 32
      // batches already queued, the batch is handed back for the caller to close.
      if (close_queue_.TrySend(open)) {
        log::Debug("queued batch for archival", {{"dataset", key}, {"batch_start", open->BatchStart()}});
      } else {
        log::Warn("close queue full", {{"dataset", key}});
        result.to_close = open;
      }
    } else {
      log::Warn("store is stopped, skipping archival of batch",
                {{"dataset", key}, {"batch_start", open->BatchStart()}});
      result.to_close = open;
    }
  }
  // A window already archived (at start-up, or by an earlier run) is not
  // opened again: a new pending file beside its archive would hide the
  // archive from reads and be removed as an orphan by the next sweep. Its
  // records are added to the archive instead (WriteLate).
  if (disk::Exists(BatchFilePath(key, start))) return result;
  auto created = CreateNewBatch(key, type, start, window);
  if (!created) {
    result.error = created.error();
    return result;
  }
  result.batch = active_[key];
  result.created = true;
  // The value tells whether the catalogue entry changed, not whether a batch was made; success
  // alone means that.
  result.catalog_changed = *created;
  return result;
}

// The caller holds mu_. Both failures return before active_ is touched, which is what lets the
// next save for the window try again.
Expected<bool> FileStore::CreateNewBatch(const std::string& key, const std::string& type, int64_t start,
                                         milliseconds window) {
  if (Status s = fs::MakeDirs(files_, BatchDirPath(key, start)); !s) {
    return Unexpected(text::Errorf("failed to create batch directory: %w", s.error()));
  }
  const std::string path = PendingBatchPath(key, start);
  auto fd = disk::OpenForAppend(files_, path);
  if (!fd) return Unexpected(text::Errorf("failed to open batch file: %w", fd.error()));
  active_[key] = std::make_shared<ActiveRecordBatch>(*fd, path, start, key, std::vector<std::string>{}, files_);

  auto [entry, found] = catalog_.Dataset(key);
  if (found) {
    bool filled = false;
    if (entry.DatasetType.empty() && !type.empty()) {
      entry.DatasetType = type;
      filled = true;
    }
    // Fills only what is missing and keeps a size already recorded. Reads return nothing for a
    // dataset whose size is 0, so the gap has to be closed here.
    if (entry.BatchSizeMS == 0) {
      entry.BatchSizeMS = window.count();
      filled = true;
    }
    if (filled) catalog_.Add(entry);
    return filled;
  }
  CatalogEntry fresh;
  fresh.Dataset = key;
  fresh.DatasetType = type;
  fresh.BatchSizeMS = window.count();
  fresh.UpdatedTS = NowMs(clock_);
  catalog_.Add(fresh);
  return true;
}

Expected<qeltime::Time> FileStore::LastRecordTime(const std::string& key) {
  std::lock_guard lock(mu_);
  auto [entry, found] = catalog_.Dataset(key);
  // Zero means no time is known and becomes the zero time, not the first moment of 1970.
  if (!found || entry.LastRecordMS == 0) return qeltime::Time();
  return qeltime::Time::FromUnixMilli(entry.LastRecordMS);
}

}  // namespace qel::qelstore
