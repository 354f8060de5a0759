/*
 * Keeps a fractional token count per client and brings it up to date only when a request looks at
 * it, so no timer is needed. Allow finds or creates the bucket, refills it for the time passed and
 * takes one token, all under one lock. ClientOf touches no shared state; it drops the port, so
 * connections from one address map to the same text.
 */
#include "probes/measureserver/rate_limiter.h"

#include <algorithm>
#include <iterator>

namespace qel::measureserver {

RateLimiter::RateLimiter(Options options, const runtime::Clock& clock)
    : options_(options), clock_(clock) {}

void RateLimiter::Refill(Bucket& b, std::chrono::steady_clock::time_point now) const {
  // Allow reads the clock before it takes the lock, so a thread can arrive with a time older than
  // the bucket's; that must neither remove tokens nor move the time back.
  if (now <= b.updated) return;
  // With a 6-second interval, 3 seconds earn 0.5 of a token.
  double earned = double((now - b.updated).count()) / double(options_.interval.count());
  b.tokens = std::min(double(options_.burst), b.tokens + earned);
  b.updated = now;
}

bool RateLimiter::Allow(std::string_view client) {
  const auto now = clock_.Steady();
  std::lock_guard lock(mu_);
  auto it = buckets_.find(std::string(client));
  if (it == buckets_.end()) {
    if (buckets_.size() >= options_.max_clients) {
      // Forget the clients that are back to a full bucket: they lose nothing.
      for (auto b = buckets_.begin(); b != buckets_.end();) {
        Refill(b->second, now);
        b = b->second.tokens >= double(options_.burst) ? buckets_.erase(b) : std::next(b);
      }
      if (buckets_.size() >= options_.max_clients) return false;
    }
    it = buckets_.emplace(std::string(client), Bucket{double(options_.burst), now}).first;
  }
  Bucket& b = it->second;
  Refill(b, now);
  if (b.tokens < 1.0) return false;
  b.tokens -= 1.0;
  return true;
}

std::string RateLimiter::ClientOf(std::string_view remote) {
  std::string_view host = remote;
  if (host.starts_with('[')) {
    auto close = host.find(']');
    // In "[::1]:80" the bracket closes at index 4, so 3 characters from index 1 give "::1".
    host = host.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos &&
                                           host.find(':') == colon) {
    host = host.substr(0, colon);
  }
  constexpr std::string_view kMapped = "::ffff:";
  if (host.starts_with(kMapped) && host.find('.') != std::string_view::npos) {
    host.remove_prefix(kMapped.size());
  }
  return std::string(host);
}

}  // namespace qel::measureserver
