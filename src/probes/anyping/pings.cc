/*
 * Collects duration samples and computes each statistic on demand from the stored list, under the
 * lock, so a call costs time in proportion to the samples held. Losses are only counted: they
 * enter no statistic and leave no gap in the sample order.
 */
#include "probes/anyping/pings.h"

#include <algorithm>
#include <cmath>

namespace qel::anyping {

using std::chrono::nanoseconds;

void Pings::Add(nanoseconds d) {
  std::lock_guard lock(mu_);
  received_.push_back(d);
}

void Pings::AddLost() {
  std::lock_guard lock(mu_);
  ++lost_;
}

nanoseconds Pings::Min() const {
  std::lock_guard lock(mu_);
  if (received_.empty()) return nanoseconds(0);
  return *std::min_element(received_.begin(), received_.end());
}

nanoseconds Pings::Max() const {
  std::lock_guard lock(mu_);
  if (received_.empty()) return nanoseconds(0);
  return *std::max_element(received_.begin(), received_.end());
}

nanoseconds Pings::Avg() const {
  std::lock_guard lock(mu_);
  if (received_.empty()) return nanoseconds(0);
  double sum = 0;
  for (nanoseconds d : received_) sum += static_cast<double>(d.count());
  return nanoseconds(static_cast<int64_t>(sum / static_cast<double>(received_.size())));
}

nanoseconds Pings::Jitter() const {
  std::lock_guard lock(mu_);
  // n samples give n - 1 differences, so one sample would divide by zero. Samples of 10, 14 and 11
  // ns differ by 4 and 3: 7 / 2 = 3.5, cut to 3.
  if (received_.size() < 2) return nanoseconds(0);
  double sum = 0;
  for (size_t i = 1; i < received_.size(); ++i) {
    sum += std::fabs(static_cast<double>((received_[i] - received_[i - 1]).count()));
  }
  return nanoseconds(static_cast<int64_t>(sum / static_cast<double>(received_.size() - 1)));
}

std::vector<nanoseconds> Pings::Received() const {
  std::lock_guard lock(mu_);
  return received_;
}

int64_t Pings::Lost() const {
  std::lock_guard lock(mu_);
  return lost_;
}

}  // namespace qel::anyping
