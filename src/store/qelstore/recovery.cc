// Start-up recovery: the store may have been killed at any moment (while
// writing the catalogue, between writing an archive and removing its
// pending file, with catalogue changes not yet flushed, or with ended
// windows that never reached the archive worker). Opening repairs that in
// order: load the catalogue and add the archives it does not know, settle
// every pending batch, then prune once (retention.cc).
//
// Recovery runs on the opening thread before the store is handed out; it
// takes the store lock only where the running store's helpers expect it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "foundation/json/json.h"
#include "foundation/log/log.h"
#include "foundation/text/format.h"
#include "records/datasets/kinds/record_kinds.h"
#include "store/convert/line_scanner.h"
#include "store/qelstore/disk.h"
#include "store/qelstore/file_store.h"
#include "store/qelstore/layout.h"

namespace qel::qelstore {
namespace {

using layout::FloorTo;
using layout::kDayMs;
using layout::NowMs;

// What recovery reads of a pending file's first record.
struct RecordHead {
  std::string dataset;
  int64_t interval_ms = 0;
  static constexpr auto kJsonFields = std::tuple{
      json::Field("dataset", &RecordHead::dataset),
      json::Field("interval_ms", &RecordHead::interval_ms),
  };
};

// Every non-empty line of a file (each up to 64 KiB), as raw text.
Expected<std::vector<std::string>> LoadRecordsFromFile(const std::string& path) {
  auto opened = convert::OpenFile(path);
  if (!opened) return Unexpected(opened.error());
  convert::ReadCloserPtr file = std::move(*opened);
  convert::internal::LineScanner scanner(*file);
  std::vector<std::string> lines;
  std::string_view line;
  for (;;) {
    auto more = scanner.Next(line);
    if (!more) {
      (void)file->Close();
      return Unexpected(more.error());
    }
    if (!*more) break;
    if (!line.empty()) lines.emplace_back(line);
  }
  (void)file->Close();
  return lines;
}

void Warn(const char* message, const std::string& path) { log::Warn(message, {{"path", path}}); }

}  // namespace

Status FileStore::LoadCatalog() {
  const std::string path = base_path_ + "/catalog.json";
  const std::string tmp = path + ".tmp";
  if (Status s = files_.Remove(tmp); s) {
    log::Warn("removed leftover temp catalog file (possible crash during previous save)");
  } else if (fs::ErrorNumber(s.error()) != ENOENT) {
    log::Error("failed to remove temp catalog file", {{"error", s.error()}});
  }
  bool corrupt = false;
  bool dropped = false;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    auto text = disk::ReadFile(path);
    if (!text) return Unexpected(text::Errorf("failed to open catalog file: %w", text.error()));
    if (Status decoded = catalog_.UnmarshalJSON(*text); decoded) {
      log::Debug("loaded filestore catalog from disk",
                 {{"datasets", static_cast<int64_t>(catalog_.DatasetNames().size())}});
      // The table's key is the dataset; an entry must agree with it, and a
      // key must be a plain folder name (see IsDatasetName).
      for (const std::string& key : catalog_.Filter([](const std::string& key, CatalogEntry& entry) {
             entry.Dataset = key;
             return layout::IsDatasetName(key);
           })) {
        log::Warn("ignoring catalog entry with an unusable dataset name", {{"dataset", key}});
        dropped = true;
      }
    } else {
      // Keep the unreadable catalogue for inspection, then rebuild from disk.
      corrupt = true;
      const std::string backup = path + ".corrupt";
      if (Status s = files_.Remove(backup); !s && fs::ErrorNumber(s.error()) != ENOENT) {
        log::Error("failed to remove previous corrupt catalog backup", {{"error", s.error()}});
      }
      if (Status s = files_.Rename(path, backup); !s) {
        log::Error("failed to preserve corrupt catalog file", {{"error", s.error()}});
      }
      log::Error("catalog file is corrupt, rebuilding from disk", {{"error", decoded.error()}, {"backup", backup}});
      (void)catalog_.UnmarshalJSON("{}");
    }
  } else if (errno != ENOENT) {
    return Unexpected(text::Errorf("failed to stat catalog file: %w", disk::SystemError("stat", path, errno)));
  }
  auto changed = RecoverCatalogFromDisk();
  if (!changed) log::Error("catalog disk recovery encountered errors", {{"error", changed.error()}});
  if ((changed && *changed) || corrupt || dropped) {
    if (Status s = SaveCatalog(); !s) {
      return Unexpected(text::Errorf("failed to save recovered catalog: %w", s.error()));
    }
  }
  return Ok();
}

Expected<std::vector<std::string>> FileStore::CandidateDatasets(bool warn) {
  auto listed = disk::ListDir(base_path_);
  if (!listed) return Unexpected(text::Errorf("failed to read base directory: %w", listed.error()));
  std::set<std::string> names;
  for (const std::string& key : catalog_.DatasetNames()) names.insert(key);
  for (const std::string& name : *listed) {
    if (name == layout::kLockFile || layout::IsCatalogFile(name)) continue;
    if (disk::IsDir(base_path_ + "/" + name)) {
      names.insert(name);
    } else if (warn) {
      Warn("ignoring unknown file in store folder", base_path_ + "/" + name);
    }
  }
  return std::vector<std::string>(names.begin(), names.end());
}

Expected<bool> FileStore::RecoverCatalogFromDisk() {
  auto names = CandidateDatasets(/*warn=*/true);
  if (!names) return Unexpected(names.error());
  const int64_t now = NowMs(clock_);
  bool changed = false;
  for (const std::string& name : *names) {
    auto [entry, found] = catalog_.Dataset(name);
    if (!found) entry.Dataset = name;
    const std::string dataset_dir = base_path_ + "/" + name;
    auto days = disk::ListDir(dataset_dir);
    // The catalogue counts archives up to BatchEndMS; unless retention has
    // removed them all (BatchStartMS past BatchEndMS), the newest of them
    // must be on disk. When it is not, someone removed batches: count again
    // from what is there.
    const bool newest_missing = found && entry.BatchEndMS != 0 && entry.BatchEndMS >= entry.BatchStartMS &&
                                !disk::Exists(BatchFilePath(name, entry.BatchEndMS));
    if (newest_missing) {
      log::Warn("catalog names a batch that is missing on disk, counting archives again",
                {{"dataset", name}, {"path", BatchFilePath(name, entry.BatchEndMS)}});
      entry.ArchivedBytes = entry.BatchStartMS = entry.BatchEndMS = 0;
      entry.UpdatedTS = now;
      catalog_.Add(entry);
      changed = true;
    }
    if (!days) continue;
    const int64_t reference = entry.BatchEndMS;
    const int64_t first_day = FloorTo(reference, kDayMs);
    std::vector<std::pair<int64_t, std::string>> day_dirs;
    for (const std::string& day_name : *days) {
      const int64_t day = layout::DayOf(day_name);
      if (day < 0 || !disk::IsDir(dataset_dir + "/" + day_name)) {
        Warn("ignoring unknown file in store folder", dataset_dir + "/" + day_name);
      } else if (day >= first_day) {
        day_dirs.emplace_back(day, day_name);
      }
    }
    std::sort(day_dirs.begin(), day_dirs.end());
    int64_t largest = 0;
    bool any = false;
    for (const auto& [day, day_name] : day_dirs) {
      const std::string day_dir = dataset_dir + "/" + day_name;
      auto files = disk::ListDir(day_dir);
      if (!files) continue;
      std::vector<std::pair<int64_t, std::string>> archives;
      for (const std::string& file : *files) {
        const std::string path = day_dir + "/" + file;
        if (!IsBatchFileName(file) || disk::IsDir(path)) {
          Warn("ignoring unknown file in store folder", path);
        } else if (file.ends_with(".tmp")) {
          // An archive cut short; its pending file is still there.
          if (::unlink(path.c_str()) == 0) Warn("removed leftover temp archive file", path);
        } else if (int64_t start = ArchiveStart(file); start >= 0 && start > reference) {
          archives.emplace_back(start, path);
        }
      }
      std::sort(archives.begin(), archives.end());
      for (const auto& [start, path] : archives) {
        auto size = disk::FileSize(path);
        if (!size) continue;
        log::Warn("found archived batch missing from catalog", {{"dataset", name}, {"path", path}});
        entry.ArchivedBytes += *size;
        if (entry.BatchStartMS == 0) entry.BatchStartMS = start;
        largest = std::max(largest, start);
        any = true;
      }
    }
    if (!any) continue;
    entry.BatchEndMS = std::max(reference, largest);
    entry.UpdatedTS = now;
    // Archived after the last catalogue write: its records may be newer
    // than the catalogue's newest-record time too.
    entry.LastRecordMS = std::max(entry.LastRecordMS, NewestRecordMsInWindow(name, entry.DatasetType, largest));
    catalog_.Add(entry);
    log::Debug("catalog recovery: updated dataset from disk", {{"dataset", name}, {"end_ms", entry.BatchEndMS}});
    changed = true;
  }
  return changed;
}

namespace {

// A pending file left by a crash may end in half a line; that write was never
// confirmed, and the half line would otherwise reach archives and downloads.
void DropTornTail(const std::string& path) {
  auto dropped = disk::DropTornTail(path);
  if (!dropped) {
    log::Warn("failed to check pending batch for a torn line", {{"path", path}, {"error", dropped.error()}});
  } else if (*dropped > 0) {
    log::Warn("dropped torn last line of pending batch", {{"path", path}, {"bytes", *dropped}});
  }
}

// True when the pending file at `path` held no whole line and was removed.
bool RemoveIfNoWholeLine(const std::string& path) {
  DropTornTail(path);
  auto size = disk::FileSize(path);
  if (!size || *size != 0) return false;
  if (::unlink(path.c_str()) != 0) {
    log::Warn("failed to remove empty pending batch", {{"path", path}, {"error", disk::SystemError("remove", path, errno)}});
    return false;
  }
  log::Warn("removed empty pending batch", {{"path", path}});
  return true;
}

}  // namespace

Status FileStore::ArchivePendingBatches() {
  const int64_t now = NowMs(clock_);
  auto names = CandidateDatasets(/*warn=*/false);
  if (!names) return Unexpected(names.error());
  for (const std::string& name : *names) {
    auto [entry, found] = catalog_.Dataset(name);
    if (!found) entry.Dataset = name;
    auto starts = FindPendingBatches(entry, now);
    if (!starts) {
      log::Error("failed to find pending batches", {{"dataset", name}, {"error", starts.error()}});
      continue;
    }
    if (entry.BatchSizeMS == 0) {
      // A run killed right after creating a dataset's first file can leave it
      // empty or holding half a line: no record in it was ever confirmed, and
      // nothing in it tells the dataset's batch size, so it could never be
      // settled. Such a file goes; one with a whole line is kept.
      std::erase_if(*starts, [&](int64_t start) { return RemoveIfNoWholeLine(PendingBatchPath(name, start)); });
    }
    if (starts->empty()) continue;
    if (entry.BatchSizeMS == 0) {
      if (!RecoverBatchSize(entry, *starts)) {
        log::Error("could not determine batch size for rediscovered dataset, will retry on next restart",
                   {{"dataset", name}});
        continue;
      }
      {
        std::lock_guard lock(mu_);
        catalog_.Add(entry);
      }
      if (Status s = SaveCatalog(); !s) {
        log::Error("failed to save catalog after recovering batch size", {{"dataset", name}, {"error", s.error()}});
      }
    }
    std::sort(starts->begin(), starts->end());
    for (int64_t start : *starts) {
      // Only the window that holds now goes on. A window ahead of now (the
      // clock was ahead for a while) is archived like an ended one: kept
      // open it would refuse every save until real time reached it.
      if (start <= now && now < start + entry.BatchSizeMS) {
        if (Status s = RestoreActiveBatch(name, start); !s) {
          log::Error("failed to restore active batch", {{"dataset", name}, {"error", s.error()}});
        }
        continue;
      }
      DropTornTail(PendingBatchPath(name, start));
      // The catalogue may have been written before the last records of the
      // window were (a kill within the flush period): the aggregates'
      // catch-up starts from LastRecordMS.
      if (int64_t newest = NewestRecordMsInWindow(name, entry.DatasetType, start); newest != 0) {
        RaiseLastRecordMs(name, newest);
      }
      if (Status s = ArchiveBatch(std::make_shared<ActiveRecordBatch>(-1, "", start, name)); !s) {
        log::Error("failed to archive pending batch", {{"dataset", name}, {"error", s.error()}});
      }
    }
  }
  return Ok();
}

Expected<std::vector<int64_t>> FileStore::FindPendingBatches(const CatalogEntry& entry, int64_t now_ms) {
  std::vector<int64_t> starts;
  auto scan_day = [&](const std::string& day_dir) -> Status {
    auto files = disk::ListDirOrEmpty(day_dir);
    if (!files) return Unexpected(text::Errorf("failed to read day directory: %w", files.error()));
    for (const std::string& file : *files) {
      const int64_t start = layout::PendingStart(file);
      const std::string path = day_dir + "/" + file;
      if (start < 0 || disk::IsDir(path)) continue;
      if (disk::Exists(BatchFilePath(entry.Dataset, start))) {
        // Archived, but the run ended before the pending file was removed.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
          log::Warn("failed to remove orphaned pending file",
                    {{"path", path}, {"error", disk::SystemError("remove", path, errno)}});
        }
      } else if (start > entry.BatchEndMS) {
        starts.push_back(start);
      }
      // Older pending files without an archive stay readable until
      // retention removes their day.
    }
    return Ok();
  };
  const std::string dataset_dir = base_path_ + "/" + entry.Dataset;
  if (entry.BatchEndMS != 0) {
    for (int64_t day = FloorTo(entry.BatchEndMS, kDayMs); day <= FloorTo(now_ms, kDayMs); day += kDayMs) {
      if (Status s = scan_day(BatchDirPath(entry.Dataset, day)); !s) return Unexpected(s.error());
    }
    return starts;
  }
  auto days = disk::ListDirOrEmpty(dataset_dir);
  if (!days) return Unexpected(text::Errorf("failed to read dataset directory: %w", days.error()));
  std::vector<std::pair<int64_t, std::string>> day_dirs;
  for (const std::string& name : *days) {
    if (int64_t day = layout::DayOf(name); day >= 0 && disk::IsDir(dataset_dir + "/" + name)) {
      day_dirs.emplace_back(day, name);
    }
  }
  std::sort(day_dirs.begin(), day_dirs.end());
  for (const auto& [day, name] : day_dirs) {
    if (Status s = scan_day(dataset_dir + "/" + name); !s) return Unexpected(s.error());
  }
  return starts;
}

bool FileStore::RecoverBatchSize(CatalogEntry& entry, const std::vector<int64_t>& starts) {
  for (int64_t start : starts) {
    auto head = PeekPendingRecordMetadata(entry.Dataset, start);
    if (!head) continue;
    entry.DatasetType = head->type;
    entry.BatchSizeMS = BatchSizeForInterval(head->interval_ms).count();
    entry.UpdatedTS = NowMs(clock_);
    return true;
  }
  return false;
}

std::optional<FileStore::PendingMetadata> FileStore::PeekPendingRecordMetadata(const std::string& key,
                                                                             int64_t start) {
  auto opened = convert::OpenFile(PendingBatchPath(key, start));
  if (!opened) return std::nullopt;
  convert::ReadCloserPtr file = std::move(*opened);
  convert::internal::LineScanner scanner(*file);
  std::optional<PendingMetadata> result;
  std::string_view line;
  for (;;) {
    auto more = scanner.Next(line);
    if (!more) {
      log::Warn("failed to read pending batch while recovering batch size", {{"dataset", key}, {"error", more.error()}});
      break;
    }
    if (!*more) break;
    if (line.empty()) continue;
    // The first non-empty line decides.
    RecordHead head;
    if (json::Unmarshal(line, head) && !head.dataset.empty()) result = PendingMetadata{head.dataset, head.interval_ms};
    break;
  }
  (void)file->Close();
  return result;
}

Status FileStore::RestoreActiveBatch(const std::string& key, int64_t start) {
  const std::string path = PendingBatchPath(key, start);
  DropTornTail(path);
  auto lines = LoadRecordsFromFile(path);
  if (!lines) return Unexpected(text::Errorf("failed to load records: %w", lines.error()));
  auto [entry, found] = catalog_.Dataset(key);
  if (found && !entry.DatasetType.empty()) {
    // The newest record that reads back: a crash may have torn the last line.
    for (auto line = lines->rbegin(); line != lines->rend(); ++line) {
      auto record = datasets::DecodeRecord(entry.DatasetType, *line, kinds_);
      if (!record) continue;
      const qeltime::Time ts = (*record)->Metadata().Timestamp;
      if (!ts.IsZero() && ts.UnixMilli() > entry.LastRecordMS) {
        entry.LastRecordMS = ts.UnixMilli();
        {
          std::lock_guard lock(mu_);
          catalog_.Add(entry);
        }
        if (Status s = SaveCatalog(); !s) {
          log::Warn("failed to persist catalog after restoring active batch", {{"dataset", key}, {"error", s.error()}});
        }
      }
      break;
    }
  }
  auto fd = disk::OpenForAppend(files_, path);
  if (!fd) return Unexpected(text::Errorf("failed to open batch file: %w", fd.error()));
  const int64_t count = static_cast<int64_t>(lines->size());
  auto batch = std::make_shared<ActiveRecordBatch>(*fd, path, start, key, std::move(*lines), files_);
  std::shared_ptr<ActiveRecordBatch> replaced;
  {
    std::lock_guard lock(mu_);
    std::swap(active_[key], replaced);
    active_[key] = batch;
  }
  // Only after a clock change can two windows look current; the later one
  // stays open and the earlier one is left pending.
  if (replaced) (void)replaced->CloseBatch();
  log::Debug("restored active batch", {{"dataset", key}, {"batch_start", start}, {"records", count}});
  return Ok();
}

}  // namespace qel::qelstore
