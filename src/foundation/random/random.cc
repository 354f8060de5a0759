#include "foundation/random/random.h"

#include <algorithm>
#include <mutex>
#include <random>

namespace qel::random {

double Process() {
  static std::mutex mu;
  static std::mt19937_64 generator{std::random_device{}()};
  uint64_t bits;
  {
    std::lock_guard lock(mu);
    bits = generator();
  }
  return static_cast<double>(bits >> 11) * 0x1.0p-53;
}

int64_t Below(int64_t n, const Source& source) {
  if (n <= 0) return 0;
  const double u = source ? source() : Process();
  // u < 1, but u * n may round up to n for large n: keep the result below n.
  return std::clamp<int64_t>(static_cast<int64_t>(u * static_cast<double>(n)), 0, n - 1);
}

std::chrono::nanoseconds DurationBelow(std::chrono::nanoseconds d, const Source& source) {
  return std::chrono::nanoseconds(Below(d.count(), source));
}

}  // namespace qel::random
