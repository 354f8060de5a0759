/*
 * Runs a real sensor API server on a loopback port and talks to it as an outside client, so tests
 * see the outcome of authentication in a response body. A RunningApi fills the server's options,
 * starts it as a task and waits for its port; curl or the QUIC client then sends requests, and
 * destruction cancels and joins the task. The stub handlers echo the identity that the auth
 * wrapper left on the request. Token times count from the manual clock's default start, so the
 * server's clock must stand near that moment for a token to be current.
 */
#include "sensor/api_testing.h"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>
#include <sstream>

#include "foundation/json/encode.h"
#include "foundation/runtime/manual_clock.h"
#include "net/acme/ec_key.h"
#include "net/http_testing.h"
#include "sensor/sensorapi/answers.h"
#include "sensor/sensorapi/middleware.h"
#include "shared/encode/gob.h"

namespace qel::sensorapi::testing {
namespace {

// Needs the auth wrapper outside it, since the identity is read back from the request. The role
// goes out as the enum's number, so tests compare integers, not names.
void AnswerIdentity(Request& r, Response& w) {
  SensorAuth a = GetAuthContext(r);
  std::string body = "{\"role\":" + std::to_string(static_cast<int>(a.role)) + ",\"auth_type\":";
  json::Writer::AppendString(body, ToString(a.auth_type));
  body += ",\"token\":";
  json::Writer::AppendString(body, a.token);
  body += std::string(",\"local_api\":") + (IsLocalAPIRequest(r) ? "true" : "false") + "}\n";
  w.header().Set("Content-Type", "application/json");
  // As handlers that know their length do; compression must drop it.
  w.header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(200);
  (void)w.Write(body);
}

struct Route {
  std::string path;  // a trailing "*" matches one more segment
  std::vector<AuthOption> options;
  bool compressed = false;
  HandlerFunc handler;
};

bool PathMatches(std::string_view pattern, std::string_view path) {
  if (pattern.ends_with("*")) {
    std::string_view prefix = pattern.substr(0, pattern.size() - 1);
    return path.starts_with(prefix) && path.size() > prefix.size() &&
           path.substr(prefix.size()).find('/') == std::string_view::npos;
  }
  return pattern == path;
}

}  // namespace

qelinfo::QelInfo AccountWithOrgs() {
  qelinfo::QelInfo info;
  info.QelID = "sensor-01";
  info.Owners = {kOwnerOrg};
  info.Readers = {kReaderOrg};
  // The trip through the gob encoding is what builds the member map; the struct filled above holds
  // only the lists.
  auto decoded = qelinfo::GobDecoder(*encode::EncodeGob(info));
  return **decoded;
}

RouteTableBuilder StubRoutes() {
  return [](std::span<const Middleware> transport, const RouteAuthFactory& auth) -> HandlerFunc {
    HandlerFunc fail = [](Request&, Response& w) { WritePlainError(w, 500, "boom"); };
    std::vector<Route> routes = {
        {"/api/v1/device", {}, false, AnswerIdentity},
        {"/api/v1/summary", {}, true, AnswerIdentity},
        {"/api/v2/datasets/*", {}, true, AnswerIdentity},
        {"/api/v2/config", {}, false, AnswerIdentity},
        {"/admin", {RequireAdmin()}, false, AnswerIdentity},
        {"/member", {RequireMember()}, false, AnswerIdentity},
        {"/local", {LocalOnly()}, false, AnswerIdentity},
        {"/skip", {SkipClientCertValidation()}, false, AnswerIdentity},
        {"/fail", {}, false, fail},
    };
    // Shared, so that copies of the returned handler use one table that lives as long as they do.
    auto table = std::make_shared<std::vector<std::pair<std::string, HandlerFunc>>>();
    for (Route& route : routes) {
      // Wrapping goes from the inside out: transport middlewares next to the handler, then
      // compression, then auth. A request therefore meets auth first, and one refused there
      // reaches neither compression nor the handler.
      HandlerFunc h = CombineMiddlewares(route.handler, transport);
      if (route.compressed) h = MiddlewareCompression()(std::move(h));
      h = auth(route.options)(std::move(h));
      table->emplace_back(route.path, std::move(h));
    }
    return [table](Request& r, Response& w) {
      for (auto& [pattern, handler] : *table) {
        // The first matching route decides. The method is checked before the route's auth wrapper
        // runs, so a POST to /admin gets the 405 even without credentials.
        if (!PathMatches(pattern, r.Path())) continue;
        if (r.method != "GET" && r.method != "HEAD") {
          std::vector<std::string> allowed = {"GET", "HEAD"};
          MethodNotAllowed(w, allowed);
          return;
        }
        handler(r, w);
        return;
      }
      NotFound(w);
    };
  };
}

// The signature covers the two encoded parts joined by the dot, exactly as sent. The claims are
// not parsed here, so a test can sign malformed or incomplete ones.
std::string SignToken(const std::string& claims, const std::string& key_pem, const std::string& alg) {
  auto key = acme::EcKey::FromPem(key_pem);
  std::string signing_input =
      acme::Base64Url("{\"alg\":\"" + alg + "\",\"typ\":\"JWT\"}") + "." + acme::Base64Url(claims);
  auto sig = key->Sign(signing_input);
  return signing_input + "." + acme::Base64Url(*sig);
}

namespace {

// Counts from the clock's fixed default start, not its current reading: advancing the clock past
// the offset makes a token expire, and a negative offset gives one already expired at the start.
int64_t At(std::chrono::seconds offset) {
  return std::chrono::duration_cast<std::chrono::seconds>(
             (runtime::ManualClock::kDefaultStart + offset).time_since_epoch())
      .count();
}

}  // namespace

// The roles are pasted in as raw JSON, so a plain string needs its own quotes and brackets.
std::string LongClaims(const std::string& roles, std::chrono::seconds exp) {
  return R"({"iss":")" + std::string(kDefaultLongTokenIssuer) + R"(","exp":)" +
         std::to_string(At(exp)) + R"(,"organization_roles":)" + roles + "}";
}

// Unlike the long claims, these carry an audience, as a one-element array, and name the sensor
// under "cnf".
std::string ShortClaims(const std::string& kid, const std::string& roles) {
  return R"({"iss":")" + std::string(kShortTokenIssuer) + R"(","aud":[")" +
         std::string(kShortTokenAudience) + R"("],"exp":)" + std::to_string(At(std::chrono::hours(1))) +
         R"(,"cnf":{"kid":")" + kid + R"("},"organization_roles":)" + roles + "}";
}

std::string Signed(const std::string& claims) { return SignToken(claims, BuiltinSigningKeyPem()); }

// Returns an empty string when the text holds no readable private key. The input BIO reads the
// caller's string in place, without a copy.
std::string PublicKeyPem(const std::string& private_pem) {
  BIO* in = BIO_new_mem_buf(private_pem.data(), static_cast<int>(private_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  if (key == nullptr) return "";
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(out, key);
  char* data = nullptr;
  long n = BIO_get_mem_data(out, &data);
  // The pointer leads into the BIO's own buffer, which has no terminating zero, so the text is
  // copied by length before the BIO is freed.
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(out);
  EVP_PKEY_free(key);
  return pem;
}

// Found through the source directory, so the working directory does not matter. A file that cannot
// be opened gives an empty string.
std::string BuiltinSigningKeyPem() {
  std::ifstream in(std::string(QEL_SOURCE_DIR) + "/tests/sensor/testdata/jwt_signing_key.pem");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Keeps a reference to the PKI and hands the server a pointer to the clock, so both must outlive
// this object.
RunningApi::RunningApi(const http::testing::Pki& pki, const runtime::Clock& clock, Options options)
    : pki_(pki) {
  ServerOptions o;
  o.routes = options.routes ? options.routes : StubRoutes();
  o.answers_at_once = options.answers_at_once;
  o.account_info = [] { return AccountWithOrgs(); };
  o.client_roots = std::make_shared<tls::CaPool>(pki.roots);
  o.sensor_addresses = {"127.0.0.1"};
  o.clock = &clock;
  o.local_request_role = options.local_request_role;
  server_ = std::move(*Server::New(std::move(o)));
  if (options.with_certificate) server_->SetTLSCert(pki.server_cert);
  port_ = http::testing::FreePort();
  // The tasks hold a bare pointer to the server. That holds up because the destructor stops them
  // while the server member still exists.
  Server* s = server_.get();
  uint16_t port = static_cast<uint16_t>(port_);
  bool alt_svc = options.alt_svc;
  // The alt_svc option counts only for StartH2; with both listeners it is ignored.
  if (options.both_listeners) {
    tasks_.Run("h2-h3", [s, port, ctx = tasks_.Context()]() { return s->Start(ctx, port); });
  } else {
    tasks_.Run("h2", [s, port, alt_svc, ctx = tasks_.Context()]() { return s->StartH2(ctx, port, alt_svc); });
  }
  // Keeps the first request from racing the listener's start.
  http::testing::WaitForPort(port_);
}

// Cancelling first lets the listener return, so Stop has something to join within its 30 seconds.
// A task that failed or hung shows up as a failed expectation in the test.
RunningApi::~RunningApi() {
  tasks_.Cancel();
  auto report = tasks_.Stop(std::chrono::seconds(30));
  EXPECT_TRUE(report.Ok());
}

std::string RunningApi::Url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

CurlAnswer RunningApi::Get(std::string_view path, const qel::testing::IssuedLeaf* client,
                           std::vector<std::string> extra) const {
  std::vector<std::string> args = {"--cacert", pki_.ca.RootPath()};
  if (client != nullptr) {
    args.insert(args.end(), {"--cert", client->chain_path, "--key", client->key_path});
  }
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(Url(path));
  return Curl(args);
}

// Takes certificates as PEM text, where the curl path takes file names. Without a client leaf no
// certificate is offered.
quic::ClientConfig H3ClientConfig(const http::testing::Pki& pki, const qel::testing::IssuedLeaf* client) {
  quic::ClientConfig c;
  c.server_name = "127.0.0.1";
  c.extra_roots_pem = pki.ca.RootPem();
  if (client != nullptr) {
    c.client_cert_pem = client->chain_pem;
    c.client_key_pem = client->key_pem;
  }
  c.handshake_timeout = std::chrono::seconds(20);
  return c;
}

Expected<std::shared_ptr<quic::Connection>> RunningApi::DialH3(const qel::testing::IssuedLeaf* client) const {
  // The handshake's own retransmissions cover a listener still starting.
  return quic::Dial(runtime::Background(), "127.0.0.1:" + std::to_string(port_), H3ClientConfig(pki_, client));
}

Expected<quic::H3Response> RunningApi::H3Get(std::string_view path, const qel::testing::IssuedLeaf* client,
                                             std::vector<std::pair<std::string, std::string>> headers) const {
  auto conn = DialH3(client);
  if (!conn) return Unexpected(conn.error());
  quic::H3Request req;
  req.authority = "127.0.0.1:" + std::to_string(port_);
  req.path = std::string(path);
  req.headers = std::move(headers);
  // Timed on the real clock, as the exchange waits on real sockets; a manual clock would not move
  // and the limit would never pass.
  auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), std::chrono::seconds(20), runtime::RealClock());
  auto res = quic::Fetch(ctx, **conn, req);
  cancel();
  (*conn)->CloseWithError(0, "");
  return res;
}

// The -i puts the response head in front of the body on standard output, which the parsing below
// relies on.
CurlAnswer Curl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"curl", "-s", "-S", "-i", "-m", "5"};
  argv.insert(argv.end(), args.begin(), args.end());
  // The process limit exceeds curl's own 5 seconds, so a stalled request normally ends with curl's
  // exit code and message.
  auto res = http::testing::RunProcess(argv, std::chrono::seconds(15));
  CurlAnswer a;
  a.exit_code = res.exit_code;
  a.err = res.err;
  std::string_view out = res.out;
  size_t end = out.find("\r\n\r\n");
  // No complete head arrived, as when the connection was refused: status stays 0, and the exit
  // code and error text tell why.
  if (end == std::string_view::npos) return a;
  std::string_view head = out.substr(0, end);
  a.body = std::string(out.substr(end + 4));
  size_t line_end = head.find("\r\n");
  std::string_view status_line = head.substr(0, line_end);
  size_t sp = status_line.find(' ');
  // For "HTTP/2 200" the space is at index 6, and the three characters from index 7 give 200.
  if (sp != std::string_view::npos) a.status = std::atoi(std::string(status_line.substr(sp + 1, 3)).c_str());
  // The head was cut before its final line break, so the last header finds no further one; it is
  // still stored before the loop ends.
  while (line_end != std::string_view::npos) {
    head = head.substr(line_end + 2);
    line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Only the first colon splits, so a value such as a URL keeps its own.
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    a.headers[name] = std::string(value);
  }
  return a;
}

}  // namespace qel::sensorapi::testing
