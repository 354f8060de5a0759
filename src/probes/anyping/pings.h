// Round-trip samples with a lost count, and their statistics.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

namespace qel::anyping {

// Samples in arrival order plus a count of lost pings. Every method takes the
// mutex for its whole run, so callbacks may add while another thread reads.
class Pings {
 public:
  void Add(std::chrono::nanoseconds d);
  void AddLost();

  // The smallest / largest sample; 0 without samples.
  std::chrono::nanoseconds Min() const;
  std::chrono::nanoseconds Max() const;
  // Mean of the samples (floating point, truncated to whole nanoseconds); 0
  // without samples.
  std::chrono::nanoseconds Avg() const;
  // Mean absolute difference of consecutive samples (floating point,
  // truncated); 0 with fewer than two samples.
  std::chrono::nanoseconds Jitter() const;

  // Snapshots.
  std::vector<std::chrono::nanoseconds> Received() const;
  int64_t Lost() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::chrono::nanoseconds> received_;
  int64_t lost_ = 0;
};

struct Stats {
  Pings Rtt;
  Pings Lag;
};

}  // namespace qel::anyping
