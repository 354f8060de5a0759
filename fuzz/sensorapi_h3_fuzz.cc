// Fuzz target: the sensor API's HTTP/3 request path, as its listener serves
// it (Server::H3Config: authentication, the router over the sensor's route
// table, compression, CORS) behind the HTTP/3 server engine, driven through
// the operations of quic_fuzz_session.h. The route handlers are stand-ins
// that read the body and answer what they saw, so the path up to them is
// what is exercised: header fields, bearer tokens, origin markers, paths and
// methods from the peer. Nothing a peer sends may crash the server or make
// it read out of bounds.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "quic_fuzz_session.h"
#include "sensor/sensorapi/answers.h"
#include "sensor/sensorapi/handlers.h"
#include "sensor/sensorapi/routes.h"
#include "sensor/sensorapi/sensor_routes.h"
#include "sensor/sensorapi/server.h"
#include "support/test_ca.h"

namespace {

using namespace qel::sensorapi;

// The sensor's route table (patterns, compression, requirements) with
// stand-in handlers.
std::vector<Route> StandInRoutes() {
  std::vector<Route> routes = RouteTable(std::make_shared<Handlers>(HandlerDeps{}));
  for (Route& r : routes) {
    r.handler = [](Request& req, Response& w) {
      std::string body;
      if (req.read_body) {
        char buf[4096];
        while (body.size() < 64 * 1024) {
          auto n = req.read_body(buf);
          if (!n || *n == 0) break;
          body.append(buf, *n);
        }
      }
      WriteJsonText(w, "{\"body_bytes\":" + std::to_string(body.size()) + "}");
    };
  }
  return routes;
}

struct Fixture {
  qel::testing::TestCa ca{"fuzz CA"};
  std::unique_ptr<Server> server;
  qel::quic::ServerConfig config;

  Fixture() {
    auto leaf = ca.IssueServer({.dns_names = {"localhost"}, .ip_addresses = {"127.0.0.1"}});
    ServerOptions o;
    o.routes = RoutesBuilder(StandInRoutes());
    o.account_info = [] { return qel::qelinfo::QelInfo{}; };
    o.client_roots = std::make_shared<qel::tls::CaPool>(*qel::tls::CaPool::FromPem(ca.RootPem()));
    server = std::move(*Server::New(std::move(o)));
    server->SetTLSCert(*qel::tls::Certificate::FromPem(leaf.chain_pem, leaf.key_pem));
    config = server->H3Config();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* fixture = new Fixture();  // lives for the whole run
  return qel::quic::fuzzing::RunOperations(fixture->config, data, size);
}
