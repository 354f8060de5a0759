// The sensor API's HTTP/3 listener against the stub routes: client
// certificates (none, another CA's, ours), the transport headers next to
// the HTTPS listener's, certificate renewal under open connections, no
// handshake before the first certificate, and Chromium as an independent
// HTTP/3 client.
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>

#include "foundation/runtime/manual_clock.h"
#include "sensor/api_testing.h"
#include "support/run_program.h"
#include "support/test_ca.h"

namespace qel::sensorapi::testing {
namespace {

using runtime::ManualClock;

// The DER of the first certificate in `pem`.
std::string FirstDer(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) return "";
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  std::string out = n > 0 ? std::string(reinterpret_cast<char*>(der), size_t(n)) : "";
  OPENSSL_free(der);
  X509_free(cert);
  return out;
}

const std::string kH3NoAuthIdentity =
    "{\"role\":0,\"auth_type\":\"unknown\",\"token\":\"\",\"local_api\":false}\n";

class ApiH3Test : public ::testing::Test {
 protected:
  http::testing::Pki pki;
  ManualClock clock;
};

TEST_F(ApiH3Test, ClientCertificates) {
  RunningApi api(pki, clock, {.both_listeners = true});
  ::qel::testing::TestCa other("Other");
  auto stranger = other.IssueClient({.common_name = "sensor-01"}, "stranger");
  struct Case {
    std::string name;
    const ::qel::testing::IssuedLeaf* client;
    std::string path;
    bool handshake;  // false: the handshake is refused
    int status;
    std::string body;
    std::string content_type;
  };
  const std::vector<Case> cases = {
      {"none", nullptr, "/api/v1/device", true, 401, "Valid client certificate required\n",
       "text/plain; charset=utf-8"},
      {"none, route that skips the check", nullptr, "/skip", true, 200, kH3NoAuthIdentity,
       "application/json"},
      {"another CA's", &stranger, "/api/v1/device", false, 0, "", ""},
      {"ours", &pki.client1, "/api/v1/device", true, 200, kH3NoAuthIdentity, "application/json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = api.H3Get(c.path, c.client);
    if (!c.handshake) {
      EXPECT_FALSE(res.has_value());
      // The same certificate over HTTPS is refused as well.
      CurlAnswer a = api.Get(c.path, c.client);
      EXPECT_NE(a.exit_code, 0);
      continue;
    }
    ASSERT_TRUE(res.has_value()) << res.error().Message();
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
    EXPECT_EQ(res->Header("content-type"), c.content_type);
    // The same answer over HTTPS.
    CurlAnswer a = api.Get(c.path, c.client, {"--http2"});
    ASSERT_EQ(a.exit_code, 0) << a.err;
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
  }
}

TEST_F(ApiH3Test, TransportHeadersBesideHttps) {
  RunningApi api(pki, clock, {.both_listeners = true});
  const std::string want_alt = "h3=\":" + std::to_string(api.port()) + "\"; ma=86400, h3-29=\":" +
                               std::to_string(api.port()) + "\"; ma=86400";
  struct Case {
    std::string path;
    const ::qel::testing::IssuedLeaf* client;
    bool cors;  // the answer passed the CORS middleware
  };
  const std::vector<Case> cases = {
      {"/api/v1/device", &pki.client1, true},
      {"/fail", &pki.client1, true},
      {"/api/v1/device", nullptr, false},  // refused by authentication
      {"/nope", &pki.client1, false},      // the router's 404
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.client ? " with a certificate" : " without one"));
    auto h3 = api.H3Get(c.path, c.client);
    ASSERT_TRUE(h3.has_value()) << h3.error().Message();
    CurlAnswer h2 = api.Get(c.path, c.client, {"--http2"});
    ASSERT_EQ(h2.exit_code, 0) << h2.err;
    EXPECT_EQ(h3->status, h2.status);
    EXPECT_EQ(h3->body, h2.body);
    EXPECT_EQ(h3->Header("access-control-allow-origin"), c.cors ? "*" : "");
    EXPECT_EQ(h2.headers["access-control-allow-origin"], c.cors ? "*" : "");
    // HTTP/3 is advertised on HTTPS answers that passed the transport chain,
    // never on HTTP/3's own.
    EXPECT_FALSE(h3->Has("alt-svc"));
    EXPECT_EQ(h2.headers["alt-svc"], c.cors ? want_alt : "");
  }
  // Compression applies over HTTP/3 as over HTTPS.
  auto gz = api.H3Get("/api/v1/summary", &pki.client1, {{"accept-encoding", "gzip"}});
  ASSERT_TRUE(gz.has_value()) << gz.error().Message();
  EXPECT_EQ(gz->Header("content-encoding"), "gzip");
}

TEST_F(ApiH3Test, RenewedCertificateServesNewHandshakesWhileConnectionsRun) {
  RunningApi api(pki, clock, {.both_listeners = true});
  // The leaf each handshake presented, in DER.
  auto seen = std::make_shared<std::vector<std::string>>();
  auto mu = std::make_shared<std::mutex>();
  auto config = H3ClientConfig(pki, &pki.client1);
  config.verify_peer = [seen, mu](const std::vector<std::string>& chain, std::string_view) -> Status {
    std::lock_guard lock(*mu);
    seen->push_back(chain.empty() ? "" : chain.front());
    return Ok();
  };
  const std::string address = "127.0.0.1:" + std::to_string(api.port());
  quic::H3Request req;
  req.authority = address;
  req.path = "/api/v1/device";
  auto first = quic::Dial(runtime::Background(), address, config);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  auto a = quic::Fetch(runtime::Background(), **first, req);
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  EXPECT_EQ(a->status, 200);

  auto renewed_leaf = pki.ca.IssueServer({.common_name = "renewed", .dns_names = {"localhost"},
                                          .ip_addresses = {"127.0.0.1"}},
                                         "renewed");
  api.server().SetTLSCert(*tls::Certificate::FromPem(renewed_leaf.chain_pem, renewed_leaf.key_pem));
  // The open connection goes on with its certificate...
  auto b = quic::Fetch(runtime::Background(), **first, req);
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  EXPECT_EQ(b->status, 200);
  // ...and the next handshake presents the renewed one.
  auto second = quic::Dial(runtime::Background(), address, config);
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  std::lock_guard lock(*mu);
  ASSERT_EQ(seen->size(), 2u);
  EXPECT_EQ((*seen)[0], FirstDer(pki.server.chain_pem));
  EXPECT_EQ((*seen)[1], FirstDer(renewed_leaf.chain_pem));
}

TEST_F(ApiH3Test, NoHandshakeBeforeTheFirstCertificate) {
  RunningApi api(pki, clock, {.with_certificate = false, .both_listeners = true});
  auto config = H3ClientConfig(pki, &pki.client1);
  config.handshake_timeout = std::chrono::seconds(3);
  auto conn = quic::Dial(runtime::Background(), "127.0.0.1:" + std::to_string(api.port()), config);
  EXPECT_FALSE(conn.has_value());
  api.server().SetTLSCert(pki.server_cert);
  auto res = api.H3Get("/api/v1/device", &pki.client1);
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(res->status, 200);
}

std::string Spki(const std::string& cert_path) {
  auto r = ::qel::testing::RunShell("openssl x509 -in " + cert_path +
                                    " -pubkey -noout | openssl pkey -pubin -outform der | "
                                    "openssl dgst -sha256 -binary | base64");
  return r.out.substr(0, 44);
}

// Chromium forced onto QUIC for the port, trusting the server's leaf by its
// key: the page it shows, and whether its net log saw an HTTP/3 session.
struct ChromiumPage {
  std::string dom;
  bool over_h3 = false;
};

ChromiumPage ChromiumH3(const std::string& dir, int port, const std::string& spki, const std::string& path) {
  const std::string origin = "127.0.0.1:" + std::to_string(port);
  std::filesystem::create_directories(dir + "/xdg");
  const std::string netlog = dir + "/netlog.json";
  std::vector<std::string> argv = {"/usr/bin/timeout", "60", "/usr/bin/chromium", "--headless=new",
                                   "--no-sandbox", "--disable-gpu", "--no-first-run",
                                   "--user-data-dir=" + dir + "/prof",
                                   "--origin-to-force-quic-on=" + origin,
                                   "--ignore-certificate-errors-spki-list=" + spki,
                                   "--log-net-log=" + netlog, "--dump-dom", "https://" + origin + path};
  auto r = ::qel::testing::RunProgram(argv, {{"HOME", dir}, {"XDG_CONFIG_HOME", dir + "/xdg"},
                                             {"XDG_CACHE_HOME", dir + "/xdg"}, {"XDG_DATA_HOME", dir + "/xdg"}},
                                      "", std::chrono::seconds(90));
  ChromiumPage page;
  page.dom = r.out;
  auto log = ::qel::testing::RunShell("grep -c HTTP3_HEADERS_DECODED " + netlog);
  page.over_h3 = !log.out.empty() && log.out[0] != '0';
  return page;
}

TEST_F(ApiH3Test, ChromiumOverHttp3) {
  RunningApi api(pki, clock, {.both_listeners = true});
  const std::string spki = Spki(pki.server.chain_path);
  // Chromium presents no client certificate here: the route that asks for
  // one refuses it, the one that skips the check answers.
  ChromiumPage refused = ChromiumH3(pki.ca.Dir() + "/c1", api.port(), spki, "/api/v1/device");
  EXPECT_TRUE(refused.over_h3) << refused.dom;
  EXPECT_NE(refused.dom.find("Valid client certificate required"), std::string::npos) << refused.dom;
  ChromiumPage served = ChromiumH3(pki.ca.Dir() + "/c2", api.port(), spki, "/skip");
  EXPECT_TRUE(served.over_h3) << served.dom;
  EXPECT_NE(served.dom.find("\"auth_type\":\"unknown\""), std::string::npos) << served.dom;
}

}  // namespace
}  // namespace qel::sensorapi::testing
