// logind's PrepareForSleep signal and its sleep delay lock over D-Bus, where a
// bus runs.
#pragma once

#include <chrono>
#include <string>

#include "foundation/runtime/context.h"
#include "platform/hardware/sleep_notices.h"

namespace qel::hardware::linux_backend {

// Follows PrepareForSleep from `sender` (any sender when empty) on the bus at
// `address` (the system bus when empty): on PrepareForSleep(true) counts a
// sleep in `notices->sleeps`, then sets `notices->asleep` to 1; on
// PrepareForSleep(false) sets it to 0. While `notices->listeners` is above 0
// and the system is awake, it holds a logind delay inhibitor for sleep
// (Inhibit("sleep", ..., "delay") of org.freedesktop.login1), and gives it
// back once the sleep that follows has been offered (SleepNotices) or nobody
// listens any more; a refused or unanswered Inhibit is tried again after
// kInhibitRetry. Runs until `ctx` is done or the bus goes away; then returns
// 0, holding nothing. Returns -1 at once when the bus cannot be reached.
// Blocks the calling thread; notices `ctx` and the listeners within a
// quarter of a second (a second while an Inhibit call is in flight).
int WatchPrepareForSleep(const std::string& address, const std::string& sender,
                         SleepNotices* notices, const runtime::Context& ctx);

// How long a failed Inhibit call waits before the next try.
inline constexpr std::chrono::seconds kInhibitRetry{10};

}  // namespace qel::hardware::linux_backend
