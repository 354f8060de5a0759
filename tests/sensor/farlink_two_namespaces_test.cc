// Two sensors in two network namespaces complete farlink sessions brokered
// by the fake cloud: the caller (this process) with the fake cloud,
// mosquitto and coturn in namespace A, the target a program of its own
// (farlink_target_sensor: a sensor core behind the real API routes) in
// namespace B, a veth pair between them. Directly and, with every packet
// between the two sensors' addresses refused in both namespaces, relay-only
// through coturn; requests over the data channel answer the same bytes as
// the target's HTTP/2 listener across the link.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "farlink_brokered_testing.h"
#include "probes/measureserver/turn_credentials.h"
#include "probes/measureserver/turn_relay.h"
#include "probes/netns_testing.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/run_program.h"

namespace qel::app {
namespace {

using farlink::kCallerAddress;
using farlink::kRelayAddress;
using farlink::kTargetAddress;
using qel::testing::Eventually;
using namespace std::chrono_literals;

constexpr char kTargetId[] = "sensor-b";
// The dataset the target fills with long records: its stream crosses the
// channel in many messages.
constexpr int kWebRecords = 40;
constexpr int kUrlBytes = 32768;

// Namespace A is this thread's (ScopedNetns); B a named peer joined by a
// veth pair, the caller's address here and the target's there. The cloud's
// services (fake cloud, broker, coturn) listen on a third address here,
// which B reaches through A.
struct TwoNamespaces {
  anyping::testing::ScopedNetns ns;
  bool ok = ns.ok() && ns.AddVethPeer("qt0", kCallerAddress, kTargetAddress) &&
            anyping::testing::Sh(std::string("ip addr add ") + kRelayAddress + "/24 dev qt0") == 0 &&
            anyping::testing::Sh("ip -n " + ns.peer(0) + " route add 203.0.113.0/24 via " +
                                 kCallerAddress) == 0;
  const std::string& Target() const { return ns.peer(0); }
  // Drops every packet between the two sensors' addresses, each way, as it
  // leaves either namespace (a packet filter of each namespace's own); the
  // cloud's address stays reachable from both.
  bool BlockDirect() {
    auto block = [](const std::string& in, const std::string& from, const std::string& to) {
      return anyping::testing::Sh(in + "nft add table inet qelblock && " + in +
                                  "nft add chain inet qelblock out '{ type filter hook output priority 0; }' && " +
                                  in + "nft add rule inet qelblock out ip saddr " + from + " ip daddr " + to +
                                  " drop") == 0;
    };
    return block("", kCallerAddress, kTargetAddress) &&
           block("ip netns exec " + Target() + " ", kTargetAddress, kCallerAddress);
  }
};

testing::FakeBrokerOptions BrokerOptions() {
  testing::FakeBrokerOptions o;
  o.ip_addresses = {"127.0.0.1", kRelayAddress};
  o.listen_address = "0.0.0.0";
  return o;
}

// `body` with the time the summary was made ("created_ts", per request)
// set to 0: the one part of an answer that differs between two requests.
std::string WithoutCreationTime(std::string body) {
  static const std::regex created("\"created_ts\":[0-9]+");
  return std::regex_replace(body, created, "\"created_ts\":0");
}

struct Case {
  std::string name;
  bool relay_only;
};
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class FarlinkTwoNamespacesTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(net_.ok);
    ASSERT_TRUE(broker_.Start()) << broker_.Log();
    ASSERT_TRUE(cloud_side_.Connect("nothing/#"));
  }
  void TearDown() override {
    if (target_) {
      const int status = target_->Quit(60s);
      EXPECT_EQ(status, 0) << "the target sensor did not end cleanly";
    }
    if (HasFailure() && !target_log_.empty()) {
      std::printf("target sensor log:\n%s\n", testing::ReadFile(target_log_).c_str());
    }
    if (HasFailure()) PrintOwnLogLines(*logs_);
    tasks_.StopAndWait(10s);
    if (initiator_) initiator_->Stop();
  }

  // The fake cloud brokers with `configuration`; the target sensor starts
  // in B with an identity and an API certificate of the test's CA.
  void Start(const std::string& configuration) {
    fake_.BrokerFarlink({.publish = [this](const std::string& topic, const std::string& payload) {
                           return cloud_side_.Publish(topic, payload);
                         },
                         .configuration = configuration,
                         // A sanitized target at load 40 can take longer
                         // than the cloud's 10 s to answer; the caller's
                         // own limit is as long.
                         .answer_wait = 60s});
    initiator_ = NewCloud(ca_, fake_.Host(), "sensor-a", broker_.Ports());
    auto identity = ca_.IssueClient({.common_name = kTargetId}, kTargetId);
    auto api_cert = ca_.IssueServer({.common_name = kTargetId, .ip_addresses = {kTargetAddress}},
                                    "sensor-b-api");
    target_log_ = ca_.Dir() + "/target.log";
    const auto ports = broker_.Ports();
    target_ = std::make_unique<testing::LineChild>(
        std::vector<std::string>{
            "ip", "netns", "exec", net_.Target(), QEL_FARLINK_TARGET,
            std::string("--id=") + kTargetId, "--roots=" + ca_.RootPath(),
            "--cert=" + identity.chain_path, "--key=" + identity.key_path,
            "--api-cert=" + api_cert.chain_path, "--api-key=" + api_cert.key_path,
            std::string("--api-address=") + kTargetAddress,
            "--cloud-host=" + fake_.HostAt(kRelayAddress), std::string("--mqtt-host=") + kRelayAddress,
            "--mqtt-ports=" + std::to_string(ports[0]) + "," + std::to_string(ports[1]),
            std::string("--gather=") + kTargetAddress, "--web-records=" + std::to_string(kWebRecords),
            "--url-bytes=" + std::to_string(kUrlBytes)},
        target_log_);
    // A sanitized core and cloud client starting at load 40.
    std::string ready;
    ASSERT_TRUE(target_->WaitLine([&](const std::string& l) {
      if (l.starts_with("ready ")) ready = l.substr(6);
      return !ready.empty();
    }, 180s));
    api_port_ = std::stoi(ready);
    ASSERT_TRUE(Eventually([&] { return initiator_->QelCloudStatus() == "online"; }, 60s));
  }

  farlink::ConnectOptions CallerOptions() {
    farlink::ConnectOptions o;
    o.gather_addresses = {kCallerAddress};
    // A checked build on a loaded machine can take longer than the
    // service's 5 s to bring a session up.
    o.limits = std::make_pair(std::chrono::nanoseconds(60s), std::chrono::nanoseconds(60s));
    return o;
  }

  // The target's count of sessions, asked over its stdin.
  int TargetSessions() {
    target_->Send("sessions");
    if (!target_->WaitLine([](const std::string& l) { return l.starts_with("sessions "); }, 30s)) {
      return -1;
    }
    return std::stoi(target_->lines().back().substr(9));
  }

  struct Answer {
    int status = 0;
    std::string body;
  };
  // GET `path` over HTTP/2 to the target's API listener across the link,
  // from the cloud's address (the only one here the target may be reached
  // from when the direct path is refused), with a client certificate of
  // the test's CA.
  Answer OverHttp2(const std::string& path) {
    const std::string body_path = ca_.Dir() + "/http2-body";
    auto run = testing::RunProgram(
        {"/usr/bin/curl", "-sS", "--http2", "-m", "120", "--interface", kRelayAddress, "--cacert",
         ca_.RootPath(), "--cert", client_.chain_path, "--key", client_.key_path, "-o", body_path,
         "-w", "%{http_code} %{http_version}",
         "https://" + std::string(kTargetAddress) + ":" + std::to_string(api_port_) + path},
        {}, "", 180s);
    EXPECT_EQ(run.exit_code, 0) << path << ": " << run.err;
    Answer a;
    if (run.out.ends_with(" 2")) a.status = std::atoi(run.out.c_str());
    else ADD_FAILURE() << path << ": not HTTP/2: " << run.out;
    a.body = testing::ReadFile(body_path);
    return a;
  }
  Answer OverSession(farlink::OutgoingClient& client, const std::string& path,
                     const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    http::Request request;
    request.url = std::string("http://") + kTargetId + path;
    for (const auto& [name, value] : headers) request.header.Add(name, value);
    farlink::ChannelLimits limits;
    limits.open_timeout = 60s;
    limits.receive_timeout = 30s;
    auto response = farlink::RoundTrip(*client.Connection(), runtime::Background(), request, limits);
    EXPECT_TRUE(response.has_value()) << path << ": " << (response ? "" : response.error().Message());
    if (!response) return {};
    EXPECT_EQ(response->header.Get("Content-Encoding"), "") << path;
    return {response->status_code, response->body};
  }

  TwoNamespaces net_;
  std::shared_ptr<log::CaptureHandler> logs_ = std::make_shared<log::CaptureHandler>();
  log::ScopedHandler scoped_{logs_};
  testing::TestCa ca_;
  testing::IssuedLeaf client_ = ca_.IssueClient({.common_name = "api-client"}, "api-client");
  testing::FakeBroker broker_{ca_, BrokerOptions()};
  testing::CloudClient cloud_side_{ca_, broker_.Ports()[0]};
  testing::FakeCloud fake_{ca_, {.listen_address = "0.0.0.0", .ip_addresses = {"127.0.0.1", kRelayAddress}}};
  async::TaskGroup tasks_{"farlink-two-namespaces"};
  std::shared_ptr<qelcloud::QelCloud> initiator_;
  std::string target_log_;
  std::unique_ptr<testing::LineChild> target_;
  int api_port_ = 0;
};

TEST_P(FarlinkTwoNamespacesTest, SessionServesTheApiAsHttp2Does) {
  std::string configuration = R"({"iceServers":[]})";
  if (GetParam().relay_only) {
    ASSERT_TRUE(net_.BlockDirect());
    const std::string secret = "farlink-two-namespaces-secret";
    auto relay = measureserver::StartTURN(
        tasks_, {.shared_secret = secret, .host = kRelayAddress, .parent_dir = ca_.Dir()});
    ASSERT_TRUE(relay.has_value()) << relay.error().Message();
    auto credentials = measureserver::GenerateTURNCredentials(secret, "qel", 300s,
                                                             std::chrono::system_clock::now());
    ASSERT_TRUE(credentials.has_value());
    configuration = std::string(R"({"iceServers":[{"urls":["turn:)") + kRelayAddress +
                    R"(:3478?transport=udp"],"username":")" + credentials->username +
                    R"(","credential":")" + credentials->credential + R"("}]})";
  }
  ASSERT_NO_FATAL_FAILURE(Start(configuration));

  // The API answers across the link, and the dataset holds every record
  // the target wrote.
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  const std::string stream = "/api/v3/datasets/web_responsiveness_results.jsonl/range?start=" +
                             std::to_string(now_ms - 3600000) + "&end=" + std::to_string(now_ms + 3600000);
  Answer first;
  ASSERT_TRUE(Eventually([&] {
    first = OverHttp2(stream);
    return first.status == 200 && std::count(first.body.begin(), first.body.end(), '\n') == kWebRecords;
  }, 120s)) << first.status << ": " << std::count(first.body.begin(), first.body.end(), '\n')
             << " lines, " << first.body.size() << " bytes: " << first.body.substr(0, 300);

  auto connected = farlink::ConnectWithFallback(
      runtime::Background(), std::make_shared<qelcloud::FarlinkNegotiator>(*initiator_), kTargetId,
      false, true, CallerOptions());
  ASSERT_TRUE(connected.has_value()) << connected.error().Message();
  farlink::Status status = connected->client->ConnectionStatus();
  EXPECT_EQ(status.ConnectionState, "connected");
  if (GetParam().relay_only) {
    EXPECT_TRUE(status.LocalIceCandidateType == "relay" || status.RemoteIceCandidateType == "relay")
        << status.LocalIceCandidateType << " / " << status.RemoteIceCandidateType;
  } else {
    EXPECT_EQ(status.LocalIceCandidateType, "host");
    EXPECT_TRUE(logs_->Find("farlink connection failed, retrying TURN relay only").empty());
  }
  EXPECT_EQ(TargetSessions(), 1);

  for (const std::string& path : std::vector<std::string>{"/api/v1/device", "/api/v1/summary", stream}) {
    Answer over_session = OverSession(*connected->client, path);
    Answer over_http2 = OverHttp2(path);
    EXPECT_EQ(over_session.status, 200) << path << ": " << over_session.body;
    EXPECT_EQ(over_http2.status, 200) << path << ": " << over_http2.body;
    EXPECT_FALSE(over_session.body.empty()) << path;
    // Byte for byte, but for the summary's time of making.
    EXPECT_TRUE(WithoutCreationTime(over_session.body) == WithoutCreationTime(over_http2.body))
        << path << ": " << over_session.body.size() << " bytes over the session, "
        << over_http2.body.size() << " over HTTP/2"
        << (over_session.body.size() < 4096 ? "\n" + over_session.body + "\n" + over_http2.body : "");
  }
  EXPECT_GT(OverHttp2(stream).body.size(), size_t{1} << 20);
  // A peer that claims to be local is still a peer of the session: a route
  // for local requests only refuses it.
  Answer claimed = OverSession(*connected->client, "/api/v1/nearby",
                               {{"X-Qel-Request-Origin", "local"}, {"X-Qel-Source-Qel-ID", ""}});
  EXPECT_EQ(claimed.status, 401);
  EXPECT_TRUE(claimed.body.starts_with("Access restricted to local requests only")) << claimed.body;

  // The caller closes: the target's session ends.
  ASSERT_TRUE(connected->client->Close().has_value());
  connected->unregister();
  EXPECT_TRUE(Eventually([&] { return TargetSessions() == 0; }, 60s));
}

INSTANTIATE_TEST_SUITE_P(Paths, FarlinkTwoNamespacesTest,
                         ::testing::Values(Case{"Direct", false}, Case{"RelayOnly", true}),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace qel::app
