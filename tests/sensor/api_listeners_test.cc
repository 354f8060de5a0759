// The sensor API's listeners and transport middleware against the stub
// routes, with curl: compression, CORS, Alt-Svc, the router's 404 and 405,
// header limits, certificate swaps, and the local API (route limit, guard,
// moves between ports).
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <gtest/gtest.h>
#include <thread>

#include "foundation/gzip/gzip.h"
#include "foundation/log/log.h"
#include "foundation/runtime/manual_clock.h"
#include "sensor/api_testing.h"
#include "sensor/sensorapi/answers.h"
#include "sensor/sensorapi/middleware.h"
#include "support/eventually.h"

namespace qel::sensorapi::testing {
namespace {

using http::testing::FreePort;
using runtime::ManualClock;

// Exact body the stub routes give on the HTTPS listener. Its trailing newline counts: the text is
// 62 bytes long, and the compression test compares that size with Content-Length.
const std::string kNoAuthIdentity =
    "{\"role\":0,\"auth_type\":\"unknown\",\"token\":\"\",\"local_api\":false}\n";
// Differs from the HTTPS identity only in `local_api`, so comparing bodies also proves which of
// the two listeners answered.
const std::string kLocalIdentity =
    "{\"role\":0,\"auth_type\":\"unknown\",\"token\":\"\",\"local_api\":true}\n";

// Runs curl over plain HTTP without a certificate, with the URL as the last argument after
// `extra`. `host` decides where the connection goes, while a "Host:" header in `extra` changes
// only what the server reads, so a test can send a foreign Host to a loopback address. An IPv6
// `host` needs its brackets.
CurlAnswer LocalGet(int port, std::string_view path, std::vector<std::string> extra = {},
                    std::string host = "127.0.0.1") {
  extra.push_back("http://" + host + ":" + std::to_string(port) + std::string(path));
  return Curl(extra);
}

// googletest builds a new fixture for each test, so certificates and clock are not shared between
// tests. Each test makes its RunningApi as a local, which is therefore destroyed before these
// members.
class ApiListenersTest : public ::testing::Test {
 protected:
  http::testing::Pki pki;
  ManualClock clock;
};

TEST_F(ApiListenersTest, CompressionAndContentLength) {
  RunningApi api(pki, clock);
  struct Case {
    std::string name;
    std::string path;
    std::string accept_encoding;  // empty: header not sent
    bool want_gzip;
  };
  // The gzip cases pin a plain search for the text "gzip" in the header: "x-gzip" matches, and so
  // does "gzip;q=0" because the quality is not read, while "deflate, br" does not. The last case
  // shows that compression also depends on the route.
  const std::vector<Case> cases = {
      {"compressed route without the header", "/api/v1/summary", "", false},
      {"compressed route, gzip", "/api/v1/summary", "gzip", true},
      {"compressed route, gzip inside x-gzip", "/api/v1/summary", "x-gzip", true},
      {"compressed route, gzip with quality zero", "/api/v1/summary", "gzip;q=0", true},
      {"compressed route, deflate only", "/api/v1/summary", "deflate, br", false},
      {"plain route, gzip", "/api/v1/device", "gzip", false},
  };
  for (std::string proto : {"--http2", "--http1.1"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + " " + proto);
      std::vector<std::string> extra = {proto};
      // The header is left out altogether for an empty value, since sending it empty would be a
      // different request.
      if (!c.accept_encoding.empty()) extra.insert(extra.end(), {"-H", "Accept-Encoding: " + c.accept_encoding});
      CurlAnswer a = api.Get(c.path, &pki.client1, extra);
      ASSERT_EQ(a.exit_code, 0) << a.err;
      EXPECT_EQ(a.status, 200);
      if (c.want_gzip) {
        EXPECT_EQ(a.headers["content-encoding"], "gzip");
        // The handler's own length is dropped; the server may count the
        // compressed bytes itself.
        if (a.headers.contains("content-length")) {
          EXPECT_EQ(a.headers["content-length"], std::to_string(a.body.size()));
        }
        // curl hands over the body still compressed because it is not told to decode it, so the
        // test unpacks it and compares the result with the identity.
        auto plain = gzip::Decompress(a.body, 1 << 20);
        ASSERT_TRUE(plain) << plain.error().Message();
        EXPECT_EQ(*plain, kNoAuthIdentity);
      } else {
        EXPECT_FALSE(a.headers.contains("content-encoding"));
        // Without compression the handler's own length has to survive the middleware.
        EXPECT_EQ(a.headers["content-length"], std::to_string(kNoAuthIdentity.size()));
        EXPECT_EQ(a.body, kNoAuthIdentity);
      }
    }
  }
}

TEST_F(ApiListenersTest, TransportHeadersAndRouterAnswers) {
  struct Case {
    std::string name;
    // Selects the server the case runs against: one that advertises HTTP/3 or one that does not.
    bool alt_svc;
    std::vector<std::string> extra;
    std::string path;
    int want_status;
    std::string want_body;
    std::map<std::string, std::string> want_headers;  // "" : must be absent
  };
  const std::string no = "";
  // The missing allow-origin header on the 404 shows that the router answers an unknown path
  // before the CORS middleware is reached, whereas a handler's own 500 passes through it. OPTIONS
  // gets the same 405 as POST, so a preflight has no special treatment.
  const std::vector<Case> cases = {
      {"answer passes CORS", false, {}, "/api/v1/device", 200, kNoAuthIdentity,
       {{"access-control-allow-origin", "*"}, {"alt-svc", no}}},
      {"handler's error passes CORS", false, {}, "/fail", 500, "boom\n",
       {{"access-control-allow-origin", "*"}, {"content-type", "text/plain; charset=utf-8"}}},
      {"HTTP/3 advertised", true, {}, "/api/v1/device", 200, kNoAuthIdentity, {}},
      {"unknown path", false, {}, "/nope", 404, "404 page not found\n",
       {{"content-type", "text/plain; charset=utf-8"},
        {"x-content-type-options", "nosniff"},
        {"access-control-allow-origin", no}}},
      {"other method", false, {"-X", "POST"}, "/api/v1/device", 405, "Method Not Allowed\n",
       {{"allow", "GET, HEAD"}, {"content-type", "text/plain; charset=utf-8"}}},
      {"no preflight answer", false, {"-X", "OPTIONS", "-H", "Origin: https://a.example"},
       "/api/v1/device", 405, "Method Not Allowed\n", {{"access-control-allow-methods", no}}},
  };
  // One server per setting, and each case runs against just the one it names. The only case for
  // the advertising server lists no headers because its Alt-Svc value is checked after the header
  // loop.
  for (bool alt_svc : {false, true}) {
    RunningApi api(pki, clock, {.alt_svc = alt_svc});
    // Built inside the loop because the value holds the port of the server now running. Port 8443
    // would give h3=":8443"; ma=86400, h3-29=":8443"; ma=86400.
    const std::string want_alt = "h3=\":" + std::to_string(api.port()) + "\"; ma=86400, h3-29=\":" +
                                 std::to_string(api.port()) + "\"; ma=86400";
    for (const Case& c : cases) {
      if (c.alt_svc != alt_svc) continue;
      SCOPED_TRACE(c.name);
      CurlAnswer a = api.Get(c.path, &pki.client1, c.extra);
      ASSERT_EQ(a.exit_code, 0) << a.err;
      EXPECT_EQ(a.status, c.want_status);
      EXPECT_EQ(a.body, c.want_body);
      for (const auto& [name, value] : c.want_headers) {
        // Absence is tested with `contains`, because indexing a missing name yields an empty
        // string and could not tell a missing header from an empty one.
        if (value.empty()) {
          EXPECT_FALSE(a.headers.contains(name)) << name;
        } else {
          EXPECT_EQ(a.headers[name], value) << name;
        }
      }
      if (alt_svc) {
      EXPECT_EQ(a.headers["alt-svc"], want_alt);
    }
    }
  }
}

TEST_F(ApiListenersTest, RequestHeadersUpToOneMebibyte) {
  // curl sends no head over 1 MiB, so the local API gets raw requests.
  RunningApi api(pki, clock);
  runtime::Context service;
  const int port = FreePort();
  api.server().ConfigureLocalAPI(service, port);
  struct Case {
    int fields;  // of 60 KiB each
    std::string want_status_line;
  };
  // The two cases lie on either side of 1 MiB (1,048,576 bytes): 15 fields carry 921,600 bytes of
  // values and are served, 18 carry 1,105,920 and get 431.
  for (const Case& c : {Case{15, "HTTP/1.1 200"}, Case{18, "HTTP/1.1 431"}}) {
    // "Connection: close" makes the server end the connection after its answer, which is what lets
    // ReadAll finish instead of waiting on a kept-alive connection.
    std::string head = "GET /api/v1/device HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (int i = 0; i < c.fields; ++i) head += "X-F" + std::to_string(i) + ": " + std::string(60 * 1024, 'a') + "\r\n";
    head += "\r\n";
    http::testing::RawConn conn(port);
    ASSERT_TRUE(conn.Send(head));
    std::string reply = conn.ReadAll();
    EXPECT_TRUE(reply.starts_with(c.want_status_line)) << c.fields << ": " << reply.substr(0, 40);
  }
  // Port 0 stops the local API. `service` is declared after `api` and so destroyed before it;
  // stopping here ends the listener while its context still exists.
  api.server().ConfigureLocalAPI(service, 0);
}

TEST_F(ApiListenersTest, ServedCertificateIsSwappedAndLocalAPIServesWithoutOne) {
  RunningApi api(pki, clock, {.with_certificate = false});
  runtime::Context service;
  api.server().ConfigureLocalAPI(service, FreePort());
  int local = api.server().LocalAPIPort();
  ASSERT_NE(local, 0);

  // With no certificate set the TLS handshake cannot complete, so curl itself fails and there is
  // no HTTP status to compare. The local API speaks plain HTTP and answers all the same.
  EXPECT_NE(api.Get("/api/v1/device", &pki.client1).exit_code, 0);
  CurlAnswer l = LocalGet(local, "/api/v1/device");
  EXPECT_EQ(l.status, 200);
  EXPECT_EQ(l.body, kLocalIdentity);

  // Reads the served certificate's subject from curl's verbose output, cutting from "subject: CN="
  // to the end of that line. Each call is a new curl run and thus a new handshake, so it sees the
  // certificate set last.
  auto subject = [&] {
    CurlAnswer a = api.Get("/api/v1/device", &pki.client1, {"-v"});
    EXPECT_EQ(a.status, 200);
    size_t at = a.err.find("subject: CN=");
    return at == std::string::npos ? std::string() : a.err.substr(at, a.err.find('\n', at) - at);
  };
  api.server().SetTLSCert(pki.server_cert);
  EXPECT_EQ(subject(), "subject: CN=localhost");
  auto renewed = const_cast<qel::testing::TestCa&>(pki.ca).IssueServer(
      {.common_name = "renewed", .dns_names = {"localhost"}, .ip_addresses = {"127.0.0.1"}}, "renewed");
  api.server().SetTLSCert(*tls::Certificate::FromPem(renewed.chain_pem, renewed.key_pem));
  EXPECT_EQ(subject(), "subject: CN=renewed");
  api.server().ConfigureLocalAPI(service, 0);
}

TEST_F(ApiListenersTest, LocalAPIRouteLimitAndGuardWithoutKey) {
  RunningApi api(pki, clock);
  runtime::Context service;
  const int port = FreePort();
  api.server().ConfigureLocalAPI(service, port);
  struct Case {
    std::string name;
    std::string path;
    std::vector<std::string> extra;
    std::string host;  // the URL's host
    int want_status;
    std::string want_body;
    std::string want_allow_origin;  // "" : absent
  };
  // "/admin" gives 403 and not 404, which fixes the order: authentication runs before the route
  // limit. In the Host cases the port is not compared ("localhost:1" passes on another port), and
  // without a key an address is accepted only if it is loopback. An allowed origin is echoed back,
  // never answered with "*".
  const std::vector<Case> cases = {
      {"device route", "/api/v1/device", {}, "127.0.0.1", 200, kLocalIdentity, ""},
      {"over IPv6 loopback", "/api/v1/device", {}, "[::1]", 200, kLocalIdentity, ""},
      {"dataset path passes the prefix", "/api/v2/datasets/scores_1m.json", {}, "127.0.0.1", 200,
       kLocalIdentity, ""},
      {"route outside the limit", "/api/v2/config", {}, "127.0.0.1", 404, "404 page not found\n", ""},
      {"outside the limit, refused by authentication first", "/admin", {}, "127.0.0.1", 403,
       "Insufficient permissions\n", ""},
      {"localhost Host", "/api/v1/device", {"-H", "Host: localhost:1"}, "127.0.0.1", 200,
       kLocalIdentity, ""},
      {"foreign Host", "/api/v1/device", {"-H", "Host: evil.example"}, "127.0.0.1", 403,
       "invalid Host header\n", ""},
      {"address Host of another machine", "/api/v1/device", {"-H", "Host: 192.0.2.1"}, "127.0.0.1",
       403, "invalid Host header\n", ""},
      {"loopback origin is echoed", "/api/v1/device", {"-H", "Origin: http://localhost:3000"},
       "127.0.0.1", 200, kLocalIdentity, "http://localhost:3000"},
      {"foreign origin", "/api/v1/device", {"-H", "Origin: https://evil.example"}, "127.0.0.1", 403,
       "origin not allowed\n", ""},
      {"opaque origin", "/api/v1/device", {"-H", "Origin: null"}, "127.0.0.1", 403,
       "origin not allowed\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CurlAnswer a = LocalGet(port, c.path, c.extra, c.host);
    ASSERT_EQ(a.exit_code, 0) << a.err;
    EXPECT_EQ(a.status, c.want_status);
    EXPECT_EQ(a.body, c.want_body);
    // Unlike the HTTPS listener, the local API sends no allow-origin header unless the request
    // named an origin it accepts.
    if (c.want_allow_origin.empty()) {
      EXPECT_FALSE(a.headers.contains("access-control-allow-origin"));
    } else {
      EXPECT_EQ(a.headers["access-control-allow-origin"], c.want_allow_origin);
    }
    if (a.status >= 400) {
      EXPECT_EQ(a.headers["content-type"], "text/plain; charset=utf-8");
    }
  }
  api.server().ConfigureLocalAPI(service, 0);
}

TEST_F(ApiListenersTest, LocalAPIWithKey) {
  RunningApi api(pki, clock);
  runtime::Context service;
  const int port = FreePort();
  api.server().ConfigureLocalAPI(service, port, "s3cret-key");
  struct Case {
    std::string name;
    std::vector<std::string> extra;
    int want_status;
    std::string want_body;
  };
  const std::vector<Case> cases = {
      {"no key", {}, 401, "unauthorized\n"},
      {"wrong key", {"-H", "Authorization: Bearer s3cret-kez"}, 401, "unauthorized\n"},
      {"key without the scheme", {"-H", "Authorization: s3cret-key"}, 401, "unauthorized\n"},
      {"longer key", {"-H", "Authorization: Bearer s3cret-key2"}, 401, "unauthorized\n"},
      {"the key", {"-H", "Authorization: Bearer s3cret-key"}, 200, kLocalIdentity},
      {"the key, address Host", {"-H", "Authorization: Bearer s3cret-key", "-H", "Host: 192.0.2.1"},
       200, kLocalIdentity},
      {"the key, foreign Host", {"-H", "Authorization: Bearer s3cret-key", "-H", "Host: evil.example"},
       403, "invalid Host header\n"},
      {"the key, foreign origin",
       {"-H", "Authorization: Bearer s3cret-key", "-H", "Origin: http://evil.example"}, 403,
       "origin not allowed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CurlAnswer a = LocalGet(port, "/api/v1/device", c.extra);
    ASSERT_EQ(a.exit_code, 0) << a.err;
    EXPECT_EQ(a.status, c.want_status);
    EXPECT_EQ(a.body, c.want_body);
    if (c.want_status == 401) {
      EXPECT_EQ(a.headers["www-authenticate"], "Bearer");
    }
  }
  api.server().ConfigureLocalAPI(service, 0);
}

// A non-loopback IPv4 address of this machine; empty when it has none.
std::string OutsideAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* i = list; i != nullptr && found.empty(); i = i->ifa_next) {
    // An interface may have no address, in which case ifa_addr is null. IPv6 entries are skipped,
    // so the result can go into a URL without brackets.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    auto* in = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    found = text;
  }
  freeifaddrs(list);
  return found;
}

TEST_F(ApiListenersTest, LocalAPIOpensToTheNetworkOnlyWithAKey) {
  const std::string outside = OutsideAddress();
  if (outside.empty()) GTEST_SKIP() << "no address but loopback";
  RunningApi api(pki, clock);
  runtime::Context service;
  const int port = FreePort();
  api.server().ConfigureLocalAPI(service, port);
  CurlAnswer refused = LocalGet(port, "/api/v1/device", {}, outside);
  // Without a key the refusal happens at the connection: curl fails and the status stays 0, as
  // opposed to an HTTP 401 or 403.
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_EQ(refused.status, 0);
  // The port is the same but the key is new, and that must be enough to reopen the listener to the
  // network. Only a call that changes neither is without effect.
  api.server().ConfigureLocalAPI(service, port, "k");
  EXPECT_EQ(LocalGet(port, "/api/v1/device", {}, outside).status, 401);
  EXPECT_EQ(LocalGet(port, "/api/v1/device", {"-H", "Authorization: Bearer k"}, outside).status, 200);
  api.server().ConfigureLocalAPI(service, 0);
}

// True only for a 200, so it suits a local API without a key. A refused connection leaves the
// status at 0 and counts as not serving.
bool Serves(int port) { return LocalGet(port, "/api/v1/device").status == 200; }

TEST_F(ApiListenersTest, ConfigureLocalAPIMovesStopsAndFollowsTheContext) {
  RunningApi api(pki, clock);
  Server& s = api.server();
  auto [service, cancel_service] = runtime::WithCancel(runtime::Background());
  const int p = FreePort();
  // FreePort does not reserve what it returns, so a second call may give the same number; the move
  // needs two different ports.
  int q = FreePort();
  while (q == p) q = FreePort();

  s.ConfigureLocalAPI(service, p);
  EXPECT_EQ(s.LocalAPIPort(), p);
  EXPECT_TRUE(Serves(p));
  {
    // The same port changes nothing: nothing stops, nothing starts.
    auto logs = std::make_shared<log::CaptureHandler>();
    // Captures the log only within this block, so the start message of the earlier call is not
    // counted.
    log::ScopedHandler scoped(logs);
    s.ConfigureLocalAPI(service, p);
    EXPECT_TRUE(logs->Find("stopping local API").empty());
    EXPECT_TRUE(logs->Find("starting local API").empty());
  }
  s.ConfigureLocalAPI(service, q);
  EXPECT_EQ(s.LocalAPIPort(), q);
  EXPECT_FALSE(Serves(p));
  EXPECT_TRUE(Serves(q));

  // Stopped and started again at once: the stopping listener must not clear
  // the port of the one that replaced it.
  s.ConfigureLocalAPI(service, 0);
  EXPECT_EQ(s.LocalAPIPort(), 0);
  s.ConfigureLocalAPI(service, q);
  s.ConfigureLocalAPI(service, p);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the old watchers run
  EXPECT_EQ(s.LocalAPIPort(), p);
  EXPECT_TRUE(Serves(p));
  s.ConfigureLocalAPI(service, p);
  EXPECT_TRUE(Serves(p));

  // The end of the service's context stops it.
  cancel_service();
  // Cancelling stops the listener in the background, so the port is polled until it reads 0 before
  // the connection is tried.
  EXPECT_TRUE(qel::testing::Eventually([&] { return s.LocalAPIPort() == 0; }));
  EXPECT_FALSE(Serves(p));
}

TEST_F(ApiListenersTest, LocalAPIThatCannotBindStaysDownUntilAnotherPort) {
  RunningApi api(pki, clock);
  Server& s = api.server();
  runtime::Context service;
  // A listener of someone else holds the port.
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t len = sizeof a;
  // The address was bound with port 0, which lets the kernel choose a free one; getsockname reads
  // back which it was.
  getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  const int taken = ntohs(a.sin_port);

  auto logs = std::make_shared<log::CaptureHandler>();
  log::ScopedHandler scoped(logs);
  s.ConfigureLocalAPI(service, taken);
  auto errors = logs->Find("local API server error");
  // The log is read straight after the call without waiting, so this holds only as long as
  // ConfigureLocalAPI tries to bind, and logs a failure, before it returns.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].AttrText("port"), std::to_string(taken));
  EXPECT_NE(errors[0].AttrText("error").find("listen tcp 127.0.0.1:" + std::to_string(taken)),
            std::string::npos);
  // A failed port is remembered like a working one: asking for it again does nothing, and the
  // error count stays at 1. Only a different port brings a new attempt.
  s.ConfigureLocalAPI(service, taken);  // not retried
  EXPECT_EQ(logs->Find("local API server error").size(), 1u);
  close(holder);
  const int other = FreePort();
  s.ConfigureLocalAPI(service, other);
  EXPECT_EQ(s.LocalAPIPort(), other);
  EXPECT_TRUE(Serves(other));
  s.ConfigureLocalAPI(service, 0);
}

// Binds a socket of `type` on every interface at `port`; -1 when taken.
int Hold(int type, int port) {
  int fd = socket(AF_INET6, type, 0);
  // Turning IPV6_V6ONLY off makes the socket take the port for IPv4 as well as IPv6.
  int off = 0;
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  a.sin6_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      (type == SOCK_STREAM && listen(fd, 1) != 0)) {
    close(fd);
    return -1;
  }
  // The caller owns the descriptor and has to close it to release the port.
  return fd;
}

TEST(ApiPortFinderTest, SkipsPortsTakenForTcpOrUdp) {
  // Three neighbouring ports: the first taken for UDP only, the second for
  // TCP only, the third free.
  for (int attempt = 0; attempt < 20; ++attempt) {
    // Gives a base from 20000 to 39999, so base + 2 stays well inside the port range. A free port
    // of 45123 gives 25123.
    const int base = 20000 + (FreePort() % 20000);
    int udp = Hold(SOCK_DGRAM, base);
    int tcp = Hold(SOCK_STREAM, base + 1);
    // The third port is probed only once the first two are held. If any of the three is unusable,
    // whatever was opened is closed before the next attempt, so failed attempts do not pile up
    // held ports.
    if (udp < 0 || tcp < 0 || !IsPortAvailable(base + 2)) {
      if (udp >= 0) close(udp);
      if (tcp >= 0) close(tcp);
      continue;
    }
    EXPECT_FALSE(IsPortAvailable(base));
    EXPECT_FALSE(IsPortAvailable(base + 1));
    // Both ends of the range are included: with base 25123, searching 25123 to 25124 finds
    // nothing, while 25123 to 25125 returns 25125.
    auto none = DiscoverAvailablePort(base, base + 1);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().Message(), "no available port found in range " + std::to_string(base) +
                                          "-" + std::to_string(base + 1));
    auto found = DiscoverAvailablePort(base, base + 2);
    ASSERT_TRUE(found) << found.error().Message();
    EXPECT_EQ(*found, base + 2);
    close(udp);
    close(tcp);
    return;
  }
  FAIL() << "no three neighbouring free ports";
}

TEST(ApiAnswersTest, JsonEscapesHtmlAndEndsWithANewline) {
  // Keeps the answer in memory so that WriteJson can be tested without a server. `status` starts
  // at 0, so the 200 below proves that WriteHeader was called.
  class Recording final : public Response {
   public:
    http::Header& header() override { return h; }
    void WriteHeader(int s) override { status = s; }
    Status Write(std::string_view d) override {
      body += d;
      return {};
    }
    void Flush() override {}
    http::Header h;
    int status = 0;
    std::string body;
  } w;
  WriteJson(w, std::string("<a href=\"x\">&</a>"));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.h.Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body, "\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\"\n");
}

}  // namespace
}  // namespace qel::sensorapi::testing
