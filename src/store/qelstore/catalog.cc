/*
 * Keeps the dataset table and its change time in memory behind one reader-writer lock, and
 * converts both to and from JSON. Readers share the lock and leave with copies; Add, Filter and
 * UnmarshalJSON take it alone. The JSON methods work through a separate CatalogFile, so encoding
 * and parsing happen outside the lock.
 */
#include "store/qelstore/catalog.h"

#include <mutex>

#include "foundation/json/json.h"
#include "foundation/qeltime/time.h"

namespace qel::qelstore {
namespace {

// The file's shape: both members always written.
struct CatalogFile {
  std::map<std::string, CatalogEntry> datasets;
  int64_t updated_ts = 0;

  static constexpr auto kJsonFields = std::tuple{
      json::Field("datasets", &CatalogFile::datasets),
      json::Field("updated_ts", &CatalogFile::updated_ts),
  };
};

}  // namespace

void Catalog::Add(const CatalogEntry& entry) {
  std::unique_lock lock(mu_);
  datasets_[entry.Dataset] = entry;
  updated_ts_ = qeltime::Time::Now().UnixMilli();
}

std::pair<CatalogEntry, bool> Catalog::Dataset(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = datasets_.find(key);
  if (it == datasets_.end()) return {CatalogEntry{}, false};
  return {it->second, true};
}

std::vector<std::string> Catalog::DatasetNames() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> names;
  names.reserve(datasets_.size());
  for (const auto& [key, entry] : datasets_) names.push_back(key);
  return names;
}

std::vector<CatalogEntry> Catalog::Entries() const {
  std::shared_lock lock(mu_);
  std::vector<CatalogEntry> entries;
  entries.reserve(datasets_.size());
  for (const auto& [key, entry] : datasets_) entries.push_back(entry);
  return entries;
}

// `keep` runs under the exclusive lock, so it must not call back into this catalogue, which would
// deadlock. updated_ts_ stays as it was, even when entries are removed.
std::vector<std::string> Catalog::Filter(const std::function<bool(const std::string&, CatalogEntry&)>& keep) {
  std::unique_lock lock(mu_);
  std::vector<std::string> removed;
  for (auto it = datasets_.begin(); it != datasets_.end();) {
    if (keep(it->first, it->second)) {
      ++it;
    } else {
      // The key is copied before erase destroys it.
      removed.push_back(it->first);
      it = datasets_.erase(it);
    }
  }
  return removed;
}

int64_t Catalog::UpdatedTS() const {
  std::shared_lock lock(mu_);
  return updated_ts_;
}

std::string Catalog::MarshalJSON() const {
  CatalogFile file;
  {
    // Both members are copied under one lock, so the time written belongs to the table written.
    std::shared_lock lock(mu_);
    file.datasets = datasets_;
    file.updated_ts = updated_ts_;
  }
  // Entries hold only texts and integers: encoding cannot fail.
  return json::Marshal(file).value_or("{}");
}

Status Catalog::UnmarshalJSON(std::string_view text) {
  CatalogFile file;
  // Parsing into a local first means a failure returns before the live table is touched.
  if (Status s = json::Unmarshal(text, file); !s) return s;
  std::unique_lock lock(mu_);
  datasets_ = std::move(file.datasets);
  updated_ts_ = file.updated_ts;
  return Ok();
}

}  // namespace qel::qelstore
