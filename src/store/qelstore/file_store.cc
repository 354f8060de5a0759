#include "store/qelstore/file_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <random>

#include "foundation/log/log.h"
#include "foundation/runtime/select.h"
#include "foundation/text/format.h"
#include "store/convert/convert.h"
#include "store/qelstore/disk.h"

namespace qel::qelstore {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;

constexpr int64_t kDayMs = 24 * 3600 * 1000;
constexpr convert::Format kPendingBatchFormat{convert::FormatType::JSONLines, false};

int64_t FloorTo(int64_t v, int64_t step) {
  int64_t q = v / step;
  if (v % step != 0 && v < 0) --q;
  return q * step;
}

int64_t NowMs(const runtime::Clock& clock) {
  return std::chrono::duration_cast<milliseconds>(clock.Now().time_since_epoch()).count();
}

// True when the file is empty or ends with a line feed.
bool EndsWithNewline(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size == 0) return true;
  char last = 0;
  return ::pread(fd, &last, 1, st.st_size - 1) == 1 && last == '\n';
}

}  // namespace

milliseconds BatchSizeForInterval(int64_t interval_ms) {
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
      archive_spread_(std::max(options.archive_spread, milliseconds(1))) {}

FileStore::~FileStore() {
  if (!stopped_) (void)Stop();
}

Expected<std::unique_ptr<FileStore>> NewFileStore(const std::string& base_path,
                                                  convert::Format storage_format,
                                                  const FileStoreOptions& options) {
  if (Status s = disk::MakeDirs(base_path); !s) {
    return Unexpected(text::Errorf("failed to create qelstore directory: %w", s.error()));
  }
  const std::string lock_path = base_path + "/filestore.lock";
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Unexpected(text::Errorf("failed to acquire lock: %w", disk::SystemError("open", lock_path, errno)));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return Unexpected("qelstore is locked by another process");
    return Unexpected(text::Errorf("failed to acquire lock: %w", disk::SystemError("flock", lock_path, err)));
  }
  std::unique_ptr<FileStore> store(new FileStore(base_path, storage_format, options));
  store->lock_fd_ = fd;
  if (Status s = store->LoadCatalog(); !s) {
    return Unexpected(text::Errorf("failed to load catalog: %w", s.error()));
  }
  return store;
}

Status FileStore::LoadCatalog() {
  const std::string path = base_path_ + "/catalog.json";
  const std::string tmp = path + ".tmp";
  if (::unlink(tmp.c_str()) == 0) {
    log::Warn("removed leftover temp catalog file (possible crash during previous save)");
  } else if (errno != ENOENT) {
    log::Error("failed to remove temp catalog file", {{"error", disk::SystemError("remove", tmp, errno)}});
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Ok();
    return Unexpected(text::Errorf("failed to stat catalog file: %w", disk::SystemError("stat", path, errno)));
  }
  auto text = disk::ReadFile(path);
  if (!text) return Unexpected(text::Errorf("failed to open catalog file: %w", text.error()));
  Status decoded = catalog_.UnmarshalJSON(*text);
  if (decoded) {
    log::Debug("loaded filestore catalog from disk",
               {{"datasets", static_cast<int64_t>(catalog_.DatasetNames().size())}});
    return Ok();
  }
  // Keep the unreadable catalogue for inspection, then start afresh.
  const std::string backup = path + ".corrupt";
  if (::unlink(backup.c_str()) != 0 && errno != ENOENT) {
    log::Error("failed to remove previous corrupt catalog backup",
               {{"error", disk::SystemError("remove", backup, errno)}});
  }
  if (::rename(path.c_str(), backup.c_str()) != 0) {
    log::Error("failed to preserve corrupt catalog file", {{"error", disk::SystemError("rename", path, errno)}});
  }
  log::Error("catalog file is corrupt, rebuilding from disk", {{"error", decoded.error()}, {"backup", backup}});
  (void)catalog_.UnmarshalJSON("{}");
  if (Status s = SaveCatalog(); !s) {
    return Unexpected(text::Errorf("failed to save recovered catalog: %w", s.error()));
  }
  return Ok();
}

Catalog& FileStore::GetCatalog() {
  std::lock_guard lock(mu_);
  return catalog_;
}

std::string FileStore::BatchDirPath(const std::string& key, int64_t batch_start) const {
  return text::Sprintf("%s/%s/%d", base_path_, key, FloorTo(batch_start, kDayMs));
}

std::string FileStore::PendingBatchPath(const std::string& key, int64_t batch_start) const {
  return text::Sprintf("%s/%d%s", BatchDirPath(key, batch_start), batch_start,
                       kPendingBatchFormat.Extension());
}

std::string FileStore::BatchFilePath(const std::string& key, int64_t batch_start) const {
  return text::Sprintf("%s/%d%s", BatchDirPath(key, batch_start), batch_start,
                       storage_format_.Extension());
}

Status FileStore::SaveCatalog() {
  std::lock_guard lock(catalog_mu_);
  disk::AtomicWriteErrors errors{"failed to create temp catalog file: %w", "failed to encode catalog: %w",
                                 "failed to sync catalog file: %w", "failed to rename catalog file: %w"};
  return disk::WriteFileAtomic(base_path_ + "/catalog.json", catalog_.MarshalJSON() + "\n", errors);
}

void FileStore::FlushCatalogIfDirty() {
  bool expected = true;
  if (!catalog_dirty_.compare_exchange_strong(expected, false)) return;
  if (Status s = SaveCatalog(); !s) {
    log::Error("failed to flush catalog", {{"error", s.error()}});
    catalog_dirty_.store(true);
  }
}

Status FileStore::SaveRecords(const std::string& key, const std::vector<datasets::RecordPtr>& records) {
  if (records.empty()) return Ok();
  const datasets::RecordPtr& first = records.front();
  if (!first || first->Metadata().Timestamp.IsZero()) {
    return Unexpected(text::Sprintf("%s records missing timestamp", key));
  }
  const milliseconds window = BatchSizeForInterval(first->Metadata().IntervalMs);
  const int64_t start = FloorTo(first->Metadata().Timestamp.UnixMilli(), window.count());
  const std::string type = first->Type();

  Current current;
  {
    std::lock_guard lock(mu_);
    current = EnsureCurrentBatch(key, type, start, window);
  }
  if (current.to_close) {
    if (Status s = current.to_close->CloseBatch(); !s) {
      log::Error("failed to close unarchived batch", {{"dataset", key}, {"error", s.error()}});
    }
  }
  if (current.error) return Unexpected(text::Errorf("failed to create batch: %w", *current.error));
  if (!current.batch) {
    log::Warn("dropping records for already-archived batch",
              {{"dataset", key}, {"count", static_cast<int64_t>(records.size())}, {"batch_start", start}});
    return Ok();
  }
  const bool debug = log::Enabled(log::Level::kDebug);  // the saving path skips building attributes
  if (current.created && debug) log::Debug("created new batch", {{"dataset", key}, {"batch_start", start}});
  if (current.catalog_changed) {
    if (Status s = SaveCatalog(); !s) {
      log::Error("failed to save catalog after creating dataset entry", {{"dataset", key}, {"error", s.error()}});
    }
  }
  if (Status s = current.batch->WriteRecords(records); !s) return s;

  const datasets::RecordPtr& last = records.back();
  if (last && !last->Metadata().Timestamp.IsZero()) {
    const int64_t ts = last->Metadata().Timestamp.UnixMilli();
    std::lock_guard lock(mu_);
    auto [entry, found] = catalog_.Dataset(key);
    if (found && entry.LastRecordMS < ts) {
      entry.LastRecordMS = ts;
      catalog_.Add(entry);
      catalog_dirty_.store(true);
    }
  }
  if (debug) log::Debug("SaveRecords completed", {{"dataset", key}, {"count", static_cast<int64_t>(records.size())}});
  return Ok();
}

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
    open->ClearRecords();
    active_.erase(it);
    if (is_running_) {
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
  auto created = CreateNewBatch(key, type, start, window);
  if (!created) {
    result.error = created.error();
    return result;
  }
  result.batch = active_[key];
  result.created = true;
  result.catalog_changed = *created;
  return result;
}

Expected<bool> FileStore::CreateNewBatch(const std::string& key, const std::string& type, int64_t start,
                                         milliseconds window) {
  if (Status s = disk::MakeDirs(BatchDirPath(key, start)); !s) {
    return Unexpected(text::Errorf("failed to create batch directory: %w", s.error()));
  }
  const std::string path = PendingBatchPath(key, start);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Unexpected(text::Errorf("failed to open batch file: %w", disk::SystemError("open", path, errno)));
  }
  // A file continued after a crash may end inside a line; end that line so
  // the first new record is not glued to it (the reader skips the torn one).
  if (!EndsWithNewline(fd) && ::write(fd, "\n", 1) != 1) {
    Error e = disk::SystemError("write", path, errno);
    ::close(fd);
    return Unexpected(text::Errorf("failed to open batch file: %w", e));
  }
  active_[key] = std::make_shared<ActiveRecordBatch>(fd, path, start, key);

  auto [entry, found] = catalog_.Dataset(key);
  if (found) {
    bool filled = false;
    if (entry.DatasetType.empty() && !type.empty()) {
      entry.DatasetType = type;
      filled = true;
    }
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

Status FileStore::SetRetention(const std::string& key, std::chrono::nanoseconds retention) {
  {
    std::lock_guard lock(mu_);
    auto [entry, found] = catalog_.Dataset(key);
    if (!found) {
      entry = CatalogEntry{};
      entry.Dataset = key;
    }
    entry.RetentionMS = std::chrono::duration_cast<milliseconds>(retention).count();
    entry.UpdatedTS = NowMs(clock_);
    catalog_.Add(entry);
  }
  if (Status s = SaveCatalog(); !s) log::Error("failed to save catalog after retention update", {{"error", s.error()}});
  return Ok();
}

Expected<qeltime::Time> FileStore::LastRecordTime(const std::string& key) {
  std::lock_guard lock(mu_);
  auto [entry, found] = catalog_.Dataset(key);
  if (!found || entry.LastRecordMS == 0) return qeltime::Time();
  return qeltime::Time::FromUnixMilli(entry.LastRecordMS);
}

// ---- archive worker ----

void FileStore::Start(const runtime::Context& ctx) {
  std::lock_guard lock(mu_);
  if (is_running_ || stopped_) return;
  is_running_ = true;
  worker_ = std::make_unique<async::TaskGroup>("filestore", ctx);
  worker_->Run("archive", [this] {
    Worker();
    return Ok();
  });
}

void FileStore::Worker() {
  const runtime::Context& ctx = worker_->Context();
  runtime::Ticker prune = clock_.NewTicker(hours(1));
  runtime::Ticker flush = clock_.NewTicker(std::chrono::seconds(5));
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int64_t> spread(0, archive_spread_.count() - 1);
  for (bool running = true; running;) {
    runtime::Select()
        .Receive(prune.C(), [&](auto) { /* pruning expired batches comes with retention */ })
        .Receive(flush.C(), [&](auto) { FlushCatalogIfDirty(); })
        .Receive(close_queue_,
                 [&](std::optional<std::shared_ptr<ActiveRecordBatch>> batch) {
                   if (!batch) {
                     log::Debug("archive worker: close queue was closed");
                     running = false;
                     return;
                   }
                   // Spread the archiving of datasets whose windows end together.
                   if (!clock_.Sleep(ctx, milliseconds(spread(rng)))) {
                     if (Status s = (*batch)->CloseBatch(); !s) {
                       log::Error("failed to close batch on shutdown",
                                  {{"dataset", (*batch)->Dataset()}, {"error", s.error()}});
                     }
                     running = false;
                     return;
                   }
                   if (Status s = ArchiveBatch(*batch); !s) {
                     log::Error("failed to archive batch", {{"dataset", (*batch)->Dataset()}, {"error", s.error()}});
                   }
                 })
        .Done(ctx, [&] { running = false; })
        .Wait();
  }
}

Status FileStore::ArchiveBatch(const std::shared_ptr<ActiveRecordBatch>& batch) {
  if (!batch) return Ok();
  std::string source;
  if (!batch->FileName().empty()) {
    source = batch->FileName();
    if (Status s = batch->CloseBatch(); !s) return Unexpected(text::Errorf("failed to close batch: %w", s.error()));
  } else {
    source = PendingBatchPath(batch->Dataset(), batch->BatchStart());
  }
  int64_t window_ms = 0;
  {
    std::lock_guard lock(mu_);
    auto [entry, found] = catalog_.Dataset(batch->Dataset());
    if (found) window_ms = entry.BatchSizeMS;
  }
  if (window_ms == 0) {
    return Unexpected(text::Sprintf("batch size not found in catalog for dataset %s", batch->Dataset()));
  }
  const std::string destination = BatchFilePath(batch->Dataset(), batch->BatchStart());
  auto size = ArchiveFile(source, destination);
  if (!size) return Unexpected(text::Errorf("failed to archive batch: %w", size.error()));
  UpdateCatalog(batch->Dataset(), *size, batch->BatchStart(), window_ms);
  log::Debug("batch archived", {{"dataset", batch->Dataset()}, {"path", destination},
                                {"format", storage_format_.Extension()}});
  return Ok();
}

Expected<int64_t> FileStore::ArchiveFile(const std::string& source, const std::string& destination) {
  if (source == destination) {
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) return Unexpected(disk::SystemError("stat", source, errno));
    return static_cast<int64_t>(st.st_size);
  }
  auto opened = convert::OpenFile(source);
  if (!opened) return Unexpected(opened.error());
  convert::ReadCloserPtr input = std::move(*opened);
  auto converted = convert::Convert(input, kPendingBatchFormat, storage_format_);
  if (!converted) return Unexpected(text::Errorf("failed to create converter: %w", converted.error()));
  convert::ReadCloserPtr stream = std::move(*converted);

  const std::string tmp = destination + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Unexpected(disk::SystemError("open", tmp, errno));
  auto fail = [&](Error e) -> Expected<int64_t> {
    ::close(fd);
    ::unlink(tmp.c_str());
    (void)stream->Close();
    return Unexpected(std::move(e));
  };
  char buf[32768];
  for (;;) {
    auto n = stream->Read(buf);
    if (!n) return fail(text::Errorf("failed to write archive: %w", n.error()));
    if (*n == 0) break;
    size_t done = 0;
    while (done < *n) {
      ssize_t w = ::write(fd, buf + done, *n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(text::Errorf("failed to write archive: %w", disk::SystemError("write", tmp, errno)));
      done += static_cast<size_t>(w);
    }
  }
  if (::fsync(fd) != 0) return fail(text::Errorf("failed to sync archive file: %w", disk::SystemError("sync", tmp, errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(text::Errorf("failed to stat archive file: %w", disk::SystemError("stat", tmp, errno)));
  ::close(fd);
  fd = -1;
  if (::rename(tmp.c_str(), destination.c_str()) != 0) {
    Error e = text::Errorf("failed to rename archive file: %w", disk::SystemError("rename", tmp, errno));
    ::unlink(tmp.c_str());
    (void)stream->Close();
    return Unexpected(e);
  }
  // The archive's name must be on disk before the pending file goes.
  const std::string dir = destination.substr(0, destination.find_last_of('/'));
  if (Status s = disk::SyncDir(dir); !s) log::Warn("failed to sync batch directory", {{"path", dir}, {"error", s.error()}});
  if (Status s = stream->Close(); !s) {
    log::Warn("failed to close source file before removal", {{"path", source}, {"error", s.error()}});
  }
  if (::unlink(source.c_str()) != 0) {
    log::Warn("failed to remove source file after archiving", {{"path", source}, {"error", disk::SystemError("remove", source, errno)}});
  }
  return static_cast<int64_t>(st.st_size);
}

void FileStore::UpdateCatalog(const std::string& key, int64_t size, int64_t batch_start, int64_t window_ms) {
  std::lock_guard lock(mu_);
  auto [entry, found] = catalog_.Dataset(key);
  if (found) {
    entry.ArchivedBytes += size;
    if (entry.BatchStartMS == 0 || entry.BatchStartMS > batch_start) entry.BatchStartMS = batch_start;
    if (entry.BatchEndMS < batch_start) entry.BatchEndMS = batch_start;
  } else {
    entry = CatalogEntry{};
    entry.Dataset = key;
    entry.ArchivedBytes = size;
    entry.BatchStartMS = entry.BatchEndMS = batch_start;
    entry.BatchSizeMS = window_ms;
  }
  entry.UpdatedTS = batch_start;
  catalog_.Add(entry);
  catalog_dirty_.store(true);
}

Status FileStore::Stop() {
  bool was_running = false;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return Ok();
    stopped_ = true;
    was_running = is_running_;
    if (is_running_) {
      is_running_ = false;
      worker_->Cancel();
      close_queue_.Close();
    }
  }
  if (was_running) worker_->Stop(std::chrono::minutes(1));
  std::lock_guard lock(mu_);
  while (auto batch = close_queue_.TryReceive()) {
    if (Status s = (*batch)->CloseBatch(); !s) {
      log::Error("failed to close queued batch on shutdown", {{"dataset", (*batch)->Dataset()}, {"error", s.error()}});
    }
  }
  for (auto& [key, batch] : active_) {
    if (Status s = batch->CloseBatch(); !s) {
      log::Error("failed to close batch on shutdown", {{"dataset", key}, {"error", s.error()}});
    }
  }
  active_.clear();
  FlushCatalogIfDirty();
  if (lock_fd_ >= 0) {
    if (::flock(lock_fd_, LOCK_UN) != 0) {
      log::Warn("failed to release lock", {{"error", disk::SystemError("flock", base_path_, errno)}});
    }
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
  return Ok();
}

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
    return;
  }
  for (const std::string& name : *names) {
    if (name == "filestore.lock") continue;
    std::error_code ec;
    std::filesystem::remove_all(base_path_ + "/" + name, ec);
    if (ec) log::Error("failed to remove file during reset", {{"path", base_path_ + "/" + name}, {"error", Error(ec.message())}});
  }
  (void)catalog_.UnmarshalJSON("{}");
}

}  // namespace qel::qelstore
