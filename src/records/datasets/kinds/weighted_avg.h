// WeightedAvg: a running average weighted by sample counts. Kinds add single
// samples with weight 1 and pre-averaged values with their sample count.
// Not synchronised: the owning dataset guards it with its own lock.
#pragma once

#include <cstdint>
#include <limits>
#include <type_traits>

namespace qel::datasets {

template <class T>
class WeightedAvg {
  static_assert(std::is_same_v<T, int32_t> || std::is_same_v<T, uint32_t> ||
                    std::is_same_v<T, double>,
                "WeightedAvg is made for int32_t, uint32_t and double");

 public:
  void Add(T value, uint64_t weight) {
    total_weighted_ += static_cast<double>(weight) * static_cast<double>(value);
    total_count_ += weight;
  }

  // 0 with no weight; for the integer types the quotient cut toward zero
  // (and held to the type's range).
  T Avg() const {
    if (total_count_ == 0) return T{};
    const double avg = total_weighted_ / static_cast<double>(total_count_);
    if constexpr (std::is_integral_v<T>) {
      if (!(avg > static_cast<double>(std::numeric_limits<T>::min()))) {
        return std::numeric_limits<T>::min();
      }
      if (!(avg < static_cast<double>(std::numeric_limits<T>::max()))) {
        return std::numeric_limits<T>::max();
      }
    }
    return static_cast<T>(avg);
  }

  uint64_t TotalCount() const { return total_count_; }

  void Reset() {
    total_weighted_ = 0;
    total_count_ = 0;
  }

 private:
  double total_weighted_ = 0;
  uint64_t total_count_ = 0;
};

}  // namespace qel::datasets
