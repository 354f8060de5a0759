// speedCache: the last content speed test rates of each network, so that
// every second on a network can carry a speed score although speed tests are
// rare. Keyed by the network identity (the network sub-hash of the
// dimensions); at most kMaxNetworks networks, the one recorded longest ago
// giving way to a new one.
//
// No lock of its own: the owning dataset guards it with its lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "foundation/qeltime/time.h"
#include "records/datasets/kinds/record.h"

namespace qel::datasets {

struct speedEntry {
  std::optional<uint32_t> downloadKbps;
  std::optional<uint32_t> uploadKbps;
  qeltime::Time recordedAt;
};

// What a second gets from the cache: the rates and their age in whole ms (0
// when measured within the second's own interval); all absent on a miss.
struct SpeedLookup {
  std::optional<uint32_t> DownloadKbps;
  std::optional<uint32_t> UploadKbps;
  std::optional<uint64_t> AgeMs;
};

class speedCache {
 public:
  static constexpr size_t kMaxNetworks = 5;
  // Entries recorded longer ago than this are not used.
  static constexpr std::chrono::hours kMaxAge{24};

  // A content test's rates on network `identity`, recorded at `now`.
  void Update(std::optional<uint32_t> download, std::optional<uint32_t> upload,
              const std::string& identity, qeltime::Time now);

  // Fills the cache from buffered records: of the content speed records
  // (network state 6) that carry a rate, the latest of each network, dated
  // with its timestamp. Other records are ignored.
  void Seed(std::span<const RecordPtr> records);

  // The entry of `identity` when it is under 24 hours old at `now` and was
  // recorded after `failure` (the last failed speed test; the zero time for
  // none), with its age; a second of `interval` counts an age below the
  // interval as 0.
  SpeedLookup Resolve(qeltime::Time failure, const std::string& identity,
                      std::chrono::nanoseconds interval, qeltime::Time now) const;

  const std::map<std::string, speedEntry>& entries() const { return entries_; }

 private:
  // Replaces the rates given (each only when above 0) and dates the entry
  // `t`; nothing when neither rate is given or `identity` is empty. A new
  // network beyond kMaxNetworks evicts the one with the earliest date.
  void set(std::optional<uint32_t> download, std::optional<uint32_t> upload,
           const std::string& identity, qeltime::Time t);
  const speedEntry* get(qeltime::Time failure, const std::string& identity,
                        qeltime::Time now) const;

  std::map<std::string, speedEntry> entries_;
};

}  // namespace qel::datasets
