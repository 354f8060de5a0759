// Every route of the sensor API's route table over HTTP/2 and HTTP/3 against
// one running server (both listeners from Start, on one port), over a sensor
// core on a scratch folder whose cloud is the fake cloud, with a client
// certificate of the process CA: the two protocols give the same status,
// content type and body. A body that changes between two HTTP/2 answers
// (times, counters) is compared by its shape instead.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "foundation/async/task_group.h"
#include "foundation/json/parse.h"
#include "net/quic/h3_exchange.h"
#include "qel_testing.h"
#include "sensor/api_testing.h"
#include "sensor/sensorapi/handlers.h"
#include "sensor/sensorapi/routes.h"
#include "sensor/sensorapi/sensor_routes.h"
#include "support/fake_cloud.h"

namespace qel::sensorapi {
namespace {

// `pattern` with each "{name}" replaced by a sample value.
std::string SamplePath(const std::string& pattern) {
  static const std::map<std::string, std::string> kSamples = {
      {"key", "k1"}, {"qel_id", "q1"}, {"invite_code", "abc"}, {"organization_id", "org1"},
      {"dataset", "scores_1m"}};
  std::string out;
  for (size_t i = 0; i < pattern.size();) {
    if (pattern[i] == '{') {
      size_t end = pattern.find('}', i);
      std::string name = pattern.substr(i + 1, end - i - 1);
      auto it = kSamples.find(name);
      out += it != kSamples.end() ? it->second : "x";
      i = end + 1;
    } else {
      out += pattern[i++];
    }
  }
  return out;
}

// The keys of a JSON object body, or its kind, as a comparable text.
std::string Shape(const std::string& body) {
  auto v = json::Parse(body);
  if (!v) return "not JSON";
  if (v->IsObject()) {
    std::string keys = "object:";
    for (const auto& [k, _] : v->AsObject()) keys += k + ",";
    return keys;
  }
  if (v->IsArray()) return "array";
  return "scalar";
}

class ApiH3RoutesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new http::testing::Pki();
    cloud_ = new ::qel::testing::FakeCloud(pki_->ca);
    cloud_->Route("GET", "/api/v2/device/me/overrides", {.status = 204});
    sensor::testing::CoreSetup setup;
    setup.ca = &pki_->ca;
    setup.cloud_host = cloud_->Host();
    harness_ = new sensor::testing::CoreHarness(setup);
    ASSERT_TRUE(harness_->qel);
    harness_->Certify("sensor-h3-routes");
    ASSERT_TRUE(harness_->Start().has_value());

    HandlerDeps deps;
    deps.qel = harness_->qel.get();
    deps.farlink_pool = std::make_shared<httpbridge::FarlinkPool>();
    handlers_ = new std::shared_ptr<Handlers>(std::make_shared<Handlers>(std::move(deps)));

    ServerOptions o;
    o.routes = SensorRoutes(*handlers_);
    o.qel = harness_->qel.get();
    o.client_roots = std::make_shared<tls::CaPool>(pki_->roots);
    o.sensor_addresses = {"127.0.0.1"};
    server_ = Server::New(std::move(o))->release();
    server_->SetTLSCert(pki_->server_cert);
    port_ = http::testing::FreePort();
    tasks_ = new async::TaskGroup("h3-routes");
    tasks_->Run("listeners", [s = server_, port = uint16_t(port_), ctx = tasks_->Context()] {
      return s->Start(ctx, port);
    });
    ASSERT_TRUE(http::testing::WaitForPort(port_));
  }

  static void TearDownTestSuite() {
    tasks_->Cancel();
    EXPECT_TRUE(tasks_->Stop(std::chrono::seconds(30)).Ok());
    delete tasks_;
    delete server_;
    delete handlers_;
    delete harness_;
    delete cloud_;
    delete pki_;
  }

  static inline http::testing::Pki* pki_ = nullptr;
  static inline ::qel::testing::FakeCloud* cloud_ = nullptr;
  static inline sensor::testing::CoreHarness* harness_ = nullptr;
  static inline std::shared_ptr<Handlers>* handlers_ = nullptr;
  static inline Server* server_ = nullptr;
  static inline async::TaskGroup* tasks_ = nullptr;
  static inline int port_ = 0;
};

struct Answer {
  int status = 0;
  std::string content_type;
  std::string body;
};

TEST_F(ApiH3RoutesTest, EveryRouteAnswersAlikeOverHttp2AndHttp3) {
  auto conn = quic::Dial(runtime::Background(), "127.0.0.1:" + std::to_string(port_),
                         testing::H3ClientConfig(*pki_, &pki_->client1));
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  const std::vector<Route> routes = RouteTable(*handlers_);
  ASSERT_GE(routes.size(), 31u);
  size_t compared_bytes = 0, compared_shape = 0, answered = 0;
  for (const Route& route : routes) {
    const std::string path = SamplePath(route.pattern);
    SCOPED_TRACE(route.method + " " + path);
    auto h2 = [&] {
      testing::CurlAnswer a = testing::Curl({"--http2", "-X", route.method, "--cacert", pki_->ca.RootPath(),
                                             "--cert", pki_->client1.chain_path, "--key",
                                             pki_->client1.key_path,
                                             "https://127.0.0.1:" + std::to_string(port_) + path});
      EXPECT_EQ(a.exit_code, 0) << a.err;
      return Answer{a.status, a.headers["content-type"], a.body};
    };
    Answer first = h2();
    quic::H3Request req;
    req.method = route.method;
    req.authority = "127.0.0.1:" + std::to_string(port_);
    req.path = path;
    auto res = quic::Fetch(runtime::Background(), **conn, req);
    ASSERT_TRUE(res.has_value()) << res.error().Message();
    Answer second = h2();
    Answer h3{res->status, res->Header("content-type"), res->body};

    EXPECT_EQ(h3.status, first.status);
    if (h3.status == 200) ++answered;
    EXPECT_EQ(h3.content_type, first.content_type);
    // Over HTTP/3 the answer carries CORS and no advertisement, as over
    // HTTPS it carries both (unless authentication answered).
    EXPECT_FALSE(res->Has("alt-svc"));
    if (first.body == second.body) {
      EXPECT_EQ(h3.body, first.body);
      ++compared_bytes;
    } else {
      EXPECT_EQ(Shape(h3.body), Shape(first.body)) << h3.body << "\nvs\n" << first.body;
      ++compared_shape;
    }
  }
  // Most answers do not change from one request to the next, and the
  // handlers answered many routes (not only authentication's refusals).
  EXPECT_GT(compared_bytes, compared_shape);
  EXPECT_GE(answered, 5u);
  std::printf("%zu routes: %zu compared byte for byte, %zu by shape, %zu answered 200\n", routes.size(),
              compared_bytes, compared_shape, answered);
}

}  // namespace
}  // namespace qel::sensorapi
