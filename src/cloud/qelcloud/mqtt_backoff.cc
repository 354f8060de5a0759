/*
 * Computes reconnect delays: BackoffWait adds jitter to BackoffBase's exponential step, while
 * NextReconnectPause doubles the pause it is given.
 */
#include "cloud/qelcloud/mqtt_backoff.h"

#include <algorithm>
#include <cmath>

#include "foundation/random/random.h"

namespace qel::qelcloud {

std::chrono::nanoseconds BackoffBase(int64_t retry_count) {
  const double exponent = static_cast<double>(std::min<int64_t>(10, retry_count));
  const double base = 500'000'000.0 * std::pow(1.5, exponent);
  return std::chrono::nanoseconds(static_cast<int64_t>(base));
}

std::chrono::nanoseconds BackoffWait(int64_t retry_count, const UniformInt& uniform) {
  const std::chrono::nanoseconds base = BackoffBase(retry_count);
  const int64_t half = base.count() / 2;
  // Bases under 2 ns leave no range to draw from, and uniform needs n above zero.
  const int64_t jitter = half > 0 ? uniform(half) : 0;
  return std::min(base + std::chrono::nanoseconds(jitter), kMaxBackoffWait);
}

std::chrono::nanoseconds NextReconnectPause(std::chrono::nanoseconds pause,
                                            std::chrono::nanoseconds max) {
  // Testing against half of max first keeps the doubling from overflowing: with max 30 s, 8 s
  // gives 16 s, then 30 s.
  if (pause >= max / 2) return max;
  return pause * 2;
}

int64_t RandomInt(int64_t n) { return random::Below(n); }

}  // namespace qel::qelcloud
