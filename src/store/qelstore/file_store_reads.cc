// Reading stored records back: per window, the open batch's lines, else the
// archive, else the pending file. A line that does not decode (a torn last
// line after a crash, a corrupt byte) is skipped with a warning and the rest
// of the batch is read.
#include <algorithm>
#include <cstring>

#include "foundation/log/log.h"
#include "foundation/text/format.h"
#include "records/datasets/record_kinds.h"
#include "store/convert/convert.h"
#include "store/qelstore/disk.h"
#include "store/qelstore/file_store.h"

namespace qel::qelstore {
namespace {

constexpr int64_t kDayMs = 24 * 3600 * 1000;
const convert::Format kPending{convert::FormatType::JSONLines, false};

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    out += l;
    out += '\n';
  }
  return out;
}

}  // namespace

std::vector<int64_t> FileStore::StoredBatchStarts(const std::string& key, int64_t from) const {
  std::vector<int64_t> starts;
  const std::string dataset_dir = base_path_ + "/" + key;
  auto days = disk::ListDir(dataset_dir);
  if (!days) return starts;
  const int64_t from_day = from - (((from % kDayMs) + kDayMs) % kDayMs);
  for (const std::string& day_name : *days) {
    int64_t day = disk::NumberWithSuffix(day_name, "");
    if (day < 0 || day < from_day) continue;
    auto files = disk::ListDir(dataset_dir + "/" + day_name);
    if (!files) continue;
    for (const std::string& name : *files) {
      int64_t start = disk::NumberWithSuffix(name, kPending.Extension());
      if (start < 0) start = disk::NumberWithSuffix(name, storage_format_.Extension());
      if (start >= from) starts.push_back(start);
    }
  }
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  return starts;
}

Expected<convert::ReadCloserPtr> FileStore::WindowLines(const std::string& key, int64_t start) {
  {
    std::lock_guard lock(mu_);
    if (auto it = active_.find(key); it != active_.end() && it->second->BatchStart() == start) {
      return convert::StringReader(JoinLines(it->second->RecordsSnapshot()));
    }
  }
  const std::string archive = BatchFilePath(key, start);
  if (auto file = convert::OpenFile(archive)) {
    convert::ReadCloserPtr source = std::move(*file);
    return convert::Convert(source, storage_format_, kPending);
  }
  auto pending = convert::OpenFile(PendingBatchPath(key, start));
  if (!pending) return convert::ReadCloserPtr();
  return std::move(*pending);
}

Expected<std::vector<datasets::RecordPtr>> FileStore::RecordsSince(const std::string& key,
                                                                   qeltime::Time since) {
  std::vector<datasets::RecordPtr> out;
  CatalogEntry entry;
  {
    std::lock_guard lock(mu_);
    bool found = false;
    std::tie(entry, found) = catalog_.Dataset(key);
    if (!found || entry.BatchSizeMS == 0) return out;
  }
  if (entry.DatasetType.empty()) {
    return Unexpected(text::Sprintf("dataset type not recorded in catalog for %s", key));
  }
  const int64_t since_ms = since.IsZero() ? INT64_MIN / 2 : since.UnixMilli();
  int64_t from = since_ms - (((since_ms % entry.BatchSizeMS) + entry.BatchSizeMS) % entry.BatchSizeMS);
  std::vector<int64_t> starts = StoredBatchStarts(key, from);
  {
    std::lock_guard lock(mu_);
    if (auto it = active_.find(key); it != active_.end() && it->second->BatchStart() >= from &&
                                     !std::binary_search(starts.begin(), starts.end(), it->second->BatchStart())) {
      starts.push_back(it->second->BatchStart());
    }
  }
  const qeltime::Time now = qeltime::Time::FromUnixMilli(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch()).count());
  for (int64_t start : starts) {
    auto lines = WindowLines(key, start);
    if (!lines || !*lines) continue;
    convert::ReadCloser& stream = **lines;
    std::string pending;
    char buf[16384];
    bool ended = false;
    while (!ended) {
      auto n = stream.Read(buf);
      if (!n) {
        log::Warn("error reading batch", {{"dataset", key}, {"error", n.error()}});
      }
      if (!n || *n == 0) {
        ended = true;
        if (pending.empty()) break;
        pending += '\n';  // a last line without its line feed
      } else {
        pending.append(buf, *n);
      }
      size_t at = 0;
      for (size_t nl; (nl = pending.find('\n', at)) != std::string::npos; at = nl + 1) {
        std::string_view line(pending.data() + at, nl - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        auto record = datasets::DecodeRecord(entry.DatasetType, line, kinds_);
        if (!record) {
          log::Warn("failed to decode record", {{"dataset", key}, {"error", record.error()}});
          continue;
        }
        if ((*record)->Metadata().Timestamp.UnixMilli() < since_ms) continue;
        (*record)->Metadata().CreationTS = now;
        (*record)->Metadata().DatasetKey = key;
        out.push_back(std::move(*record));
      }
      pending.erase(0, at);
    }
    (void)stream.Close();
  }
  return out;
}

Expected<convert::ReadCloserPtr> FileStore::RecordReader(const std::string& key, qeltime::Time start,
                                                         qeltime::Time end, convert::Format format) {
  int64_t window = 0;
  {
    std::lock_guard lock(mu_);
    window = catalog_.Dataset(key).first.BatchSizeMS;
  }
  std::vector<convert::ReadCloserPtr> sources;
  if (window > 0) {
    const int64_t start_ms = start.UnixMilli();
    const int64_t end_ms = end.UnixMilli();
    const int64_t from = start_ms - (((start_ms % window) + window) % window);
    std::vector<int64_t> starts = StoredBatchStarts(key, from);
    {
      std::lock_guard lock(mu_);
      if (auto it = active_.find(key); it != active_.end()) starts.push_back(it->second->BatchStart());
    }
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    for (int64_t s : starts) {
      if (s < from || s > end_ms) continue;
      auto lines = WindowLines(key, s);
      if (lines && *lines) sources.push_back(std::move(*lines));
    }
  }
  return convert::ConvertMany(sources, kPending, format);
}

}  // namespace qel::qelstore
