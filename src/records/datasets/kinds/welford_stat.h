// WelfordStat: the count, mean and central moment sums (M2, M3) of a group of
// samples, merged with another group's exactly (the parallel form of
// Welford's algorithm). Digest records carry one per measured quantity, so
// records of any span merge into the statistics of the whole span.
//
// A plain value: not synchronised, never fails.
#pragma once

#include <cstdint>

namespace qel::datasets {

struct WelfordStat {
  uint64_t Count = 0;
  double Mean = 0;
  double M2 = 0;  // sum of squared deviations from the mean
  double M3 = 0;  // sum of cubed deviations from the mean

  // Folds another group into this one. A group of 0 changes nothing; into an
  // empty group the other is copied as it is.
  void Combine(uint64_t count, double mean, double m2, double m3);
  void Combine(const WelfordStat& other) { Combine(other.Count, other.Mean, other.M2, other.M3); }

  // Population standard deviation sqrt(M2 / n); 0 below 2 samples.
  double Stddev() const;
  // sqrt(n) * M3 / M2^1.5; 0 below 3 samples or when M2 is 0.
  double Skewness() const;

  friend bool operator==(const WelfordStat&, const WelfordStat&) = default;
};

}  // namespace qel::datasets
