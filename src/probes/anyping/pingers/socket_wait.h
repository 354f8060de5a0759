// Waiting on a socket with a deadline and a cancellation context: the one
// blocking primitive of the round trippers, so that a ping ends at its own
// deadline (kPingerTimeout) or as soon as the caller's context ends.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "foundation/errors/error.h"
#include "foundation/netstamp/netstamp.h"
#include "foundation/runtime/context.h"
#include "foundation/runtime/context_waker.h"

namespace qel::anyping::detail {

// One per ping: what every wait watches beside its socket.
using runtime::ContextWaker;

using SteadyTime = std::chrono::steady_clock::time_point;

// Waits until `fd` reports one of `events` (poll flags). Fails with
// kPingerTimeout once `deadline` passes, with the context's error when it
// ends first, or with the poll error.
Status WaitFd(const ContextWaker& waker, int fd, short events, SteadyTime deadline);

// "<op>: <strerror(errno)>" for the current errno, keeping the number for
// permission checks.
Error ErrnoError(std::string_view op, int err);

// The errno value an error carries, or 0.
int ErrnoOf(const Error& err);

// Wall time now, in nanoseconds since the epoch (CLOCK_REALTIME, the clock of
// kernel receive timestamps).
using netstamp::WallNanos;

// One moment read on both clocks: the monotonic reading measures durations,
// the wall reading is compared with the kernel's receive stamps.
struct SendStamp {
  SteadyTime steady;
  int64_t wall_ns = 0;
};
SendStamp StampNow();

// The kernel receive stamp (SCM_TIMESTAMPNS, wall nanoseconds) among the
// control messages of `msg`; 0 when there is none.
using netstamp::KernelReceiveStamp;

// The round trip of a reply sent at `sent`: up to the kernel's receive stamp
// `kernel_rx_wall_ns` when there is one and the monotonic measure agrees
// with it (positive, and no longer than the time until `seen`, the moment
// this process read the reply, which comes after the kernel's stamp). A wall
// clock step between the two readings makes them disagree, and then the
// monotonic measure up to `seen` is the answer. Never negative.
std::chrono::nanoseconds RoundTrip(const SendStamp& sent, int64_t kernel_rx_wall_ns,
                                   SteadyTime seen);

}  // namespace qel::anyping::detail
