// A token bucket per client address: each address may make `burst` requests
// at once and one more every `interval` after that. The table of addresses
// is bounded; when it is full the addresses whose buckets have refilled are
// forgotten, and when none has, new addresses are refused (a flood of
// spoofed sources cannot grow memory without end).
//
// Safe from any thread (one mutex).
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "foundation/runtime/clock.h"

namespace qel::measureserver {

class RateLimiter {
 public:
  struct Options {
    size_t burst = 10;
    std::chrono::nanoseconds interval = std::chrono::seconds(6);
    size_t max_clients = 10000;
  };
  explicit RateLimiter(Options options, const runtime::Clock& clock = runtime::RealClock());

  // Takes a token for `client`; false when its bucket is empty (or the table
  // is full of active clients).
  bool Allow(std::string_view client);

  // The client part of a "ip:port" or "[ip]:port" remote address, with an
  // IPv4-mapped IPv6 address written as IPv4.
  static std::string ClientOf(std::string_view remote_address);

 private:
  struct Bucket {
    double tokens;
    std::chrono::steady_clock::time_point updated;
  };
  void Refill(Bucket& b, std::chrono::steady_clock::time_point now) const;

  const Options options_;
  const runtime::Clock& clock_;
  std::mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_;
};

}  // namespace qel::measureserver
