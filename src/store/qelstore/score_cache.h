// scoreCache: the window scores of the summary, reused within one wall-clock
// second on one network.
//
// It holds at most one entry per window length, all for one network: storing
// an entry for another network first drops every entry. A hit needs the same
// network and exactly the same cache time (the window start cut to the whole
// second), so a computed window is reused only by requests in the same second.
// Get takes the read lock and Set the write lock; any thread. Two builds in
// one second may both compute a window; the later Set wins.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "foundation/qeltime/time.h"

namespace qel::qelstore {

struct QelScore;

class scoreCache {
 public:
  // The entry of `window_ms` when it belongs to `network_hash` and was stored
  // with `cache_time`; null otherwise.
  std::shared_ptr<const QelScore> Get(std::string_view network_hash, int64_t window_ms,
                                      const qeltime::Time& cache_time) const;
  // Stores `score` for `window_ms`, after dropping every entry when
  // `network_hash` is not the cache's network.
  void Set(const std::string& network_hash, int64_t window_ms, const qeltime::Time& cache_time,
           std::shared_ptr<const QelScore> score);

 private:
  struct Entry {
    std::shared_ptr<const QelScore> score;
    qeltime::Time cache_time;
  };

  mutable std::shared_mutex mu_;
  std::string network_hash_;          // under mu_
  std::map<int64_t, Entry> entries_;  // under mu_
};

}  // namespace qel::qelstore
