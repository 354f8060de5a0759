// The farlink client pool on the manual clock, and the trusted client against
// sensor APIs of ours on loopback (HTTP/2, TLS 1.3, client certificates).
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "cloud/httpbridge/farlink_pool.h"
#include "cloud/httpbridge/trusted_client.h"
#include "foundation/async/task_group.h"
#include "foundation/log/log.h"
#include "foundation/runtime/manual_clock.h"
#include "net/http/server.h"
#include "net/tls/context.h"
#include "support/eventually.h"
#include "support/test_ca.h"

namespace qel::httpbridge {
namespace {

using namespace std::chrono_literals;
using testing::TestCa;

// A client that records being closed; its Close may fail or run a hook.
class RecordingClient final : public farlink::Client {
 public:
  explicit RecordingClient(bool fail = false) : fail_(fail) {}
  farlink::Status ConnectionStatus() const override { return {"connected", "host", "host", 0, 0}; }
  qel::Status Close() override {
    ++closes;
    if (on_close) on_close();
    if (fail_) return Unexpected("close failed");
    return Ok();
  }
  std::atomic<int> closes{0};
  std::function<void()> on_close;

 private:
  bool fail_;
};

struct Counter {
  std::atomic<int> calls{0};
  FarlinkPool::Unregister Fn() {
    return [this] { ++calls; };
  }
};

TEST(FarlinkPoolTest, GetAddRemove) {
  runtime::ManualClock clock;
  FarlinkPool pool(clock);
  EXPECT_EQ(pool.GetClient("a"), nullptr);
  auto first = std::make_shared<RecordingClient>();
  Counter first_unregister;
  EXPECT_TRUE(pool.AddClient("a", first, first_unregister.Fn()));
  EXPECT_EQ(pool.GetClient("a"), first);

  // A second client for the same target: unregistered and closed, the first stays.
  auto second = std::make_shared<RecordingClient>();
  Counter second_unregister;
  EXPECT_FALSE(pool.AddClient("a", second, second_unregister.Fn()));
  EXPECT_EQ(second_unregister.calls, 1);
  EXPECT_EQ(second->closes, 1);
  EXPECT_EQ(pool.GetClient("a"), first);
  EXPECT_EQ(first->closes, 0);
  EXPECT_EQ(first_unregister.calls, 0);

  // A redundant client that fails to close is logged.
  auto logs = std::make_shared<log::CaptureHandler>();
  log::ScopedHandler scoped(logs);
  EXPECT_FALSE(pool.AddClient("a", std::make_shared<RecordingClient>(true), nullptr));
  auto warned = logs->Find("Error closing redundant farlink client");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::Level::kWarn);
  EXPECT_EQ(warned[0].AttrText("qel_id"), "a");
  EXPECT_EQ(warned[0].AttrText("error"), "close failed");

  auto removed = pool.RemoveClient("a");
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, first);
  EXPECT_EQ(first_unregister.calls, 1);
  EXPECT_EQ(first->closes, 0) << "the caller closes a removed client";
  auto missing = pool.RemoveClient("a");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), kErrClientNotFound));
  EXPECT_EQ(missing.error().Message(), "client not found");
  EXPECT_EQ(pool.Size(), 0u);
}

TEST(FarlinkPoolTest, IdleClientsExpireAfterStrictlyFiveMinutes) {
  runtime::ManualClock clock;
  FarlinkPool pool(clock);
  auto kept = std::make_shared<RecordingClient>();
  auto idle = std::make_shared<RecordingClient>(/*fail=*/true);
  Counter kept_unregister, idle_unregister;
  ASSERT_TRUE(pool.AddClient("kept", kept, kept_unregister.Fn()));
  ASSERT_TRUE(pool.AddClient("idle", idle, idle_unregister.Fn()));
  // A fetch of an id that is not pooled notes nothing.
  EXPECT_EQ(pool.GetClient("never"), nullptr);

  clock.Advance(200s);
  EXPECT_EQ(pool.GetClient("kept"), kept);
  clock.Advance(100s);  // "idle" is exactly 300 s old: it stays
  pool.Cleanup();
  EXPECT_EQ(pool.Size(), 2u);
  EXPECT_EQ(idle->closes, 0);

  auto logs = std::make_shared<log::CaptureHandler>();
  log::ScopedHandler scoped(logs);
  clock.Advance(1ms);
  pool.Cleanup();
  EXPECT_EQ(pool.Size(), 1u);
  EXPECT_EQ(idle->closes, 1);
  EXPECT_EQ(idle_unregister.calls, 1);
  EXPECT_EQ(pool.GetClient("idle"), nullptr);
  auto warned = logs->Find("Error closing farlink client");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].AttrText("qel_id"), "idle");
  // Fetched 100 s ago: still pooled; 201 s more and it goes too.
  EXPECT_EQ(kept->closes, 0);
  clock.Advance(201s);
  pool.Cleanup();
  EXPECT_EQ(kept->closes, 1);
  EXPECT_EQ(kept_unregister.calls, 1);
}

// Closing a client can take long (it ends a peer connection); the routes
// must not wait on the pool meanwhile. A close that looks into the pool from
// another thread finds it free.
TEST(FarlinkPoolTest, CleanupClosesOutsideThePoolLock) {
  runtime::ManualClock clock;
  FarlinkPool pool(clock);
  // Looks into the pool from another thread; true when that was not held
  // up. The lookups are joined once Cleanup has returned.
  std::vector<std::thread> lookups;
  auto pool_is_free = [&] {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    lookups.emplace_back([&pool, done] {
      (void)pool.GetClient("other");
      done->set_value();
    });
    return finished.wait_for(5s) == std::future_status::ready;
  };
  auto slow = std::make_shared<RecordingClient>();
  bool free_while_closing = false;
  bool free_while_unregistering = false;
  slow->on_close = [&] { free_while_closing = pool_is_free(); };
  ASSERT_TRUE(pool.AddClient("slow", slow, [&] { free_while_unregistering = pool_is_free(); }));
  clock.Advance(301s);
  pool.Cleanup();
  for (auto& t : lookups) t.join();
  EXPECT_EQ(slow->closes, 1);
  EXPECT_TRUE(free_while_closing);
  EXPECT_TRUE(free_while_unregistering);
}

TEST(FarlinkPoolTest, ConcurrentConnectsToOneTargetKeepTheFirst) {
  FarlinkPool pool;
  std::vector<std::shared_ptr<RecordingClient>> clients;
  for (int i = 0; i < 8; ++i) clients.push_back(std::make_shared<RecordingClient>());
  std::atomic<int> stored{0};
  std::vector<std::thread> threads;
  for (auto& c : clients) {
    threads.emplace_back([&, c] { stored += pool.AddClient("t", c, nullptr) ? 1 : 0; });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(stored, 1);
  int closed = 0;
  for (auto& c : clients) closed += c->closes;
  EXPECT_EQ(closed, 7);
  auto pooled = pool.GetClient("t");
  ASSERT_NE(pooled, nullptr);
  EXPECT_EQ(static_cast<RecordingClient*>(pooled.get())->closes, 0);
}

TEST(FarlinkPoolTest, CleanupLoopRunsEveryFiveMinutesUntilTheContextEnds) {
  runtime::ManualClock clock;
  FarlinkPool pool(clock);
  auto idle = std::make_shared<RecordingClient>();
  ASSERT_TRUE(pool.AddClient("idle", idle, nullptr));
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  std::promise<qel::Status> ended;
  std::thread loop([&, ctx = ctx] { ended.set_value(pool.StartCleanupLoop(ctx)); });
  ASSERT_TRUE(clock.BlockUntilWaiters(1, 10s));
  clock.Advance(300s);  // the first cleanup: exactly 300 s, kept
  ASSERT_TRUE(clock.BlockUntilWaiters(1, 10s));
  EXPECT_EQ(idle->closes, 0);
  clock.Advance(300s);
  ASSERT_TRUE(testing::Eventually([&] { return idle->closes == 1; }));
  cancel();
  auto result = ended.get_future().get();
  loop.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(Is(result.error(), runtime::kCanceled));
}

// ---------------------------------------------------------------------------
// The trusted client against sensor APIs of ours.

// A sensor API on loopback: HTTP/2 over TLS 1.3 with a certificate from
// `ca` named `common_name` and no host name, requiring client certificates
// of `client_ca`. Answers every request with the client's common name.
class PeerSensor {
 public:
  PeerSensor(TestCa& ca, const std::string& common_name, TestCa& client_ca) {
    testing::LeafSpec spec;
    spec.common_name = common_name;
    auto leaf = ca.IssueDevice(spec, common_name);
    auto cert = tls::Certificate::FromPem(leaf.chain_pem, leaf.key_pem);
    EXPECT_TRUE(cert.has_value());
    http::ServerOptions options;
    options.name = "peer-sensor";
    options.http1 = false;
    options.http2 = true;
    options.workers = 2;
    options.tls = tls::ServerSettings{
        .certificate = tls::FromSource(std::make_shared<tls::CertificateSource>(*cert)),
        .min_version = tls::MinVersion::kTls13,
        .client_auth = tls::ClientAuth::kRequire,
        .client_roots = *tls::CaPool::FromPem(client_ca.RootPem())};
    auto server = http::Server::Start(std::move(options),
                                      [](http::ServerRequest& req, http::ResponseWriter& resp) {
                                        resp.WriteHeader(200);
                                        (void)resp.Write(req.peer_common_name + " " + req.proto);
                                      });
    EXPECT_TRUE(server.has_value()) << server.error().Message();
    server_ = std::move(*server);
  }
  ~PeerSensor() { (void)server_->Stop(2s); }
  std::string Url() const { return "https://127.0.0.1:" + std::to_string(server_->Port()) + "/"; }

 private:
  std::unique_ptr<http::Server> server_;
};

std::shared_ptr<const tls::Certificate> DeviceCert(TestCa& ca, const std::string& cn) {
  testing::LeafSpec spec;
  spec.common_name = cn;
  auto leaf = ca.IssueDevice(spec, cn);
  return *tls::Certificate::FromPem(leaf.chain_pem, leaf.key_pem);
}

std::string Get(http::Client& client, const std::string& url) {
  http::Request request;
  request.url = url;
  request.timeout = kTrustedRequestTimeout;
  auto r = client.Do(runtime::Background(), std::move(request));
  if (!r) return "error: " + r.error().Message();
  return std::to_string(r->status_code) + " " + r->body;
}

class TrustedClientTest : public ::testing::Test {
 protected:
  TestCa ca_{"Qel Sensors"};
  TestCa other_ca_{"Someone Else"};
  std::shared_ptr<TrustedClient> NewClient() {
    return TrustedClient::New({.roots = *tls::CaPool::FromPem(ca_.RootPem())});
  }
};

TEST_F(TrustedClientTest, SetUpErrorsAndRebuildsAfterACertificateChange) {
  auto no_roots = TrustedClient::New({.roots = std::nullopt});
  no_roots->SetClientCert(DeviceCert(ca_, "sensor-a"));
  // No process pool was made in this program: no anchors at all.
  auto missing_ca = no_roots->Client();
  ASSERT_FALSE(missing_ca.has_value());
  EXPECT_EQ(missing_ca.error().Message(), "certificate authority not set on trusted client");

  auto client = NewClient();
  auto missing_cert = client->Client();
  ASSERT_FALSE(missing_cert.has_value());
  EXPECT_TRUE(Is(missing_cert.error(), kErrTrustedClientNoCert));
  EXPECT_EQ(missing_cert.error().Message(), "client certificate not set on trusted client");

  client->SetClientCert(DeviceCert(ca_, "sensor-a"));
  auto first = client->Client();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(client->Client().value(), *first) << "the same client until the certificate changes";
  PeerSensor peer(ca_, "sensor-b", ca_);
  EXPECT_EQ(Get(**first, peer.Url()), "200 sensor-a HTTP/2.0");

  client->SetClientCert(DeviceCert(ca_, "sensor-a2"));
  auto renewed = client->Client();
  ASSERT_TRUE(renewed.has_value());
  EXPECT_NE(*renewed, *first);
  EXPECT_EQ(Get(**renewed, peer.Url()), "200 sensor-a2 HTTP/2.0");
  // The earlier client keeps the certificate it was built with.
  EXPECT_EQ(Get(**first, peer.Url()), "200 sensor-a HTTP/2.0");
}

struct PeerCase {
  std::string name;
  bool other_ca;            // the peer's certificate comes from another CA
  std::string peer_cn;      // the peer's common name
  std::string expected_id;  // whom the caller means to reach ("" for any)
  std::string result_prefix;
};

TEST_F(TrustedClientTest, AcceptsOnlyPeersOfThePoolAndTheExpectedSensor) {
  const std::vector<PeerCase> cases{
      {"any sensor of the pool, no host name compared", false, "sensor-b", "", "200 "},
      {"the expected sensor", false, "sensor-b", "sensor-b", "200 "},
      {"another sensor than the expected one", false, "sensor-c", "sensor-b",
       "error: "},
      {"a certificate from another CA", true, "sensor-b", "", "error: "},
      {"another CA with the expected name", true, "sensor-b", "sensor-b", "error: "},
  };
  auto client = NewClient();
  client->SetClientCert(DeviceCert(ca_, "sensor-a"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerSensor peer(c.other_ca ? other_ca_ : ca_, c.peer_cn, ca_);
    auto http = client->ClientFor(c.expected_id);
    ASSERT_TRUE(http.has_value()) << http.error().Message();
    std::string got = Get(**http, peer.Url());
    EXPECT_EQ(got.rfind(c.result_prefix, 0), 0u) << got;
    if (c.expected_id == "sensor-b" && c.peer_cn == "sensor-c") {
      EXPECT_NE(got.find("peer certificate is for \"sensor-c\", not \"sensor-b\""),
                std::string::npos)
          << got;
    }
    if (c.other_ca) {
      EXPECT_NE(got.find("failed to verify certificate"), std::string::npos) << got;
    }
  }
}

}  // namespace
}  // namespace qel::httpbridge
