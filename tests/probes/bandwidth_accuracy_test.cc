// The basic speed test's accuracy over a shaped link: two network namespaces
// of the test's own, joined by a veth pair whose both ends are limited by a
// token-bucket filter (20 Mbit/s); the speed-test server in one, the tester
// in the other.
// The reported rate must be within 5 % of the shaped rate (a jumbo MTU keeps
// the frame headers, which the filter counts, below 1 % of the payload).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>

#include "probes/bandwidth/basic_tester.h"
#include "probes/bandwidth/tester_client.h"
#include "probes/bandwidth_peer_testing.h"
#include "probes/netns_testing.h"
#include "support/test_ca.h"

namespace qel::bandwidth {
namespace {

using namespace std::chrono_literals;
using anyping::testing::ScopedNetns;
using anyping::testing::Sh;

// Low enough that the checked (sanitized, unoptimised) build keeps up on a
// loaded machine, so the link and not the CPU sets the pace. The same test
// at 200 Mbit/s on an idle machine measures 99.5 % (download) and 98 %
// (upload); the bench measures the tester's own top speed.
constexpr double kShapedBitsPerSecond = 20e6;

// Runs `fn` on this thread inside the named namespace; threads it starts
// stay there.
template <class Fn>
bool InNamespace(const std::string& name, Fn&& fn) {
  int here = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int there = open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  bool ok = here >= 0 && there >= 0 && setns(there, CLONE_NEWNET) == 0;
  if (ok) {
    fn();
    ok = setns(here, CLONE_NEWNET) == 0;
  }
  if (here >= 0) close(here);
  if (there >= 0) close(there);
  return ok;
}

TEST(BandwidthAccuracy, ShapedLinkBothWays) {
  ScopedNetns ns;
  ASSERT_TRUE(ns.ok());
  ASSERT_TRUE(ns.AddVethPeer("bwa0", "10.77.0.1", "10.77.0.2"));
  const std::string peer_ns = ns.peer(0);
  // The burst holds one jumbo frame and 0.3 % of a download.
  const std::string tbf = " root tbf rate 20mbit burst 16kb latency 100ms";
  ASSERT_EQ(Sh("ip link set bwa0 mtu 9000"), 0);
  ASSERT_EQ(Sh("ip -n " + peer_ns + " link set pbwa0 mtu 9000"), 0);
  ASSERT_EQ(Sh("tc qdisc add dev bwa0" + tbf), 0);
  ASSERT_EQ(Sh("ip netns exec " + peer_ns + " tc qdisc add dev pbwa0" + tbf), 0);

  qel::testing::TestCa ca("Qel Accuracy Test");
  auto leaf = ca.IssueServer({"speed", {}, {"10.77.0.2"}}, "speed");
  std::unique_ptr<testing::SpeedPeer> peer;
  ASSERT_TRUE(InNamespace(peer_ns, [&] {
    peer = std::make_unique<testing::SpeedPeer>(leaf.chain_pem, leaf.key_pem, "10.77.0.2");
  }));
  ASSERT_TRUE(peer->ok());

  Config c;
  c.ServerURL = peer->Url("10.77.0.2", "/ok");
  c.TestIterations = 2;
  c.MaxBytesPerTest = 5'000'000;  // 2 s at the shaped rate
  // Ample time: the sized upload is then bounded by the byte limit even when
  // a loaded machine slows the pre-test, so it is as long as a download.
  c.MaxTestDuration = 20s;
  c.AdditionalRootCAs = std::make_shared<const tls::CaPool>(*tls::CaPool::FromPem(ca.RootPem()));
  auto client = SetupHttpClient(0, c);
  ASSERT_TRUE(client);
  BasicTester tester(c, *client);

  auto down = tester.MeasureBasicDownload(runtime::Background());
  ASSERT_TRUE(down) << down.error().Message();
  auto up = tester.MeasureBasicUpload(runtime::Background());
  ASSERT_TRUE(up) << up.error().Message();

  for (const auto* s : {&*down, &*up}) {
    for (const Result& r : s->Results) {
      std::printf("%s: %lld bytes in %.3f s: %.2f Mbit/s (%.2f %% of the shaped rate)\n",
                  r.Direction.c_str(), static_cast<long long>(r.BytesTransferred),
                  std::chrono::duration<double>(r.TestDuration).count(), r.Bandwidth / 1e6,
                  100 * r.Bandwidth / kShapedBitsPerSecond);
    }
    RecordProperty(s->Results.at(0).Direction + "_reported_mbps",
                   std::to_string(s->ReportedBandwidth / 1e6));
    EXPECT_NEAR(s->ReportedBandwidth, kShapedBitsPerSecond, 0.05 * kShapedBitsPerSecond)
        << s->Results.at(0).Direction;
  }
  peer.reset();
}

// Every socket of a tester leaves through its configured interface: bound to
// the veth it reaches the server; bound to loopback it cannot.
TEST(BandwidthInterface, SocketsAreBoundToTheConfiguredInterface) {
  ScopedNetns ns;
  ASSERT_TRUE(ns.ok());
  ASSERT_TRUE(ns.AddVethPeer("bwi0", "10.78.0.1", "10.78.0.2"));
  qel::testing::TestCa ca("Qel Interface Test");
  auto leaf = ca.IssueServer({"speed", {}, {"10.78.0.2"}}, "speed");
  std::unique_ptr<testing::SpeedPeer> peer;
  ASSERT_TRUE(InNamespace(ns.peer(0), [&] {
    peer = std::make_unique<testing::SpeedPeer>(leaf.chain_pem, leaf.key_pem, "10.78.0.2");
  }));
  ASSERT_TRUE(peer->ok());
  struct Case {
    std::string interface_name;
    bool reaches;
  } cases[] = {{"", true}, {"bwi0", true}, {"lo", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interface_name);
    Config cfg;
    cfg.ServerURL = peer->Url("10.78.0.2", "/ok");
    cfg.TestIterations = 1;
    cfg.MaxBytesPerTest = 100'000;
    cfg.MaxTestDuration = 5s;
    cfg.InterfaceName = c.interface_name;
    cfg.AdditionalRootCAs =
        std::make_shared<const tls::CaPool>(*tls::CaPool::FromPem(ca.RootPem()));
    auto client = SetupHttpClient(0, cfg);
    ASSERT_TRUE(client);
    BasicTester tester(cfg, *client);
    auto s = tester.MeasureBasicDownload(runtime::Background());
    EXPECT_EQ(s.has_value(), c.reaches) << (s ? "" : s.error().Message());
  }
  peer.reset();
}

}  // namespace
}  // namespace qel::bandwidth
