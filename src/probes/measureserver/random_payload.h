// One process-wide buffer of random bytes that every speed-test download is
// cut from: filled once from the CSPRNG on first use and read-only after, so
// serving a download allocates nothing and needs no lock.
#pragma once

#include <cstddef>
#include <string_view>

namespace qel::measureserver {

// The buffer's size: large enough that compressing links gain nothing from
// repeats, small enough to stay in memory for the process's life.
inline constexpr size_t kRandomPayloadSize = 4 * 1024 * 1024;

// The buffer (kRandomPayloadSize bytes). The first call fills it; any thread.
std::string_view RandomPayload();

}  // namespace qel::measureserver
