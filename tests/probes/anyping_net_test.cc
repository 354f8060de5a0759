// The round trippers against real peers: the kernel's ICMP echo inside a
// network namespace the test makes, Debian's dnsmasq, our own HTTPS test
// server and Debian's caddy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <atomic>
#include <cstring>
#include <thread>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "net/tls/certificate.h"
#include "net/tls/chain_check.h"
#include "probes/anyping/pingers/dns_round_tripper.h"
#include "probes/anyping/pingers/https_round_tripper.h"
#include "probes/anyping/pingers/icmp_round_tripper.h"
#include "probes/anyping/pinger.h"
#include "probes/anyping/lag/lag_meter.h"
#include "foundation/async/run.h"
#include "foundation/log/log.h"
#include "support/test_ca.h"
#include "probes/netns_testing.h"
#include "support/eventually.h"
#include "foundation/runtime/manual_clock.h"
#include "probes/test_https_server.h"
#include "support/test_ca.h"
#include "probes/anyping/pingers/pinger_factory.h"
#include "support/run_program.h"

namespace qel::anyping {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using testing::Process;
using testing::ScopedNetns;
using testing::Sh;

std::string TempDir(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() /
             ("qel-anyping-" + name + "-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string();
}

constexpr const char* kOpenRange = "sysctl -qw net.ipv4.ping_group_range='0 2147483647'";
constexpr const char* kClosedRange = "sysctl -qw net.ipv4.ping_group_range='1 0'";

// ---------------------------------------------------------------- ICMP

TEST(ICMPRoundTripperTest, EchoesLoopbackAndAVethPeerOverDatagramSockets) {
  ScopedNetns ns;
  ASSERT_TRUE(ns.ok());
  ASSERT_EQ(Sh(kOpenRange), 0);
  ASSERT_TRUE(ns.AddVethPeer("qv0", "10.77.0.1", "10.77.0.2"));

  for (const auto& [target, version] :
       {std::pair{"127.0.0.1", 4}, std::pair{"10.77.0.2", 4}, std::pair{"::1", 6}}) {
    SCOPED_TRACE(target);
    auto pinger = NewPinger("icmp", target);
    ASSERT_TRUE(pinger);
    EXPECT_EQ((*pinger)->IPVersion(), version);
    auto rtt = (*pinger)->Ping(runtime::Background(), 2s);
    ASSERT_TRUE(rtt) << rtt.error().Message();
    EXPECT_GT(*rtt, 0ns);
    EXPECT_LT(*rtt, 100ms);
  }
  // Bound to the veth: its address is the source.
  EXPECT_EQ(interfaceSourceIP("qv0", true), "10.77.0.1");
  auto bound = NewPinger("icmp", "10.77.0.2", {WithInterfaceName("qv0")});
  ASSERT_TRUE(bound);
  EXPECT_TRUE((*bound)->Ping(runtime::Background(), 2s));
  // Nobody there: a lost ping, at its deadline.
  auto silent = NewPinger("icmp", "10.77.0.99");
  auto lost = (*silent)->Ping(runtime::Background(), 200ms);
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().SameAs(kPingerTimeout));
}

TEST(ICMPRoundTripperTest, ClosedRangeGivesThePermissionErrorUnlessRawSocketsMayBeOpened) {
  ScopedNetns ns;
  ASSERT_TRUE(ns.ok());
  ASSERT_EQ(Sh(kClosedRange), 0);
  auto rt = NewICMPRoundTripper("127.0.0.1", {});
  ASSERT_TRUE(rt);
  // As root the raw socket stands in, for both families.
  auto as_root = (*rt)->Ping(runtime::Background(), 2s);
  EXPECT_TRUE(as_root) << as_root.error().Message();
  auto v6 = NewICMPRoundTripper("::1", {});
  auto as_root6 = (*v6)->Ping(runtime::Background(), 2s);
  EXPECT_TRUE(as_root6) << as_root6.error().Message();

  // As an ordinary user, neither kind may be opened.
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipe_fds[0]);
    std::string report = "setuid failed";
    if (setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0) {
      auto r = (*rt)->Ping(runtime::Background(), 1s);
      report = r ? "no error" : (IsSocketNotPermitted(r.error()) ? "joined\n" : "plain\n") +
                                    r.error().Message();
    }
    ssize_t n = write(pipe_fds[1], report.data(), report.size());
    (void)n;
    _exit(0);
  }
  close(pipe_fds[1]);
  std::string report;
  char buf[512];
  for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) report.append(buf, n);
  close(pipe_fds[0]);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(report, "joined\nsocket operation not permitted\nsocket: Permission denied");
}

TEST(ICMPRoundTripperTest, AnInterfaceWithoutASourceAddressFailsEveryPing) {
  ScopedNetns ns;
  ASSERT_TRUE(ns.ok());
  ASSERT_EQ(Sh(kOpenRange), 0);
  ASSERT_EQ(Sh("ip link add qd0 type veth peer name qd1 && ip link set qd0 up"), 0);
  for (const char* name : {"qd0", "no-such-if"}) {
    auto pinger = NewPinger("icmp", "127.0.0.1", {WithInterfaceName(name)});
    ASSERT_TRUE(pinger);
    auto r = (*pinger)->Ping(runtime::Background(), 1s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), std::string("cannot bind ping to interface \"") + name +
                                       "\": source address not yet resolved");
  }
}

TEST(ICMPRoundTripperTest, AHostNameThatDoesNotResolveIsRetriedLazily) {
  ScopedNetns ns;
  ASSERT_TRUE(ns.ok());
  auto pinger = NewPinger("icmp", "no-such-host.invalid");
  ASSERT_TRUE(pinger);  // construction only logs
  EXPECT_EQ((*pinger)->IPVersion(), 0);
  EXPECT_FALSE((*pinger)->ResolveHostname(1s));
  EXPECT_FALSE((*pinger)->Ping(runtime::Background(), 1s));
}

// Medians of our RTT and of iputils' ping to the same veth peer, taken in
// turns so both see the same conditions.
// A name server that takes queries and never answers: pings by a name that
// cannot be resolved share one lookup at a time instead of leaving a thread
// behind each.
TEST(ICMPRoundTripperTest, ASilentResolverCostsOneLookupNotOnePerPing) {
  ScopedNetns ns;
  ASSERT_TRUE(ns.ok());
  std::ifstream conf("/etc/resolv.conf");
  std::string line, server;
  while (server.empty() && std::getline(conf, line)) {
    if (line.rfind("nameserver ", 0) == 0) server = line.substr(11);
  }
  if (server.empty() || server.find(':') != std::string::npos) {
    GTEST_SKIP() << "no IPv4 name server in /etc/resolv.conf";
  }
  // The host's name server address, inside our namespace, silent.
  ASSERT_EQ(Sh("ip addr add " + server + "/32 dev lo"), 0);
  int silent = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(53);
  inet_pton(AF_INET, server.c_str(), &addr.sin_addr);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  setenv("RES_OPTIONS", "timeout:1 attempts:1", 1);  // read by each new resolver state

  const size_t before = async::LiveTasks();
  {
    ICMPRoundTripper rt("silent.qel.test", {});  // its first lookup times out, logged only
    for (int i = 0; i < 20; ++i) {
      auto r = rt.Ping(runtime::Background(), 20ms);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), "lookup silent.qel.test: i/o timeout");
    }
    // One lookup (a task of the runtime's own may start meanwhile): not one
    // per ping.
    EXPECT_LE(async::LiveTasks(), before + 2) << "one lookup at a time";
  }  // waits for the lookup still running
  unsetenv("RES_OPTIONS");
  close(silent);
}

TEST(ICMPRoundTripperTest, AccuracyAgainstIputilsPing) {
  ScopedNetns ns;
  ASSERT_TRUE(ns.ok());
  ASSERT_EQ(Sh(kOpenRange), 0);
  ASSERT_TRUE(ns.AddVethPeer("qv0", "10.77.0.1", "10.77.0.2"));
  auto pinger = NewPinger("icmp", "10.77.0.2");
  ASSERT_TRUE(pinger);
  std::vector<double> ours, theirs;
  // Enough for a stable median; the figure itself belongs in a benchmark.
  constexpr int kRounds = 60;
  for (int i = 0; i < kRounds; ++i) {
    auto rtt = (*pinger)->Ping(runtime::Background(), 1s);
    if (rtt) ours.push_back(static_cast<double>(rtt->count()) / 1000.0);
    const auto reply = qel::testing::RunShell("ping -n -c1 -W1 10.77.0.2 2>/dev/null").out;
    if (const char* t = strstr(reply.c_str(), "time=")) theirs.push_back(atof(t + 5) * 1000.0);
  }
  ASSERT_GT(ours.size(), kRounds * 9u / 10);
  ASSERT_GT(theirs.size(), kRounds * 9u / 10);
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double m_ours = median(ours), m_theirs = median(theirs);
  std::printf("ICMP RTT medians over %zu/%zu pings: ours %.1f us, iputils %.1f us, diff %.1f us\n",
              ours.size(), theirs.size(), m_ours, m_theirs, m_ours - m_theirs);
  RecordProperty("ours_median_us", std::to_string(m_ours));
  RecordProperty("iputils_median_us", std::to_string(m_theirs));
  // A gross fault (timing taken in the wrong place) shows as a large gap;
  // the accuracy goal itself is reported above, not enforced in a test.
  EXPECT_LT(std::abs(m_ours - m_theirs), 1000.0);
}

// ---------------------------------------------------------------- unreachable routes

// A target behind an unreachable route is refused by the kernel at once
// ("No route to host"): the lag meter counts it as a lost ping at the
// maximum lag, whatever the protocol.
TEST(UnreachableRouteTest, IsTheMaximumLagAPingerTimeoutAndALostPing) {
  ScopedNetns ns;
  ASSERT_TRUE(ns.ok());
  ASSERT_EQ(Sh(kOpenRange), 0);
  ASSERT_EQ(Sh("ip route add unreachable 10.99.0.0/24"), 0);
  constexpr auto kMaxLag = 5s;
  for (const char* url : {"icmp://10.99.0.1", "dns://10.99.0.1:53", "https://10.99.0.1:443"}) {
    SCOPED_TRACE(url);
    auto pinger = NewPingerFromURL(url);
    ASSERT_TRUE(pinger);
    auto plain = (*pinger)->Ping(runtime::Background(), 1s);
    ASSERT_FALSE(plain);
    EXPECT_TRUE(isNoRouteError(plain.error())) << plain.error().Message();

    LagMeter meter(kMaxLag, 1.5, 5);
    meter.SetPinger(*pinger);
    std::atomic<int> lost{0};
    meter.SetCallbacks(LagCallbacks{}.WithPingLost([&](nanoseconds waited) {
      EXPECT_EQ(waited, kMaxLag);
      lost.fetch_add(1);
    }));
    const auto began = std::chrono::steady_clock::now();
    Expected<LagResult> r = meter.MeasureLag(runtime::Background());
    ASSERT_TRUE(r);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);  // refused at once, not waited for
    EXPECT_EQ(r->Lag, kMaxLag);
    ASSERT_TRUE(r->Err);
    EXPECT_TRUE(r->Err->SameAs(kPingerTimeout));
    EXPECT_TRUE(::qel::testing::Eventually([&] { return lost.load() >= 1; }));
    ASSERT_TRUE(meter.WaitIdle(10s));  // its pings have ended
  }
}

// ---------------------------------------------------------------- DNS

class DNSRoundTripperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ns_.ok());
    dir_ = TempDir("dns");
    dnsmasq_ = std::make_unique<Process>(
        std::vector<std::string>{
            "dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
            "--bind-interfaces", "--listen-address=127.0.0.1", "--port=53",
            "--pid-file=" + dir_ + "/dnsmasq.pid", "--user=root",
            "--host-record=" + std::string(kDNSPingQueryName.substr(0, kDNSPingQueryName.size() - 1)) +
                ",192.0.2.1",
            "--log-queries", "--log-facility=-"},
        dir_ + "/dnsmasq.log");
    ASSERT_TRUE(dnsmasq_->started());
    // Ready once it answers.
    auto rt = NewDNSRoundTripper("127.0.0.1:53", {});
    for (int i = 0; i < 100; ++i) {
      if ((*rt)->Ping(runtime::Background(), 50ms)) return;
      std::this_thread::sleep_for(10ms);  // not listening yet: refused at once
    }
    FAIL() << "dnsmasq did not answer";
  }
  void TearDown() override {
    dnsmasq_.reset();
    std::filesystem::remove_all(dir_);
  }

  ScopedNetns ns_;
  std::string dir_;
  std::unique_ptr<Process> dnsmasq_;
};

TEST_F(DNSRoundTripperTest, AnswersAndErrorAnswersAreRoundTrips) {
  auto rt = NewDNSRoundTripper("127.0.0.1:53", {});
  ASSERT_TRUE(rt);
  EXPECT_EQ((*rt)->IPVersion(), 4);
  auto rtt = (*rt)->Ping(runtime::Background(), 1s);
  ASSERT_TRUE(rtt) << rtt.error().Message();
  EXPECT_GT(*rtt, 0ns);
  EXPECT_LT(*rtt, 100ms);
  // A literal server address is not looked up: no lookup's debug line per ping.
  {
    auto capture = std::make_shared<log::CaptureHandler>();
    log::ScopedHandler scoped(capture);
    ASSERT_TRUE((*rt)->Ping(runtime::Background(), 1s));
    EXPECT_TRUE(capture->Find("resolveUDPAddr: resolved").empty());
  }
  // A name it does not serve: REFUSED, an error code, still an RTT.
  auto* dns = static_cast<DNSRoundTripper*>(rt->get());
  dns->SetQueryName("not-served.example");
  auto refused = (*rt)->Ping(runtime::Background(), 1s);
  ASSERT_TRUE(refused) << refused.error().Message();
  std::ifstream log(dir_ + "/dnsmasq.log");
  std::string text((std::istreambuf_iterator<char>(log)), {});
  EXPECT_THAT(text, ::testing::HasSubstr("query[A] not-served.example"));
}

TEST_F(DNSRoundTripperTest, SilenceIsALostPing) {
  // A server that takes queries and never answers.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(53);
  inet_pton(AF_INET, "127.0.0.2", &addr.sin_addr);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::vector<nanoseconds> lost;
  auto pinger = NewPinger("dns", "127.0.0.2:53");
  ASSERT_TRUE(pinger);
  auto r = (*pinger)->Ping(runtime::Background(), 80ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(kPingerTimeout));
  // The caller's cancellation ends a ping at once, with the context's error.
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  cancel();
  auto c = (*pinger)->Ping(ctx, 5s);
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), runtime::kCanceled));
  close(fd);
}

// A pool for WithAdditionalRootCAs; null when `pem` holds no certificate.
std::shared_ptr<const tls::CaPool> Pool(const std::string& pem) {
  auto pool = tls::CaPool::FromPem(pem);
  return pool ? std::make_shared<const tls::CaPool>(std::move(*pool)) : nullptr;
}

// ---------------------------------------------------------------- HTTPS

class HTTPSRoundTripperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ns_.ok());
    // Loaded once per process, slow under sanitizers: not inside a ping's
    // time limit.
    tls::SystemRoots();
  }
  ScopedNetns ns_;
  qel::testing::TestCa ca_{"qel test CA"};
  // The device-certificate kind: it names no host.
  qel::testing::IssuedLeaf leaf_ = ca_.IssueServer({.common_name = "qel test leaf"});
};

TEST_F(HTTPSRoundTripperTest, TimesHeadRequestsOnOneKeptConnection) {
  testing::TestHTTPSServer server(leaf_);
  auto pinger = NewPinger("https", server.address(), {WithAdditionalRootCAs(Pool(ca_.RootPem()))});
  ASSERT_TRUE(pinger);
  auto* rt = static_cast<HTTPSRoundTripper*>(
      &static_cast<RoundTripPinger*>(pinger->get())->round_tripper());

  auto r1 = (*pinger)->Ping(runtime::Background(), 10s);  // 404: an answer; dials
  ASSERT_TRUE(r1) << r1.error().Message();
  EXPECT_LT(*r1, 100ms);
  auto r2 = (*pinger)->Ping(runtime::Background(), 2s);
  ASSERT_TRUE(r2) << r2.error().Message();
  EXPECT_EQ(rt->ConnectionsOpened(), 1);
  EXPECT_EQ(server.accepted(), 1);

  server.SetDelay(200ms);
  auto slow = (*pinger)->Ping(runtime::Background(), 2s);
  ASSERT_TRUE(slow) << slow.error().Message();
  EXPECT_GE(*slow, 200ms);
  server.SetDelay(0ms);

  server.SetStatus(503);
  auto failed = (*pinger)->Ping(runtime::Background(), 2s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "http ping failure: 503");
  EXPECT_EQ(rt->ConnectionsOpened(), 1);
  EXPECT_EQ(server.requests(), 4);
}

// The kept connection is closed once it has been idle for 30 s, without
// waiting for a next ping; a ping within the 30 s re-arms the wait.
TEST_F(HTTPSRoundTripperTest, TheKeptConnectionClosesAfterThirtySecondsIdle) {
  testing::TestHTTPSServer server(leaf_);
  runtime::ManualClock clock;
  auto pool = Pool(ca_.RootPem());
  ASSERT_TRUE(pool);
  HTTPSRoundTripper rt(server.address(), ParseOptions({WithAdditionalRootCAs(pool)}), clock);
  ASSERT_TRUE(rt.Ping(runtime::Background(), 10s));  // dials
  clock.Advance(20s);
  ASSERT_TRUE(rt.Ping(runtime::Background(), 2s));  // reused: idle again from here
  clock.Advance(20s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server.closed(), 0) << "idle for 20 s only";
  clock.Advance(10s);
  EXPECT_TRUE(::qel::testing::Eventually([&] { return server.closed() == 1; }));
  EXPECT_EQ(rt.ConnectionsOpened(), 1);
  ASSERT_TRUE(rt.Ping(runtime::Background(), 2s));
  EXPECT_EQ(rt.ConnectionsOpened(), 2);
}

TEST_F(HTTPSRoundTripperTest, ADeadlineEndsAPingAsLostAndTheNextPingRecovers) {
  testing::TestHTTPSServer server(leaf_);
  auto pinger = NewPinger("https", server.address(), {WithSkipTLSVerification()});
  ASSERT_TRUE(pinger);
  server.SetDelay(150ms);
  auto lost = (*pinger)->Ping(runtime::Background(), 50ms);
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().SameAs(kPingerTimeout));
  server.SetDelay(0ms);
  auto next = (*pinger)->Ping(runtime::Background(), 2s);
  EXPECT_TRUE(next) << next.error().Message();
}

TEST_F(HTTPSRoundTripperTest, CertificateChecks) {
  testing::TestHTTPSServer server(leaf_);
  // Standard check: our CA is no system root.
  auto standard = NewPinger("https", server.address());
  // Generous: the first standard check loads the system's roots.
  auto r = (*standard)->Ping(runtime::Background(), 10s);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), ::testing::HasSubstr("tls: failed to verify certificate"));
  // A pool it does not chain to.
  auto other = Pool(qel::testing::TestCa("another CA").RootPem());
  auto wrong_pool = NewPinger("https", server.address(), {WithAdditionalRootCAs(other)});
  auto w = (*wrong_pool)->Ping(runtime::Background(), 2s);
  ASSERT_FALSE(w);
  EXPECT_THAT(w.error().Message(),
              ::testing::HasSubstr(
                  "failed to verify certificate against system or additional root CAs: x509: "));
  // Skipping verification, from the URL.
  auto skipping = NewPingerFromURL("https://" + server.address() + "#skipverify=1");
  EXPECT_TRUE((*skipping)->Ping(runtime::Background(), 2s));
}

// A pool holding only the intermediate that issued the server's
// certificate: the intermediate is an anchor, whether or not the server
// sends it along.
TEST_F(HTTPSRoundTripperTest, APoolOfOnlyTheIssuingIntermediateIsEnough) {
  qel::testing::TestCa ca("Pinger Chain");
  qel::testing::IssuedLeaf issued = ca.IssueServer({});
  tls::SystemRoots();  // loaded once per process, slow under sanitizers: not inside a ping
  for (bool sent : {true, false}) {
    SCOPED_TRACE(sent ? "with the intermediate sent" : "leaf alone");
    testing::TestHTTPSServer server(issued, sent);
    auto pinger =
        NewPinger("https", server.address(), {WithAdditionalRootCAs(Pool(ca.IntermediatePem()))});
    auto r = (*pinger)->Ping(runtime::Background(), 10s);
    EXPECT_TRUE(r) << r.error().Message();
  }
}

// Debian's caddy over HTTP/1.1 and TLS with its own internal CA.
TEST_F(HTTPSRoundTripperTest, AgainstCaddy) {
  const std::string dir = TempDir("caddy");
  std::filesystem::create_directories(dir + "/www");
  std::ofstream(dir + "/Caddyfile") << "{\n\tadmin off\n\tstorage file_system {\n\t\troot " << dir
                                    << "/data\n\t}\n\tskip_install_trust\n\tlocal_certs\n"
                                       "\tauto_https disable_redirects\n"
                                       "\tservers {\n\t\tprotocols h1\n\t}\n}\n"
                                       "https://127.0.0.1:18443 {\n\tbind 127.0.0.1\n\ttls internal\n"
                                       "\troot * "
                                    << dir
                                    << "/www\n\tfile_server\n}\n"
                                       "https://127.0.0.1:18444 {\n\tbind 127.0.0.1\n\ttls "
                                       "internal\n\trespond 503\n}\n";
  Process caddy({"caddy", "run", "--config", dir + "/Caddyfile", "--adapter", "caddyfile"},
                dir + "/caddy.log",
                {"HOME=" + dir, "XDG_DATA_HOME=" + dir + "/xdg", "XDG_CONFIG_HOME=" + dir + "/xdg"},
                SIGINT);
  ASSERT_TRUE(caddy.started());
  const std::string root = dir + "/data/pki/authorities/local/root.crt";
  std::shared_ptr<Pinger> pinger, failing;
  for (int i = 0; i < 200 && !pinger; ++i) {
    std::ifstream in(root);
    std::string pem((std::istreambuf_iterator<char>(in)), {});
    auto pool = Pool(pem);
    if (pool) {
      auto p = NewPinger("https", "127.0.0.1:18443", {WithAdditionalRootCAs(pool)});
      if ((*p)->Ping(runtime::Background(), 1s)) {
        pinger = *p;
        failing = *NewPinger("https", "127.0.0.1:18444", {WithAdditionalRootCAs(pool)});
      }
    }
    if (!pinger) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(pinger) << "caddy did not come up";
  auto* rt = static_cast<HTTPSRoundTripper*>(
      &static_cast<RoundTripPinger*>(pinger.get())->round_tripper());
  auto r = pinger->Ping(runtime::Background(), 2s);  // 404 from the file server
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_GT(*r, 0ns);
  auto again = pinger->Ping(runtime::Background(), 2s);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(rt->ConnectionsOpened(), 1);  // the probe's connection, kept and reused
  auto f = failing->Ping(runtime::Background(), 2s);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Message(), "http ping failure: 503");
  caddy.Stop();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qel::anyping
