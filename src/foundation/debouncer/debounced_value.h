// A value that changes only after a new value has been observed repeatedly.
//
// The stable value is what readers get. A different observation becomes the
// pending candidate; the candidate replaces the stable value once it has been
// observed `threshold` times in a row (and, when an interval is set, once that
// long has passed since its first sighting). A candidate is never accepted at
// its first observation. All operations take the value's mutex and may be
// called from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "foundation/runtime/clock.h"

namespace qel::debouncer {

template <class T>
class DebouncedValue {
 public:
  // Stable and pending value `initial`, count 0, no first sighting, no
  // thresholds. `clock` measures the time threshold (monotonic time).
  explicit DebouncedValue(T initial, const runtime::Clock& clock = runtime::RealClock())
      : stable_value_(initial), pending_value_(std::move(initial)), clock_(clock) {}

  DebouncedValue(const DebouncedValue&) = delete;
  DebouncedValue& operator=(const DebouncedValue&) = delete;

  // Sets the count threshold (0 = no count requirement); returns *this so the
  // call chains at construction.
  DebouncedValue& WithCount(int n) {
    std::lock_guard lock(mu_);
    threshold_ = n;
    return *this;
  }

  // Sets the time threshold (0 = no time requirement); returns *this.
  DebouncedValue& WithInterval(std::chrono::nanoseconds interval) {
    std::lock_guard lock(mu_);
    interval_ = interval;
    return *this;
  }

  // Feeds one observation. Returns true exactly when the stable value changed.
  bool Update(const T& v) {
    std::lock_guard lock(mu_);
    if (v == stable_value_) {
      pending_value_ = stable_value_;
      update_count_ = 0;
      first_seen_.reset();
      return false;
    }
    if (v == pending_value_) {
      ++update_count_;
      if (ShouldAccept()) {
        stable_value_ = v;
        update_count_ = 0;
        first_seen_.reset();
        return true;
      }
      return false;
    }
    pending_value_ = v;
    update_count_ = 1;
    first_seen_ = clock_.Steady();
    return false;
  }

  // The stable value.
  T Value() const {
    std::lock_guard lock(mu_);
    return stable_value_;
  }

  // Restarts the count of the pending candidate; stable and pending values stay.
  void Reset() {
    std::lock_guard lock(mu_);
    update_count_ = 0;
    first_seen_.reset();
  }

 private:
  bool ShouldAccept() const {
    if (threshold_ == 0 && interval_ == std::chrono::nanoseconds::zero()) return true;
    bool count_ok = threshold_ == 0 || update_count_ >= threshold_;
    if (interval_ == std::chrono::nanoseconds::zero()) return count_ok;
    if (!first_seen_) return false;
    return clock_.Steady() - *first_seen_ >= interval_ && count_ok;
  }

  mutable std::mutex mu_;
  T stable_value_;
  T pending_value_;
  int update_count_ = 0;
  std::optional<std::chrono::steady_clock::time_point> first_seen_;
  int threshold_ = 0;
  std::chrono::nanoseconds interval_{0};
  runtime::Clock clock_;
};

// Go-style constructor spelling: `auto v = NewDebouncedValue(x); v->WithCount(2);`.
template <class T>
std::unique_ptr<DebouncedValue<T>> NewDebouncedValue(
    T initial, const runtime::Clock& clock = runtime::RealClock()) {
  return std::make_unique<DebouncedValue<T>>(std::move(initial), clock);
}

}  // namespace qel::debouncer
