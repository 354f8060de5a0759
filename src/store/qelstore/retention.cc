// Retention and reset. Each dataset's archives are kept for its retention;
// the prune runs at open and every hour on the archive worker, removes the
// files outside the store lock and takes it only to copy the catalogue and
// to change an entry. Only the store's own names are ever removed (see
// layout.h): whatever else sits in the store's folders is left, with a
// warning.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "foundation/log/log.h"
#include "foundation/text/format.h"
#include "store/qelstore/disk.h"
#include "store/qelstore/file_store.h"
#include "store/qelstore/layout.h"

namespace qel::qelstore {
namespace {

using std::chrono::milliseconds;
using layout::FloorTo;
using layout::kDayMs;
using layout::NowMs;

void Warn(const char* message, const std::string& path) { log::Warn(message, {{"path", path}}); }

}  // namespace

// The result is Ok in every case: an unusable key and a failed save are only logged. The new value
// is in the in-memory catalogue at once, but no file is removed here; that waits for the next
// prune.
Status FileStore::SetRetention(const std::string& key, std::chrono::nanoseconds retention) {
  if (!layout::IsDatasetName(key)) {
    log::Error("ignoring retention for an invalid dataset key", {{"dataset", key}});
    return Ok();
  }
  {
    std::lock_guard lock(mu_);
    auto [entry, found] = catalog_.Dataset(key);
    // Retention may be set before the dataset has an entry, so a fresh one is made to hold it.
    if (!found) {
      entry = CatalogEntry{};
      entry.Dataset = key;
    }
    // The cast cuts towards zero: 1,500,000 ns becomes 1 ms, and anything under 1 ms becomes 0,
    // which PruneExpiredBatches treats as no expiry.
    entry.RetentionMS = std::chrono::duration_cast<milliseconds>(retention).count();
    entry.UpdatedTS = NowMs(clock_);
    catalog_.Add(entry);
  }
  if (Status s = SaveCatalog(); !s) log::Error("failed to save catalog after retention update", {{"error", s.error()}});
  return Ok();
}

// Works from copies, so mu_ is free while files are removed. A copy can be out of date by its
// turn, which is why PruneDataset reads the entry again before changing it.
void FileStore::PruneExpiredBatches() {
  std::vector<CatalogEntry> entries;
  {
    std::lock_guard lock(mu_);
    entries = catalog_.Entries();
  }
  for (const CatalogEntry& entry : entries) {
    if (entry.RetentionMS > 0) PruneDataset(entry);
    // Runs for datasets without a retention too. The copy still has the BatchStartMS from before
    // the prune, so the sweep begins at the old first day.
    SweepOrphanedPendingFiles(entry);
  }
}

void FileStore::PruneDataset(const CatalogEntry& entry) {
  // Without a batch size there is no window to round to, and without a start nothing is known to
  // be archived. Returning here also skips the day folder cleanup at the end.
  if (entry.BatchSizeMS == 0 || entry.BatchStartMS == 0) return;
  const std::string& key = entry.Dataset;
  const int64_t cutoff = NowMs(clock_) - entry.RetentionMS;
  // An earlier prune may have set BatchStartMS to its cutoff, in the middle of a window; rounding
  // down takes in that whole window.
  const int64_t first = FloorTo(entry.BatchStartMS, entry.BatchSizeMS);
  // The archives whose window starts in [first, cutoff). Found by listing
  // the days that exist rather than stepping through every window, so a
  // store that was off for months prunes in as many steps as it has days.
  std::vector<int64_t> expired;
  for (int64_t start : StoredWindowStarts(key, first, cutoff - 1)) {
    // Expiry goes by the window's start. With hourly batches and a cutoff of 10,000,000, the
    // window 7,200,000 to 10,800,000 expires although it ends after the cutoff. Starts without an
    // archive are passed over here.
    if (start < cutoff && disk::Exists(BatchFilePath(key, start))) expired.push_back(start);
  }
  int64_t removed = 0;
  std::optional<int64_t> first_failed;
  std::set<std::string> days;
  for (int64_t start : expired) {
    const std::string path = BatchFilePath(key, start);
    // Read before the unlink, since the size cannot be had afterwards. An unreadable size counts
    // as 0 below.
    auto size = disk::FileSize(path);
    if (::unlink(path.c_str()) != 0) {
      // Already gone is no failure: it neither holds back BatchStartMS nor counts as removed
      // bytes.
      if (errno == ENOENT) continue;
      log::Error("failed to remove expired batch file", {{"path", path}, {"error", disk::SystemError("remove", path, errno)}});
      if (!first_failed) first_failed = start;
      continue;
    }
    log::Debug("pruned expired batch file", {{"dataset", key}, {"batch_start", start}});
    removed += size ? *size : 0;
    days.insert(BatchDirPath(key, start));
  }
  for (const std::string& day : days) (void)::rmdir(day.c_str());  // only when empty
  {
    std::lock_guard lock(mu_);
    // Read again under the lock: writing back the caller's copy would undo changes made to the
    // entry while files were being removed. An entry that has vanished meanwhile is not created
    // anew.
    auto [current, found] = catalog_.Dataset(key);
    if (found) {
      // The start only moves forward. If the archive at 3,600,000 could not be removed, the start
      // goes no further than that and the next prune tries it again; otherwise it becomes the
      // cutoff. A start past BatchEndMS tells RecoverCatalogFromDisk that the newest archive is
      // absent because it expired.
      current.BatchStartMS = std::max(current.BatchStartMS, first_failed.value_or(cutoff));
      current.ArchivedBytes = std::max<int64_t>(0, current.ArchivedBytes - removed);
      catalog_.Add(current);
      catalog_dirty_.store(true);
    }
  }
  PruneStaleDayDirectories(cutoff, key);
}

// True only when the folder is gone. One file that cannot go does not stop the loop, so the others
// are still removed, and the folder is then kept. Reset uses the result to decide whether the
// dataset folder can go as well.
bool FileStore::RemoveDayDir(const std::string& path, const char* warning) {
  auto files = disk::ListDir(path);
  if (!files) return false;
  bool all = true;
  for (const std::string& file : *files) {
    const std::string file_path = path + "/" + file;
    if (!IsBatchFileName(file) || disk::IsDir(file_path)) {
      Warn(warning, file_path);
      all = false;
    } else if (::unlink(file_path.c_str()) != 0 && errno != ENOENT) {
      log::Warn("failed to remove file", {{"path", file_path}, {"error", disk::SystemError("remove", file_path, errno)}});
      all = false;
    }
  }
  if (!all) return false;
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) {
    log::Warn("failed to remove day directory", {{"path", path}, {"error", disk::SystemError("remove", path, errno)}});
    return false;
  }
  return true;
}

void FileStore::PruneStaleDayDirectories(int64_t cutoff, const std::string& key) {
  const std::string dataset_dir = base_path_ + "/" + key;
  auto days = disk::ListDirOrEmpty(dataset_dir);
  if (!days) {
    log::Error("stale directory cleanup: failed to read dataset directory", {{"dataset", key}, {"error", days.error()}});
    return;
  }
  // Matches no folder when the dataset has no open batch, because negative days are skipped below.
  int64_t open_day = -1;
  {
    std::lock_guard lock(mu_);
    if (auto it = active_.find(key); it != active_.end()) open_day = FloorTo(it->second->BatchStart(), kDayMs);
  }
  for (const std::string& name : *days) {
    const int64_t day = layout::DayOf(name);
    const std::string path = dataset_dir + "/" + name;
    // A day goes only when it ends before the cutoff: with a cutoff at noon on day 10, day 9 goes
    // and day 10 stays; with a cutoff at exactly 00:00 on day 10, day 9 stays too. The open
    // batch's day stays whatever its age, as its pending file is still in use.
    if (day < 0 || day == open_day || day + kDayMs >= cutoff || !disk::IsDir(path)) continue;
    // The whole day is older than the cutoff: whatever the store left there
    // goes (pending files of windows never archived, older archives).
    (void)RemoveDayDir(path, "stale directory cleanup: leaving file the store did not create");
  }
}

void FileStore::SweepOrphanedPendingFiles(const CatalogEntry& entry) {
  if (entry.BatchSizeMS == 0 || entry.BatchStartMS == 0) return;
  const int64_t today = FloorTo(NowMs(clock_), kDayMs);
  for (int64_t day = FloorTo(entry.BatchStartMS, kDayMs); day <= today; day += kDayMs) {
    const std::string day_dir = BatchDirPath(entry.Dataset, day);
    auto files = disk::ListDir(day_dir);
    if (!files) continue;
    for (const std::string& file : *files) {
      const int64_t start = layout::PendingStart(file);
      // A pending file goes only when its window has an archive; without one it may hold the only
      // copy of those records, as the open window's file does.
      if (start < 0 || !disk::Exists(BatchFilePath(entry.Dataset, start))) continue;
      const std::string path = day_dir + "/" + file;
      if (disk::IsDir(path)) continue;
      if (::unlink(path.c_str()) == 0) {
        log::Debug("removed orphaned pending file", {{"path", path}});
      } else if (errno != ENOENT) {
        log::Warn("failed to remove orphaned pending file", {{"path", path}, {"error", disk::SystemError("remove", path, errno)}});
      }
    }
  }
}

// Holds mu_ from start to end, unlike the prune, so whatever is called here must not take it;
// RemoveDayDir does not. Batches are closed before their files are removed, and a failed close
// does not stop the reset.
void FileStore::Reset() {
  std::lock_guard lock(mu_);
  for (auto& [key, batch] : active_) {
    if (Status s = batch->CloseBatch(); !s) {
      log::Error("failed to close batch during reset", {{"dataset", key}, {"error", s.error()}});
    }
  }
  active_.clear();
  auto names = disk::ListDir(base_path_);
  if (!names) {
    log::Error("failed to read base directory during reset", {{"error", names.error()}});
    // Leaves before the catalogue is emptied, so its entries still describe the files that remain.
    return;
  }
  constexpr const char* kLeaving = "reset: leaving file the store did not create";
  for (const std::string& name : *names) {
    if (name == layout::kLockFile) continue;
    const std::string path = base_path_ + "/" + name;
    if (layout::IsCatalogFile(name)) {
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        log::Error("failed to remove file during reset", {{"path", path}, {"error", disk::SystemError("remove", path, errno)}});
      }
      continue;
    }
    if (!disk::IsDir(path)) {
      Warn(kLeaving, path);
      continue;
    }
    // A dataset folder: its day folders and the batches in them.
    auto days = disk::ListDir(path);
    if (!days) {
      log::Error("failed to remove file during reset", {{"path", path}, {"error", days.error()}});
      continue;
    }
    bool emptied = true;
    for (const std::string& day : *days) {
      const std::string day_path = path + "/" + day;
      if (layout::DayOf(day) < 0 || !disk::IsDir(day_path)) {
        Warn(kLeaving, day_path);
        emptied = false;
      } else if (!RemoveDayDir(day_path, kLeaving)) {
        emptied = false;
      }
    }
    // Tried only when every day folder went; otherwise the folder is known not to be empty and the
    // failure would be logged as an error.
    if (emptied && ::rmdir(path.c_str()) != 0) {
      log::Error("failed to remove file during reset", {{"path", path}, {"error", disk::SystemError("remove", path, errno)}});
    }
  }
  (void)catalog_.UnmarshalJSON("{}");
}

}  // namespace qel::qelstore
