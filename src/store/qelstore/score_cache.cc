/*
 * Looks up and replaces window scores under a shared mutex; a stale entry is not expired but
 * simply fails the time comparison until overwritten.
 */
#include "store/qelstore/score_cache.h"

#include <mutex>

namespace qel::qelstore {

std::shared_ptr<const QelScore> scoreCache::Get(std::string_view network_hash, int64_t window_ms,
                                                const qeltime::Time& cache_time) const {
  std::shared_lock lock(mu_);
  if (network_hash != network_hash_) return nullptr;
  auto it = entries_.find(window_ms);
  if (it == entries_.end() || !(it->second.cache_time == cache_time)) return nullptr;
  return it->second.score;
}

void scoreCache::Set(const std::string& network_hash, int64_t window_ms,
                     const qeltime::Time& cache_time, std::shared_ptr<const QelScore> score) {
  std::unique_lock lock(mu_);
  // One hash stands for the whole map, so entries of the former network must go before it changes.
  if (network_hash != network_hash_) {
    network_hash_ = network_hash;
    entries_.clear();
  }
  entries_[window_ms] = Entry{std::move(score), cache_time};
}

}  // namespace qel::qelstore
