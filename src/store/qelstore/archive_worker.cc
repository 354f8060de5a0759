// The archive worker: compresses completed windows one at a time, writes a
// changed catalogue every 5 seconds and prunes expired batches every hour;
// and the store's Start and Stop, which start and end it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/fs/atomic_file.h"
#include "foundation/random/random.h"
#include "foundation/log/log.h"
#include "foundation/runtime/select.h"
#include "foundation/text/format.h"
#include "store/convert/convert.h"
#include "store/qelstore/disk.h"
#include "store/qelstore/file_store.h"
#include "store/qelstore/layout.h"

namespace qel::qelstore {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using layout::kPendingBatchFormat;

}  // namespace

// Starts the worker at most once: a call while it runs, or after Stop has set stopped_, does
// nothing.
void FileStore::Start(const runtime::Context& ctx) {
  std::lock_guard lock(mu_);
  if (is_running_ || stopped_) return;
  is_running_ = true;
  // The group must exist before the task runs, because Worker takes its context from worker_.
  worker_ = std::make_unique<async::TaskGroup>("filestore", ctx);
  worker_->Run("archive", [this] {
    Worker();
    return Ok();
  });
}

// Handles one event at a time on a single task, so pruning, flushing and archiving never overlap
// within it; a long archive delays the next tick's work. It ends when the context is done or the
// close queue is closed.
void FileStore::Worker() {
  const runtime::Context& ctx = worker_->Context();
  runtime::Ticker prune = clock_.NewTicker(hours(1));
  runtime::Ticker flush = clock_.NewTicker(std::chrono::seconds(5));
  for (bool running = true; running;) {
    runtime::Select()
        .Receive(prune.C(), [&](auto) { PruneExpiredBatches(); })
        .Receive(flush.C(), [&](auto) { FlushCatalogIfDirty(); })
        .Receive(close_queue_,
                 [&](std::optional<std::shared_ptr<ActiveRecordBatch>> batch) {
                   if (!batch) {
                     log::Debug("archive worker: close queue was closed");
                     running = false;
                     return;
                   }
                   // Spread the archiving of datasets whose windows end together.
                   if (!clock_.Sleep(ctx, milliseconds(random::Below(archive_spread_.count())))) {
                     if (Status s = (*batch)->CloseBatch(); !s) {
                       log::Error("failed to close batch on shutdown",
                                  {{"dataset", (*batch)->Dataset()}, {"error", s.error()}});
                     }
                     running = false;
                     return;
                   }
                   // A failure is only logged, so one bad batch does not keep the worker from
                   // later ones.
                   if (Status s = ArchiveBatch(*batch); !s) {
                     log::Error("failed to archive batch", {{"dataset", (*batch)->Dataset()}, {"error", s.error()}});
                   }
                 })
        .Done(ctx, [&] { running = false; })
        .Wait();
  }
}

// Turns one window's pending file into its archive, then records it in the catalogue. archive_mu_
// is held throughout, while mu_ is taken only briefly inside it; keep that order, since taking
// them the other way round elsewhere could deadlock.
Status FileStore::ArchiveBatch(const std::shared_ptr<ActiveRecordBatch>& batch) {
  if (!batch) return Ok();
  // A late write to this window waits, and then finds the archive.
  std::lock_guard archiving(archive_mu_);
  std::string source;
  // A batch that names its file is closed before that file is read; one without a name is looked
  // for at the pending path built from its dataset and start.
  if (!batch->FileName().empty()) {
    source = batch->FileName();
    if (Status s = batch->CloseBatch(); !s) return Unexpected(text::Errorf("failed to close batch: %w", s.error()));
  } else {
    source = PendingBatchPath(batch->Dataset(), batch->BatchStart());
  }
  int64_t window_ms = 0;
  {
    // Limited to the lookup, so that the conversion below does not hold up other users of mu_.
    std::lock_guard lock(mu_);
    auto [entry, found] = catalog_.Dataset(batch->Dataset());
    if (found) window_ms = entry.BatchSizeMS;
  }
  // Zero stands for an unknown window length, whether the entry is absent or has none. Failing
  // here comes before any conversion, so the pending file is left as it was.
  if (window_ms == 0) {
    return Unexpected(text::Sprintf("batch size not found in catalog for dataset %s", batch->Dataset()));
  }
  const std::string destination = BatchFilePath(batch->Dataset(), batch->BatchStart());
  auto size = ArchiveFile(source, destination);
  if (!size) return Unexpected(text::Errorf("failed to archive batch: %w", size.error()));
  // Comes after ArchiveFile has succeeded, so the catalogue never counts bytes of an archive that
  // was not committed.
  UpdateCatalog(batch->Dataset(), *size, batch->BatchStart(), window_ms);
  log::Debug("batch archived", {{"dataset", batch->Dataset()}, {"path", destination},
                                {"format", storage_format_.Extension()}});
  return Ok();
}

// Streams the source through the converter in pieces of at most 32768 bytes and returns the
// archive's size. The source is removed only after the commit, so a failure before that leaves it
// in place.
Expected<int64_t> FileStore::ArchiveFile(const std::string& source, const std::string& destination) {
  // With equal paths there is nothing to convert, and going on would end by removing the very file
  // just written; only its size is needed.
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

  auto file = fs::AtomicFile::Create(files_, destination);
  if (!file) {
    (void)stream->Close();
    return Unexpected(file.error());
  }
  auto fail = [&](Error e) -> Expected<int64_t> {
    (void)stream->Close();
    return Unexpected(std::move(e));
  };
  char buf[32768];
  for (;;) {
    auto n = stream->Read(buf);
    if (!n) return fail(text::Errorf("failed to write archive: %w", n.error()));
    if (*n == 0) break;
    if (Status s = file->Write(std::string_view(buf, *n)); !s) {
      return fail(text::Errorf("failed to write archive: %w", s.error()));
    }
  }
  const int64_t size = file->Size();
  // The archive's name must be on disk (the folder synced) before the
  // pending file goes.
  if (Status s = file->Commit(); !s) return fail(text::Errorf("failed to commit archive file: %w", s.error()));
  // From here on the archive is committed, so failures are warnings: returning an error would keep
  // ArchiveBatch from recording an archive that exists.
  if (Status s = stream->Close(); !s) {
    log::Warn("failed to close source file before removal", {{"path", source}, {"error", s.error()}});
  }
  if (Status s = files_.Remove(source); !s) {
    log::Warn("failed to remove source file after archiving", {{"path", source}, {"error", s.error()}});
  }
  return size;
}

// Takes mu_ itself, so ArchiveBatch calls it only after its own locked block has ended. The lock
// spans reading the copy and putting it back, which the catalogue's own lock does not.
void FileStore::UpdateCatalog(const std::string& key, int64_t size, int64_t batch_start, int64_t window_ms) {
  std::lock_guard lock(mu_);
  auto [entry, found] = catalog_.Dataset(key);
  if (found) {
    entry.ArchivedBytes += size;
    // Windows may be archived out of order, so the range only widens; a start of 0 counts as
    // unset. With a range of 2000 to 5000, a batch at 3000 changes neither end, and one at 1000
    // moves the start to 1000.
    if (entry.BatchStartMS == 0 || entry.BatchStartMS > batch_start) entry.BatchStartMS = batch_start;
    if (entry.BatchEndMS < batch_start) entry.BatchEndMS = batch_start;
  } else {
    entry = CatalogEntry{};
    entry.Dataset = key;
    entry.ArchivedBytes = size;
    entry.BatchStartMS = entry.BatchEndMS = batch_start;
    // Set only for a new entry; an existing one keeps its window length.
    entry.BatchSizeMS = window_ms;
  }
  entry.UpdatedTS = batch_start;
  catalog_.Add(entry);
  // Set after Add, so that the new entry is already in the table when the flag asks for a flush.
  catalog_dirty_.store(true);
}

Status FileStore::Stop() {
  bool was_running = false;
  {
    // Released before the join below: the worker locks mu_ while archiving, so waiting for it with
    // the lock held could deadlock.
    std::lock_guard lock(mu_);
    // A later call finds nothing running: it closes what saves opened since
    // and writes a changed catalogue.
    stopped_ = true;
    was_running = is_running_;
    if (is_running_) {
      is_running_ = false;
      worker_->Cancel();
      close_queue_.Close();
    }
  }
  if (was_running) {
    if (auto report = worker_->Stop(std::chrono::minutes(1)); !report.Ok()) {
      log::Warn("archive worker did not stop in time");
      // The worker archives into this store.
      while (!worker_->Wait(std::chrono::seconds(1))) {
      }
    }
  }
  std::lock_guard lock(mu_);
  // These are batches the worker never received. They are closed, not archived.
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
  // Runs after the worker has ended and before the file lock is released, so the last catalogue
  // write still happens under that lock.
  FlushCatalogIfDirty();
  if (lock_fd_ >= 0) {
    if (::flock(lock_fd_, LOCK_UN) != 0) {
      log::Warn("failed to release lock", {{"error", disk::SystemError("flock", base_path_, errno)}});
    }
    ::close(lock_fd_);
    // Marks the lock as released, so a later Stop skips this block.
    lock_fd_ = -1;
  }
  return Ok();
}

}  // namespace qel::qelstore
