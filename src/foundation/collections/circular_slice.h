// A fixed-capacity ring of the most recent values.
//
// Used for lag and loss windows, the lag meter's window and the record buffers
// of published batches. Readers (Len, Values) may run in parallel; writers
// (Add, AddMany, Reset) are exclusive. Every operation may be called from any
// thread.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <mutex>
#include <ranges>
#include <shared_mutex>
#include <span>
#include <utility>
#include <vector>

namespace qel::collections {

template <class T>
class CircularSlice {
 public:
  // An empty ring with room for `capacity` values. A capacity below 1 is
  // raised to 1: a ring that can hold nothing would silently swallow every
  // value written to it.
  explicit CircularSlice(std::size_t capacity)
      : slice_(capacity < 1 ? 1 : capacity), capacity_(capacity < 1 ? 1 : capacity) {}

  CircularSlice(const CircularSlice&) = delete;
  CircularSlice& operator=(const CircularSlice&) = delete;

  // Writes `value` as the newest value; when the ring is full the oldest one
  // is overwritten.
  void Add(T value) {
    std::unique_lock lock(mu_);
    AddLocked(std::move(value));
  }

  // Adds the values in order under one lock, as repeated Add would. When the
  // list is longer than the capacity only its last `Capacity()` values are
  // written.
  template <std::ranges::sized_range R>
  void AddMany(const R& values) {
    auto n = static_cast<std::size_t>(std::ranges::size(values));
    if (n == 0) return;
    auto it = std::ranges::begin(values);
    if (n > capacity_) std::ranges::advance(it, static_cast<std::ptrdiff_t>(n - capacity_));
    std::unique_lock lock(mu_);
    for (; it != std::ranges::end(values); ++it) AddLocked(*it);
  }
  void AddMany(std::initializer_list<T> values) {
    AddMany(std::span<const T>(values.begin(), values.size()));
  }

  // The number of values held (0 to Capacity()).
  std::size_t Len() const {
    std::shared_lock lock(mu_);
    return count_;
  }

  // The fixed capacity.
  std::size_t Capacity() const { return capacity_; }

  // Forgets every value; the capacity is unchanged. The storage is not
  // cleared, its old values are simply no longer held.
  void Reset() {
    std::unique_lock lock(mu_);
    next_index_ = 0;
    count_ = 0;
  }

  // A copy of the held values, oldest first. Later changes to the ring do not
  // affect the copy, so callers iterate over it freely.
  std::vector<T> Values() const {
    std::shared_lock lock(mu_);
    std::vector<T> out;
    out.reserve(count_);
    std::size_t start = (next_index_ + capacity_ - count_) % capacity_;
    for (std::size_t i = 0; i < count_; ++i) out.push_back(slice_[(start + i) % capacity_]);
    return out;
  }

 private:
  void AddLocked(T value) {
    slice_[next_index_] = std::move(value);
    next_index_ = (next_index_ + 1) % capacity_;
    if (count_ < capacity_) ++count_;
  }

  mutable std::shared_mutex mu_;
  std::vector<T> slice_;
  const std::size_t capacity_;
  std::size_t next_index_ = 0;
  std::size_t count_ = 0;
};

// Go-style constructor spelling.
template <class T>
inline std::unique_ptr<CircularSlice<T>> NewCircularSlice(std::size_t capacity) {
  return std::make_unique<CircularSlice<T>>(capacity);
}

}  // namespace qel::collections
