/*
 * Checks the socket callback that ties a socket to a named network interface. One group of tests
 * calls it with a recorder in place of setsockopt, so the chosen options and their bytes can be
 * compared without touching a socket. The fixture instead builds two joined network namespaces,
 * sends one real datagram per case and asks the receiving side which interface it came in on.
 * There a listener has to be open before the send, and each socket is created on a thread that has
 * entered its namespace, since a socket stays in the namespace where it was made.
 */
#include "foundation/netbind/netbind.h"
#include "support/run_program.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace qel::netbind {
namespace {

// A socket closed at the end of its scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  // Swaps rather than closes: the descriptor held before goes to `other` and is closed when that
  // object dies. Assigning a temporary to an Fd holding -1 therefore leaves the temporary with
  // nothing to close.
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

struct OptionCall {
  int level;
  int name;
  std::vector<uint8_t> value;
};

// Records the option calls; SO_BINDTODEVICE fails with `bind_errno` (0: it
// succeeds), everything else with `other_errno`.
detail::SetSockOptFunc Recorder(std::vector<OptionCall>* calls, int bind_errno,
                                int other_errno = 0) {
  // The lambda copies the pointer, not the vector, so `calls` must outlive the callback built from
  // it.
  return [=](int, int level, int name, const void* value, socklen_t length) {
    const auto* bytes = static_cast<const uint8_t*>(value);
    // The bytes are copied because the caller's option value need not live beyond this call.
    calls->push_back({level, name, std::vector<uint8_t>(bytes, bytes + length)});
    const int err = level == SOL_SOCKET && name == SO_BINDTODEVICE ? bind_errno : other_errno;
    errno = err;
    return err == 0 ? 0 : -1;
  };
}

// The four bytes of the index, most significant first: index 1 gives 0, 0, 0, 1 on a host of
// either byte order.
std::vector<uint8_t> IndexBytes(unsigned index) {
  const uint32_t net = htonl(index);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&net);
  return {bytes, bytes + sizeof net};
}

TEST(NetbindTest, AnEmptyNameGivesNoCallback) { EXPECT_FALSE(BindControl("")); }

TEST(NetbindTest, AnUnknownInterfaceFailsEverySocket) {
  ControlFunc control = BindControl("qel-nosuch0");
  ASSERT_TRUE(control);
  Fd fd(::socket(AF_INET, SOCK_DGRAM, 0));
  // An unknown name still yields a callback, and the error comes from calling it. The second round
  // shows that the failure is not used up by the first socket.
  for (int i = 0; i < 2; ++i) {
    Status st = control("udp4", "192.0.2.1:53", fd.get());
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "no such network interface: qel-nosuch0");
  }
}

TEST(NetbindTest, BindsTheSocketToTheDevice) {
  ControlFunc control = BindControl("lo");
  ASSERT_TRUE(control);
  Fd fd(::socket(AF_INET, SOCK_DGRAM, 0));
  Status st = control("udp4", "127.0.0.1:53", fd.get());
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  char name[IFNAMSIZ] = {};
  socklen_t len = sizeof name;
  // Reading the option back tells a real device binding from the unicast fallback, which would
  // also report success but leave this name empty.
  ASSERT_EQ(::getsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, name, &len), 0);
  EXPECT_STREQ(name, "lo");
}

TEST(NetbindTest, WithoutPermissionFallsBackToTheUnicastOptionOfTheKind) {
  const unsigned lo = if_nametoindex("lo");
  ASSERT_NE(lo, 0u);
  struct Case {
    const char* network;
    int level;
    int name;
  };
  // A kind ending in 6 must pick the IPv6 option. Plain "udp" has no digit and is expected to take
  // the IPv4 one.
  for (const Case& c :
       {Case{"udp6", IPPROTO_IPV6, IPV6_UNICAST_IF}, Case{"tcp6", IPPROTO_IPV6, IPV6_UNICAST_IF},
        Case{"tcp4", IPPROTO_IP, IP_UNICAST_IF}, Case{"udp", IPPROTO_IP, IP_UNICAST_IF},
        Case{"udp4", IPPROTO_IP, IP_UNICAST_IF}}) {
    SCOPED_TRACE(c.network);
    std::vector<OptionCall> calls;
    ControlFunc control = detail::BindControlWith("lo", Recorder(&calls, EPERM));
    // The recorder ignores the descriptor, so 7 need not be open, and "x" stands where an address
    // would be.
    ASSERT_TRUE(control(c.network, "x", 7).has_value());
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].name, SO_BINDTODEVICE);
    // The recorded length is that of the name alone: two bytes for "lo", with no terminating zero.
    EXPECT_EQ(std::string(calls[0].value.begin(), calls[0].value.end()), "lo");
    EXPECT_EQ(calls[1].level, c.level);
    EXPECT_EQ(calls[1].name, c.name);
    EXPECT_EQ(calls[1].value, IndexBytes(lo)) << "the index goes in network byte order";
  }
}

TEST(NetbindTest, OptionErrorsFailTheSocket) {
  std::vector<OptionCall> calls;
  Status other = detail::BindControlWith("lo", Recorder(&calls, ENOPROTOOPT))("udp4", "x", 7);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(calls.size(), 1u) << "only a permission failure falls back";
  EXPECT_NE(other.error().Message().find("bind socket to interface lo"), std::string::npos);

  calls.clear();
  // Here both attempts fail, EPERM on the device binding and then EINVAL on the fallback, and the
  // message has to name the option that failed last.
  Status fallback = detail::BindControlWith("lo", Recorder(&calls, EPERM, EINVAL))("udp6", "x", 7);
  ASSERT_FALSE(fallback.has_value());
  EXPECT_EQ(calls.size(), 2u);
  EXPECT_NE(fallback.error().Message().find("IPV6_UNICAST_IF"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Two network namespaces made by the test, joined by two veth pairs:
//
//   A: a0 10.77.1.1  fd77:1::1  <->  B: b0 10.77.1.2  fd77:1::2
//   A: a1 10.77.2.1  fd77:2::1  <->  B: b1 10.77.2.2  fd77:2::2
//
// B holds the target 10.77.9.9 / fd77:9::9 on its loopback. A reaches the
// target over both pairs; its routing prefers a0, so a datagram that comes
// in on b1 went out through a1 because the socket was bound there.

int Shell(const std::string& command) { return qel::testing::ShellStatus(command); }

// Runs `fn` on a thread of its own that has entered the network namespace
// `ns`; the caller's namespace is untouched.
void InNamespace(const std::string& ns, const std::function<void()>& fn) {
  // setns moves only the calling thread, hence a new thread for each call. Joining before the
  // return keeps the references captured by `fn` valid and makes its results visible to the
  // caller.
  std::thread([&] {
    int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << "open netns " << ns << ": " << std::strerror(errno);
    const int rc = ::setns(fd, CLONE_NEWNET);
    // Saved at once, since the close that follows may overwrite errno.
    const int err = errno;
    ::close(fd);
    // A failed ASSERT leaves only this lambda: `fn` is not run, yet the caller carries on. Callers
    // that need a result must check it themselves, as SetUp does with the interface indexes.
    ASSERT_EQ(rc, 0) << "setns " << ns << ": " << std::strerror(err);
    fn();
  }).join();
}

class NetbindNamespaceTest : public ::testing::Test {
 protected:
  // What the machine cannot offer (root, `ip netns`, a first namespace) skips the test; a failure
  // after that point is an error. Only the IPv6 part is allowed to fail here, and it is remembered
  // in `ipv6_`.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
    if (Shell("ip netns list") != 0) GTEST_SKIP() << "`ip netns` is unavailable";
    // The process id in the names keeps test processes running at the same time apart.
    const std::string pid = std::to_string(::getpid());
    a_ = "qelnbA" + pid;
    b_ = "qelnbB" + pid;
    if (Shell("ip netns add " + a_) != 0) GTEST_SKIP() << "cannot make a network namespace";
    // Set right after the namespace exists, because TearDown runs even when SetUp stops early and
    // deletes just what these flags mark.
    made_a_ = true;
    ASSERT_EQ(Shell("ip netns add " + b_), 0);
    made_b_ = true;
    // The order matters: a pair must exist before it gets addresses, and the links must be up
    // before a route can go through them. The lower metric wins, so an unbound socket in A reaches
    // the target through a0.
    const std::string setup[] = {
        "ip link add a0 netns " + a_ + " type veth peer name b0 netns " + b_,
        "ip link add a1 netns " + a_ + " type veth peer name b1 netns " + b_,
        "ip -n " + a_ + " addr add 10.77.1.1/24 dev a0",
        "ip -n " + a_ + " addr add 10.77.2.1/24 dev a1",
        "ip -n " + b_ + " addr add 10.77.1.2/24 dev b0",
        "ip -n " + b_ + " addr add 10.77.2.2/24 dev b1",
        "ip -n " + b_ + " addr add 10.77.9.9/32 dev lo",
        "ip -n " + a_ + " link set lo up",
        "ip -n " + a_ + " link set a0 up",
        "ip -n " + a_ + " link set a1 up",
        "ip -n " + b_ + " link set lo up",
        "ip -n " + b_ + " link set b0 up",
        "ip -n " + b_ + " link set b1 up",
        "ip -n " + a_ + " route add 10.77.9.9/32 via 10.77.1.2 dev a0 metric 1",
        "ip -n " + a_ + " route add 10.77.9.9/32 via 10.77.2.2 dev a1 metric 2",
    };
    for (const auto& command : setup) ASSERT_EQ(Shell(command), 0) << command;
    // `nodad` skips duplicate address detection, during which a new address is tentative and
    // cannot yet serve as a source.
    const std::string setup6[] = {
        "ip -n " + a_ + " addr add fd77:1::1/64 dev a0 nodad",
        "ip -n " + a_ + " addr add fd77:2::1/64 dev a1 nodad",
        "ip -n " + b_ + " addr add fd77:1::2/64 dev b0 nodad",
        "ip -n " + b_ + " addr add fd77:2::2/64 dev b1 nodad",
        "ip -n " + b_ + " addr add fd77:9::9/128 dev lo",
        "ip -n " + a_ + " -6 route add fd77:9::9/128 via fd77:1::2 dev a0 metric 1",
        "ip -n " + a_ + " -6 route add fd77:9::9/128 via fd77:2::2 dev a1 metric 2",
    };
    ipv6_ = true;
    // Once one command fails the remaining ones are not run, and the IPv4 cases can still go
    // ahead.
    for (const auto& command : setup6) ipv6_ = ipv6_ && Shell(command) == 0;
    // Interface indexes belong to a namespace, so the names have to be resolved inside B to match
    // what its sockets report.
    InNamespace(b_, [&] {
      b0_ = if_nametoindex("b0");
      b1_ = if_nametoindex("b1");
    });
    ASSERT_NE(b0_, 0u);
    ASSERT_NE(b1_, 0u);
  }

  void TearDown() override {
    // Deleting the namespaces removes the veth pairs with them.
    if (made_a_) Shell("ip netns del " + a_);
    if (made_b_) Shell("ip netns del " + b_);
  }

  // A socket in B listening on the target's port, reporting the arrival
  // interface of each datagram.
  Fd Listen(bool ipv6) {
    Fd fd;
    InNamespace(b_, [&] {
      fd = Fd(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      ASSERT_GE(fd.get(), 0);
      const int on = 1;
      if (ipv6) {
        // Keeps the socket to IPv6 traffic, so it does not also claim the port for IPv4.
        ASSERT_EQ(::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on), 0);
        ASSERT_EQ(::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on), 0);
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_port = htons(kPort);
        // Bound to the wildcard address, so the choice of b0 or b1 is left to the sender and only
        // the packet info tells them apart.
        addr.sin6_addr = in6addr_any;
        ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      } else {
        ASSERT_EQ(::setsockopt(fd.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on), 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(kPort);
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      }
    });
    return fd;
  }

  // From A: a socket of `network` kind, passed through `control` when set,
  // sends one datagram to the target. Returns the send error, "" on success.
  std::string SendFromA(bool ipv6, const std::string& network,
                        const std::function<ControlFunc()>& make_control) {
    std::string error;
    InNamespace(a_, [&] {
      ControlFunc control = make_control ? make_control() : nullptr;  // looked up inside A
      Fd fd(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      ASSERT_GE(fd.get(), 0);
      // The callback runs between creating the socket and sending, as the binding has to be in
      // place when the kernel picks the route.
      if (control) {
        Status st = control(network, ipv6 ? "[fd77:9::9]:7777" : "10.77.9.9:7777", fd.get());
        if (!st) {
          error = st.error().Message();
          return;
        }
      }
      const char payload[] = "probe";
      ssize_t sent;
      if (ipv6) {
        sockaddr_in6 to{};
        to.sin6_family = AF_INET6;
        to.sin6_port = htons(kPort);
        ::inet_pton(AF_INET6, "fd77:9::9", &to.sin6_addr);
        sent = ::sendto(fd.get(), payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&to),
                        sizeof to);
      } else {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kPort);
        ::inet_pton(AF_INET, "10.77.9.9", &to.sin_addr);
        sent = ::sendto(fd.get(), payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&to),
                        sizeof to);
      }
      if (sent < 0) error = std::strerror(errno);
    });
    return error;
  }

  // The index (in B) of the interface the next datagram came in on, or 0
  // when none arrives within `wait`.
  static unsigned ArrivalInterface(const Fd& fd, bool ipv6, int wait_ms) {
    pollfd p{fd.get(), POLLIN, 0};
    // A timeout and a poll error both end here as 0, which no real interface has as its index.
    if (::poll(&p, 1, wait_ms) != 1) return 0;
    char data[64];
    iovec iov{data, sizeof data};
    // The control message macros read headers straight from this buffer, so it needs their
    // alignment.
    alignas(cmsghdr) char control[256];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    // Goes in as the room available; recvmsg replaces it with the length filled, which bounds the
    // walk below.
    msg.msg_controllen = sizeof control;
    if (::recvmsg(fd.get(), &msg, 0) < 0) return 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (!ipv6 && c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        // Copied out because the data behind a header need not be aligned for the struct.
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        return static_cast<unsigned>(info.ipi_ifindex);
      }
      if (ipv6 && c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
        in6_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        return info.ipi6_ifindex;
      }
    }
    return 0;
  }

  // Must agree with the port written out in the address strings SendFromA hands to the callback.
  static constexpr uint16_t kPort = 7777;
  std::string a_, b_;
  bool made_a_ = false, made_b_ = false;
  bool ipv6_ = false;
  unsigned b0_ = 0, b1_ = 0;
};

// Refuses the device binding even to root, which these tests run as, and passes other options to
// the kernel. The fallback thus takes effect on a real socket.
int DenyBindToDevice(int fd, int level, int name, const void* value, socklen_t length) {
  if (level == SOL_SOCKET && name == SO_BINDTODEVICE) {
    errno = EPERM;
    return -1;
  }
  return ::setsockopt(fd, level, name, value, length);
}

TEST_F(NetbindNamespaceTest, ABoundSocketSendsThroughItsInterfaceOnly) {
  struct Case {
    bool ipv6;
    const char* network;
    const char* interface;  // "" for an unbound socket
    bool deny_bind_to_device;
    const char* arrives_on;  // "b0", "b1", or "" for nowhere
  };
  const Case cases[] = {
      {false, "udp4", "", false, "b0"},  // routing alone prefers a0
      {false, "udp4", "a0", false, "b0"}, {false, "udp4", "a1", false, "b1"},
      {false, "udp4", "a1", true, "b1"},  {false, "udp", "a1", true, "b1"},
      {false, "udp4", "lo", false, ""},  // no route through lo: nothing leaves
      {true, "udp6", "", false, "b0"},    {true, "udp6", "a1", false, "b1"},
      {true, "udp6", "a1", true, "b1"},   {true, "udp6", "lo", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.network) + " bound to '" + c.interface + "'" +
                 (c.deny_bind_to_device ? " without SO_BINDTODEVICE" : ""));
    if (c.ipv6 && !ipv6_) {
      // Recorded as a failure without leaving the loop, so one broken IPv6 set-up does not hide
      // the other cases.
      ADD_FAILURE() << "IPv6 set-up failed in the test namespaces";
      continue;
    }
    // A fresh listener for each case, closed at the end of the round: it frees the port and cannot
    // hand a late datagram to the next case.
    Fd listener = Listen(c.ipv6);
    ASSERT_GE(listener.get(), 0);
    const std::string send_error = SendFromA(c.ipv6, c.network, [&]() -> ControlFunc {
      if (c.deny_bind_to_device) return detail::BindControlWith(c.interface, DenyBindToDevice);
      return BindControl(c.interface);
    });
    const std::string expected = c.arrives_on;
    if (expected.empty()) {
      // Either the send fails or the datagram never reaches B.
      EXPECT_EQ(ArrivalInterface(listener, c.ipv6, 200), 0u) << "send error: " << send_error;
      continue;
    }
    ASSERT_EQ(send_error, "");
    // Five seconds is only an upper limit, as poll returns once the datagram is there. The case
    // expecting nothing has to sit out its whole wait, hence the 200 ms there.
    const unsigned arrived = ArrivalInterface(listener, c.ipv6, 5000);
    EXPECT_EQ(arrived, expected == "b0" ? b0_ : b1_)
        << "arrived on index " << arrived << " (b0=" << b0_ << ", b1=" << b1_ << ")";
  }
}

}  // namespace
}  // namespace qel::netbind
