// The file store's catalogue: per dataset, what is stored and how long it is
// kept. Persisted as "catalog.json" and served in the same JSON form.
//
// An entry is a value: to change one, take a copy (Dataset), change it and
// put it back (Add); an entry in the table is never changed in place, so a
// copy handed out stays consistent. All members are safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "foundation/errors/error.h"
#include "foundation/json/fields.h"

namespace qel::qelstore {

struct CatalogEntry {
  std::string Dataset;      // the dataset key, such as "responsiveness_1s"
  std::string DatasetType;  // the records' type; needed to decode stored lines
  int64_t ArchivedBytes = 0;
  int64_t BatchStartMS = 0;  // start of the oldest archived batch
  int64_t BatchEndMS = 0;    // start (not end) of the newest archived batch
  int64_t LastRecordMS = 0;  // timestamp of the newest record written
  int64_t BatchSizeMS = 0;   // the window length; set once, when first known
  int64_t RetentionMS = 0;   // 0: archives are never pruned
  int64_t UpdatedTS = 0;

  static constexpr auto kJsonFields = std::tuple{
      json::Field("Dataset", &CatalogEntry::Dataset, json::kOmitEmpty),
      json::Field("DatasetType", &CatalogEntry::DatasetType, json::kOmitEmpty),
      json::Field("ArchivedBytes", &CatalogEntry::ArchivedBytes, json::kOmitEmpty),
      json::Field("BatchStartMS", &CatalogEntry::BatchStartMS, json::kOmitEmpty),
      json::Field("BatchEndMS", &CatalogEntry::BatchEndMS, json::kOmitEmpty),
      json::Field("LastRecordMS", &CatalogEntry::LastRecordMS, json::kOmitEmpty),
      json::Field("BatchSizeMS", &CatalogEntry::BatchSizeMS, json::kOmitEmpty),
      json::Field("RetentionMS", &CatalogEntry::RetentionMS, json::kOmitEmpty),
      json::Field("UpdatedTS", &CatalogEntry::UpdatedTS, json::kOmitEmpty),
  };
  friend bool operator==(const CatalogEntry&, const CatalogEntry&) = default;
};

class Catalog {
 public:
  // An empty catalogue, UpdatedTS 0 (NewCatalog).
  Catalog() = default;

  // Puts `entry` under its Dataset key, replacing any earlier one, and sets
  // UpdatedTS to now.
  void Add(const CatalogEntry& entry);
  // A copy of the key's entry and true, or an empty entry and false.
  std::pair<CatalogEntry, bool> Dataset(const std::string& key) const;
  // The keys, in no particular order.
  std::vector<std::string> DatasetNames() const;
  // Copies of every entry.
  std::vector<CatalogEntry> Entries() const;
  int64_t UpdatedTS() const;

  // Calls `keep` on each key and entry (which it may change); entries for
  // which it answers false are removed. Their keys are returned. Used while
  // loading, to drop entries no dataset could have.
  std::vector<std::string> Filter(const std::function<bool(const std::string&, CatalogEntry&)>& keep);

  // {"datasets":{key: entry, ... sorted},"updated_ts":N} on one line, without
  // a line feed; entries leave out zero and empty fields.
  std::string MarshalJSON() const;
  // Replaces the table and UpdatedTS from that form; a missing or null
  // "datasets" is an empty table, unknown members are ignored. Fails with the
  // JSON reader's error (the catalogue is then unchanged).
  Status UnmarshalJSON(std::string_view text);

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, CatalogEntry> datasets_;
  int64_t updated_ts_ = 0;
};

}  // namespace qel::qelstore
