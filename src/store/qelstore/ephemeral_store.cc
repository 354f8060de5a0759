/*
 * Records which datasets were saved and when while dropping the records themselves, and chooses
 * between this store and the file store. Saving folds type, newest time and save moment into one
 * catalogue entry; reading still runs the converter, with no source.
 */
#include "store/qelstore/ephemeral_store.h"

#include "store/convert/convert.h"
#include "store/qelstore/file_store.h"

namespace qel::qelstore {

Expected<convert::ReadCloserPtr> EphemeralStore::RecordReader(const std::string&, qeltime::Time,
                                                              qeltime::Time,
                                                              convert::Format format) {
  // A null source stands for no data, so the caller still gets a stream in the format asked for.
  convert::ReadCloserPtr none;
  return convert::Convert(none, convert::Format{}, format);
}

Status EphemeralStore::SaveRecords(const std::string& key,
                                   const std::vector<datasets::RecordPtr>& records) {
  if (records.empty()) return Ok();
  auto [entry, found] = catalog_.Dataset(key);
  if (!found) {
    entry = CatalogEntry{};
    entry.Dataset = key;
    entry.DatasetType = records.front() ? records.front()->Type() : std::string();
  }
  // Only the last record can move the newest time, and only forwards: with 5000 stored, a last
  // record at 4000 leaves 5000.
  if (const auto& last = records.back()) {
    int64_t ts = last->Metadata().Timestamp.UnixMilli();
    if (!last->Metadata().Timestamp.IsZero() && ts > entry.LastRecordMS) entry.LastRecordMS = ts;
  }
  entry.UpdatedTS = qeltime::Time::Now().UnixMilli();
  catalog_.Add(entry);
  return Ok();
}

Expected<std::unique_ptr<DataStore>> NewDataStore(const DataStoreType& type,
                                                  const std::string& base_path) {
  if (type == DataStoreTypeEphemeral) return std::unique_ptr<DataStore>(new EphemeralStore());
  auto store = NewFileStore(base_path, convert::Format{convert::FormatType::JSONLines, true});
  if (!store) return Unexpected(store.error());
  return std::unique_ptr<DataStore>(std::move(*store));
}

}  // namespace qel::qelstore
