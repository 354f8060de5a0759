/*
 * Turns on kernel receive stamps for a socket, digs the stamp out of a received message, and
 * converts it to the monotonic clock using a wall reading taken beside the monotonic one.
 */
#include "foundation/netstamp/netstamp.h"

#include <time.h>

#include <algorithm>
#include <cstring>

namespace qel::netstamp {

bool EnableReceiveStamps(int fd) {
  int on = 1;
  return setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
}

int64_t KernelReceiveStamp(const msghdr& msg) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr*>(&msg), c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec ts;
      // Copied out bytewise because control data need not be aligned for a timespec.
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
    }
  }
  return 0;
}

int64_t WallNanos() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

SteadyTime ArrivalTime(int64_t kernel_wall_ns, SteadyTime seen, int64_t seen_wall_ns,
                       SteadyTime not_before) {
  // A window that ends before it starts must stop here, or the clamp below would return a moment
  // later than `seen`.
  if (kernel_wall_ns == 0 || not_before > seen) return seen;
  const std::chrono::nanoseconds age(seen_wall_ns - kernel_wall_ns);
  if (age <= std::chrono::nanoseconds(0)) return seen;
  // With a 1000 ns window, an age of 300 gives `seen` less 300, while an age of 5000 gives
  // `not_before`.
  if (age >= seen - not_before) return not_before;
  return seen - age;
}

}  // namespace qel::netstamp
