/*
 * Remembers the last positive download and upload rate per network and decides whether they may
 * still be used. Update and Seed both write through set, which merges the new rates into the entry
 * and makes room when the map is full. Resolve reads through get, which rejects entries that are
 * too old or not newer than the last failure, and then turns the entry's date into an age. The map
 * has no lock, so callers must hold the owner's.
 */
#include "records/datasets/sets/speed_cache.h"

#include <utility>
#include <vector>

#include "foundation/log/log.h"
#include "records/datasets/kinds/event_records.h"

namespace qel::datasets {

void speedCache::Update(std::optional<uint32_t> download, std::optional<uint32_t> upload,
                        const std::string& identity, qeltime::Time now) {
  set(download, upload, identity, now);
}

void speedCache::set(std::optional<uint32_t> download, std::optional<uint32_t> upload,
                     const std::string& identity, qeltime::Time t) {
  if (identity.empty()) return;
  auto existing = entries_.find(identity);
  // The merge works on a copy, so the early return below leaves the cache as it was.
  speedEntry entry = existing != entries_.end() ? existing->second : speedEntry{};
  bool replaced = false;
  // A rate of 0 is treated like a missing one. With 50000/10000 stored, an update of 80000 and no
  // upload gives 80000/10000 with the new date.
  if (download && *download > 0) {
    entry.downloadKbps = download;
    replaced = true;
  }
  if (upload && *upload > 0) {
    entry.uploadKbps = upload;
    replaced = true;
  }
  if (!replaced) return;
  // A rate not given keeps its earlier value and counts as recorded now.
  entry.recordedAt = t;
  // Only a new network can evict; refreshing a known one leaves the others in place. The map is
  // not empty here, so begin() is a valid starting point.
  if (existing == entries_.end() && entries_.size() >= kMaxNetworks) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.recordedAt.Before(oldest->second.recordedAt)) oldest = it;
    }
    entries_.erase(oldest);
  }
  entries_[identity] = entry;
  log::Debug("speed cache updated", {{"download_kbps", download.value_or(0)},
                                     {"upload_kbps", upload.value_or(0)},
                                     {"dim_hash", identity}});
}

void speedCache::Seed(std::span<const RecordPtr> records) {
  // The latest record of each network, networks in the order first seen.
  std::vector<std::pair<std::string, const SpeedRecord*>> latest;
  for (const RecordPtr& record : records) {
    // Gives null for records of another type and for null pointers, and both are skipped.
    const auto* speed = dynamic_cast<const SpeedRecord*>(record.get());
    if (speed == nullptr || !speed->Dims ||
        speed->Dims->Utilization.NetworkState != NetworkStateContent ||
        (!speed->DownloadKbps && !speed->UploadKbps)) {
      continue;
    }
    std::string identity = speed->Dims->Network.Hash();
    auto it = latest.begin();
    while (it != latest.end() && it->first != identity) ++it;
    if (it == latest.end()) {
      latest.emplace_back(std::move(identity), speed);
    } else if (speed->Meta.Timestamp.After(it->second->Meta.Timestamp)) {
      // Needs a strictly later timestamp, so of two equal ones the first seen stays.
      it->second = speed;
    }
  }
  for (const auto& [identity, speed] : latest) {
    set(speed->DownloadKbps, speed->UploadKbps, identity, speed->Meta.Timestamp);
  }
  log::Debug("speed cache seeded", {{"networks", latest.size()}});
}

// The result points into the map and holds only until that entry is erased, so use it under the
// same lock.
const speedEntry* speedCache::get(qeltime::Time failure, const std::string& identity,
                                  qeltime::Time now) const {
  if (identity.empty()) return nullptr;
  auto it = entries_.find(identity);
  if (it == entries_.end()) return nullptr;
  const speedEntry& entry = it->second;
  const std::chrono::nanoseconds age = now.Sub(entry.recordedAt);
  // An age of exactly 24 hours still passes.
  if (age > kMaxAge) {
    log::Debug("speed cache miss: measurement too old", {{"age", age}});
    return nullptr;
  }
  // An entry dated at the same instant as the failure counts as superseded.
  if (entry.recordedAt.After(failure)) return &entry;
  log::Debug("speed cache miss: superseded by failure",
             {{"recorded_at", entry.recordedAt.ToSys()}, {"failure_time", failure.ToSys()}});
  return nullptr;
}

SpeedLookup speedCache::Resolve(qeltime::Time failure, const std::string& identity,
                                std::chrono::nanoseconds interval, qeltime::Time now) const {
  const speedEntry* entry = get(failure, identity, now);
  if (entry == nullptr) return {};
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.Sub(entry->recordedAt)).count();
  const auto interval_ms = std::chrono::duration_cast<std::chrono::milliseconds>(interval).count();
  // An entry dated after `now` (a seeded record from a clock that has since
  // gone back) counts as fresh rather than wrapping to a huge age.
  uint64_t age = elapsed > 0 ? static_cast<uint64_t>(elapsed) : 0;
  // With a 1000 ms interval, 999 ms gives age 0, 1000 ms gives 1000 and 90 s gives 90000.
  if (elapsed < interval_ms) age = 0;
  return SpeedLookup{entry->downloadKbps, entry->uploadKbps, age};
}

}  // namespace qel::datasets
