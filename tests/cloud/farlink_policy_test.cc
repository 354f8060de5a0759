// The farlink network policy, ICE diagnostics, status and the stack's log
// adapter: tables of decisions, without a connection.
#include <gtest/gtest.h>

#include "cloud/farlink/ice_logging.h"
#include "cloud/farlink/network_policy.h"
#include "cloud/farlink/peer_connection.h"
#include "cloud/farlink/sdp_lines.h"
#include "cloud/farlink/stack_logger.h"
#include "cloud/farlink/status.h"
#include "foundation/json/encode.h"
#include "foundation/log/log.h"

namespace qel::farlink {
namespace {

std::vector<IpPrefix> Prefixes(std::initializer_list<const char*> texts) {
  std::vector<IpPrefix> out;
  for (const char* t : texts) out.push_back(*IpPrefix::Parse(t));
  return out;
}

struct KeepCase {
  bool restrict;
  std::vector<IpPrefix> prefixes;
  std::string address;
  bool keep;
};

// Nothing in this program makes a connection: the stack is never started.
TEST(WebRTCStackTest, NotLoadedUntilTheFirstConnection) { EXPECT_FALSE(WebRTCStackLoaded()); }

TEST(PeerIPFilterTest, KeepsOnlyWhatThePolicyAllows) {
  const auto own = Prefixes({"2001:db8:1::/64", "203.0.113.0/24"});
  const std::vector<KeepCase> cases{
      // Local network allowed, not relay-only.
      {false, {}, "192.168.1.20", true},
      {false, {}, "100.64.0.7", true},
      {false, {}, "8.8.8.8", true},
      {false, {}, "2001:db8::1", true},
      {false, {}, "127.0.0.1", false},
      {false, {}, "169.254.10.1", false},
      {false, {}, "fe80::1", false},
      {false, {}, "0.0.0.0", false},
      {false, {}, "::", false},
      {false, {}, "::1", false},
      {false, {}, "224.0.0.1", false},
      {false, {}, "ff02::1", false},
      {false, {}, "255.255.255.255", false},
      {false, {}, "::ffff:127.0.0.1", false},
      {false, {}, "sensor.local", false},
      {false, {}, "", false},
      // Relay-only or local network withheld.
      {true, {}, "10.1.2.3", false},
      {true, {}, "172.16.0.1", false},
      {true, {}, "172.31.255.255", false},
      {true, {}, "172.32.0.1", true},
      {true, {}, "192.168.0.1", false},
      {true, {}, "fd00::1", false},
      {true, {}, "100.64.0.7", false},
      {true, {}, "100.127.255.255", false},
      {true, {}, "100.128.0.1", true},
      {true, {}, "::ffff:192.168.1.1", false},
      {true, {}, "8.8.8.8", true},
      // The sensor's own networks.
      {true, own, "2001:db8:1::99", false},
      {true, own, "2001:db8:2::1", true},
      {true, own, "::ffff:203.0.113.5", false},
      {true, own, "203.0.113.200", false},
      {true, own, "203.0.114.1", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PeerIPFilter(c.restrict, c.prefixes)(c.address), c.keep)
        << c.address << " restrict=" << c.restrict << " prefixes=" << c.prefixes.size();
  }
}

TEST(LocalNetworkPrefixesTest, OnlyUpBroadcastInterfacesCount) {
  std::vector<IceInterface> list{
      {"down", false, true, false, false, {"198.51.100.1/24"}, {}},
      {"lo", true, false, true, false, {"127.0.0.1/8", "::1/128"}, {}},
      {"tun0", true, false, false, true, {"10.8.0.2/32"}, {}},
      {"nobcast", true, false, false, false, {"192.0.2.1/24"}, {}},
      {"empty", true, true, false, false, {}, {}},
      {"eth0", true, true, false, false, {"192.168.1.20/24", "2001:db8:1::5/64"}, {}},
      {"eth1", true, true, false, false, {"10.0.0.9/8"}, {}},
  };
  auto prefixes = LocalNetworkPrefixes(list);
  ASSERT_TRUE(prefixes.has_value()) << prefixes.error().Message();
  std::vector<std::string> texts;
  for (const auto& p : *prefixes) texts.push_back(p.String());
  EXPECT_EQ(texts, (std::vector<std::string>{"192.168.1.0/24", "2001:db8:1::/64", "10.0.0.0/8"}));

  list.push_back({"eth2", true, true, false, false, {"not-an-address/24"}, {}});
  auto bad = LocalNetworkPrefixes(list);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message().rfind("reading local ICE prefix on eth2: ", 0), 0u)
      << bad.error().Message();

  list.back() = {"eth3", true, true, false, false, {}, Error("permission denied")};
  bad = LocalNetworkPrefixes(list);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "reading local ICE network eth3: permission denied");
  EXPECT_EQ(LocalNetworkPrefixes({}).value().size(), 0u);
}

// An interface source standing in for the system's, counting its reads.
class ListedInterfaces final : public InterfaceSource {
 public:
  explicit ListedInterfaces(Expected<std::vector<IceInterface>> list) : list_(std::move(list)) {}
  Expected<std::vector<IceInterface>> Interfaces() const override {
    ++reads;
    return list_;
  }
  mutable int reads = 0;

 private:
  Expected<std::vector<IceInterface>> list_;
};

TEST(ConfigureNetworkPolicyTest, DecisionsLogsAndInterfaces) {
  auto logs = std::make_shared<log::CaptureHandler>();
  log::ScopedHandler scoped(logs);
  auto own = std::make_shared<ListedInterfaces>(std::vector<IceInterface>{
      {"eth0", true, true, false, false, {"2001:db8:1::5/64", "203.0.113.9/24", "fe80::5/64"}, {}},
      {"lo", true, false, true, false, {"127.0.0.1/8"}, {}}});
  struct Case {
    bool relay_only, allowed;
    std::string keep_address, refuse_address;
    bool mdns_disabled;
    std::string networks;
    std::vector<std::string> local_addresses;
    int reads;
  };
  const std::vector<Case> cases{
      {false, true, "192.168.1.20", "127.0.0.1", false, "[]", {}, 0},
      {true, true, "8.8.8.8", "192.168.1.20", false, "[]", {}, 0},
      {false, false, "2001:db8:2::1", "2001:db8:1::99", true,
       "[2001:db8:1::/64 203.0.113.0/24 fe80::/64]",
       {"2001:db8:1::5", "203.0.113.9"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keep_address);
    own->reads = 0;
    logs->Clear();
    NetworkSettings network;
    ASSERT_TRUE(ConfigureNetworkPolicy(network, c.relay_only, c.allowed,
                                       {{"role", "client"}, {"id", "r1"}}, own)
                    .has_value());
    EXPECT_TRUE(network.keep_remote(c.keep_address));
    EXPECT_FALSE(network.keep_remote(c.refuse_address));
    EXPECT_EQ(network.mdns_disabled, c.mdns_disabled);
    EXPECT_EQ(network.local_addresses, c.local_addresses);
    EXPECT_EQ(own->reads, c.reads) << "a snapshot only when the local network is withheld";
    auto lines = logs->Find("farlink network policy");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::kDebug);
    EXPECT_EQ(lines[0].AttrText("role"), "client");
    EXPECT_EQ(lines[0].AttrText("localNetworkDisabled"), c.allowed ? "false" : "true");
    EXPECT_EQ(lines[0].AttrText("mdnsEnabled"), c.allowed ? "true" : "false");
    EXPECT_EQ(lines[0].AttrText("localNetworks"), c.networks);
  }
  NetworkSettings network;
  auto failing = std::make_shared<ListedInterfaces>(Unexpected("boom"));
  auto st = ConfigureNetworkPolicy(network, false, false, {}, failing);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "reading ICE network interfaces: boom");
  // The system's own interfaces can always be read here.
  EXPECT_TRUE(ConfigureNetworkPolicy(network, false, false, {}).has_value());
}

TEST(ConfigureNetworkPolicyTest, RejectionLineNamesTheAddress) {
  auto logs = std::make_shared<log::CaptureHandler>();
  log::ScopedHandler scoped(logs);
  LogRejectedCandidate("10.0.0.1", true, false, {{"role", "server"}});
  auto lines = logs->Find("farlink ICE candidate rejected by network policy");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].AttrText("address"), "10.0.0.1");
  EXPECT_EQ(lines[0].AttrText("localNetworkDisabled"), "true");
  EXPECT_EQ(lines[0].AttrText("relayOnly"), "false");
  EXPECT_EQ(lines[0].AttrText("role"), "server");
}

TEST(IceLoggingTest, ServersAreDescribedWithoutCredentials) {
  for (bool debug : {false, true}) {
    auto logs =
        std::make_shared<log::CaptureHandler>(debug ? log::Level::kDebug : log::Level::kInfo);
    log::ScopedHandler scoped(logs);
    LogICEServers("client", {});
    ASSERT_EQ(logs->Find("no ICE servers configured").size(), 1u);
    EXPECT_EQ(logs->Find("no ICE servers configured")[0].level, log::Level::kWarn);
    logs->Clear();
    LogICEServers("server", {{{"stun:s.example:3478"}, "", "", ""},
                             {{"turn:t.example:3478?transport=udp", "stun:t.example"}, "user-secret", "cred-secret", ""},
                             {{"turns:t.example:5349"}, "u2", "", ""},
                             {{"http://x", "STUN:upper"}, "", "", ""}});
    auto lines = logs->Find("ICE server configured");
    if (!debug) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 4u);
    const std::vector<std::array<std::string, 4>> want{{"0", "true", "false", "false"},
                                                       {"1", "true", "true", "true"},
                                                       {"2", "false", "true", "false"},
                                                       {"3", "false", "false", "false"}};
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(lines[i].AttrText("index"), want[i][0]);
      EXPECT_EQ(lines[i].AttrText("hasSTUN"), want[i][1]) << i;
      EXPECT_EQ(lines[i].AttrText("hasTURN"), want[i][2]) << i;
      EXPECT_EQ(lines[i].AttrText("hasCredential"), want[i][3]) << i;
      EXPECT_EQ(lines[i].AttrText("role"), "server");
    }
    EXPECT_EQ(lines[1].AttrText("urls"), "[turn:t.example:3478?transport=udp stun:t.example]");
    for (const auto& e : logs->Entries()) {
      for (const auto& a : e.attrs) {
        EXPECT_EQ(e.AttrText(a.key).find("secret"), std::string::npos) << a.key;
      }
    }
  }
}

TEST(IceLoggingTest, CandidatesFromSdpAndGathered) {
  auto logs = std::make_shared<log::CaptureHandler>();
  log::ScopedHandler scoped(logs);
  LogRemoteCandidates("client", SessionDescription{
                                    "answer",
                                    "v=0\r\na=ice-pwd:pw\r\n  a=candidate:1 1 UDP 2 192.0.2.1 "
                                    "4000 typ host  \r\na=candidate:2 1 TCP 1 192.0.2.1 9 typ host "
                                    "tcptype active\na=end-of-candidates\r\n"});
  auto lines = logs->Find("remote ICE candidate (from SDP)");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].AttrText("candidate"), "a=candidate:1 1 UDP 2 192.0.2.1 4000 typ host");
  EXPECT_EQ(lines[1].AttrText("role"), "client");
  LogRemoteCandidates("client", std::nullopt);
  EXPECT_EQ(logs->Find("remote ICE candidate (from SDP)").size(), 2u);

  LogGatheredCandidate("server", {"candidate:3 1 udp 5 203.0.113.4 50000 typ relay raddr 0.0.0.0 rport 0"},
                       {{"id", "r1"}});
  auto gathered = logs->Find("ICE candidate gathered");
  ASSERT_EQ(gathered.size(), 1u);
  EXPECT_EQ(gathered[0].AttrText("candidateType"), "relay");
  EXPECT_EQ(gathered[0].AttrText("protocol"), "udp");
  EXPECT_EQ(gathered[0].AttrText("address"), "203.0.113.4");
  EXPECT_EQ(gathered[0].AttrText("port"), "50000");
  EXPECT_EQ(gathered[0].AttrText("id"), "r1");

  auto tcp = ParseCandidateLine("a=candidate:2 1 TCP 1 192.0.2.1 9 typ host tcptype passive");
  ASSERT_TRUE(tcp.has_value());
  auto group = CandidateLogValue(*tcp);
  ASSERT_EQ(group.size(), 5u);
  EXPECT_EQ(group[4].key, "tcpType");
  EXPECT_EQ(CandidateLogValue(*ParseCandidateLine("candidate:1 1 udp 1 ::1 9 typ host")).size(), 4u);
  for (const char* bad : {"", "candidate:", "candidate:1 1 udp 1 1.2.3.4 x typ host",
                          "candidate:1 1 udp 1 1.2.3.4 70000 typ host", "a=mid:0",
                          "candidate:1 1 udp 1 1.2.3.4 9 type host"}) {
    EXPECT_FALSE(ParseCandidateLine(bad).has_value()) << bad;
  }
}

TEST(StackLoggerTest, LevelsAndSecrets) {
  SecretRegistration turn({"1700000000:qel", "c3VwZXIvc2VjcmV0Kz0="});
  struct Case {
    bool debug;
    StackLevel level;
    std::string message;
    std::optional<log::Level> logged;
    std::string text;
  };
  const std::vector<Case> cases{
      {true, StackLevel::kTrace, "trace", std::nullopt, ""},
      {true, StackLevel::kDebug, "debug", std::nullopt, ""},
      {true, StackLevel::kInfo, "info", log::Level::kDebug, "info"},
      {true, StackLevel::kWarn, "warn", log::Level::kDebug, "warn"},
      {true, StackLevel::kError, "error", log::Level::kError, "error"},
      {false, StackLevel::kInfo, "info", std::nullopt, ""},
      {false, StackLevel::kWarn, "warn", std::nullopt, ""},
      {false, StackLevel::kError, "error", log::Level::kError, "error"},
      {true, StackLevel::kWarn, "adding turn server turn://1700000000%3Aqel:c3VwZXIvc2VjcmV0Kz0%3D@1.2.3.4:3478",
       log::Level::kDebug, "adding turn server turn://[redacted]@1.2.3.4:3478"},
      {true, StackLevel::kInfo, "user 1700000000:qel pass c3VwZXIvc2VjcmV0Kz0=", log::Level::kDebug,
       "user [redacted] pass [redacted]"},
      {true, StackLevel::kError, "sdp a=ice-pwd:abcDEF123+/x\r\na=ice-ufrag:u", log::Level::kError,
       "sdp a=ice-pwd:[redacted]\r\na=ice-ufrag:u"},
      {true, StackLevel::kInfo, "structure ice-pwd=(string)\"secretpw\", x", log::Level::kDebug,
       "structure ice-pwd=(string)\"[redacted]\", x"},
  };
  for (const auto& c : cases) {
    auto logs =
        std::make_shared<log::CaptureHandler>(c.debug ? log::Level::kDebug : log::Level::kInfo);
    log::ScopedHandler scoped(logs);
    LogStackEntry(c.level, c.message);
    auto entries = logs->Entries();
    if (!c.logged) {
      EXPECT_TRUE(entries.empty()) << c.message;
      continue;
    }
    ASSERT_EQ(entries.size(), 1u) << c.message;
    EXPECT_EQ(entries[0].level, *c.logged);
    EXPECT_EQ(entries[0].message, c.text);
    EXPECT_TRUE(entries[0].attrs.empty());
  }
}

TEST(StackLoggerTest, SecretsAreForgottenWithTheirRegistration) {
  {
    SecretRegistration one({"alpha-secret"});
    SecretRegistration two({"alpha-secret"});
    EXPECT_EQ(RedactSecrets("x alpha-secret"), "x [redacted]");
    SecretRegistration moved = std::move(one);
    EXPECT_EQ(RedactSecrets("x alpha-secret"), "x [redacted]");
  }
  EXPECT_EQ(RedactSecrets("x alpha-secret"), "x alpha-secret");
}

CandidateStats Cand(bool remote, const std::string& id, const std::string& type) {
  return CandidateStats{remote, CandidateInfo{id, type, "udp", "192.0.2.1", 5000, ""}};
}

TEST(StatusTest, FromOneReport) {
  struct Case {
    std::string name;
    StatsReport report;
    Status want;
  };
  const std::vector<Case> cases{
      {"no pair yet", {{"dc1", DataChannelStats{"setup", 3, 4}}}, {"connecting", "", "", 4, 3}},
      {"nominated but in progress",
       {{"p", CandidatePairStats{"l", "r", "in-progress", true}}, {"l", Cand(false, "l", "host")},
        {"r", Cand(true, "r", "host")}},
       {"connecting", "", "", 0, 0}},
      {"succeeded but not nominated",
       {{"p", CandidatePairStats{"l", "r", "succeeded", false}}, {"l", Cand(false, "l", "host")},
        {"r", Cand(true, "r", "host")}},
       {"connecting", "", "", 0, 0}},
      {"relayed",
       {{"p", CandidatePairStats{"l", "r", "succeeded", true}}, {"l", Cand(false, "l", "relay")},
        {"r", Cand(true, "r", "srflx")}, {"dc1", DataChannelStats{"setup", 10, 20}},
        {"dc2", DataChannelStats{"req", 1, 2}}},
       {"connecting", "relay", "srflx", 22, 11}},
      {"a missing side stays empty",
       {{"p", CandidatePairStats{"l", "gone", "succeeded", true}}, {"l", Cand(false, "l", "prflx")},
        {"gone-not-a-candidate", DataChannelStats{"x", 0, 0}}},
       {"connecting", "prflx", "", 0, 0}},
      {"an id that is not a candidate",
       {{"p", CandidatePairStats{"dc", "dc", "succeeded", true}}, {"dc", DataChannelStats{"x", 1, 1}}},
       {"connecting", "", "", 1, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StatusFromReport(c.report, "connecting"), c.want) << c.name;
  }
  EXPECT_FALSE(CandidateStatsFor({{"dc", DataChannelStats{}}}, "dc").has_value());
  EXPECT_FALSE(CandidateStatsFor({}, "x").has_value());
  EXPECT_EQ(json::Marshal(Status{"connected", "host", "relay", 1, 18446744073709551615u}).value(),
            R"({"connection_state":"connected","local_ice_candidate_type":"host",)"
            R"("remote_ice_candidate_type":"relay","bytes_received":1,)"
            R"("bytes_sent":18446744073709551615})");
}

TEST(SdpLinesTest, FilterAndMids) {
  const std::string sdp =
      "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:data\r\n"
      "a=candidate:1 1 udp 1 127.0.0.1 5000 typ host\r\n"
      "a=candidate:2 1 udp 1 192.0.2.1 5000 typ host\r\nm=audio 9 x\r\na=mid:sound\n";
  std::vector<std::string> rejected;
  auto kept = FilterSdpCandidates(sdp, PeerIPFilter(false, {}), &rejected);
  EXPECT_EQ(rejected, std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(kept.find("127.0.0.1"), std::string::npos);
  EXPECT_NE(kept.find("a=candidate:2 1 udp 1 192.0.2.1 5000 typ host\r\n"), std::string::npos);
  EXPECT_EQ(kept.size(), sdp.size() - std::string("a=candidate:1 1 udp 1 127.0.0.1 5000 typ host\r\n").size());
  EXPECT_EQ(MidOfMLine(sdp, 0), "data");
  EXPECT_EQ(MidOfMLine(sdp, 1), "sound");
  EXPECT_EQ(MidOfMLine(sdp, 2), std::nullopt);
  EXPECT_EQ(MLineOfMid(sdp, "sound"), 1u);
  EXPECT_EQ(MLineOfMid(sdp, "none"), std::nullopt);
}

}  // namespace
}  // namespace qel::farlink
