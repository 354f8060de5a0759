// The response collector end to end, in network namespaces the test builds:
//
//   client (this thread, 10.254.1.2) -- (10.254.1.1) router (10.254.2.1)
//     -- (10.254.2.2, 10.254.2.3) server: dnsmasq, caddy (HTTPS and HTTP/3)
//
// The client's ping_group_range is opened inside its own namespace, so the
// first hop is found and pinged over datagram ICMP sockets. Real time,
// bounded waits.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "collectors/options.h"
#include "collectors/output_publisher.h"
#include "collectors/response/public_address.h"
#include "collectors/response/response.h"
#include "collectors/trigger_event.h"
#include "foundation/async/task_group.h"
#include "foundation/broadcast/bus.h"
#include "net/tls/certificate.h"
#include "probes/netns_testing.h"
#include "support/eventually.h"
#include "support/recording_store.h"
#include "support/scripted_hardware.h"

namespace qel::collectors::response {
namespace {

using namespace std::chrono_literals;
using anyping::testing::Process;
using anyping::testing::ScopedNetns;
using anyping::testing::Sh;

// Runs the collector against real peers in throwaway network namespaces and checks the public
// address lookup, the measures and statuses it stores and the events it publishes. The fixture
// builds one Network for the whole suite and waits until both servers answer. The first test calls
// the lookup functions directly. The second runs Collect in a background task, steers it through
// the trigger channel, the stored interface type and the far link, and polls the recording store
// for the outcome. Its phases build on each other, so their order matters.
constexpr const char* kServer = "10.254.2.2";
constexpr const char* kServer2 = "10.254.2.3";
constexpr const char* kRouter = "10.254.1.1";

std::string TempDir(const std::string& name) {
  // The process id keeps concurrent runs apart. Whatever an earlier process with the same id left
  // behind is removed before the directory is made afresh.
  auto dir = std::filesystem::temp_directory_path() /
             ("qel-response-" + name + "-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string();
}

// The three namespaces and the server's peers.
class Network {
 public:
  // Process 1234 gets the namespaces qelresp1234r for the router and qelresp1234s for the server,
  // since names made by "ip netns add" are visible to the whole machine.
  Network()
      : router_("qelresp" + std::to_string(getpid()) + "r"),
        server_("qelresp" + std::to_string(getpid()) + "s"), dir_(TempDir("net")) {
    const std::string r = " -n " + router_ + " ";
    const std::string s = " -n " + server_ + " ";
    // The chain stops at the first command that fails and leaves ok_ false. Order matters: a
    // namespace must exist before a veth end is put in it, and a link needs its address and must
    // be up before a route can use a gateway behind it. Forwarding lets the router pass packets
    // between its two links, and a zero icmp_ratelimit stops the kernel from throttling the ICMP
    // errors it sends.
    ok_ = ns_.ok() && Sh("ip netns add " + router_) == 0 && Sh("ip netns add " + server_) == 0 &&
          Sh("ip link add rc0 type veth peer name rr0 netns " + router_) == 0 &&
          Sh("ip" + r + "link add rr1 type veth peer name rs0 netns " + server_) == 0 &&
          Sh("ip addr add 10.254.1.2/24 dev rc0") == 0 && Sh("ip link set rc0 up") == 0 &&
          Sh("ip" + r + "addr add 10.254.1.1/24 dev rr0") == 0 &&
          Sh("ip" + r + "addr add 10.254.2.1/24 dev rr1") == 0 &&
          Sh("ip" + s + "addr add 10.254.2.2/24 dev rs0") == 0 &&
          Sh("ip" + s + "addr add 10.254.2.3/24 dev rs0") == 0 &&
          Sh("ip" + r + "link set lo up") == 0 && Sh("ip" + s + "link set lo up") == 0 &&
          Sh("ip" + r + "link set rr0 up") == 0 && Sh("ip" + r + "link set rr1 up") == 0 &&
          Sh("ip" + s + "link set rs0 up") == 0 &&
          Sh("ip route add default via 10.254.1.1") == 0 &&
          Sh("ip" + s + "route add default via 10.254.2.1") == 0 &&
          // The router sends what it has no route for towards the server, so
          // the default first-hop targets are routed through it.
          Sh("ip" + r + "route add default via 10.254.2.2") == 0 &&
          Sh("ip netns exec " + router_ + " sysctl -qw net.ipv4.ip_forward=1") == 0 &&
          Sh("ip netns exec " + router_ + " sysctl -qw net.ipv4.icmp_ratelimit=0") == 0 &&
          Sh("sysctl -qw net.ipv4.ping_group_range='0 2147483647'") == 0;
    // Both process pointers stay null here. The destructor copes with that and still deletes
    // whichever namespaces were made.
    if (!ok_) return;
    // With no upstream resolver, no hosts file and qel.test declared local, the answers for that
    // domain come from the records given here. One process listens on both server addresses, which
    // gives the tests two distinct DNS targets.
    dnsmasq_ = std::make_unique<Process>(
        std::vector<std::string>{"ip", "netns", "exec", server_, "dnsmasq", "--keep-in-foreground",
                                 "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                                 "--bind-interfaces", std::string("--listen-address=") + kServer,
                                 std::string("--listen-address=") + kServer2, "--port=53",
                                 "--pid-file=" + dir_ + "/dnsmasq.pid", "--user=root",
                                 "--host-record=myip.qel.test,203.0.113.7",
                                 "--txt-record=txtip.qel.test,198.51.100.9",
                                 "--txt-record=words.qel.test,not an address",
                                 "--local=/qel.test/"},
        dir_ + "/dnsmasq.log");
    // An ofstream does not create missing directories, so this one must exist before the Caddyfile
    // is opened.
    std::filesystem::create_directories(dir_ + "/caddy");
    const std::string c = dir_ + "/caddy";
    std::ofstream(c + "/Caddyfile")
        << "{\n\tadmin off\n\tstorage file_system {\n\t\troot " << c
        << "/data\n\t}\n\tskip_install_trust\n\tlocal_certs\n\tauto_https disable_redirects\n"
           "\tservers {\n\t\tprotocols h1 h2 h3\n\t}\n}\n"
           "https://10.254.2.2:18443 {\n\tbind 10.254.2.2\n\ttls internal\n"
           "\trespond /cdn-cgi/trace \"fl=1\nip=192.0.2.99\nts=1\n\" 200\n\trespond \"OK\" 200\n}\n";
    caddy_ = std::make_unique<Process>(
        std::vector<std::string>{"ip", "netns", "exec", server_, "caddy", "run", "--config",
                                 c + "/Caddyfile", "--adapter", "caddyfile"},
        c + "/caddy.log",
        std::vector<std::string>{"HOME=" + c, "XDG_DATA_HOME=" + c + "/xdg",
                                 "XDG_CONFIG_HOME=" + c + "/xdg"},
        SIGINT);
    // This tells that both processes were launched, not that they answer yet. SetUpTestSuite polls
    // for that.
    ok_ = dnsmasq_->started() && caddy_->started();
  }
  ~Network() {
    // The processes go first: they run inside the server's namespace and keep their files in dir_,
    // both of which are removed below.
    caddy_.reset();
    dnsmasq_.reset();
    Sh("ip netns del " + router_);
    Sh("ip netns del " + server_);
    std::filesystem::remove_all(dir_);
  }

  bool ok() const { return ok_; }
  // Caddy's own root, once it has made it.
  std::shared_ptr<const tls::CaPool> CaddyRoots() const {
    // The file is read anew on each call, so a caller that polls sees the root appear once Caddy
    // has written it. The result is null when no pool can be made from the text.
    std::ifstream in(dir_ + "/caddy/data/pki/authorities/local/root.crt");
    std::string pem((std::istreambuf_iterator<char>(in)), {});
    auto pool = tls::CaPool::FromPem(pem);
    return pool ? std::make_shared<const tls::CaPool>(std::move(*pool)) : nullptr;
  }
  bool SetFarLink(bool up) {
    return Sh("ip -n " + router_ + " link set rr1 " + (up ? "up" : "down")) == 0;
  }

 private:
  // Declared first, so it is constructed before the other members and destroyed after them. The
  // commands in the constructor and destructor bodies therefore run while it exists.
  ScopedNetns ns_;
  std::string router_, server_, dir_;
  bool ok_ = false;
  std::unique_ptr<Process> dnsmasq_, caddy_;
};

PublicAddressProvider Provider(std::string name, std::string question, std::string type,
                               std::string klass = "IN", std::string server = "10.254.2.2:53") {
  // The last braces wrap the single server in the provider's list of servers.
  return {std::move(name), std::move(question), std::move(type), std::move(klass), {std::move(server)}};
}

class ResponseNetTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    net_ = new Network();
    // ready_ stays false on this path. SetUp checks ok() first, so a failed network is not
    // reported as servers that did not come up.
    if (!net_->ok()) return;
    // Both peers up before any test measures against them.
    ready_ = qel::testing::Eventually(
        [] {
          // The query must succeed and also yield an address, and Caddy's root must be readable.
          // Either server may be the slower one to start.
          auto a = AskPublicAddress(runtime::Background(), Provider("p", "myip.qel.test", "A"),
                                    "10.254.2.2:53", 1s, "");
          return a && *a && net_->CaddyRoots() != nullptr;
        },
        20s);
  }
  static void TearDownTestSuite() {
    delete net_;
    net_ = nullptr;
  }
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a
    // half-built network.
    ASSERT_TRUE(net_->ok());
    ASSERT_TRUE(ready_) << "dnsmasq or caddy did not come up";
  }

  static Network* net_;
  static bool ready_;
};
Network* ResponseNetTest::net_ = nullptr;
bool ResponseNetTest::ready_ = false;

TEST_F(ResponseNetTest, PublicAddressFromTheProvidersThenTheTracePage) {
  struct Case {
    const char* name;
    std::vector<PublicAddressProvider> providers;
    std::string want;  // "" for an error
  };
  const std::vector<Case> cases = {
      {"an A record", {Provider("a", "myip.qel.test", "A")}, "203.0.113.7"},
      {"a TXT record holding an address", {Provider("t", "txtip.qel.test", "TXT")},
       "198.51.100.9"},
      {"a TXT record of words is passed over",
       {Provider("w", "words.qel.test", "TXT")}, ""},
      {"a CHAOS TXT answer that is no address is passed over",
       {Provider("c", "version.bind", "TXT", "CH")}, ""},
      {"a provider that fails leaves the next one to answer",
       {Provider("down", "myip.qel.test", "A", "IN", "10.254.2.9:53"),
        Provider("a", "myip.qel.test", "A")},
       "203.0.113.7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PublicAddressSettings s;
    s.Providers = c.providers;
    s.Timeout = 1s;
    // In the given order: a source that always picks the last slot keeps
    // the list as it is.
    s.Random = [] { return 0.999999; };
    auto ip = ResolvePublicIP(runtime::Background(), s, "");
    if (c.want.empty()) {
      ASSERT_FALSE(ip);
      EXPECT_EQ(ip.error().Message(), "no answer found");
    } else {
      ASSERT_TRUE(ip) << ip.error().Message();
      EXPECT_EQ(*ip, c.want);
    }
  }
  PublicAddressSettings trace;
  trace.TraceURL = std::string("https://") + kServer + ":18443/cdn-cgi/trace";
  // Caddy signs the server certificate with its own local authority, which no system store knows.
  // Without these roots the TLS handshake would be refused.
  trace.TraceRoots = net_->CaddyRoots();
  auto ip = ResolvePublicIPFromTrace(runtime::Background(), trace);
  ASSERT_TRUE(ip) << ip.error().Message();
  EXPECT_EQ(*ip, "192.0.2.99");
}

config::ResponseCollectorConfig Options(std::vector<std::string> urls) {
  config::ResponseCollectorConfig c;
  c.FirstHop.DiscoveryTTL = 5min;
  c.FirstHop.DiscoveryTimeout = 1s;
  c.FirstHop.Lag = {5, 1s, 1s, 2.0};
  // Much shorter than the 5 min of the first hop's discovery, so that it can expire within the
  // waits of the tests below.
  c.Internet.PingerTTL = 3s;
  c.Internet.PingerURLs = std::move(urls);
  c.Internet.EnableICMP = true;
  c.Internet.Lag = {10, 1s, 1s, 1.5};
  return c;
}

// Drains the bus subscription into a set of keys.
void Drain(runtime::Chan<events::Event>& sub, std::set<std::string>& seen) {
  while (auto e = sub.TryReceive()) seen.insert(e->Key);
}

TEST_F(ResponseNetTest, MeasuresEveryProtocolTheRouterAndFollowsTheLink) {
  qelstore::testing::RecordingStore store;
  // The interface type is in the store before the collector starts. Later steps overwrite it with
  // "None" and back to make the collector disconnect and reconnect.
  ASSERT_TRUE(store.SetDiscreteMap("network_interface", Value::Object{{"type", Value("Ethernet")}}));
  auto hw = hardware::testing::NewScriptedHardware();
  ResponseSettings settings;
  // net_ is static, so the callback needs no capture, and it reads the root file when it is
  // called.
  settings.additional_roots = [] { return net_->CaddyRoots(); };
  settings.public_address.Providers = {Provider("a", "myip.qel.test", "A")};
  settings.public_address.ProvidersPerLookup = 1;
  settings.public_address.Timeout = 1s;
  auto collector = std::make_shared<Response>(&store, hw.hardware, settings);

  // HTTPS and HTTP/3 can share port 18443 because one runs over TCP and the other over UDP.
  const std::string https = std::string("https://") + kServer + ":18443";
  const std::string h3 = std::string("h3://") + kServer + ":18443";
  const std::string dns = std::string("dns://") + kServer + ":53";
  const std::string dns2 = std::string("dns://") + kServer2 + ":53";
  const std::string icmp = std::string("icmp://") + kServer;
  ASSERT_TRUE(collector->Configure(OptionsValue(Options({dns, dns2}))));

  auto bus = broadcast::NewNotificationBus();
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  // Subscribed before the collect task starts, so the first connected events are not missed. They
  // wait in the subscription until Drain takes them.
  auto sub = bus->Subscribe(ctx);
  std::set<std::string> seen;
  auto output = std::make_shared<OutputPublisher>(events::CollectorMetadata{"response", "0.1.0"},
                                                  "response", bus);
  runtime::Chan<events::Event> triggers(64);
  async::TaskGroup tasks("response-net-test");
  // The lambda holds ctx, triggers and collector by reference, so these must outlive the task. The
  // end of the test stops the group before it releases the collector.
  tasks.Run("collect", [&, output]() { return collector->Collect(ctx, triggers, output); });
  ASSERT_TRUE(triggers.TrySend(ScheduleTriggerEvent("refresh")));

  // The router one hop away, found and measured.
  EXPECT_TRUE(qel::testing::Eventually(
      [&] { return store.DiscreteText("first_hop_connection_status") == "connected"; }, 20s));
  EXPECT_TRUE(qel::testing::Eventually(
      [&] {
        // A bucket without samples is still saved, as a measure of zeros, so a stored measure
        // alone proves nothing. One with a counted, nonzero RTT does.
        for (const auto& m : store.FirstHop()) {
          if (m.RTTCount > 0 && m.RTT > 0) return true;
        }
        return false;
      },
      20s));

  // Internet: connected through the race, both meters on the DNS targets.
  EXPECT_TRUE(qel::testing::Eventually(
      [&] { return store.DiscreteText("internet_connection_status") == "connected"; }, 20s));
  // The value is an object keyed "0" and "1", one entry per meter.
  auto pingers = store.DiscreteValue("internet_pinger");
  ASSERT_TRUE(pingers.has_value());
  ASSERT_NE(pingers->Find("0"), nullptr);
  ASSERT_NE(pingers->Find("1"), nullptr);

  // Every protocol in turn, each applied while probes are in flight.
  for (const std::string& url : {icmp, https, h3, dns}) {
    SCOPED_TRACE(url);
    const std::string protocol = url.substr(0, url.find(':'));
    // A first HTTPS or HTTP/3 ping dials under the ping's timeout: the
    // sensor's own 5 s there, as a sanitized TLS or QUIC handshake on a
    // loaded machine outlasts the 1 s the other targets are given.
    config::ResponseCollectorConfig options = Options({url});
    if (protocol == "https" || protocol == "h3") options.Internet.Lag.PingTimeout = 5s;
    events::Event changed;
    changed.Key = "response.options.changed";
    changed.Data = OptionsValue(options);
    ASSERT_TRUE(triggers.TrySend(BusTriggerEvent("options.changed", changed)));
    EXPECT_TRUE(qel::testing::Eventually(
        [&] {
          // The store keeps the measures of earlier targets too. Requiring a single pinger of this
          // protocol tells the new ones apart, and the size check also guards the access to
          // element 0.
          for (const auto& m : store.Internet()) {
            if (m.Pingers.size() == 1 && m.Pingers[0].Protocol == protocol && m.RTTCount > 0 &&
                m.LagCount > 0 && m.Lag > 0) {
              return true;
            }
          }
          return false;
        },
        30s));
  }
  // Taken after the loop, so the set covers everything published since the subscription began.
  Drain(sub, seen);
  EXPECT_TRUE(seen.contains("response.internet.connected"));
  EXPECT_TRUE(seen.contains("response.firsthop.connected"));

  // The public address, asked on the trigger.
  ASSERT_TRUE(triggers.TrySend(ScheduleTriggerEvent("publicIP")));
  EXPECT_TRUE(qel::testing::Eventually([&] { return store.DiscreteText("public_ip") == "203.0.113.7"; }));

  // The far link cut: the probes go unanswered and the classifier says so.
  ASSERT_TRUE(net_->SetFarLink(false));
  EXPECT_TRUE(qel::testing::Eventually(
      [&] { return store.DiscreteText("internet_loss_status") == "high"; }, 30s));
  ASSERT_TRUE(net_->SetFarLink(true));
  EXPECT_TRUE(qel::testing::Eventually(
      [&] {
        // "minimal" counts as recovered as well, because losses from the cut may still weigh on
        // the classifier while new answers arrive. The wait is longer than the one for "high" for
        // the same reason.
        const auto loss = store.DiscreteText("internet_loss_status");
        return loss == "none" || loss == "minimal";
      },
      60s));

  // A pool with more targets than meters, so that the full refresh after
  // the interface is back has a race to run.
  {
    events::Event changed;
    changed.Key = "response.options.changed";
    // Three targets compete for two meters.
    changed.Data = OptionsValue(Options({dns, dns2, https}));
    ASSERT_TRUE(triggers.TrySend(BusTriggerEvent("options.changed", changed)));
    EXPECT_TRUE(qel::testing::Eventually(
        [&] { return store.DiscreteText("internet_connection_status") == "connected"; }, 20s));
  }

  // No interface at all: disconnected, both hops.
  ASSERT_TRUE(store.SetDiscreteMap("network_interface", Value::Object{{"type", Value("None")}}));
  EXPECT_TRUE(qel::testing::Eventually(
      [&] { return store.DiscreteText("internet_connection_status") == "disconnected"; }, 20s));
  EXPECT_TRUE(qel::testing::Eventually(
      [&] { return store.DiscreteText("first_hop_connection_status") == "disconnected"; }, 20s));
  ASSERT_TRUE(store.SetDiscreteMap("network_interface", Value::Object{{"type", Value("Ethernet")}}));
  // Back: connected again once the next full refresh has raced.
  EXPECT_TRUE(qel::testing::Eventually(
      [&] { return store.DiscreteText("internet_connection_status") == "connected"; }, 30s));
  // The set is not cleared between drains, but the keys checked below were not looked for in the
  // first one. The public address was requested after that drain, so its event turns up here.
  Drain(sub, seen);
  EXPECT_TRUE(seen.contains("response.internet.disconnected"));
  EXPECT_TRUE(seen.contains("response.firsthop.disconnected"));
  EXPECT_TRUE(seen.contains("response.publicIP.changed"));

  // Cancelling the context first lets Collect return by itself. The group then waits for it, for
  // 10 s at most.
  cancel();
  tasks.StopAndWait(10s);
  // Released after the task has stopped, since the task's lambda calls through this very pointer.
  collector.reset();
}

}  // namespace
}  // namespace qel::collectors::response
