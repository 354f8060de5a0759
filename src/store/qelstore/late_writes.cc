// Records for a window that is no longer the open one: an aggregate's
// catch-up after a restart (its last window was archived when the store
// opened) or a wall clock stepped back. They are added to what the window
// holds on disk, so nothing reported saved is dropped.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/fs/file_system.h"
#include "foundation/fs/folders.h"
#include "foundation/log/log.h"
#include "foundation/text/format.h"
#include "store/convert/convert.h"
#include "store/convert/line_scanner.h"
#include "store/convert/stream.h"
#include "store/qelstore/disk.h"
#include "store/qelstore/file_store.h"
#include "store/qelstore/layout.h"

namespace qel::qelstore {
namespace {

using layout::kPendingBatchFormat;

// The records as pending-file lines.
Expected<std::string> EncodeLines(std::span<const datasets::RecordPtr> records) {
  std::string lines;
  for (const auto& record : records) {
    if (!record) continue;
    const size_t mark = lines.size();
    if (Status s = record->AppendEncoded(lines); !s) {
      lines.resize(mark);
      return Unexpected(text::Errorf("failed to encode record: %w", s.error()));
    }
    lines += '\n';
  }
  return lines;
}

Status AppendToFile(fs::FileSystem& files, const std::string& path, std::string_view data) {
  auto fd = disk::OpenForAppend(files, path);
  if (!fd) return Unexpected(fd.error());
  Status result = fs::WriteAll(files, *fd, path, data);
  if (Status closed = files.Close(*fd, path); !closed && result) result = closed;
  return result;
}

}  // namespace

Status FileStore::WriteLate(const std::string& key, int64_t start, std::span<const datasets::RecordPtr> records) {
  auto lines = EncodeLines(records);
  if (!lines) return Unexpected(lines.error());
  if (lines->empty()) return Ok();
  std::lock_guard archiving(archive_mu_);
  const std::string archive = BatchFilePath(key, start);
  if (disk::Exists(archive)) {
    // A gzip file may hold several members, read back as one text: the
    // archive becomes its old bytes followed by a member of the new lines,
    // replaced in one rename.
    auto old = disk::ReadFile(archive);
    if (!old) return Unexpected(text::Errorf("failed to extend archived batch: %w", old.error()));
    convert::ReadCloserPtr source = convert::StringReader(*lines);
    auto member = convert::Convert(source, kPendingBatchFormat, storage_format_);
    if (!member) return Unexpected(text::Errorf("failed to extend archived batch: %w", member.error()));
    auto compressed = convert::ReadAll(**member);
    (void)(*member)->Close();
    if (!compressed) return Unexpected(text::Errorf("failed to extend archived batch: %w", compressed.error()));
    if (Status s = disk::WriteFileAtomic(files_, archive, *old + *compressed); !s) {
      return Unexpected(text::Errorf("failed to extend archived batch: %w", s.error()));
    }
    {
      std::lock_guard lock(mu_);
      auto [entry, found] = catalog_.Dataset(key);
      if (found) {
        entry.ArchivedBytes += static_cast<int64_t>(compressed->size());
        catalog_.Add(entry);
        catalog_dirty_.store(true);
      }
    }
    log::Debug("added records to archived batch",
               {{"dataset", key}, {"batch_start", start}, {"count", static_cast<int64_t>(records.size())}});
    return Ok();
  }
  const std::string pending = PendingBatchPath(key, start);
  const bool created = !disk::Exists(pending);
  if (Status s = fs::MakeDirs(files_, BatchDirPath(key, start)); !s) {
    return Unexpected(text::Errorf("failed to create batch directory: %w", s.error()));
  }
  if (Status s = AppendToFile(files_, pending, *lines); !s) {
    return Unexpected(text::Errorf("failed to write records to batch: %w", s.error()));
  }
  log::Debug("added records to pending batch",
             {{"dataset", key}, {"batch_start", start}, {"count", static_cast<int64_t>(records.size())}});
  if (!created) return Ok();  // queued already, or left pending for the next start
  std::lock_guard lock(mu_);
  if (is_running_ && !close_queue_.TrySend(std::make_shared<ActiveRecordBatch>(-1, "", start, key))) {
    log::Warn("close queue full", {{"dataset", key}});
  }
  return Ok();
}

int64_t FileStore::NewestRecordMsInWindow(const std::string& key, const std::string& type, int64_t start) {
  if (type.empty()) return 0;
  auto stream = OpenBatchFile(key, start, kPendingBatchFormat);
  if (!stream) return 0;
  int64_t newest = 0;
  convert::internal::LineScanner scanner(**stream);
  std::string_view line;
  for (;;) {
    auto more = scanner.Next(line);
    if (!more || !*more) break;
    if (line.empty()) continue;
    auto record = datasets::DecodeRecord(type, line, kinds_);
    if (record && !(*record)->Metadata().Timestamp.IsZero()) {
      newest = std::max(newest, (*record)->Metadata().Timestamp.UnixMilli());
    }
  }
  (void)(*stream)->Close();
  return newest;
}

}  // namespace qel::qelstore
