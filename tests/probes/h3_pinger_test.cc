// The HTTP/3 pinger: its address rules and the bytes of its HEAD request
// without a network, then against our own HTTP/3 server on loopback (HEAD
// on the first ping only, PINGs after, recycling at 1500 s on a manual
// clock, a silent server, an unreachable port, a lag measurement).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>
#include <mutex>

#include "foundation/runtime/manual_clock.h"
#include "foundation/version/version.h"
#include "net/quic/server.h"
#include "net/tls/certificate.h"
#include "net/tls/chain_check.h"
#include "probes/anyping/pingers/h3_pinger.h"
#include "probes/anyping/pingers/icmp_round_tripper.h"
#include "probes/netns_testing.h"
#include "support/test_ca.h"
#include "support/test_ca.h"
#include "probes/anyping/pingers/pinger_factory.h"
#include "support/eventually.h"
#include "support/run_program.h"

namespace qel::anyping {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using std::chrono::nanoseconds;

TEST(H3PingerTest, AddressAndHostName) {
  struct Case {
    const char* in;
    const char* address;
    const char* host;
  };
  for (const Case& c : {Case{"8.8.8.8", "8.8.8.8:443", "8.8.8.8"},
                        Case{"h3.example:8443", "h3.example:8443", "h3.example"},
                        Case{"[2001:db8::1]:443", "[2001:db8::1]:443", "2001:db8::1"}}) {
    H3Pinger p(c.in, ParseOptions({}));
    EXPECT_EQ(p.Address(), c.address) << c.in;
    EXPECT_EQ(p.hostname(), c.host) << c.in;
    EXPECT_EQ(p.IPVersion(), 0) << "no connection yet";
    EXPECT_EQ(p.Protocol(), "h3");
  }
}

TEST(H3PingerTest, VarIntAndHeaderBlock) {
  struct Case {
    uint64_t n;
    std::string bytes;
  };
  for (const Case& c : {Case{0, "\x00"s}, Case{63, "\x3f"}, Case{64, "\x40\x40"},
                        Case{16383, "\x7f\xff"}, Case{16384, "\x80\x00\x40\x00"s},
                        Case{(1u << 30) - 1, "\xbf\xff\xff\xff"},
                        Case{1u << 30, "\xc0\x00\x00\x00\x40\x00\x00\x00"s}}) {
    EXPECT_EQ(encodeVarInt(c.n), c.bytes) << c.n;
  }
  for (auto [a, p, s] : {std::tuple{"", "/", "https"}, {"h", "", "https"}, {"h", "/", ""}}) {
    auto r = qpackEncodeHEADRequest(a, p, s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "authority, path, and scheme must be non-empty");
  }
  auto block = qpackEncodeHEADRequest("127.0.0.1", "/", "https");
  ASSERT_TRUE(block);
  // No dynamic table: a two-byte zero prefix, then the fields (the server
  // test decodes them); ":method HEAD" is static entry 18.
  EXPECT_EQ(block->substr(0, 3), "\x00\x00\xd2"s);
}

// Our HTTP/3 server on loopback with a test CA, recording requests.
struct LoopbackH3 {
  LoopbackH3() {
    tls::SystemRoots();  // loaded once per process, slow under sanitizers: not inside a ping
    quic::ServerConfig sc;
    sc.cert_pem = leaf.chain_pem;
    sc.key_pem = leaf.key_pem;
    sc.handler = [this](const quic::Request& r) {
      std::lock_guard l(mu);
      requests.push_back(r);
      return quic::Response{200, {}, "OK"};
    };
    auto s = quic::Server::Listen("127.0.0.1:0", sc);
    EXPECT_TRUE(s) << s.error().Message();
    if (s) server = std::move(*s);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(server->Port()); }
  std::vector<Option> options() const {
    auto pool = tls::CaPool::FromPem(ca.RootPem());
    EXPECT_TRUE(pool);
    return {WithAdditionalRootCAs(std::make_shared<const tls::CaPool>(*pool)), WithMaxTimeout(2s)};
  }
  size_t Requests() {
    std::lock_guard l(mu);
    return requests.size();
  }

  qel::testing::TestCa ca{"qel h3 test CA"};
  qel::testing::IssuedLeaf leaf = ca.IssueServer({.ip_addresses = {"127.0.0.1"}});
  std::mutex mu;
  std::vector<quic::Request> requests;
  // Last, so that it stops before what its handler writes to goes away.
  std::unique_ptr<quic::Server> server;
};

// Counts dials and keeps every connection the pinger made.
struct DialSpy {
  std::mutex mu;
  std::vector<std::shared_ptr<quic::Connection>> conns;
  QuicDialFunc Func() {
    return [this](const runtime::Context& ctx, std::string_view a, const quic::ClientConfig& c)
               -> Expected<std::shared_ptr<quic::Connection>> {
      auto conn = quic::Dial(ctx, a, c);
      if (conn) {
        std::lock_guard l(mu);
        conns.push_back(*conn);
      }
      return conn;
    };
  }
  size_t Dials() {
    std::lock_guard l(mu);
    return conns.size();
  }
};

TEST(H3PingerLoopbackTest, HeadOnTheFirstPingThenPingsAndRecycling) {
  LoopbackH3 h3;
  ASSERT_TRUE(h3.server);
  runtime::ManualClock clock;
  DialSpy spy;
  H3Pinger pinger(h3.address(), ParseOptions(h3.options()), clock, spy.Func());

  auto rtt = pinger.Ping(runtime::Background(), 2s);
  ASSERT_TRUE(rtt) << rtt.error().Message();
  ASSERT_TRUE(::qel::testing::Eventually([&] { return h3.Requests() > 0; }));
  ASSERT_EQ(h3.Requests(), 1u);
  {
    std::lock_guard l(h3.mu);
    const auto& r = h3.requests[0];
    EXPECT_EQ(r.method, "HEAD");
    EXPECT_EQ(r.path, "/");
    EXPECT_EQ(r.scheme, "https");
    EXPECT_EQ(r.authority, "127.0.0.1");
    EXPECT_EQ(r.stream_id, 0);
    EXPECT_EQ(r.Header("user-agent"), version::GetHTTPUserAgent());
  }
  EXPECT_EQ(pinger.IPVersion(), 4);

  // A wall clock set forward an hour neither ages the connection nor makes
  // a HEAD due: both count on the monotonic clock.
  clock.Set(clock.Now() + 1h);
  ASSERT_TRUE(pinger.Ping(runtime::Background(), 2s));
  usleep(50000);
  EXPECT_EQ(h3.Requests(), 1u);
  EXPECT_EQ(spy.Dials(), 1u);

  // Within 30 s (and at exactly 30 s) a ping is a PING frame: no stream.
  clock.Advance(30s);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pinger.Ping(runtime::Background(), 2s));
  usleep(50000);
  EXPECT_EQ(h3.Requests(), 1u);
  clock.Advance(1ns);
  ASSERT_TRUE(pinger.Ping(runtime::Background(), 2s));
  ::qel::testing::Eventually([&] { return h3.Requests() >= 2; });
  EXPECT_EQ(h3.Requests(), 2u) << "more than 30 s since the last HEAD";
  EXPECT_EQ(spy.Dials(), 1u);

  // A pending lag action when the connection is recycled ends inconclusive.
  auto pending = pinger.tracer()->RecordLagAction(77, clock.Now(), {});
  clock.Advance(1500s);
  ASSERT_TRUE(pinger.Ping(runtime::Background(), 2s));
  ASSERT_EQ(spy.Dials(), 2u);
  auto old = spy.conns[0];
  EXPECT_TRUE(old->Context().IsDone());
  ASSERT_TRUE(old->Err());
  auto r = pending.TryReceive();
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->Err);
  EXPECT_TRUE(Is(*r->Err, kInconclusive)) << r->Err->Message();
  ::qel::testing::Eventually([&] { return h3.Requests() >= 3; });
  EXPECT_EQ(h3.Requests(), 3u) << "the new connection's first ping sends a HEAD";
  std::lock_guard l(h3.mu);
  EXPECT_EQ(h3.requests.back().stream_id, 0);
}

// A server whose certificate chains to neither the system roots nor the
// extra pool: the dial fails with the verification's own error, wrapped.
TEST(H3PingerLoopbackTest, ACertificateRefusalKeepsTheVerificationError) {
  LoopbackH3 h3;
  ASSERT_TRUE(h3.server);
  auto other = tls::CaPool::FromPem(qel::testing::TestCa("someone else").RootPem());
  ASSERT_TRUE(other);
  H3Pinger pinger(h3.address(),
                  ParseOptions({WithAdditionalRootCAs(std::make_shared<const tls::CaPool>(*other)),
                                WithMaxTimeout(10s)}));
  auto r = pinger.Ping(runtime::Background(), 10s);  // the dial fails long before
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(),
              ::testing::HasSubstr("tls handshake: failed to verify certificate against system or "
                                   "additional root CAs: "));
  EXPECT_THAT(r.error().Message(), ::testing::Not(::testing::HasSubstr("ERR_CRYPTO")));
}

// A pool holding only the intermediate that issued the server's certificate
// is enough: every pool member is an anchor.
TEST(H3PingerLoopbackTest, APoolOfOnlyTheIssuingIntermediateIsEnough) {
  qel::testing::TestCa ca("H3 Chain");
  qel::testing::IssuedLeaf issued = ca.IssueServer({.ip_addresses = {"127.0.0.1"}});
  quic::ServerConfig sc;
  sc.cert_pem = issued.chain_pem;  // leaf, then the intermediate
  sc.key_pem = issued.key_pem;
  sc.handler = [](const quic::Request&) { return quic::Response{200, {}, "OK"}; };
  auto server = quic::Server::Listen("127.0.0.1:0", sc);
  ASSERT_TRUE(server) << server.error().Message();
  auto pool = tls::CaPool::FromPem(ca.IntermediatePem());
  ASSERT_TRUE(pool);
  H3Pinger pinger("127.0.0.1:" + std::to_string((*server)->Port()),
                  ParseOptions({WithAdditionalRootCAs(std::make_shared<const tls::CaPool>(*pool)),
                                WithMaxTimeout(10s)}));
  tls::SystemRoots();  // loaded once per process, slow under sanitizers: not inside a ping
  auto rtt = pinger.Ping(runtime::Background(), 10s);
  EXPECT_TRUE(rtt) << rtt.error().Message();
}

TEST(H3PingerLoopbackTest, RealRTTAndASilentServer) {
  LoopbackH3 h3;
  ASSERT_TRUE(h3.server);
  H3Pinger pinger(h3.address(), ParseOptions(h3.options()));
  std::vector<nanoseconds> rtts;
  for (int i = 0; i < 5; ++i) {
    // The first ping dials: on a loaded machine the handshake alone may take
    // seconds, and a busy machine can hold any ping up; the bound only ends a
    // failing test.
    auto rtt = pinger.Ping(runtime::Background(), 10s);
    ASSERT_TRUE(rtt) << rtt.error().Message();
    rtts.push_back(*rtt);
  }
  EXPECT_GT(rtts.back(), 0ns);
  // A sanity bound only: a loaded machine running sanitizers can stall a
  // loopback round trip for tens of milliseconds.
  EXPECT_LT(rtts.back(), 1s);

  h3.server->SetSilent(true);
  // Any packet ends a ping's wait, and the server's last (delayed) ACKs may
  // still be on their way when it falls silent; they can answer a ping or two
  // on a busy machine, never more.
  Expected<nanoseconds> rtt;
  std::chrono::steady_clock::duration took{};
  for (int tries = 0; tries < 5; ++tries) {
    usleep(30000);
    const auto start = std::chrono::steady_clock::now();
    rtt = pinger.Ping(runtime::Background(), 200ms);
    took = std::chrono::steady_clock::now() - start;
    if (!rtt) break;
  }
  ASSERT_FALSE(rtt);
  EXPECT_TRUE(Is(rtt.error(), runtime::kDeadlineExceeded)) << rtt.error().Message();
  EXPECT_FALSE(Is(rtt.error(), kPingerTimeout));
  EXPECT_LT(took, 2s);
}

TEST(H3PingerLoopbackTest, PingWithResend) {
  LoopbackH3 h3;
  ASSERT_TRUE(h3.server);
  H3Pinger pinger(h3.address(), ParseOptions(h3.options()));
  std::atomic<int> recv{0};
  pinger.SubscribePacketEvents([&](nanoseconds) { ++recv; }, nullptr);
  ASSERT_TRUE(pinger.Ping(runtime::Background(), 10s));  // dials; the HEAD goes first
  // The callbacks run as tasks of their own: they hold what they write to.
  struct Ends {
    std::mutex mu;
    std::vector<ActionPingResult> list;
  };
  auto ends = std::make_shared<Ends>();
  auto start = runtime::RealClock().Now();
  LagResult r = pinger.PingWithResend(
      runtime::Background(), 5, start, 2s,
      LagCallbacks(nullptr, nullptr, nullptr, nullptr, nullptr, [ends](const ActionPingResult& a) {
        std::lock_guard l(ends->mu);
        ends->list.push_back(a);
      }));
  EXPECT_FALSE(r.Err) << r.Err->Message();
  EXPECT_EQ(r.LagID, 5u);
  ASSERT_TRUE(r.SuccessfulPingID);
  EXPECT_GT(r.Lag, 0ns);
  EXPECT_LT(r.Lag, 1s);
  EXPECT_GT(recv.load(), 0);
}

TEST(H3PingerLoopbackTest, UnreachablePortTellsTheLostPingHandler) {
  int probe = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(probe, reinterpret_cast<sockaddr*>(&a), len);
  getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  close(probe);

  H3Pinger pinger("127.0.0.1:" + std::to_string(port), ParseOptions({WithSkipTLSVerification()}));
  std::vector<nanoseconds> lost;
  pinger.SubscribePacketEvents(nullptr, [&](nanoseconds d) { lost.push_back(d); });
  auto start = runtime::RealClock().Now();
  LagResult r = pinger.PingWithResend(runtime::Background(), 9, start, 3s, {});
  EXPECT_THAT(lost, ::testing::ElementsAre(3s));
  EXPECT_EQ(r.LagID, 9u);
  EXPECT_EQ(r.StartTS, start);
  EXPECT_EQ(r.Lag, 0ns);
  EXPECT_EQ(r.RetryCount, 0);
  EXPECT_FALSE(r.SuccessfulPingID);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Message(), "connection refused");
  // Ping reports the dial error as it is; the next ping dials again.
  auto rtt = pinger.Ping(runtime::Background(), 1s);
  ASSERT_FALSE(rtt);
  EXPECT_EQ(rtt.error().Message(), "connection refused");
}

// Pings that waited behind a slow dial and whose time ran out (or whose
// owner stopped them) fail with their context's error and dial no more: a
// meter's stop then waits for the one dial in flight, not for one dial per
// queued ping.
TEST(H3PingerTest, PingsWhoseTimeRanOutBehindASlowDialDoNotDial) {
  std::atomic<int> dials{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  QuicDialFunc dial = [&](const runtime::Context&, std::string_view, const quic::ClientConfig&)
      -> Expected<std::shared_ptr<quic::Connection>> {
    ++dials;
    released.wait();
    return Unexpected("handshake too slow");
  };
  H3Pinger pinger("127.0.0.1:9", ParseOptions({WithSkipTLSVerification()}), runtime::RealClock(),
                  dial);
  std::optional<Expected<nanoseconds>> first;
  std::thread dialling([&] { first = pinger.Ping(runtime::Background(), 1h); });
  ASSERT_TRUE(::qel::testing::Eventually([&] { return dials.load() == 1; }));

  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  cancel();
  std::vector<std::optional<Expected<nanoseconds>>> pings(3);
  std::optional<LagResult> lag;
  std::vector<std::thread> queued;
  for (auto& p : pings) queued.emplace_back([&, ctx = ctx] { p = pinger.Ping(ctx, 1h); });
  queued.emplace_back([&, ctx = ctx] {
    lag = pinger.PingWithResend(ctx, 4, runtime::RealClock().Now(), 1h, {});
  });
  release.set_value();
  dialling.join();
  for (auto& t : queued) t.join();

  EXPECT_EQ(dials.load(), 1);
  ASSERT_TRUE(first && !*first);
  EXPECT_EQ(first->error().Message(), "handshake too slow");
  for (const auto& p : pings) {
    ASSERT_TRUE(p && !*p);
    EXPECT_TRUE(Is(p->error(), runtime::kCanceled)) << p->error().Message();
  }
  ASSERT_TRUE(lag && lag->Err);
  EXPECT_TRUE(Is(*lag->Err, runtime::kCanceled)) << lag->Err->Message();
}

std::string TempDir(const std::string& name) {
  std::string dir = std::filesystem::temp_directory_path() / ("qel-h3-" + name + "-XXXXXX");
  return mkdtemp(dir.data()) ? dir : "";
}

nanoseconds Median(std::vector<nanoseconds> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0ns : v[v.size() / 2];
}

// Side by side in one run, inside a namespace of our own: our HTTP/3 RTT and
// the ICMP echo RTT to the same loopback server. The medians are reported
// (the goal is within 100 us); only gross disagreement fails.
TEST(H3PingerAccuracyTest, AgainstICMP) {
  testing::ScopedNetns ns;
  ASSERT_TRUE(ns.ok());
  ASSERT_EQ(testing::Sh("sysctl -w net.ipv4.ping_group_range='0 2147483647'"), 0);
  LoopbackH3 h3;
  ASSERT_TRUE(h3.server);
  H3Pinger h3p(h3.address(), ParseOptions(h3.options()));
  auto icmp = NewPinger("icmp", "127.0.0.1");
  ASSERT_TRUE(icmp) << icmp.error().Message();
  ASSERT_TRUE(h3p.Ping(runtime::Background(), 10s));  // dial and HEAD
  std::vector<nanoseconds> quic_rtts, icmp_rtts;
  // A ping lost to a starved machine is not a disagreement: only pairs that
  // both answered are compared, and most must.
  int lost = 0;
  for (int i = 0; i < 40; ++i) {
    auto q = h3p.Ping(runtime::Background(), 1s);
    auto e = (*icmp)->Ping(runtime::Background(), 1s);
    if (q && e) {
      quic_rtts.push_back(*q);
      icmp_rtts.push_back(*e);
    } else {
      ++lost;
    }
    usleep(2000);
  }
  ASSERT_LE(lost, 10) << "most pings must be answered";
  const auto mq = Median(quic_rtts), mi = Median(icmp_rtts);
  std::printf("median RTT over loopback: HTTP/3 %lld us, ICMP %lld us, difference %lld us\n",
              (long long)(mq.count() / 1000), (long long)(mi.count() / 1000),
              (long long)((mq - mi).count() / 1000));
  ::testing::Test::RecordProperty("h3_median_ns", std::to_string(mq.count()));
  ::testing::Test::RecordProperty("icmp_median_ns", std::to_string(mi.count()));
  EXPECT_GT(mq, 0ns);
  EXPECT_LT(mq, mi + 100ms);
}

// Debian's caddy (quic-go) serving HTTP/3 on loopback with its internal CA:
// handshake, the HEAD request and PINGs work against a real peer.
TEST(H3PingerCaddyTest, HandshakeHeadAndPings) {
  testing::ScopedNetns ns;
  ASSERT_TRUE(ns.ok());
  const std::string dir = TempDir("caddy");
  ASSERT_FALSE(dir.empty());
  std::filesystem::create_directories(dir + "/www");
  std::ofstream(dir + "/Caddyfile")
      << "{\n\tadmin off\n\tstorage file_system {\n\t\troot " << dir
      << "/data\n\t}\n\tskip_install_trust\n\tlocal_certs\n\tauto_https disable_redirects\n"
         "\tservers {\n\t\tprotocols h1 h2 h3\n\t}\n}\n"
         "https://127.0.0.1:18443 {\n\tbind 127.0.0.1\n\ttls internal\n\troot * "
      << dir << "/www\n\tfile_server\n\tlog {\n\t\toutput file " << dir
      << "/access.log\n\t\tformat json\n\t}\n}\n";
  testing::Process caddy({"caddy", "run", "--config", dir + "/Caddyfile", "--adapter", "caddyfile"},
                         dir + "/caddy.log",
                         {"HOME=" + dir, "XDG_DATA_HOME=" + dir + "/xdg",
                          "XDG_CONFIG_HOME=" + dir + "/xdg"},
                         SIGINT);
  ASSERT_TRUE(caddy.started());
  const std::string root = dir + "/data/pki/authorities/local/root.crt";
  // caddy makes its CA first, then listens. A pinger's first ping (the
  // handshake and the HEAD) gets a limit that only ends a failing test: one
  // given up on a loaded machine may have had its HEAD answered already, and
  // the next pinger would send another. Before caddy listens a ping fails at
  // once (the port is closed).
  std::shared_ptr<H3Pinger> pinger;
  std::chrono::steady_clock::time_point first_head;
  ASSERT_TRUE(::qel::testing::Eventually(
      [&] {
        std::ifstream in(root);
        std::string pem((std::istreambuf_iterator<char>(in)), {});
        auto pool = tls::CaPool::FromPem(pem);
        if (!pool) return false;
        auto p = std::make_shared<H3Pinger>(
            "127.0.0.1:18443",
            ParseOptions({WithAdditionalRootCAs(std::make_shared<const tls::CaPool>(*pool))}));
        first_head = std::chrono::steady_clock::now();
        if (!p->Ping(runtime::Background(), 30s)) return false;
        pinger = p;
        return true;
      },
      90s, 20ms))
      << "caddy did not answer over HTTP/3";
  // The limits only end a failing test: a loaded machine can hold a ping up.
  for (int i = 0; i < 5; ++i) {
    auto rtt = pinger->Ping(runtime::Background(), 10s);
    ASSERT_TRUE(rtt) << rtt.error().Message();
    EXPECT_GT(*rtt, 0ns);
  }
  LagResult lag = pinger->PingWithResend(runtime::Background(), 1, runtime::RealClock().Now(), 10s, {});
  EXPECT_FALSE(lag.Err) << lag.Err->Message();
  EXPECT_TRUE(lag.SuccessfulPingID);
  // The pinger repeats the HEAD once kFullRequestInterval has passed: a
  // starved machine can stretch the pings above past it.
  const auto pinging = std::chrono::steady_clock::now() - first_head;
  const size_t heads_allowed = 1 + static_cast<size_t>(pinging / H3Pinger::kFullRequestInterval);
  // The access log (caddy logs a 404 with its own log) shows the HEAD came
  // over QUIC with our user agent, once: later pings are PING frames.
  auto read_logs = [&] {
    std::string all;
    for (const char* f : {"/access.log", "/caddy.log"}) {
      std::ifstream in(dir + f);
      all.append((std::istreambuf_iterator<char>(in)), {});
    }
    return all;
  };
  std::string log;
  ::qel::testing::Eventually(
      [&] {
        log = read_logs();
        return log.find("\"proto\":\"HTTP/3.0\"") != std::string::npos;
      },
      20s, 10ms);
  size_t heads = 0;
  for (size_t at = 0; (at = log.find("\"method\":\"HEAD\"", at)) != std::string::npos; ++at) ++heads;
  EXPECT_NE(log.find("\"proto\":\"HTTP/3.0\""), std::string::npos) << log;
  EXPECT_NE(log.find(version::GetHTTPUserAgent()), std::string::npos) << log;
  EXPECT_GE(heads, 1u) << log;
  EXPECT_LE(heads, heads_allowed) << "one HEAD, then PING frames only";
  pinger->CloseConn();
  caddy.Stop();
  std::filesystem::remove_all(dir);
}

// Our HTTP/3 server answers an independent client: Chromium headless, forced
// onto QUIC for the origin, trusting the leaf's key. Skipped where Chromium
// is not installed.
TEST(H3ServerChromiumTest, AnswersChromiumOverHTTP3) {
  if (testing::Sh("command -v chromium") != 0) GTEST_SKIP() << "chromium is not installed";
  testing::ScopedNetns ns;
  ASSERT_TRUE(ns.ok());
  LoopbackH3 h3;
  ASSERT_TRUE(h3.server);
  const std::string dir = TempDir("chromium");
  ASSERT_FALSE(dir.empty());
  std::ofstream(dir + "/leaf.pem") << h3.leaf.chain_pem;
  std::string spki;
  {
    std::string cmd = "openssl x509 -in " + dir +
                      "/leaf.pem -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst "
                      "-sha256 -binary | base64";
    spki = qel::testing::RunShell(cmd).out;
    while (!spki.empty() && (spki.back() == '\n' || spki.back() == '\r')) spki.pop_back();
  }
  ASSERT_FALSE(spki.empty());
  const std::string origin = "127.0.0.1:" + std::to_string(h3.server->Port());
  testing::Process chromium(
      {"chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
       "--user-data-dir=" + dir + "/prof", "--origin-to-force-quic-on=" + origin,
       "--ignore-certificate-errors-spki-list=" + spki, "--dump-dom", "https://" + origin + "/"},
      dir + "/chromium.log",
      {"HOME=" + dir, "XDG_CONFIG_HOME=" + dir + "/xdg", "XDG_CACHE_HOME=" + dir + "/xdg",
       "XDG_DATA_HOME=" + dir + "/xdg"});
  ASSERT_TRUE(chromium.started());
  std::string out;
  for (int i = 0; i < 1500; ++i) {  // start-up takes about 1.3 s; allow 15 s
    std::ifstream in(dir + "/chromium.log");
    out.assign((std::istreambuf_iterator<char>(in)), {});
    if (out.find("OK") != std::string::npos && h3.Requests() > 0) break;
    std::this_thread::sleep_for(10ms);
  }
  chromium.Stop();
  ASSERT_GT(h3.Requests(), 0u) << out;
  {
    std::lock_guard l(h3.mu);
    EXPECT_EQ(h3.requests[0].method, "GET");
    EXPECT_EQ(h3.requests[0].path, "/");
    EXPECT_EQ(h3.requests[0].authority, origin);
  }
  EXPECT_NE(out.find("OK"), std::string::npos) << out;
  // Chromium's helper processes may still write into the profile (and take
  // their own files away) as they end after the browser: remove what is
  // there, a few times, without failing on a file gone meanwhile.
  for (int i = 0; i < 50 && std::filesystem::exists(dir); ++i) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (ec) std::this_thread::sleep_for(20ms);
  }
}

}  // namespace
}  // namespace qel::anyping
