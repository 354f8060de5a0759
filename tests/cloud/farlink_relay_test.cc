// Relay-only sessions through Debian's coturn, supervised as the measurement
// server runs it, in a network namespace of the test's own: both peers use
// only relay candidates, data crosses, the status says "relay" on both sides,
// and no log line of the whole session (debug level, the stack's own output
// included) carries the TURN user name, its credential or an ICE password.
#include <gtest/gtest.h>

#include "cloud/farlink/ice_logging.h"
#include "cloud/farlink/network_policy.h"
#include "cloud/farlink/sdp_lines.h"
#include "cloud/farlink/status.h"
#include "farlink_peers.h"
#include "foundation/async/task_group.h"
#include "foundation/log/log.h"
#include "probes/measureserver/turn_credentials.h"
#include "probes/measureserver/turn_relay.h"
#include "probes/netns_testing.h"
#include "support/test_ca.h"

namespace qel::farlink {
namespace {

std::vector<std::string> IcePasswords(const std::optional<SessionDescription>& sd) {
  std::vector<std::string> out;
  if (!sd) return out;
  for (const auto& line : SdpLines(sd->sdp)) {
    if (line.starts_with("a=ice-pwd:")) out.push_back(line.substr(10));
  }
  return out;
}

TEST(FarlinkRelayTest, RelayOnlyThroughCoturnWithNoSecretInTheLog) {
  anyping::testing::ScopedNetns ns;
  ASSERT_TRUE(ns.ok());
  // A link of its own with a public-looking address: coturn relays to no
  // loopback or private peer.
  ASSERT_EQ(anyping::testing::Sh("ip link add qf0 type veth peer name qf1 && ip link set qf0 up && "
                                 "ip link set qf1 up && ip addr add 203.0.113.1/24 dev qf0"),
            0);
  testing::TestCa scratch;  // a private folder for the relay's files
  const std::string secret = "farlink-relay-secret";
  async::TaskGroup group("farlink-turn");
  auto relay = measureserver::StartTURN(
      group, {.shared_secret = secret, .host = "203.0.113.1", .parent_dir = scratch.Dir()});
  ASSERT_TRUE(relay.has_value()) << relay.error().Message();
  auto credentials = measureserver::GenerateTURNCredentials(secret, "qel", 300s,
                                                           std::chrono::system_clock::now());
  ASSERT_TRUE(credentials.has_value());

  // Everything the session logs, at debug level.
  auto logs = std::make_shared<log::CaptureHandler>();
  log::ScopedHandler scoped(logs);

  WebRTCConfiguration config;
  config.iceServers = {{{"turn:203.0.113.1:3478?transport=udp"},
                        credentials->username,
                        credentials->credential,
                        "password"}};
  config.iceTransportPolicy = "relay";
  auto settings = [&](const std::string& role) {
    PeerSettings s;
    s.configuration = config;
    EXPECT_TRUE(ConfigureNetworkPolicy(s.network, /*relay_only=*/true,
                                       /*local_network_allowed=*/true, {{"role", role}})
                    .has_value());
    s.network.local_addresses = {"203.0.113.1"};
    return s;
  };
  LogICEServers("client", config.iceServers);
  Peer client(settings("client"));
  Peer server(settings("server"));
  LogICEEvents(*client.pc, "client", true, {{"id", "r1"}, {"target", "sensor-b"}});
  LogICEEvents(*server.pc, "server", false, {{"id", "r1"}, {"source", "sensor-a"}});
  auto setup = client.pc->CreateDataChannel("setup");
  ASSERT_TRUE(setup.has_value());
  std::atomic<bool> opened{false};
  (*setup)->OnOpen([&] { opened = true; });
  ASSERT_NO_FATAL_FAILURE(Negotiate(client, server));
  ASSERT_TRUE(testing::Eventually([&] { return opened.load(); }, 30s))
      << client.pc->ConnectionState() << " / " << client.pc->IceState();
  for (const auto& c : client.Candidates()) {
    LogGatheredCandidate("client", c, {{"id", "r1"}});
    EXPECT_NE(c.candidate.find(" typ relay"), std::string::npos) << c.candidate;
  }
  for (const auto& c : server.Candidates()) {
    EXPECT_NE(c.candidate.find(" typ relay"), std::string::npos) << c.candidate;
  }
  LogRemoteCandidates("client", server.pc->LocalDescription());

  ASSERT_TRUE((*setup)->SendText("through the relay").has_value());
  ASSERT_TRUE(server.WaitFor([&] { return !server.messages.empty(); }));
  EXPECT_EQ(server.messages[0].second, "through the relay");
  Status status = GetStatus(*client.pc);
  EXPECT_EQ(status.LocalIceCandidateType, "relay");
  EXPECT_EQ(status.ConnectionState, "connected");
  EXPECT_EQ(GetStatus(*server.pc).LocalIceCandidateType, "relay");
  EXPECT_FALSE(logs->Find("farlink ICE candidate pair selected").empty());
  auto selected = logs->Find("farlink ICE candidate pair selected");
  EXPECT_EQ(selected[0].AttrText("relayed"), "true");

  std::vector<std::string> secrets{credentials->username, credentials->credential, secret};
  for (const auto& p : IcePasswords(client.pc->LocalDescription())) secrets.push_back(p);
  for (const auto& p : IcePasswords(server.pc->LocalDescription())) secrets.push_back(p);
  ASSERT_GE(secrets.size(), 5u);
  client.pc->Close();
  server.pc->Close();

  const auto entries = logs->Entries();
  ASSERT_GT(entries.size(), 10u);
  for (const auto& e : entries) {
    std::string line = e.message;
    for (const auto& a : e.attrs) line += " " + a.key + "=" + e.AttrText(a.key);
    for (const auto& s : secrets) {
      EXPECT_EQ(line.find(s), std::string::npos) << "a secret in: " << line;
    }
  }
  EXPECT_TRUE(group.Stop(15s).Ok());
}

}  // namespace
}  // namespace qel::farlink
