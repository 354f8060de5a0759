/*
 * Merges running counts, means and sums of powered deviations without the samples, and derives
 * spread and skewness from them.
 */
#include "records/datasets/kinds/welford_stat.h"

#include <cmath>

namespace qel::datasets {

void WelfordStat::Combine(uint64_t count, double mean, double m2, double m3) {
  if (count == 0) return;
  if (Count == 0) {
    *this = WelfordStat{count, mean, m2, m3};
    return;
  }
  const double na = static_cast<double>(Count);
  const double nb = static_cast<double>(count);
  const double n = na + nb;
  const double delta = mean - Mean;
  // The new values go into locals because the later formulas still need the old Mean and M2.
  const double new_mean = Mean + delta * nb / n;
  const double new_m2 = M2 + m2 + delta * delta * na * nb / n;
  const double new_m3 = M3 + m3 + delta * delta * delta * na * nb * (na - nb) / (n * n) +
                        3 * delta * (na * m2 - nb * M2) / n;
  Count += count;
  Mean = new_mean;
  M2 = new_m2;
  M3 = new_m3;
}

double WelfordStat::Stddev() const {
  if (Count < 2) return 0;
  // Divides by Count, not Count - 1: samples 2 and 4 have M2 = 2 and give 1.
  return std::sqrt(M2 / static_cast<double>(Count));
}

double WelfordStat::Skewness() const {
  if (Count < 3 || M2 == 0) return 0;
  return std::sqrt(static_cast<double>(Count)) * M3 / std::pow(M2, 1.5);
}

}  // namespace qel::datasets
