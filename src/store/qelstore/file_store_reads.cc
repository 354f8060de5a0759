// Reading stored records back. A window is read from the open batch's lines
// when it is the current one, else from its pending file, else from its
// archive (the pending file is removed only once its archive is in place, so
// a window being archived is always found). Only windows that have a file
// are visited: a read from long ago walks the days on disk, not every
// window since then.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "foundation/log/log.h"
#include "foundation/text/format.h"
#include "records/datasets/kinds/record_kinds.h"
#include "store/convert/convert.h"
#include "store/convert/line_scanner.h"
#include "store/qelstore/disk.h"
#include "store/qelstore/file_store.h"
#include "store/qelstore/layout.h"

namespace qel::qelstore {
namespace {

using layout::FloorTo;
using layout::kDayMs;
using layout::kPendingBatchFormat;

// Opens `path` for reading; -1 with errno set when it cannot.
int OpenRead(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

// Converts an owned stream; on failure the stream is closed here.
Expected<convert::ReadCloserPtr> ConvertOwned(convert::ReadCloserPtr source, convert::Format from,
                                              convert::Format to) {
  auto converted = convert::Convert(source, from, to);
  // The source may be null, which is how a window without files is passed in, so there is not
  // always something to close.
  if (!converted && source) (void)source->Close();
  return converted;
}

}  // namespace

// Works from file names alone and opens no batch. A folder that can't be listed is skipped, so the
// result may be short but the call doesn't fail.
std::vector<int64_t> FileStore::StoredWindowStarts(const std::string& key, int64_t from, int64_t to) const {
  std::vector<int64_t> starts;
  if (to < from) return starts;
  const std::string dataset_dir = base_path_ + "/" + key;
  auto days = disk::ListDirOrEmpty(dataset_dir);
  if (!days) return starts;
  for (const std::string& day_name : *days) {
    const int64_t day = layout::DayOf(day_name);
    // Keeps the days that overlap the range. For 90000000 to 100000000, day 0 ends at 86400000 and
    // is skipped, day 86400000 is kept, and day 172800000 begins too late.
    if (day < 0 || day + kDayMs <= from || day > to) continue;
    auto files = disk::ListDir(dataset_dir + "/" + day_name);
    if (!files) continue;
    for (const std::string& name : *files) {
      int64_t start = layout::PendingStart(name);
      if (start < 0) start = ArchiveStart(name);
      if (start >= from && start <= to) starts.push_back(start);
    }
  }
  // A window with both a pending file and an archive is found twice and must be read once. Sorting
  // brings the pair together for unique, and callers rely on the order for their binary search.
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  return starts;
}

Expected<convert::ReadCloserPtr> FileStore::OpenBatchFile(const std::string& key, int64_t start,
                                                         convert::Format wanted) {
  // A pending file wins over an archive of the same window.
  const std::string pending = PendingBatchPath(key, start);
  if (int fd = OpenRead(pending); fd >= 0) return ConvertOwned(convert::FdReader(fd), kPendingBatchFormat, wanted);
  // Only a missing file leads on to the archive. Any other failure, such as a denied permission,
  // is returned, because falling through could pass off existing data as absent.
  if (errno != ENOENT) {
    return Unexpected(text::Errorf("opening pending batch %s: %w", pending, disk::SystemError("open", pending, errno)));
  }
  const std::string archive = BatchFilePath(key, start);
  if (int fd = OpenRead(archive); fd >= 0) return ConvertOwned(convert::FdReader(fd), storage_format_, wanted);
  if (errno != ENOENT) {
    return Unexpected(text::Errorf("opening archived batch %s: %w", archive, disk::SystemError("open", archive, errno)));
  }
  // Neither file exists, for instance when retention removed the window after it was listed; the
  // reader then gets empty data rather than an error.
  return ConvertOwned(nullptr, wanted, wanted);
}

Expected<std::vector<datasets::RecordPtr>> FileStore::RecordsSince(const std::string& key,
                                                                   qeltime::Time since) {
  std::vector<datasets::RecordPtr> out;
  CatalogEntry entry;
  int64_t open_start = -1;
  std::vector<std::string> open_lines;
  {
    // The entry and the open batch's lines are copied together under mu_, and files are read after
    // it is released. If the batch is replaced meanwhile, its copied lines still serve this read.
    std::lock_guard lock(mu_);
    bool found = false;
    std::tie(entry, found) = catalog_.Dataset(key);
    if (!found || entry.BatchSizeMS == 0) return out;
    if (auto it = active_.find(key); it != active_.end()) {
      open_start = it->second->BatchStart();
      open_lines = it->second->RecordsSnapshot();
    }
  }
  if (entry.DatasetType.empty()) {
    return Unexpected(text::Sprintf("dataset type not recorded in catalog for %s", key));
  }
  const int64_t since_ms = since.UnixMilli();
  const int64_t now_ms = layout::NowMs(clock_);
  const qeltime::Time now = qeltime::Time::FromUnixMilli(now_ms);
  const int64_t window = entry.BatchSizeMS;
  // The range begins at the window holding `since`, not at `since` itself. With a 300000 ms window
  // and `since` at 450000, window 300000 is read and take drops its records before 450000.
  std::vector<int64_t> starts = StoredWindowStarts(key, FloorTo(since_ms, window), FloorTo(now_ms, window));
  // The open window is normally listed through its pending file. If that file wasn't found, its
  // start is inserted in sorted position, so the lines in memory are still returned and windows
  // stay in time order.
  if (!open_lines.empty() && open_start >= FloorTo(since_ms, window) && open_start <= FloorTo(now_ms, window) &&
      !std::binary_search(starts.begin(), starts.end(), open_start)) {
    starts.insert(std::upper_bound(starts.begin(), starts.end(), open_start), open_start);
  }

  // Decodes one line and keeps it if it is recent enough. A line that doesn't decode is logged and
  // skipped, so one bad line doesn't lose the rest of its window.
  auto take = [&](std::string_view line) {
    auto record = datasets::DecodeRecord(entry.DatasetType, line, kinds_);
    if (!record) {
      log::Warn("failed to decode record", {{"dataset", key}, {"error", record.error()}});
      return;
    }
    auto& meta = (*record)->Metadata();
    if (meta.Timestamp.UnixMilli() < since_ms) return;
    // Creation time is the moment of this read, one value for the whole call, and replaces
    // whatever the line decoded to.
    meta.CreationTS = now;
    meta.DatasetKey = key;
    out.push_back(std::move(*record));
  };
  for (int64_t start : starts) {
    // The copied lines replace the file for this window; reading both would return its records
    // twice.
    if (start == open_start && !open_lines.empty()) {
      for (const std::string& line : open_lines) take(line);
      continue;
    }
    auto stream = OpenBatchFile(key, start, kPendingBatchFormat);
    // A window that can't be opened is left out and the rest are still returned, unlike
    // RecordReader, which fails as a whole.
    if (!stream) continue;
    convert::internal::LineScanner scanner(**stream);
    std::string_view line;
    for (;;) {
      auto more = scanner.Next(line);
      if (!more) {
        log::Warn("error reading batch", {{"dataset", key}, {"error", more.error()}});
        // Ends this window only; records already taken from it stay in the result.
        break;
      }
      if (!*more) break;
      if (!line.empty()) take(line);
    }
    (void)(*stream)->Close();
  }
  return out;
}

// Returns whole windows as one stream. Records are not filtered by time, so the first window may
// bring some from before `start`.
Expected<convert::ReadCloserPtr> FileStore::RecordReader(const std::string& key, qeltime::Time start,
                                                         qeltime::Time end, convert::Format format) {
  if (start.IsZero()) return Unexpected("startTime is required");
  std::vector<convert::ReadCloserPtr> streams;
  int64_t window = 0;
  int64_t open_start = -1;
  std::string open_bytes;
  {
    std::lock_guard lock(mu_);
    window = catalog_.Dataset(key).first.BatchSizeMS;
    if (window > 0) {
      if (auto it = active_.find(key); it != active_.end()) {
        open_start = it->second->BatchStart();
        open_bytes = it->second->JSONLSnapshot();
      }
    }
  }
  // Without a window length no files can be located, so the answer is the conversion of an empty
  // list of streams.
  if (window <= 0) return convert::ConvertMany(streams, storage_format_, format);
  const int64_t start_ms = start.UnixMilli();
  const int64_t first = FloorTo(start_ms, window);
  // A missing end means one window length after `start`, not the end of its window. With a 300000
  // ms window and `start` at 450000, the end is 750000 and windows 300000 and 600000 are both
  // read.
  const int64_t end_ms = end.IsZero() ? start_ms + window : end.UnixMilli();
  // Windows start in [first, end_ms); the ones without stored data would
  // only add empty data, so they are not visited.
  std::vector<int64_t> starts = StoredWindowStarts(key, first, end_ms - 1);
  if (!open_bytes.empty() && open_start >= first && open_start < end_ms &&
      !std::binary_search(starts.begin(), starts.end(), open_start)) {
    starts.insert(std::upper_bound(starts.begin(), starts.end(), open_start), open_start);
  }
  // Closes the streams gathered so far, since the caller receives only the error and could not
  // close them.
  auto fail = [&](Error e) -> Expected<convert::ReadCloserPtr> {
    for (auto& s : streams) (void)s->Close();
    return Unexpected(std::move(e));
  };
  // Each window is brought to the storage format first, because ConvertMany takes one source
  // format for all its streams. The starts hold no duplicates, so open_bytes is moved out at most
  // once.
  for (int64_t s : starts) {
    Expected<convert::ReadCloserPtr> stream =
        s == open_start && !open_bytes.empty()
            ? ConvertOwned(convert::StringReader(std::move(open_bytes)), kPendingBatchFormat, storage_format_)
            : OpenBatchFile(key, s, storage_format_);
    if (!stream) return fail(stream.error());
    streams.push_back(std::move(*stream));
  }
  auto result = convert::ConvertMany(streams, storage_format_, format);
  if (!result) return fail(result.error());
  return result;
}

}  // namespace qel::qelstore
