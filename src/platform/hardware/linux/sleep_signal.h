// logind's PrepareForSleep signal over D-Bus, where a bus runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "foundation/runtime/context.h"

namespace qel::hardware::linux_backend {

// Sets `*flag` to 1 on PrepareForSleep(true) and to 0 on
// PrepareForSleep(false) from `sender` (any sender when empty) on the bus at
// `address` (the system bus when empty), until `ctx` is done or the bus goes
// away; then returns 0. Returns -1 at once when the bus cannot be reached.
// Blocks the calling thread; notices `ctx` within a quarter of a second.
int WatchPrepareForSleep(const std::string& address, const std::string& sender,
                         std::atomic<int32_t>* flag, const runtime::Context& ctx);

}  // namespace qel::hardware::linux_backend
