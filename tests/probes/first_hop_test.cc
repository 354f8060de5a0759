// The first-hop pinger in a chain of three network namespaces that the test
// builds: this thread's own (the client), a router with forwarding, and a
// host behind it. Both socket kinds: datagram ICMP (the client's
// ping_group_range is opened inside its own namespace) and raw.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "probes/hopping/first_hop.h"
#include "probes/netns_testing.h"
#include "support/eventually.h"

namespace qel::hopping {
namespace {

using namespace std::chrono_literals;
using anyping::testing::Process;
using anyping::testing::ScopedNetns;
using anyping::testing::Sh;

constexpr const char* kRouterNear = "10.254.1.1";
constexpr const char* kRouterFar = "10.254.2.1";
constexpr const char* kHost = "10.254.2.2";

// client (10.254.1.2) -- (10.254.1.1) router (10.254.2.1) -- (10.254.2.2) host
class Chain {
 public:
  Chain()
      : router_("qelhop" + std::to_string(getpid()) + "r"),
        host_("qelhop" + std::to_string(getpid()) + "h") {
    const std::string r = " -n " + router_ + " ";
    const std::string h = " -n " + host_ + " ";
    ok_ = ns_.ok() && Sh("ip netns add " + router_) == 0 && Sh("ip netns add " + host_) == 0 &&
          Sh("ip link add hc0 type veth peer name hr0 netns " + router_) == 0 &&
          Sh("ip" + r + "link add hr1 type veth peer name ht0 netns " + host_) == 0 &&
          Sh("ip addr add 10.254.1.2/24 dev hc0") == 0 && Sh("ip link set hc0 up") == 0 &&
          Sh("ip" + r + "addr add 10.254.1.1/24 dev hr0") == 0 &&
          Sh("ip" + r + "addr add 10.254.2.1/24 dev hr1") == 0 &&
          Sh("ip" + h + "addr add 10.254.2.2/24 dev ht0") == 0 &&
          Sh("ip" + r + "link set lo up") == 0 && Sh("ip" + h + "link set lo up") == 0 &&
          Sh("ip" + r + "link set hr0 up") == 0 && Sh("ip" + r + "link set hr1 up") == 0 &&
          Sh("ip" + h + "link set ht0 up") == 0 &&
          Sh("ip route add default via 10.254.1.1") == 0 &&
          Sh("ip" + h + "route add default via 10.254.2.1") == 0 &&
          Sh("ip netns exec " + router_ + " sysctl -qw net.ipv4.ip_forward=1") == 0 &&
          // No per-host limit on the router's ICMP errors: the other program's
          // pings below would use it up.
          Sh("ip netns exec " + router_ + " sysctl -qw net.ipv4.icmp_ratelimit=0") == 0 &&
          Sh("sysctl -qw net.ipv4.ping_group_range='0 2147483647'") == 0;
    // Nor the namespace-wide allowance (1000 a second, bursts of 50): the
    // other program's 500 expiries a second come in bursts on a loaded
    // machine and took a probe's answer with them. Where the kernel keeps
    // that allowance for the whole machine instead, the setting is not there
    // inside the namespace and nothing changes.
    (void)Sh("ip netns exec " + router_ +
             " sysctl -qw net.ipv4.icmp_msgs_per_sec=1000000 net.ipv4.icmp_msgs_burst=100000 2>/dev/null");
  }
  ~Chain() {
    Sh("ip netns del " + router_);
    Sh("ip netns del " + host_);
  }

  bool ok() const { return ok_; }
  const std::string& host() const { return host_; }
  // The router stops sending ICMP errors (its rate limit never refills);
  // it still forwards and answers echo.
  bool RouterDropsICMPErrors() {
    return Sh("ip netns exec " + router_ +
              " sysctl -qw net.ipv4.icmp_ratelimit=2147483647") == 0;
  }

 private:
  ScopedNetns ns_;
  std::string router_, host_;
  bool ok_ = false;
};

const char* const kProtocols[] = {"udp", "icmp"};

TEST(FirstHopTest, TheFirstRouterOrAHostOneHopAwayAnswers) {
  Chain chain;
  ASSERT_TRUE(chain.ok());
  struct Case {
    const char* destination;
    int hop;
    const char* peer;
  };
  const Case cases[] = {
      {kHost, 1, kRouterNear},       // Time Exceeded from the router
      {kRouterFar, 1, kRouterFar},   // the router is the destination: its own echo reply
      {kHost, 2, kHost},             // two hops away with TTL 2
  };
  for (const char* protocol : kProtocols) {
    auto pinger = NewPinger(protocol);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(protocol) + " " + c.destination + " hop " + std::to_string(c.hop));
      Expected<HopInfo> info = pinger->PingHop(runtime::Background(), c.destination, c.hop, 2s);
      ASSERT_TRUE(info) << info.error().Message();
      EXPECT_EQ(info->PeerIP, c.peer);
      EXPECT_EQ(info->Hop, c.hop);
      EXPECT_GT(info->RTT, 0ns);
      EXPECT_LT(info->RTT, 1s);
    }
    // Pinned to the client's address.
    auto pinned = NewPinger(protocol);
    pinned->PinLocalIP("10.254.1.2");
    Expected<HopInfo> info = pinned->PingHop(runtime::Background(), kHost, 1, 2s);
    ASSERT_TRUE(info) << info.error().Message();
    EXPECT_EQ(info->PeerIP, kRouterNear);
  }
}

// A closed ping_group_range (the kernel's default) refuses the datagram kind
// even to root; root still finds the hop, over the raw kind.
TEST(FirstHopTest, RootFindsTheHopWhenTheDatagramKindIsClosed) {
  Chain chain;
  ASSERT_TRUE(chain.ok());
  ASSERT_EQ(Sh("sysctl -qw net.ipv4.ping_group_range='1 0'"), 0);
  Expected<HopInfo> info = NewPinger("udp")->PingHop(runtime::Background(), kHost, 1, 2s);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->PeerIP, kRouterNear);
}

TEST(FirstHopTest, ARouterThatSendsNoTimeExceededGivesNoResponseFromHop) {
  Chain chain;
  ASSERT_TRUE(chain.ok());
  ASSERT_TRUE(chain.RouterDropsICMPErrors());
  for (const char* protocol : kProtocols) {
    SCOPED_TRACE(protocol);
    const auto start = std::chrono::steady_clock::now();
    Expected<HopInfo> info = NewPinger(protocol)->PingHop(runtime::Background(), kHost, 1, 150ms);
    ASSERT_FALSE(info);
    EXPECT_TRUE(info.error().SameAs(kNoResponseFromHop)) << info.error().Message();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  }
  // A context that ends cuts the wait short, with its error.
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  cancel();
  Expected<HopInfo> cancelled = NewPinger("udp")->PingHop(ctx, kHost, 1, 5s);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(Is(cancelled.error(), runtime::kCanceled));
}

TEST(FirstHopTest, AnotherProgramsPingTrafficIsSkipped) {
  Chain chain;
  ASSERT_TRUE(chain.ok());
  // Another program pings the host, with replies from the host and Time
  // Exceeded from the router under its own identifiers: a raw socket sees
  // them all.
  // Replies come as a flood (several in flight at once), so that they
  // arrive while our probes wait.
  Process replies({"ping", "-q", "-f", "-l", "8", kHost}, "/dev/null");
  Process expiries({"ping", "-q", "-i", "0.002", "-t", "1", kHost}, "/dev/null");
  ASSERT_TRUE(replies.started() && expiries.started());
  for (const char* protocol : kProtocols) {
    auto pinger = NewPinger(protocol);
    for (int i = 0; i < 20; ++i) {
      SCOPED_TRACE(std::string(protocol) + " #" + std::to_string(i));
      Expected<HopInfo> far = pinger->PingHop(runtime::Background(), kRouterFar, 1, 2s);
      ASSERT_TRUE(far) << far.error().Message();
      EXPECT_EQ(far->PeerIP, kRouterFar);
      Expected<HopInfo> router = pinger->PingHop(runtime::Background(), kHost, 1, 2s);
      ASSERT_TRUE(router) << router.error().Message();
      EXPECT_EQ(router->PeerIP, kRouterNear);
    }
  }
}

// A host that answers echo requests with an ICMP Parameter Problem quoting
// them: the datagram socket reports it as a socket error (EPROTO), which is
// not an answer from the hop and must not end the ping.
TEST(FirstHopTest, AParameterProblemIsSkipped) {
  Chain chain;
  ASSERT_TRUE(chain.ok());
  ASSERT_EQ(Sh("ip netns exec " + chain.host() + " sysctl -qw net.ipv4.icmp_echo_ignore_all=1"), 0);
  const std::string log = "/tmp/qel-paramprob-" + std::to_string(getpid()) + ".log";
  const char* script = R"(
import socket, struct
def checksum(b):
    if len(b) % 2: b += b'\0'
    s = sum(struct.unpack('!%dH' % (len(b) // 2), b))
    s = (s >> 16) + (s & 0xffff); s += s >> 16
    return ~s & 0xffff
s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
print('ready', flush=True)
while True:
    data, addr = s.recvfrom(2048)
    ihl = (data[0] & 15) * 4
    if len(data) < ihl + 8 or data[ihl] != 8: continue
    body = struct.pack('!BBHB3x', 12, 0, 0, 0) + data[:ihl + 8]
    body = body[:2] + struct.pack('!H', checksum(body)) + body[4:]
    s.sendto(body, (addr[0], 0))
    print('sent', flush=True)
)";
  anyping::testing::Process peer({"ip", "netns", "exec", chain.host(), "/usr/bin/python3", "-c", script},
                                 log);
  ASSERT_TRUE(peer.started());
  auto log_text = [&] {
    std::ifstream in(log);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  ASSERT_TRUE(qel::testing::Eventually([&] { return log_text().find("ready") != std::string::npos; }));
  for (const char* protocol : kProtocols) {
    SCOPED_TRACE(protocol);
    Expected<HopInfo> r = NewPinger(protocol)->PingHop(runtime::Background(), kHost, 2, 500ms);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().SameAs(kNoResponseFromHop)) << r.error().Message();
  }
  EXPECT_NE(log_text().find("sent"), std::string::npos) << "the host answered with a Parameter Problem";
  std::remove(log.c_str());
}

TEST(FirstHopTest, SocketAndRoutingFailuresHaveTheirOwnErrors) {
  ScopedNetns ns;
  ASSERT_TRUE(ns.ok());
  ASSERT_EQ(Sh("ip route add unreachable 10.9.9.0/24"), 0);
  ASSERT_EQ(Sh("sysctl -qw net.ipv4.ping_group_range='0 2147483647'"), 0);

  for (const char* protocol : kProtocols) {
    SCOPED_TRACE(protocol);
    Expected<HopInfo> unreachable =
        NewPinger(protocol)->PingHop(runtime::Background(), "10.9.9.9", 1, 1s);
    ASSERT_FALSE(unreachable);
    EXPECT_TRUE(unreachable.error().SameAs(kNoRouteToHost)) << unreachable.error().Message();

    auto pinned = NewPinger(protocol);
    pinned->PinLocalIP("");
    EXPECT_EQ(pinned->PingHop(runtime::Background(), "10.9.9.9", 1, 1s).error().Message(),
              "cannot bind first-hop pinger: pinned interface has no local IP");
  }
  EXPECT_EQ(NewPinger("tcp")->PingHop(runtime::Background(), "10.9.9.9", 1, 1s).error().Message(),
            "unsupported protocol: tcp");

  // Without privileges: a raw socket is refused, and so is the datagram
  // kind once the namespace's ping_group_range is closed.
  ASSERT_EQ(Sh("sysctl -qw net.ipv4.ping_group_range='1 0'"), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    std::string report = "setuid failed";
    if (setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0) {
      report.clear();
      for (const char* protocol : kProtocols) {
        auto r = NewPinger(protocol)->PingHop(runtime::Background(), "127.0.0.1", 1, 1s);
        report += r ? "answered" : (r.error().SameAs(kSocketOperationNotPermitted)
                                        ? "fixed: " + r.error().Message()
                                        : "other: " + r.error().Message());
        report += "\n";
      }
    }
    ssize_t n = write(fds[1], report.data(), report.size());
    (void)n;
    _exit(0);
  }
  close(fds[1]);
  std::string report;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, n);
  close(fds[0]);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(report,
            "fixed: socket operation not permitted\nfixed: socket operation not permitted\n");
}

}  // namespace
}  // namespace qel::hopping
