// Pieces of the sensor API tests: a stub route table with one route per kind
// of requirement, tokens signed like the cloud's, account information with
// one owning and one reading organisation, and curl as the client.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "foundation/async/task_group.h"
#include "foundation/runtime/clock.h"
#include "foundation/value/value.h"
#include "net/http_testing.h"
#include "net/quic/client.h"
#include "net/quic/h3_exchange.h"
#include "sensor/sensorapi/server.h"
#include "shared/qelinfo/qelinfo.h"

namespace qel::sensorapi::testing {

// Organisations of the account information AccountWithOrgs gives.
inline constexpr char kOwnerOrg[] = "org-own";
inline constexpr char kReaderOrg[] = "org-read";

// Owners {kOwnerOrg}, readers {kReaderOrg}, with its member map built.
qelinfo::QelInfo AccountWithOrgs();

// The stub route table. Every route answers the caller's identity as JSON
// {"role":N,"auth_type":"...","token":"...","local_api":B}:
//   GET /api/v1/device      no options            (inside the local API limit)
//   GET /api/v1/summary     no options, compressed (inside the limit)
//   GET /api/v2/datasets/{d} no options           (inside the limit)
//   GET /api/v2/config      no options            (outside the limit)
//   GET /admin              RequireAdmin          (outside the limit)
//   GET /member             RequireMember
//   GET /local              LocalOnly
//   GET /skip               SkipClientCertValidation
//   GET /fail               answers 500 "boom" through WritePlainError
// Other paths get the 404; another method on a known path the 405 (GET
// routes also answer HEAD).
RouteTableBuilder StubRoutes();

// A compact ES256 token over `claims` (JSON text) signed with `key_pem`
// (PKCS#8), with header {"alg":alg,"typ":"JWT"}. Only the signature is
// ES256 whatever `alg` says.
std::string SignToken(const std::string& claims, const std::string& key_pem,
                      const std::string& alg = "ES256");

// Token claims with the times of a manual clock at its default start: a
// long token of the default issuer with `roles` (a JSON array text) expiring
// `exp` after the start; a short token of the cloud's issuer and audience
// for the sensor `kid`, expiring an hour after the start.
std::string LongClaims(const std::string& roles, std::chrono::seconds exp = std::chrono::hours(1));
std::string ShortClaims(const std::string& kid, const std::string& roles);
// `claims` signed with the built-in key's private half.
std::string Signed(const std::string& claims);

// The public half of a private key, as PEM "PUBLIC KEY".
std::string PublicKeyPem(const std::string& private_pem);

// The private half of the built-in verification key (tests only).
std::string BuiltinSigningKeyPem();

struct CurlAnswer {
  int exit_code = -1;
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased; last value wins
  std::string body;
  std::string err;
};

// A sensor API server with the stub routes (or the given ones): HTTPS on a free loopback port
// (client certificates from `pki`'s CA requested), token times on `clock`,
// the account information of AccountWithOrgs.
class RunningApi {
 public:
  struct Options {
    bool alt_svc = false;
    bool with_certificate = true;
    // Start (HTTP/3 and HTTPS with the advertisement) in place of StartH2.
    bool both_listeners = false;
    std::optional<RoleType> local_request_role;
    // The route table; empty: StubRoutes().
    RouteTableBuilder routes;
    // ServerOptions::answers_at_once; empty: every request goes to the
    // workers.
    std::function<bool(std::string_view method, std::string_view path)> answers_at_once;
  };
  RunningApi(const http::testing::Pki& pki, const runtime::Clock& clock, Options options);
  RunningApi(const http::testing::Pki& pki, const runtime::Clock& clock)
      : RunningApi(pki, clock, Options{}) {}
  ~RunningApi();
  Server& server() { return *server_; }
  int port() const { return port_; }
  // "https://127.0.0.1:P" + path.
  std::string Url(std::string_view path) const;
  // curl --cacert ... with the client certificate `client` (or none).
  CurlAnswer Get(std::string_view path, const qel::testing::IssuedLeaf* client,
                 std::vector<std::string> extra = {}) const;
  // An HTTP/3 connection to the port with the client certificate `client`
  // (or none), the server checked against the test CA; waits (up to 20 s)
  // for the listener to answer.
  Expected<std::shared_ptr<quic::Connection>> DialH3(const qel::testing::IssuedLeaf* client) const;
  // One GET over a connection of its own.
  Expected<quic::H3Response> H3Get(std::string_view path, const qel::testing::IssuedLeaf* client,
                                   std::vector<std::pair<std::string, std::string>> headers = {}) const;

 private:
  const http::testing::Pki& pki_;
  std::unique_ptr<Server> server_;
  async::TaskGroup tasks_{"api-test"};
  int port_ = 0;
};

// The client configuration DialH3 uses (tests that dial themselves).
quic::ClientConfig H3ClientConfig(const http::testing::Pki& pki, const qel::testing::IssuedLeaf* client);

// Runs curl with `args` (the URL among them), adding -s -S -i and a 5 s limit.
CurlAnswer Curl(const std::vector<std::string>& args);

}  // namespace qel::sensorapi::testing
