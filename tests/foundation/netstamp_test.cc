// Kernel receive stamps placed on the monotonic clock, and a real socket's
// stamp against the moments around its send.
#include "foundation/netstamp/netstamp.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/receive_stamps.h"

namespace qel::netstamp {
namespace {

using namespace std::chrono_literals;

TEST(ArrivalTimeTest, PlacesTheStampWithinTheWindowSinceTheSocketWasEmpty) {
  const SteadyTime seen = SteadyTime() + 100s;
  const SteadyTime empty = seen - 10ms;
  const int64_t seen_wall = 1'700'000'000'000'000'000;
  struct Case {
    const char* name;
    int64_t kernel_wall;
    SteadyTime not_before;
    SteadyTime want;
  };
  const Case cases[] = {
      {"no stamp: the reading", 0, empty, seen},
      {"stamped 300 us before the read", seen_wall - 300'000, empty, seen - 300us},
      {"stamped as it was read", seen_wall, empty, seen},
      // The wall clock was set back between arrival and read.
      {"stamp after the read", seen_wall + 5'000'000, empty, seen},
      // The wall clock was set forward: no earlier than the socket was empty.
      {"stamp before the socket was empty", seen_wall - 2'000'000'000, empty, empty},
      {"window upside down", seen_wall - 300'000, seen + 1ms, seen},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ArrivalTime(c.kernel_wall, seen, seen_wall, c.not_before), c.want) << c.name;
  }
}

TEST(ReceiveStampTest, ALoopbackDatagramIsStampedWhenItWasSent) {
  testing::ReceiveStampsOn stamping;
  ASSERT_TRUE(stamping.ok());
  int rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(rx, 0);
  ASSERT_GE(tx, 0);
  ASSERT_TRUE(EnableReceiveStamps(rx));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(getsockname(rx, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int64_t before = WallNanos();
  ASSERT_EQ(sendto(tx, "x", 1, 0, reinterpret_cast<sockaddr*>(&addr), len), 1);
  const int64_t after = WallNanos();
  usleep(20000);  // read well after the arrival
  char buf[8];
  iovec iov{buf, sizeof buf};
  alignas(cmsghdr) char control[kControlSpace];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ASSERT_EQ(recvmsg(rx, &msg, 0), 1);
  const int64_t stamp = KernelReceiveStamp(msg);
  // Loopback delivers within the send call.
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  close(rx);
  close(tx);
}

}  // namespace
}  // namespace qel::netstamp
