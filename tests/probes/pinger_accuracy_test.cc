// Every pinger against one far namespace joined to ours by a veth pair: the
// kernel answers ICMP there, Debian's dnsmasq answers DNS and Debian's caddy
// answers HTTPS (HTTP/1.1) and HTTP/3. Pings of all kinds are taken in turns,
// so each sees the same conditions, and ICMP on the same veth is the
// independent measure the others are held against.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "net/quic/client.h"
#include "probes/anyping/pinger.h"
#include "net/tls/certificate.h"
#include "probes/anyping/pingers/dns_round_tripper.h"
#include "probes/anyping/pingers/h3_pinger.h"
#include "probes/anyping/pingers/pinger_factory.h"
#include "probes/anyping/pingers/socket_wait.h"
#include "probes/netns_testing.h"
#include "probes/wire_capture.h"
#include "support/eventually.h"

namespace qel::anyping {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using testing::Process;
using testing::ScopedNetns;
using testing::Sh;
using testing::WireCapture;
using testing::WireExchange;

constexpr const char* kNear = "10.78.0.1";
constexpr const char* kFar = "10.78.0.2";

struct Summary {
  nanoseconds min{0}, p10{0}, median{0};
  size_t count = 0;
};

Summary Summarise(std::vector<nanoseconds> v) {
  Summary s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.count = v.size();
  s.min = v.front();
  s.p10 = v[v.size() / 10];
  s.median = v[v.size() / 2];
  return s;
}

double Us(nanoseconds d) { return static_cast<double>(d.count()) / 1000.0; }

// The far namespace with its peers, made once for the whole suite.
class FarPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ns_ = new ScopedNetns();
    if (!ns_->ok() || Sh("sysctl -qw net.ipv4.ping_group_range='0 2147483647'") != 0 ||
        !ns_->AddVethPeer("qa0", kNear, kFar)) {
      return;
    }
    const std::string exec_far = ns_->peer(0);
    dir_ = (std::filesystem::temp_directory_path() /
            ("qel-accuracy-" + std::to_string(getpid())))
               .string();
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ + "/Caddyfile")
        << "{\n\tadmin off\n\tstorage file_system {\n\t\troot " << dir_
        << "/data\n\t}\n\tskip_install_trust\n\tlocal_certs\n\tauto_https disable_redirects\n"
           "\tservers {\n\t\tprotocols h1 h3\n\t}\n}\n"
           "https://"
        << kFar << ":443 {\n\tbind " << kFar << "\n\ttls internal\n\trespond 200\n}\n";
    caddy_ = new Process({"ip", "netns", "exec", exec_far, "caddy", "run", "--config",
                          dir_ + "/Caddyfile", "--adapter", "caddyfile"},
                         dir_ + "/caddy.log",
                         {"HOME=" + dir_, "XDG_DATA_HOME=" + dir_ + "/xdg",
                          "XDG_CONFIG_HOME=" + dir_ + "/xdg"},
                         SIGINT);
    const std::string name(kDNSPingQueryName.substr(0, kDNSPingQueryName.size() - 1));
    dnsmasq_ = new Process({"ip", "netns", "exec", exec_far, "dnsmasq", "--keep-in-foreground",
                            "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                            "--bind-interfaces", std::string("--listen-address=") + kFar,
                            "--port=53", "--pid-file=" + dir_ + "/dnsmasq.pid", "--user=root",
                            "--host-record=" + name + ",192.0.2.1"},
                           dir_ + "/dnsmasq.log");
  }
  static void TearDownTestSuite() {
    delete caddy_;
    delete dnsmasq_;
    delete ns_;  // deletes the far namespace
    // QEL_KEEP set: the peers' files and the captures stay for a look.
    if (!dir_.empty() && getenv("QEL_KEEP") == nullptr) std::filesystem::remove_all(dir_);
  }

  void SetUp() override {
    ASSERT_TRUE(ns_->ok());
    ASSERT_TRUE(caddy_ != nullptr && caddy_->started());
    ASSERT_TRUE(dnsmasq_->started());
  }

  // The pinger for `url`, once its peer answers (the peers start in the
  // background; caddy makes its CA first). `make` (when given) makes the
  // pinger from the options instead of the URL. The first ping (a dial, a
  // handshake, a request) gets a limit that only ends a failing test: on a
  // loaded machine it can take seconds, and a pinger given up on is replaced
  // by one that starts from scratch. Before a peer listens a ping fails at
  // once (the port is closed).
  std::shared_ptr<Pinger> Ready(
      const std::string& url,
      const std::function<std::shared_ptr<Pinger>(std::vector<Option>)>& make = nullptr) {
    std::shared_ptr<Pinger> ready;
    ::qel::testing::Eventually(
        [&] {
          std::vector<Option> options;
          if (url.starts_with("https") || url.starts_with("h3")) {
            std::ifstream in(dir_ + "/data/pki/authorities/local/root.crt");
            std::string pem((std::istreambuf_iterator<char>(in)), {});
            auto pool = tls::CaPool::FromPem(pem);
            if (!pool) return false;
            options.push_back(WithAdditionalRootCAs(std::make_shared<const tls::CaPool>(*pool)));
          }
          std::shared_ptr<Pinger> p;
          if (make) {
            p = make(options);
          } else if (auto made = NewPingerFromURL(url, options)) {
            p = *made;
          }
          if (!p || !p->Ping(runtime::Background(), 30s)) return false;
          ready = p;
          return true;
        },
        90s, 20ms);
    return ready;
  }

  // `rounds` pings of each pinger in turns; their summaries by URL.
  std::map<std::string, Summary> Measure(const std::vector<std::string>& urls, int rounds) {
    std::vector<std::shared_ptr<Pinger>> pingers;
    for (const auto& url : urls) {
      pingers.push_back(Ready(url));
      EXPECT_TRUE(pingers.back()) << url << " did not answer";
      if (!pingers.back()) return {};
    }
    std::map<std::string, std::vector<nanoseconds>> rtts;
    for (int i = 0; i < rounds; ++i) {
      for (size_t k = 0; k < urls.size(); ++k) {
        auto rtt = pingers[k]->Ping(runtime::Background(), 1s);
        if (rtt) rtts[urls[k]].push_back(*rtt);
        std::this_thread::sleep_for(1ms);
      }
    }
    std::map<std::string, Summary> out;
    for (const auto& url : urls) {
      out[url] = Summarise(rtts[url]);
      EXPECT_GE(out[url].count, static_cast<size_t>(rounds) * 9 / 10) << url;
    }
    return out;
  }

  static void Print(const std::string& url, const Summary& s) {
    std::printf("%-24s n=%-4zu min %8.1f us  p10 %8.1f us  median %8.1f us\n", url.c_str(),
                s.count, Us(s.min), Us(s.p10), Us(s.median));
  }

  // An application-level round trip over the same veth as ICMP: never below
  // the ICMP minimum (nothing is faster than the kernel's own echo). Its
  // median and p10 are reported against ICMP's. ICMP is answered inside the
  // far kernel; caddy answers from a process, and its wake-up, TLS and HTTP
  // work are on the wire too: the wire's own round trip of the same
  // exchanges (the *RoundTripsAreTheWires tests) stands 100-400 us above
  // ICMP, and our round trips are held to the wire's there. Here they are
  // held to 2 ms, which a fault of timing (a peer's delayed ACK left in,
  // 25 ms) exceeds.
  void ExpectCloseToICMP(const std::string& url, int rounds) {
    const std::string icmp = std::string("icmp://") + kFar;
    auto got = Measure({icmp, url}, rounds);
    if (got.empty()) return;
    Print(icmp, got[icmp]);
    Print(url, got[url]);
    const Summary& ref = got[icmp];
    const Summary& s = got[url];
    std::printf("%s against ICMP: median %+.1f us, p10 %+.1f us (goal within 100 us)\n",
                url.c_str(), Us(s.median - ref.median), Us(s.p10 - ref.p10));
    RecordProperty("median_minus_icmp_us", std::to_string(Us(s.median - ref.median)));
    RecordProperty("p10_minus_icmp_us", std::to_string(Us(s.p10 - ref.p10)));
    EXPECT_GE(s.min, ref.min);
    EXPECT_LE(std::chrono::abs(s.median - ref.median), 2ms);
    EXPECT_LE(std::chrono::abs(s.p10 - ref.p10), 2ms);
  }

  static ScopedNetns* ns_;
  static Process* caddy_;
  static Process* dnsmasq_;
  static std::string dir_;
};

ScopedNetns* FarPeerTest::ns_ = nullptr;
Process* FarPeerTest::caddy_ = nullptr;
Process* FarPeerTest::dnsmasq_ = nullptr;
std::string FarPeerTest::dir_;

TEST_F(FarPeerTest, HTTPSIsCloseToICMP) { ExpectCloseToICMP(std::string("https://") + kFar, 300); }

TEST_F(FarPeerTest, HTTP3IsCloseToICMP) { ExpectCloseToICMP(std::string("h3://") + kFar, 200); }

// A trace that keeps the ACK delays of the 1-RTT ACK frames it sees.
class AckDelayTrace final : public quic::Trace {
 public:
  bool SupportsSchemas(std::string_view schema) const override {
    return schema == quic::kQlogSchema;
  }
  void RecordEvent(const quic::Event& e) override {
    if (e.type != quic::EventType::kPacketReceived || e.packet_type != "1RTT") return;
    std::lock_guard lock(mu);
    for (const auto& f : e.frames) {
      if (f.type == "ack") delays.push_back(f.ack_delay);
    }
  }
  std::mutex mu;
  std::vector<nanoseconds> delays;
};

// caddy (quic-go) holds the ACK of a lone PING for about 25 ms and says so in
// the frame's ACK Delay field, in units of 8 us: the connection reports that
// value exactly, not rounded to whole milliseconds, so none of it is left in
// a round trip.
TEST_F(FarPeerTest, APeersACKDelayIsReportedExactly) {
  ASSERT_TRUE(Ready(std::string("h3://") + kFar));
  auto trace = std::make_shared<AckDelayTrace>();
  quic::ClientConfig config;
  config.server_name = kFar;
  config.insecure_skip_verify = true;
  config.trace = [trace](const runtime::Context&, bool, std::string_view) { return trace; };
  auto conn = quic::Dial(runtime::Background(), std::string(kFar) + ":443", config);
  ASSERT_TRUE(conn) << conn.error().Message();
  for (int i = 0; i < 10; ++i) {
    (*conn)->SendPing();
    std::this_thread::sleep_for(60ms);  // past the peer's ACK timer
  }
  (*conn)->CloseWithError(0, "");
  std::lock_guard lock(trace->mu);
  int delayed = 0, fractional = 0;
  for (nanoseconds d : trace->delays) {
    EXPECT_GE(d, 0ns);
    EXPECT_LT(d, 100ms);
    if (d < 1ms) continue;
    ++delayed;
    if (d % 1ms != 0ns) ++fractional;
  }
  EXPECT_GE(delayed, 5) << "caddy's ACKs of lone PINGs come late";
  EXPECT_GE(fractional * 2, delayed) << "ACK delays rounded to whole milliseconds";
}

// The figures of every protocol side by side, from one run.
TEST_F(FarPeerTest, ReportsEveryProtocolSideBySide) {
  const std::vector<std::string> urls = {std::string("icmp://") + kFar,
                                         std::string("dns://") + kFar + ":53",
                                         std::string("https://") + kFar,
                                         std::string("h3://") + kFar};
  auto got = Measure(urls, 200);
  for (const auto& url : urls) {
    Print(url, got[url]);
    RecordProperty(url + " median_us", std::to_string(Us(got[url].median)));
  }
}

// A trace in front of another: notes the ACK delay of the last 1-RTT packet
// received (0 when it carried no ACK), then passes every event on.
class AckDelayTee final : public quic::Trace {
 public:
  explicit AckDelayTee(std::shared_ptr<quic::Trace> next) : next_(std::move(next)) {}
  bool SupportsSchemas(std::string_view schema) const override {
    return next_->SupportsSchemas(schema);
  }
  void RecordEvent(const quic::Event& e) override {
    if (e.type == quic::EventType::kPacketReceived && e.packet_type == "1RTT") {
      nanoseconds delay{0};
      for (const auto& f : e.frames) {
        if (f.type == "ack") delay = f.ack_delay;
      }
      std::lock_guard lock(mu_);
      last_ack_delay_ = delay;
    }
    next_->RecordEvent(e);
  }
  Status Close() override { return next_->Close(); }
  nanoseconds last_ack_delay() {
    std::lock_guard lock(mu_);
    return last_ack_delay_;
  }

 private:
  std::shared_ptr<quic::Trace> next_;
  std::mutex mu_;
  nanoseconds last_ack_delay_{0};
};

// Each round trip against the wire's time for the same exchange: the pinger's
// stamps sit where the packets leave and arrive, so what the peer takes to
// answer (its wake-ups, its TLS and HTTP work) is in both, and nothing of our
// own path is in either. `ours[i]` belongs to `wire[i]`; `peer_delays[i]`
// is the delay the peer declared in its answer (QUIC's ACK delay), which the
// pinger leaves out.
void ExpectTheWiresRoundTrips(const std::string& what, const std::vector<nanoseconds>& ours,
                              const std::vector<WireExchange>& wire,
                              const std::vector<nanoseconds>& peer_delays,
                              const Summary& icmp) {
  ASSERT_EQ(wire.size(), ours.size());
  std::vector<nanoseconds> wire_rtts, diffs, abs_diffs;
  for (size_t i = 0; i < ours.size(); ++i) {
    ASSERT_NE(wire[i].answer_ns, 0) << "no exchange on the wire for ping " << i << " (request at " << wire[i].request_ns << ")";
    const nanoseconds on_wire = wire[i].rtt() - peer_delays[i];
    wire_rtts.push_back(on_wire);
    diffs.push_back(ours[i] - on_wire);
    abs_diffs.push_back(std::chrono::abs(ours[i] - on_wire));
    EXPECT_GT(ours[i], 0ns) << i;
  }
  const Summary mine = Summarise(ours), theirs = Summarise(wire_rtts), d = Summarise(diffs),
                ad = Summarise(abs_diffs);
  std::sort(abs_diffs.begin(), abs_diffs.end());
  const nanoseconds p90 = abs_diffs[abs_diffs.size() * 9 / 10];
  std::printf("%-6s ping  p10 %8.1f us  median %8.1f us\n", what.c_str(), Us(mine.p10),
              Us(mine.median));
  std::printf("%-6s wire  p10 %8.1f us  median %8.1f us  (ICMP p10 %.1f, median %.1f: wire "
              "%+.1f / %+.1f us)\n",
              what.c_str(), Us(theirs.p10), Us(theirs.median), Us(icmp.p10), Us(icmp.median),
              Us(theirs.p10 - icmp.p10), Us(theirs.median - icmp.median));
  std::printf("%-6s ping - wire per exchange: median %+.1f us, |.| median %.1f us, p90 %.1f us\n",
              what.c_str(), Us(d.median), Us(ad.median), Us(p90));
  ::testing::Test::RecordProperty(what + "_wire_median_us", std::to_string(Us(theirs.median)));
  ::testing::Test::RecordProperty(what + "_ping_minus_wire_median_us", std::to_string(Us(d.median)));
  // The send is stamped just before the system call, the answer by the
  // kernel as it arrives: apart from the capture's stamps by the kernel's
  // own send path (5-25 us on this machine, busy or not), more only where
  // the scheduler took the CPU between our stamp and the call. Held exchange
  // by exchange: on a busy machine the spread of the round trips themselves
  // (the peer's wake-ups) moves the medians of the two sets apart more than
  // any one exchange differs.
  EXPECT_LE(ad.median, 50us) << what;
}

TEST_F(FarPeerTest, HTTPSRoundTripsAreTheWires) {
  auto pinger = Ready(std::string("https://") + kFar);
  auto icmp = Ready(std::string("icmp://") + kFar);
  ASSERT_TRUE(pinger && icmp);
  WireCapture capture("qa0", "tcp port 443", dir_ + "/https.pcap", kNear);
  ASSERT_TRUE(capture.WaitReady());
  std::vector<nanoseconds> ours, icmp_rtts;
  std::vector<int64_t> began;
  for (int i = 0; i < 300; ++i) {
    began.push_back(detail::WallNanos());
    auto rtt = pinger->Ping(runtime::Background(), 1s);
    ASSERT_TRUE(rtt) << rtt.error().Message();
    ours.push_back(*rtt);
    if (auto r = icmp->Ping(runtime::Background(), 1s)) icmp_rtts.push_back(*r);
    std::this_thread::sleep_for(1ms);
  }
  auto wire = capture.StopAndPair(began);
  ExpectTheWiresRoundTrips("https", ours, wire, std::vector<nanoseconds>(ours.size()),
                           Summarise(icmp_rtts));
}

TEST_F(FarPeerTest, HTTP3RoundTripsAreTheWires) {
  std::shared_ptr<AckDelayTee> tee;
  std::mutex tee_mu;
  auto pinger = Ready(std::string("h3://") + kFar, [&](std::vector<Option> options) {
    QuicDialFunc dial = [&](const runtime::Context& ctx, std::string_view address,
                            const quic::ClientConfig& config) {
      quic::ClientConfig c = config;
      c.trace = [&, inner = config.trace](const runtime::Context& tctx, bool client,
                                          std::string_view cid) -> std::shared_ptr<quic::Trace> {
        auto t = std::make_shared<AckDelayTee>(inner(tctx, client, cid));
        std::lock_guard lock(tee_mu);
        tee = t;
        return t;
      };
      return quic::Dial(ctx, address, c);
    };
    return std::make_shared<H3Pinger>(kFar, ParseOptions(options), runtime::RealClock(), dial);
  });
  auto icmp = Ready(std::string("icmp://") + kFar);
  ASSERT_TRUE(pinger && icmp);
  WireCapture capture("qa0", "udp port 443", dir_ + "/h3.pcap", kNear);
  ASSERT_TRUE(capture.WaitReady());
  std::vector<nanoseconds> ours, delays, icmp_rtts;
  std::vector<int64_t> began;
  for (int i = 0; i < 150; ++i) {
    began.push_back(detail::WallNanos());
    auto rtt = pinger->Ping(runtime::Background(), 1s);
    ASSERT_TRUE(rtt) << rtt.error().Message();
    ours.push_back(*rtt);
    {
      std::lock_guard lock(tee_mu);
      delays.push_back(tee->last_ack_delay());
    }
    if (auto r = icmp->Ping(runtime::Background(), 1s)) icmp_rtts.push_back(*r);
    std::this_thread::sleep_for(1ms);
  }
  auto wire = capture.StopAndPair(began);
  ExpectTheWiresRoundTrips("h3", ours, wire, delays, Summarise(icmp_rtts));
  if (auto* h3 = dynamic_cast<H3Pinger*>(pinger.get())) h3->CloseConn();
}

}  // namespace
}  // namespace qel::anyping
