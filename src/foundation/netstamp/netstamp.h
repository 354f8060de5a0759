// Kernel receive stamps: the moment a datagram or segment reached the host,
// as the kernel noted it on arrival (SO_TIMESTAMPNS, on the wall clock), and
// that moment placed on the monotonic clock, where round trips are measured.
// A reader that takes the time only when it gets around to the socket counts
// its own wake-up and whatever it was busy with as part of the network's
// time; the kernel's stamp does not.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>

namespace qel::netstamp {

using SteadyTime = std::chrono::steady_clock::time_point;

// Asks the kernel to stamp everything `fd` receives. False when the socket
// refuses (the reader then has no stamps and uses its own readings). Any
// thread.
bool EnableReceiveStamps(int fd);

// Room enough for the control message that carries a stamp.
inline constexpr size_t kControlSpace = 64;

// The kernel receive stamp (SCM_TIMESTAMPNS, wall nanoseconds) among the
// control messages of `msg`; 0 when there is none.
int64_t KernelReceiveStamp(const ::msghdr& msg);

// Wall time now, in nanoseconds since the epoch (CLOCK_REALTIME, the clock of
// kernel receive stamps).
int64_t WallNanos();

// The monotonic moment of the kernel stamp `kernel_wall_ns` of something read
// at `seen` (monotonic) and `seen_wall_ns` (wall; both read together): `seen`
// less the wall time since the stamp. The result is kept within
// [`not_before`, `seen`]: `not_before` is a moment the arrival cannot precede
// (when the reader last found the socket empty), so a wall clock step between
// arrival and read, or a missing stamp (0, which gives `seen`), moves it no
// further than that window.
SteadyTime ArrivalTime(int64_t kernel_wall_ns, SteadyTime seen, int64_t seen_wall_ns,
                       SteadyTime not_before);

}  // namespace qel::netstamp
