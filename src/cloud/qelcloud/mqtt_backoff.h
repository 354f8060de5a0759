// The wait before a connection attempt to the broker, after earlier attempts
// failed. Pure arithmetic: no clock, no I/O.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace qel::qelcloud {

// The base wait for the attempt made after `retry_count` failed ones (> 0):
// 0.5 s x 1.5^min(10, retry_count), in floating point, cut to whole
// nanoseconds. It stops growing at 28.83251953125 s.
std::chrono::nanoseconds BackoffBase(int64_t retry_count);

// Picks a uniformly random integer in [0, n) for n > 0.
using UniformInt = std::function<int64_t(int64_t n)>;

// base + jitter, with jitter drawn by `uniform` from [0, base/2) (the halving
// rounded toward zero), capped at 30 s.
std::chrono::nanoseconds BackoffWait(int64_t retry_count, const UniformInt& uniform);

// A process-wide source for UniformInt, safe from any thread (not for
// secrets).
int64_t RandomInt(int64_t n);

inline constexpr std::chrono::nanoseconds kMaxBackoffWait = std::chrono::seconds(30);

// The pause between rounds of attempts (every broker address once) after a
// lost connection: the first is 1 s, each later one twice the one before, at
// most `max`. Connecting and ResetBackoff start again from the first.
inline constexpr std::chrono::nanoseconds kFirstReconnectPause = std::chrono::seconds(1);
std::chrono::nanoseconds NextReconnectPause(std::chrono::nanoseconds pause,
                                            std::chrono::nanoseconds max);

}  // namespace qel::qelcloud
