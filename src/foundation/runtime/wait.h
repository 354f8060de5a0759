// Condition-variable waits that accept any timeout.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qel::runtime::detail {

// cv.wait_for(lock, timeout, pred) for any timeout up to the largest
// duration. libstdc++ adds the relative time to the clock's current time
// and overflows (then spins) near the largest duration, so long waits are
// taken in slices of at most an hour.
template <class Pred>
bool WaitCapped(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                std::chrono::nanoseconds timeout, Pred pred) {
  constexpr std::chrono::nanoseconds kSlice = std::chrono::hours(1);
  auto left = timeout;
  for (;;) {
    if (pred()) return true;
    if (left <= std::chrono::nanoseconds::zero()) return false;
    const auto slice = std::min(left, kSlice);
    const auto start = std::chrono::steady_clock::now();
    if (cv.wait_for(lock, slice, pred)) return true;
    left -= std::chrono::steady_clock::now() - start;
  }
}

}  // namespace qel::runtime::detail
