// The web time-to-first-byte probe against a loopback HTTP server with
// scripted delays and real DNS peers (dnsmasq answering or refusing, a
// silent resolver), all inside a network namespace the test makes.
#include "collectors/bandwidth/web_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/http/server.h"
#include "probes/netns_testing.h"
#include "support/eventually.h"
#include "support/recording_store.h"
#include "support/scripted_hardware.h"

namespace qel::collectors::bandwidth {
namespace {

using namespace std::chrono_literals;
using anyping::testing::Process;
using anyping::testing::ScopedNetns;
using qel::testing::Eventually;

// Every 127.x.x.x address is loopback, so several DNS servers can each hold port 53 on an address
// of their own.
constexpr const char* kGoodDns = "127.0.1.3";
constexpr const char* kRefusingDns = "127.0.1.2";

// A UDP socket that takes queries and never answers.
class SilentResolver {
 public:
  // A failed socket or bind only leaves ok() false; the tests assert it before they rely on the
  // silence.
  explicit SilentResolver(const std::string& ip) : ip_(ip) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    // Binding is enough to be silent: the kernel queues the datagrams although nobody reads them.
    // On an unbound port the client would get a port-unreachable error at once and would not have
    // to wait for its timeout.
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~SilentResolver() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }
  const std::string& ip() const { return ip_; }

 private:
  std::string ip_;
  int fd_ = -1;
  bool ok_ = false;
};

class WebProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(netns_.ok()) << "network namespaces need root";
    // Starts a dnsmasq that knows only what its extra arguments tell it: the configuration file,
    // resolv.conf and the hosts file are all shut out. With --bind-interfaces each instance binds
    // its own address and not the wildcard, so two of them can share port 53.
    auto dnsmasq = [&](const std::string& ip, std::vector<std::string> extra) {
      std::vector<std::string> argv{"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null",
                                    "--no-resolv", "--no-hosts", "--bind-interfaces",
                                    "--listen-address=" + ip, "--port=53", "--pid-file=",
                                    "--user=root", "--log-facility=-"};
      argv.insert(argv.end(), extra.begin(), extra.end());
      // The address and the process id keep the logs of both instances, and of test runs at the
      // same time, apart.
      return std::make_unique<Process>(argv, "/tmp/qel-web-probe-dnsmasq-" + ip + "-" +
                                                 std::to_string(getpid()) + ".log");
    };
    good_dns_ = dnsmasq(kGoodDns, {"--host-record=web.test,127.0.0.1"});
    // Without upstream servers and records, every query is refused.
    refusing_dns_ = dnsmasq(kRefusingDns, {});
    ASSERT_TRUE(good_dns_->started() && refusing_dns_->started());

    http::ServerOptions options;
    options.workers = 4;
    auto server = http::Server::Start(options, [](http::ServerRequest& req, http::ResponseWriter& w) {
      std::string path(req.Path());
      // The number follows the prefix, 7 characters for "/delay/" and 8 for "/status/":
      // "/delay/40" sleeps 40 ms and "/status/404" answers 404. The sleep comes before anything is
      // written, so it delays the first byte and not just the end of the body. Other paths answer
      // at once.
      if (path.rfind("/delay/", 0) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(path.substr(7))));
      } else if (path.rfind("/status/", 0) == 0) {
        w.WriteHeader(std::stoi(path.substr(8)));
      }
      w.header().Set("Content-Type", "text/plain");
      (void)w.Write("hello");
    });
    ASSERT_TRUE(server.has_value());
    server_ = std::move(*server);
    port_ = std::to_string(server_->Port());

    // Ready once the answering dnsmasq answers.
    ASSERT_TRUE(Eventually([&] {
      // Each try gets a new tracker and waits at most 200 ms for the server, so a query sent
      // before dnsmasq listens costs little and is simply repeated.
      DnsDialTracker tracker;
      StubResolver resolver(StubResolverOptions{{kGoodDns}, "", 200ms}, tracker);
      return resolver.LookupIPv4(runtime::Background(), "web.test").has_value();
    }));
    // The probe skips its measurement when this entry has the type "None", so the tests start from
    // a connected interface.
    ASSERT_TRUE(store_.SetDiscreteMap("network_interface", Value::Object{{"type", Value("Ethernet")}}));
  }
  // TearDown also runs when an assertion in SetUp failed, and then there may be no server yet.
  void TearDown() override {
    if (server_) (void)server_->Stop(5s);
  }

  // The probe gets a plain pointer to the fixture's store and must not outlive the fixture. At 300
  // ms per server even six silent ones asked in turn take about 1.8 s, well within the 5 s that
  // Web() allows.
  std::unique_ptr<WebProbe> Probe(std::vector<std::string> dns_servers,
                                  std::shared_ptr<permissions::Policy> policy = nullptr) {
    WebProbeDeps deps;
    deps.store = &store_;
    deps.hal = hw_.hardware;
    deps.permissions = std::move(policy);
    deps.resolver.servers = std::move(dns_servers);
    deps.resolver.per_server_timeout = 300ms;
    return std::make_unique<WebProbe>(std::move(deps));
  }
  std::string Url(const std::string& path, const std::string& host = "web.test") const {
    return "http://" + host + ":" + port_ + path;
  }
  static config::WebConfig Web(std::string method = "") {
    config::WebConfig web;
    web.Timeout = 5s;
    web.SelectionMethod = std::move(method);
    return web;
  }

  // Members are destroyed in reverse order, so the namespace is also the last to go, after the
  // server and the dnsmasq processes.
  ScopedNetns netns_;  // first: everything below lives in the namespace
  std::unique_ptr<Process> good_dns_, refusing_dns_;
  std::unique_ptr<http::Server> server_;
  std::string port_;
  hardware::testing::ScriptedHardware hw_ = hardware::testing::NewScriptedHardware();
  qelstore::testing::RecordingStore store_;
};

// The first byte cannot come before the lookup and the server's delay, nor
// after the probe returned: both bounds hold however loaded the machine is.
// How closely TTFB follows the delay (within 2 ms) is measured by
// bench/web_probe_bench.cc.
TEST_F(WebProbeTest, TimeToFirstByteLiesBetweenTheServersDelayAndTheWholeProbe) {
  auto probe = Probe({kGoodDns});
  for (int delay_ms : {0, 40, 120}) {
    SCOPED_TRACE(delay_ms);
    const auto before = std::chrono::steady_clock::now();
    auto m = probe->ProbeURL(runtime::Background(), Url("/delay/" + std::to_string(delay_ms)), "", true, Web());
    const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - before);
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    // A real lookup must leave a time above zero; the check below would also hold if the lookup
    // were never timed.
    EXPECT_GT(m->DNS, 0u);
    // Both figures are in microseconds and TTFB includes the lookup: with a delay of 40 ms and a
    // lookup of 300 us it must be at least 40300.
    EXPECT_GE(m->TTFB, static_cast<uint32_t>(delay_ms * 1000) + m->DNS);
    // Widened so that both sides of the comparison are signed.
    EXPECT_LE(int64_t{m->TTFB}, whole.count());
    EXPECT_EQ(m->URL, Url("/delay/" + std::to_string(delay_ms)));
  }
}

TEST_F(WebProbeTest, RecordsTheResolverThatAnsweredAndTheOnesThatDidNot) {
  SilentResolver silent("127.0.1.1");
  ASSERT_TRUE(silent.ok());
  // Held by pointer because a growing vector of plain objects would copy them, and destroying the
  // old copies would close the descriptors still in use.
  std::vector<std::unique_ptr<SilentResolver>> six;
  std::vector<std::string> six_silent;
  for (int i = 11; i <= 16; ++i) {
    six.push_back(std::make_unique<SilentResolver>("127.0.1." + std::to_string(i)));
    ASSERT_TRUE(six.back()->ok());
    six_silent.push_back(six.back()->ip());
  }
  // The good server comes seventh, behind six silent ones, which is one more than the list of
  // failed resolvers takes.
  auto six_then_good = six_silent;
  six_then_good.push_back(kGoodDns);

  struct Case {
    const char* name;
    std::vector<std::string> servers;
    std::string url_host;
    // When false, only the error is checked, and the two fields below are not compared.
    bool ok;
    std::string resolver;
    std::vector<std::string> failed;
  };
  const Case cases[] = {
      {"answering", {kGoodDns}, "web.test", true, kGoodDns, {}},
      {"silent first", {"127.0.1.1", kGoodDns}, "web.test", true, kGoodDns, {"127.0.1.1"}},
      // A refusal is an answer: not a failed resolver, but no address either.
      {"refusing first", {kRefusingDns, kGoodDns}, "web.test", true, kGoodDns, {}},
      {"six silent: the first five listed", six_then_good, "web.test", true, kGoodDns,
       std::vector<std::string>(six_silent.begin(), six_silent.begin() + 5)},
      {"address literal: no lookup", {"127.0.1.1"}, "127.0.0.1", true, "", {}},
      {"silent and refusing", {"127.0.1.1", kRefusingDns}, "web.test", false, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto probe = Probe(c.servers);
    auto m = probe->ProbeURL(runtime::Background(), Url("/", c.url_host), "", true, Web());
    if (!c.ok) {
      ASSERT_FALSE(m.has_value());
      // One server timed out and the other answered without an address, yet both end in the same
      // name-resolution error.
      EXPECT_TRUE(IsNameResolutionError(m.error()));
      EXPECT_EQ(m.error().Message(),
                "error making request: lookup web.test: no DNS server answered with an address");
      continue;
    }
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    EXPECT_EQ(m->DNSResolver, c.resolver);
    EXPECT_EQ(m->DNSFailedResolvers, c.failed);
    // With an address in the URL nothing is looked up, so the time must be exactly zero and the
    // silent server must not appear as failed.
    if (c.url_host == "127.0.0.1") {
      EXPECT_EQ(m->DNS, 0u);
    }
  }
}

TEST_F(WebProbeTest, AnyStatusIsAMeasurementAndTheStoreGetsItWithTheURL) {
  for (const std::string path : {"/status/200", "/status/404", "/status/500"}) {
    SCOPED_TRACE(path);
    auto probe = Probe({kGoodDns});
    config::BandwidthCollectorConfig options;
    options.Web = Web();
    options.Web.URLS = {Url(path)};
    probe->SetOptions(options);
    // The three rounds share the fixture's store, so the check is for one more entry than before
    // and not for a fixed count.
    const size_t before = store_.WebContent().size();
    ASSERT_TRUE(probe->MeasureTimeToFirstByte(runtime::Background()).has_value());
    auto web = store_.WebContent();
    ASSERT_EQ(web.size(), before + 1);
    EXPECT_EQ(web.back().URL, Url(path));
    EXPECT_EQ(web.back().DNSResolver, kGoodDns);
    EXPECT_EQ(store_.DiscreteText("web_responsiveness_url"), Url(path));
  }
}

TEST_F(WebProbeTest, SkipsWithoutErrorWhenItCannotMeasure) {
  auto probe = Probe({kGoodDns});
  // No options.
  EXPECT_TRUE(probe->MeasureTimeToFirstByte(runtime::Background()).has_value());
  config::BandwidthCollectorConfig options;
  options.Web = Web();
  options.Web.URLS = {Url("/")};
  probe->SetOptions(options);
  // An ended test context.
  auto [ended, cancel] = runtime::WithCancel(runtime::Background());
  // The URL set above can be measured, so the ended context is the only reason left to skip.
  cancel();
  EXPECT_TRUE(probe->MeasureTimeToFirstByte(ended).has_value());
  // No configured URL and no content server (or an iperf one).
  options.Web.URLS.clear();
  probe->SetOptions(options);
  EXPECT_TRUE(probe->MeasureTimeToFirstByte(runtime::Background()).has_value());
  // The URL is one the test server would answer; the engine alone rules it out.
  probe->SetBestContentServer(config::SpeedServer{.Engine = "iperf", .URL = Url("/")});
  EXPECT_TRUE(probe->MeasureTimeToFirstByte(runtime::Background()).has_value());
  // A skip and a successful measurement both return a value, so the empty store is what proves
  // that nothing was measured.
  EXPECT_TRUE(store_.WebContent().empty());
  // A disconnected network.
  ASSERT_TRUE(store_.SetDiscreteMap("network_interface", Value::Object{{"type", Value("None")}}));
  // The URL is back, which leaves the disconnected interface as the only reason to skip.
  options.Web.URLS = {Url("/")};
  probe->SetOptions(options);
  EXPECT_TRUE(probe->MeasureTimeToFirstByte(runtime::Background()).has_value());
  EXPECT_TRUE(store_.WebContent().empty());
  EXPECT_FALSE(store_.DiscreteValue("web_responsiveness_url").has_value());
}

TEST_F(WebProbeTest, TheContentServerIsProbedWhenNoURLIsConfigured) {
  int choices = 0;
  // Built by hand because Probe() sets no choose_content_server.
  WebProbeDeps deps;
  deps.store = &store_;
  deps.hal = hw_.hardware;
  deps.resolver.servers = {kGoodDns};
  // Counts its calls, so the test can tell a kept choice from a new one.
  deps.choose_content_server = [&](const runtime::Context&, const config::BandwidthCollectorConfig&)
      -> Expected<config::SpeedServer> {
    ++choices;
    return config::SpeedServer{.Engine = "qel", .URL = Url("/chosen")};
  };
  WebProbe probe(std::move(deps));
  config::BandwidthCollectorConfig options;
  options.Web = Web();
  probe.SetOptions(options);
  ASSERT_TRUE(probe.MeasureTimeToFirstByte(runtime::Background()).has_value());
  ASSERT_TRUE(probe.MeasureTimeToFirstByte(runtime::Background()).has_value());
  EXPECT_EQ(choices, 1);  // kept until the options change
  // The options are the same as before, but setting them still discards the kept server, so the
  // next measurement chooses again.
  probe.SetOptions(options);
  ASSERT_TRUE(probe.MeasureTimeToFirstByte(runtime::Background()).has_value());
  EXPECT_EQ(choices, 2);
  // The content test's own server wins over a choice.
  probe.SetBestContentServer(config::SpeedServer{.Engine = "wave", .URL = Url("/content")});
  ASSERT_TRUE(probe.MeasureTimeToFirstByte(runtime::Background()).has_value());
  EXPECT_EQ(choices, 2);
  auto web = store_.WebContent();
  // Two measurements with the first choice, one after the options were set again and one with the
  // content test's server.
  ASSERT_EQ(web.size(), 4u);
  EXPECT_EQ(web[0].URL, Url("/chosen"));
  EXPECT_EQ(web[3].URL, Url("/content"));
}

TEST_F(WebProbeTest, URLChoiceRotatesAndFailuresMoveOnByMethod) {
  // An address literal, so the attempt fails on the connection and not on a lookup.
  const std::string dead = "http://127.0.0.1:1/";  // nothing listens there
  struct Case {
    const char* name;
    std::string method;
    std::vector<std::string> urls;
    int measurements;
    std::vector<std::string> want;  // the URL of each measurement ("" = failed)
  };
  const Case cases[] = {
      {"rotation", "", {Url("/a"), Url("/b"), Url("/c")}, 4, {Url("/a"), Url("/b"), Url("/c"), Url("/a")}},
      {"first drops the failed URL", "first", {dead, Url("/b")}, 2, {Url("/b"), Url("/b")}},
      // The rotation moves on through the whole list: the failed first
      // attempt is followed by the next URL, and the next measurement
      // starts after it.
      {"round_robin keeps the list", "round_robin", {dead, Url("/b")}, 2, {Url("/b"), Url("/b")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The place in the rotation is kept in the probe between calls, so each case needs a new one.
    auto probe = Probe({kGoodDns});
    for (int i = 0; i < c.measurements; ++i) {
      // For round_robin the first call fails on the dead URL and measures /b. The second starts
      // after /b, which wraps round to the dead URL, and reaches /b again. With "first" the dead
      // URL is gone by the second call, so the results are equal though the paths differ.
      auto attempt = probe->TryTTFB(runtime::Background(), c.urls, Web(c.method));
      ASSERT_TRUE(attempt.measures.has_value()) << (attempt.error ? attempt.error->Message() : "");
      // The attempt names the URL that was measured, not the one tried first.
      EXPECT_EQ(attempt.url, c.want[static_cast<size_t>(i)]);
    }
  }
  // Every URL failing returns the last error.
  auto probe = Probe({kGoodDns});
  // Two different dead URLs, so moving on from the first does not help and the list runs out.
  auto attempt = probe->TryTTFB(runtime::Background(), {dead, dead + "x"}, Web("first"));
  EXPECT_FALSE(attempt.measures.has_value());
  ASSERT_TRUE(attempt.error.has_value());
  // rfind with position 0 tests for a prefix; what follows is the connection error's own text.
  EXPECT_EQ(attempt.error->Message().rfind("error making request: ", 0), 0u) << attempt.error->Message();
}

TEST_F(WebProbeTest, ResolverChoiceAndRetryFollowThePermissionsPolicy) {
  // Only a silent own resolver: a lookup by the own client fails.
  struct Case {
    const char* name;
    // Null stands for command line use, where no policy applies.
    std::shared_ptr<permissions::Policy> policy;
    bool ok;  // the system resolver (the namespace's: none) cannot find web.test either
    bool retried;
  };
  SilentResolver silent("127.0.1.1");
  ASSERT_TRUE(silent.ok());
  const Case cases[] = {
      {"command line: no retry", nullptr, false, false},
      {"app mode, local network allowed: retried with the system resolver",
       permissions::NewPolicy(permissions::State{}), false, true},
      {"app mode, local network disallowed: system resolver only",
       permissions::NewPolicy(permissions::State{.DisableLocalNetwork = true}), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto probe = Probe({"127.0.1.1"}, c.policy);
    auto attempt = probe->TryTTFB(runtime::Background(), {Url("/")}, Web());
    // No resolver here can find the name, so every case fails; the kind of the last error shows
    // which resolver was asked last.
    ASSERT_FALSE(attempt.measures.has_value());
    ASSERT_TRUE(attempt.error.has_value());
    // The own client's failure is a recognisable name-resolution error; the
    // system resolver's (after a retry or instead of the own client) is not.
    EXPECT_EQ(IsNameResolutionError(*attempt.error), c.policy == nullptr) << attempt.error->Message();
  }
  EXPECT_FALSE(WebProbe::ShouldRetryWithSystemResolver(runtime::Background(), nullptr, true,
                                                       Error::Wrap("lookup x", kErrNoSuchHost)));
  auto policy = permissions::NewPolicy(permissions::State{});
  // The one call that must return true: a policy that allows the local network, a true third
  // argument, and kErrNoSuchHost recognised inside a wrapping error. The call before it and the
  // two after it each change one of these and must return false.
  EXPECT_TRUE(WebProbe::ShouldRetryWithSystemResolver(runtime::Background(), policy.get(), true,
                                                      Error::Wrap("lookup x", kErrNoSuchHost)));
  EXPECT_FALSE(WebProbe::ShouldRetryWithSystemResolver(runtime::Background(), policy.get(), false,
                                                       Error::Wrap("lookup x", kErrNoSuchHost)));
  EXPECT_FALSE(WebProbe::ShouldRetryWithSystemResolver(runtime::Background(), policy.get(), true,
                                                       Error("connection refused")));
}

TEST(SkipVerifyTest, ReadsTheFragmentAsAQuery) {
  struct Case {
    const char* url;
    bool want;
  };
  // Of the values tried, 1, True and t count as true, while yes and 0 do not. The setting is read
  // from the fragment, also behind other pairs, but not from the real query. A text that is no URL
  // gives false.
  const Case cases[] = {
      {"https://a.test/#skipverify=1", true},   {"https://a.test/#skipverify=True", true},
      {"https://a.test/#x=2&skipverify=t", true}, {"https://a.test/#skipverify=yes", false},
      {"https://a.test/#skipverify=0", false},  {"https://a.test/", false},
      {"https://a.test/?skipverify=1", false},  {"::not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SkipVerifyOf(c.url), c.want) << c.url;
}

}  // namespace
}  // namespace qel::collectors::bandwidth
