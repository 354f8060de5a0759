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

#include "foundation/runtime/clock.h"
#include "net/tls/chain_check.h"
#include "probes/bandwidth/basic_tester.h"
#include "probes/bandwidth/tester.h"
#include "probes/bandwidth/tester_client.h"
#include "probes/bandwidth_peer_testing.h"
#include "probes/netns_testing.h"
#include "support/test_ca.h"

namespace qel::bandwidth {
namespace {

using namespace std::chrono_literals;
using anyping::testing::InNamespace;
using anyping::testing::ScopedNetns;
using anyping::testing::Sh;

// Low enough that the checked (sanitized, unoptimised) build keeps up on a
// loaded machine, so the link and not the CPU sets the pace. The same test
// at 200 Mbit/s on an idle machine measures 99.5 % (download) and 98 %
// (upload); the bench measures the tester's own top speed.
constexpr double kShapedBitsPerSecond = 20e6;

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

// Engine 0's peak test over a link shaped the same way. The
// stepped test, with two connections and steps of at most 4 seconds, goes
// through the sizes while each comes within 5 % of the best. (The bench
// measures both engines at 100 Mbit/s and 1 Gbit/s in the Release build.)
TEST(BandwidthAccuracy, SteppedPeakTestOnShapedLink) {
#if defined(__SANITIZE_ADDRESS__)
  // Several connections of the sanitized build beside a CPU hog cannot keep
  // a shaped link full (measured: the wave download at 82 %, the stepped
  // test's first step empty after 4 s), so the link, not the tester, must
  // set the pace: the optimised build only.
  GTEST_SKIP() << "needs the optimised build";
#endif
  constexpr double kEngineShapedBitsPerSecond = 20e6;
  ScopedNetns ns;
  ASSERT_TRUE(ns.ok());
  ASSERT_TRUE(ns.AddVethPeer("bwe0", "10.79.0.1", "10.79.0.2"));
  const std::string peer_ns = ns.peer(0);
  // The basic test's rate. (An upload counts its bytes as its body is read,
  // so each new connection counts its buffers' worth at once: at 10 Mbit/s
  // that lifted the wave test's buckets after a stage change to 115 %.)
  const std::string tbf = " root tbf rate 20mbit burst 16kb latency 100ms";
  ASSERT_EQ(Sh("ip link set bwe0 mtu 9000"), 0);
  ASSERT_EQ(Sh("ip -n " + peer_ns + " link set pbwe0 mtu 9000"), 0);
  ASSERT_EQ(Sh("tc qdisc add dev bwe0" + tbf), 0);
  ASSERT_EQ(Sh("ip netns exec " + peer_ns + " tc qdisc add dev pbwe0" + tbf), 0);

  // Loaded once per process, slow under sanitizers: not inside a step's
  // time limit.
  tls::SystemRoots();
  qel::testing::TestCa ca("Qel Engine Accuracy Test");
  auto leaf = ca.IssueServer({"speed", {}, {"10.79.0.2"}}, "speed");
  std::unique_ptr<testing::SpeedPeer> peer;
  ASSERT_TRUE(InNamespace(peer_ns, [&] {
    peer = std::make_unique<testing::SpeedPeer>(leaf.chain_pem, leaf.key_pem, "10.79.0.2");
  }));
  ASSERT_TRUE(peer->ok());

  struct Case {
    SpeedEngine engine;
    std::string_view direction;
  } cases[] = {
      {kEngineQel, kDownload},
      {kEngineQel, kUpload},
      // The wave test reads 98-105 % here on a quiet machine, but its figure,
      // the 75th percentile of half-second buckets, follows the tester's CPU
      // as much as the link: beside a CPU hog a starved reader drains the
      // socket in bursts and buckets swing from 9 to 35 Mbit/s (82-125 %
      // reported, even optimised). Its accuracy is measured by the bench
      // instead (BM_EnginePeakShaped, 100 Mbit/s and 1 Gbit/s).
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "engine " << c.engine << " " << c.direction);
    Config cfg;
    cfg.ServerURL = peer->Url("10.79.0.2", "/ok");
    cfg.TestIterations = 1;
    cfg.Connections = 2;
    // The stepped test's first step has this long before any rate is known.
    cfg.MaxTestDuration = 4s;
    cfg.AdditionalRootCAs =
        std::make_shared<const tls::CaPool>(*tls::CaPool::FromPem(ca.RootPem()));
    auto tester = NewBandwidthTester(c.engine, cfg);
    ASSERT_TRUE(tester);
    (*tester)->WithTCPSlowStartThreshold(0.1);
    auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), 60s, runtime::RealClock());
    auto s = c.direction == kDownload ? (*tester)->MeasurePeakDownload(ctx)
                                      : (*tester)->MeasurePeakUpload(ctx);
    cancel();
    ASSERT_TRUE(s) << s.error().Message();
    ASSERT_FALSE(s->Results.empty());
    for (const Result& r : s->Results) {
      std::printf("engine %lld %s: %lld connections, %lld bytes in %.3f s: %.2f Mbit/s\n",
                  static_cast<long long>(c.engine), r.Direction.c_str(),
                  static_cast<long long>(r.Connections),
                  static_cast<long long>(r.BytesTransferred),
                  std::chrono::duration<double>(r.TestDuration).count(), r.Bandwidth / 1e6);
    }
    std::printf("engine %lld %s reported %.2f Mbit/s (%.2f %% of the shaped rate)\n",
                static_cast<long long>(c.engine), std::string(c.direction).c_str(),
                s->ReportedBandwidth / 1e6, 100 * s->ReportedBandwidth / kEngineShapedBitsPerSecond);
    EXPECT_NEAR(s->ReportedBandwidth, kEngineShapedBitsPerSecond,
                0.05 * kEngineShapedBitsPerSecond);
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
    // Where the server is reached the limit only ends a failing test (a
    // loaded machine can take seconds over the first connection); bound to
    // loopback the connection never opens, and the limit is all it costs.
    cfg.MaxTestDuration = c.reaches ? 60s : 5s;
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
