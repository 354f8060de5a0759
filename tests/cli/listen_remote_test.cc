// The dashboard's remote mode below the terminal: its polls over
// ConnectRemote to a second sensor (a sensor core behind the real sensor API
// routes) through a farlink session brokered by the fake cloud over the test
// MQTT broker, compared with what the same API answers over HTTP/2; targets
// that cannot be reached; a session the target drops, redialled after the
// back-off; quitting, which ends the target's session.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "cli/listen/polls.h"
#include "cli/listen/remote_transport.h"
#include "foundation/json/parse.h"
#include "foundation/runtime/manual_clock.h"
#include "cloud/httpbridge/farlink_pool.h"
#include "sensor/api_testing.h"
#include "sensor/farlink_brokered_testing.h"
#include "sensor/qel_testing.h"
#include "sensor/sensorapi/handlers.h"
#include "sensor/sensorapi/sensor_routes.h"

namespace qel::listen {
namespace {

using qel::testing::Eventually;
using namespace std::chrono_literals;

constexpr char kNoIceServers[] = R"({"iceServers":[]})";

class ListenRemoteTest : public app::FarlinkBrokeredTest {
 protected:
  // sensor-b's API: a sensor core with two speed results and two of the
  // Info pane's values, behind the real routes and listener; the farlink
  // side records what reaches it.
  void StartSensor() {
    sensor::testing::CoreSetup setup;
    harness_ = std::make_unique<sensor::testing::CoreHarness>(setup);
    ASSERT_TRUE(harness_->qel);
    ASSERT_NO_FATAL_FAILURE(harness_->Certify("sensor-b"));
    ASSERT_TRUE(harness_->Start().has_value());
    for (bool peak : {false, true}) {
      datasets::BandwidthMeasures m;
      m.TestUUID = peak ? "peak-1" : "content-1";
      m.DownloadKbps = peak ? 250000 : 90000;
      m.UploadKbps = peak ? 40000 : 20000;
      auto st = peak ? harness_->qel->Store()->RecordPeakBandwidth(m)
                     : harness_->qel->Store()->RecordContentBandwidth(m);
      ASSERT_TRUE(st.has_value()) << st.error().Message();
    }
    ASSERT_TRUE(Eventually([&] {
      auto kept = harness_->qel->Store()->LastRecords("speed_results", 10);
      return kept && kept->size() == 2;
    }));
    auto store = harness_->qel->Store();
    ASSERT_TRUE(store->SetDiscreteString("public_ip", "203.0.113.9").has_value());
    ASSERT_TRUE(store->SetDiscreteMap("geoip", {{"city", Value("Lyon")}, {"country", Value("FR")}}).has_value());
    sensorapi::HandlerDeps deps;
    deps.qel = harness_->qel.get();
    deps.farlink_pool = std::make_shared<httpbridge::FarlinkPool>();
    handlers_ = std::make_shared<sensorapi::Handlers>(std::move(deps));
    api_server_ = std::make_unique<sensorapi::testing::RunningApi>(
        pki_, api_clock_,
        sensorapi::testing::RunningApi::Options{.routes = sensorapi::SensorRoutes(handlers_)});
    sensorapi::HandlerFunc inner = api_server_->server().Handler();
    api_ = [this, inner](sensorapi::Request& r, sensorapi::Response& w) {
      {
        std::lock_guard lock(seen_mu_);
        seen_.push_back({r.target, r.header.Get("Accept-Encoding"), r.header.Get("X-Qel-Request-Origin")});
      }
      inner(r, w);
    };
  }
  RemoteOptions Options() {
    RemoteOptions o;
    o.connect = CallerOptions();
    // A checked build on a loaded machine can take longer than the
    // service's 15 s to open a channel or answer on it.
    o.channel.open_timeout = 60s;
    o.channel.receive_timeout = 30s;
    o.clock = &backoff_clock_;
    return o;
  }
  // The target ends every session (as a restarted sensor would) and accepts
  // new ones through a new server.
  void RestartTarget() {
    ASSERT_TRUE(server_->Close().has_value());
    farlink::ServerOptions options;
    options.gather_addresses = {farlink::kTargetAddress};
    server_ = std::make_shared<farlink::Server>(app::FarlinkChannelHandler(api_, tasks_.Launcher()), options);
    target_->SetOnFarlinkSession(app::FarlinkSessionAcceptor(target_, server_, tasks_.Launcher(), true));
  }
  // The same path over HTTP/2 with a client certificate of the API's CA.
  Value OverHttp2(const std::string& path) {
    auto answer = api_server_->Get(path, &pki_.client1, {"--http2"});
    EXPECT_EQ(answer.status, 200) << path << ": " << answer.err << answer.body;
    auto parsed = json::Parse(answer.body);
    EXPECT_TRUE(parsed.has_value()) << path << ": " << answer.body;
    return parsed.value_or(Value());
  }
  Value OverSession(const Getter& get, const std::string& path) {
    auto response = get(runtime::Background(), path);
    EXPECT_TRUE(response.has_value()) << path << ": " << (response ? "" : response.error().Message());
    if (!response) return Value();
    EXPECT_EQ(response->status_code, 200) << path << ": " << response->body;
    // Inflated on the way: the caller sees a plain body.
    EXPECT_EQ(response->header.Get("Content-Encoding"), "") << path;
    auto parsed = json::Parse(response->body);
    EXPECT_TRUE(parsed.has_value()) << path << ": " << response->body;
    return parsed.value_or(Value());
  }
  // Quitting: the session ends on the target.
  void QuitAndSettle(RemoteConnection& connection) {
    connection.close();
    EXPECT_TRUE(Eventually([&] { return server_->SessionCount() == 0; }, 30s));
    EXPECT_TRUE(Eventually([&] { return !logs_->Find("farlink connection ended").empty(); }, 30s));
    auto after = connection.get(runtime::Background(), "/api/v1/device");
    ASSERT_FALSE(after.has_value());
    EXPECT_TRUE(Is(after.error(), kErrSessionLost));
  }

  struct Seen {
    std::string target, accept_encoding, origin;
  };
  http::testing::Pki pki_;
  runtime::ManualClock api_clock_;
  runtime::ManualClock backoff_clock_;
  std::unique_ptr<sensor::testing::CoreHarness> harness_;
  std::shared_ptr<sensorapi::Handlers> handlers_;
  std::unique_ptr<sensorapi::testing::RunningApi> api_server_;
  std::mutex seen_mu_;
  std::vector<Seen> seen_;
};

TEST_F(ListenRemoteTest, PollsOverTheSessionAnswerAsTheApiDoesOverHttp2) {
  ASSERT_NO_FATAL_FAILURE(StartSensor());
  ASSERT_NO_FATAL_FAILURE(Start(kNoIceServers));
  auto connection = ConnectRemote(runtime::Background(), *initiator_, "sensor-b", Options());
  ASSERT_TRUE(connection.has_value()) << connection.error().Message();
  EXPECT_EQ(connection->status(), "");
  EXPECT_EQ(server_->SessionCount(), 1u);

  // The same answers either way (each dataset read by a reader of its own,
  // so both get every record kept).
  const std::string discrete = DiscretePath(DashboardLayout());
  Value values = OverSession(connection->get, discrete);
  ASSERT_TRUE(values.IsArray());
  EXPECT_EQ(values.AsArray().size(), 2u) << json::Marshal(values).value_or("");
  EXPECT_EQ(values, OverHttp2(discrete));
  for (const std::string& name : DashboardDatasetNames()) {
    EXPECT_EQ(OverSession(connection->get, DatasetPath(name, "cli-listen-a")),
              OverHttp2(DatasetPath(name, "cli-listen-b")))
        << name;
  }
  Value device = OverSession(connection->get, "/api/v1/device");
  EXPECT_TRUE(device.IsObject());
  EXPECT_EQ(device, OverHttp2("/api/v1/device"));
  // A route the API compresses crosses the session compressed and arrives
  // inflated.
  EXPECT_TRUE(OverSession(connection->get, "/api/v1/summary").IsObject());

  // The dashboard's own polls: both kinds of message with the data.
  Msg results = GetResults(runtime::Background(), connection->get, DashboardLayout());
  ASSERT_TRUE(std::holds_alternative<DiscreteMsg>(results))
      << std::get<PollErrorMsg>(results).error.Message();
  const DiscreteResults& got = std::get<DiscreteMsg>(results).results;
  ASSERT_TRUE(got.contains("public_ip"));
  EXPECT_EQ(got.at("public_ip"), "\"203.0.113.9\"");
  ASSERT_TRUE(got.contains("geoip"));
  EXPECT_EQ(got.at("geoip"), R"({"city":"Lyon","country":"FR"})");
  DatasetsMsg datasets = GetDatasets(runtime::Background(), connection->get, "cli-listen-c");
  ASSERT_EQ(datasets.records.size(), 3u);
  ASSERT_EQ(datasets.records["speed_results"].size(), 2u);
  std::vector<std::string> states;
  for (const DatasetRecord& r : datasets.records["speed_results"]) {
    const Value* state = r.Data.Find("network_state");
    states.push_back(state ? json::Marshal(*state).value_or("") : "none");
  }
  EXPECT_EQ(states, (std::vector<std::string>{"6", "7"}));
  // Polled again: only what is new for this reader, nothing.
  EXPECT_TRUE(GetDatasets(runtime::Background(), connection->get, "cli-listen-c").records["speed_results"].empty());

  {
    std::lock_guard lock(seen_mu_);
    ASSERT_FALSE(seen_.empty());
    for (const Seen& s : seen_) {
      EXPECT_EQ(s.accept_encoding, "gzip") << s.target;
      EXPECT_EQ(s.origin, "webrtc") << s.target;
    }
  }
  ASSERT_NO_FATAL_FAILURE(QuitAndSettle(*connection));
}

// A target that refuses or never answers: the first connection's failure,
// with the text the dashboard prints after "Error connecting: ", and no
// relay-only attempt after it.
TEST_F(ListenRemoteTest, UnreachableTargetsFailWithTheirText) {
  ASSERT_NO_FATAL_FAILURE(Start(kNoIceServers, /*trickle=*/true, /*answer_wait=*/300ms));
  fake_.Route("POST", "/api/v2/farlink/request/sensor-x", {.status = 403});
  struct Case {
    std::string target, text;
  };
  for (const Case& c : {Case{"sensor-x", "requesting farlink session: not authorized to farlink to this qel"},
                        Case{"sensor-offline", "offering farlink: failed to offer farlink: 504 Gateway Timeout"}}) {
    auto connection = ConnectRemote(runtime::Background(), *initiator_, c.target, Options());
    ASSERT_FALSE(connection.has_value()) << c.target;
    EXPECT_EQ(connection.error().Message(), c.text);
  }
  EXPECT_TRUE(logs_->Find("farlink connection failed, retrying TURN relay only").empty());
  EXPECT_EQ(server_->SessionCount(), 0u);
}

// The target ends the session: the poll that finds out fails as a lost
// session, the screen is told, polls wait for the back-off without
// touching the network, and the first poll after it redials and is
// answered.
TEST_F(ListenRemoteTest, ADroppedSessionIsRedialledAfterTheBackoff) {
  ASSERT_NO_FATAL_FAILURE(StartSensor());
  ASSERT_NO_FATAL_FAILURE(Start(kNoIceServers));
  auto connection = ConnectRemote(runtime::Background(), *initiator_, "sensor-b", Options());
  ASSERT_TRUE(connection.has_value()) << connection.error().Message();
  ASSERT_TRUE(connection->get(runtime::Background(), "/api/v1/device").has_value());

  ASSERT_NO_FATAL_FAILURE(RestartTarget());
  // Until the connection notices, exchanges go unanswered and the screen
  // says so.
  std::string lost;
  std::vector<std::string> statuses;
  ASSERT_TRUE(Eventually([&] {
    auto r = connection->get(runtime::Background(), "/api/v1/device");
    if (!r.has_value() && Is(r.error(), kErrSessionLost)) lost = r.error().Message();
    if (lost.empty()) statuses.push_back(connection->status());
    return !lost.empty();
  }, 300s));
  for (const std::string& s : statuses) {
    EXPECT_TRUE(s.starts_with("No answer from sensor-b (")) << s;
  }
  EXPECT_TRUE(lost.starts_with("farlink session lost: ")) << lost;
  EXPECT_EQ(connection->status(), "Connection lost; reconnecting in 1s");
  EXPECT_EQ(logs_->Find("farlink connection ended").size(), 1u);

  const size_t requests_before = fake_.Requests().size();
  auto waiting = connection->get(runtime::Background(), "/api/v1/device");
  ASSERT_FALSE(waiting.has_value());
  EXPECT_EQ(waiting.error().Message(), "farlink session lost; reconnecting in 1s");
  EXPECT_TRUE(Is(waiting.error(), kErrSessionLost));
  EXPECT_EQ(fake_.Requests().size(), requests_before);

  backoff_clock_.Advance(1s);
  auto redialled = connection->get(runtime::Background(), "/api/v1/device");
  ASSERT_TRUE(redialled.has_value()) << redialled.error().Message();
  EXPECT_EQ(redialled->status_code, 200);
  EXPECT_EQ(connection->status(), "");
  EXPECT_EQ(server_->SessionCount(), 1u);
  EXPECT_EQ(logs_->Find("farlink session reconnected").size(), 1u);
  ASSERT_NO_FATAL_FAILURE(QuitAndSettle(*connection));
}

}  // namespace
}  // namespace qel::listen
