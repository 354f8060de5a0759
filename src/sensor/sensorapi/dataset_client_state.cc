/*
 * Keeps a creation-time cursor for each dataset and client in nested maps under one shared mutex.
 * A lookup copies the cursor under the shared lock, releases it, then takes the exclusive lock to
 * stamp the access, because a shared_mutex can't be upgraded in place. An update creates or
 * advances the entry and, when a dataset is full, picks a victim by those same access stamps.
 */
#include "sensor/sensorapi/dataset_client_state.h"

#include <mutex>

namespace qel::sensorapi {

DatasetClientState::DatasetClientState(size_t max_entries, runtime::Clock clock)
    : max_entries_(max_entries), clock_(std::move(clock)) {}

qeltime::Time DatasetClientState::MaxCreationTS(const std::string& dataset,
                                                const std::string& client) {
  qeltime::Time cursor;
  {
    std::shared_lock lock(mu_);
    auto ds = datasets_.find(dataset);
    if (ds == datasets_.end()) return {};
    auto entry = ds->second.find(client);
    if (entry == ds->second.end()) return {};
    cursor = entry->second.MaxCreationTS;
  }
  std::unique_lock lock(mu_);
  // The entry may have been evicted in between; then there is nothing to
  // stamp, and the cursor read stands for this one read.
  auto ds = datasets_.find(dataset);
  if (ds != datasets_.end()) {
    auto entry = ds->second.find(client);
    if (entry != ds->second.end()) entry->second.LastAccessed = qeltime::New(clock_.Now());
  }
  return cursor;
}

void DatasetClientState::UpdateMaxCreationTS(const std::string& dataset, const std::string& client,
                                             qeltime::Time t) {
  std::unique_lock lock(mu_);
  // Indexing creates an empty client map for a dataset seen for the first time; the lookups use
  // find, so they add nothing.
  auto& clients = datasets_[dataset];
  const qeltime::Time now = qeltime::New(clock_.Now());
  auto entry = clients.find(client);
  if (entry != clients.end()) {
    // Updates may arrive out of order: with the cursor at 500, a late 400 is ignored but still
    // refreshes the access stamp.
    if (t.After(entry->second.MaxCreationTS)) entry->second.MaxCreationTS = t;
    entry->second.LastAccessed = now;
    return;
  }
  // Erasing another client's node leaves the clients reference valid for the emplace below.
  if (clients.size() >= max_entries_) EvictOldestEntryForDataset(dataset);
  clients.emplace(client, DatasetStateEntry{t, now});
}

void DatasetClientState::EvictOldestEntryForDataset(const std::string& dataset) {
  auto ds = datasets_.find(dataset);
  if (ds == datasets_.end() || ds->second.empty()) return;
  auto oldest = ds->second.begin();
  for (auto it = ds->second.begin(); it != ds->second.end(); ++it) {
    // The strict comparison keeps the first client in key order when stamps are equal.
    if (it->second.LastAccessed.Before(oldest->second.LastAccessed)) oldest = it;
  }
  ds->second.erase(oldest);
}

size_t DatasetClientState::Clients(const std::string& dataset) const {
  std::shared_lock lock(mu_);
  auto ds = datasets_.find(dataset);
  return ds == datasets_.end() ? 0 : ds->second.size();
}

}  // namespace qel::sensorapi
