// The measurement server against real clients: curl and openssl over
// HTTPS/1.1 on loopback, Chromium over HTTP/3, and coturn's own client
// through the supervised relay inside a network namespace the test makes.
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/async/task_group.h"
#include "foundation/log/log.h"
#include "foundation/runtime/manual_clock.h"
#include "platform/certificates/ca_pool.h"
#include "probes/measureserver/base_domain.h"
#include "probes/measureserver/cors.h"
#include "probes/measureserver/server.h"
#include "probes/measureserver/speed_handlers.h"
#include "probes/measureserver/turn_credentials.h"
#include "probes/measureserver/turn_relay.h"
#include "probes/measureserver/web_cert.h"
#include "probes/netns_testing.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/free_port.h"
#include "support/run_program.h"
#include "support/test_ca.h"

namespace qel::measureserver {
namespace {

using namespace std::chrono_literals;
using qel::testing::Eventually;
using qel::testing::FreeTcpUdpPort;
using qel::testing::ReadFile;
using qel::testing::IssuedLeaf;
using qel::testing::LeafSpec;
using qel::testing::TestCa;

// Runs `command` through the shell; its standard output and exit code.
qel::testing::ProgramResult Sh(const std::string& command) { return qel::testing::RunShell(command); }

// The stream is a temporary, so it is flushed and closed when the statement ends, before a caller
// gives the path to curl or to a reloader. Binary mode keeps the byte count exact for the upload
// tests. An existing file is truncated, which is how the reload test swaps a live certificate
// pair.
void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// A running measurement server on 127.0.0.1 with a device certificate for
// "localhost"/127.0.0.1 from the test CA; stopped when dropped.
class RunningServer {
 public:
  // The lambda finishes the by-value config inside the initializer list, because the Server takes
  // it at construction. Whatever ListenAddress the caller set is replaced by loopback.
  RunningServer(ServerConfig config, std::shared_ptr<const tls::Certificate> pki)
      : server_(std::make_unique<Server>([&] {
          config.ListenAddress = "127.0.0.1";
          return std::move(config);
        }())),
        group_("measure-test") {
    // The certificate is set before the task that calls Start exists, so no handshake can arrive
    // ahead of it.
    server_->SetPKICert(std::move(pki));
    port_ = FreeTcpUdpPort();
    // Start blocks until the group's context ends, so it needs a task of its own. The task returns
    // Ok whatever Start returned; Start's own outcome is kept in result_.
    group_.Run("start", [this]() -> Status {
      result_ = server_->Start(group_.Context(), port_);
      return Ok();
    });
    // Either state ends the wait: a Start that fails early reports Done and does not use up the
    // whole timeout. A constructed RunningServer is therefore no proof of a listener, which is why
    // some tests assert Listening() themselves.
    EXPECT_TRUE(Eventually([&] { return server_->Listening() || server_->Done().IsDone(); }));
  }
  // The order matters. Stopping the group cancels its context and waits for the task that is
  // inside server_->Start and writes result_; only then may the server go. Resetting first would
  // leave Start running on a destroyed object.
  ~RunningServer() {
    EXPECT_TRUE(group_.Stop(10s).Ok());
    server_.reset();
  }
  Server& server() { return *server_; }
  uint16_t port() const { return port_; }
  std::string Url(const std::string& target) const {
    return "https://localhost:" + std::to_string(port_) + target;
  }
  const Status& result() const { return result_; }

 private:
  // Declared ahead of group_, so it is built first and would also be destroyed after it. The task
  // in the group uses it through `this`.
  std::unique_ptr<Server> server_;
  async::TaskGroup group_;
  uint16_t port_ = 0;
  Status result_;
};

// Fixture with one CA and two server leaves whose subject names differ, "localhost" for the device
// certificate and "web.servers.qel.test" for the web one, so a test can tell from the CN alone
// which of them a handshake presented.
class MeasureServerTest : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared: the CA, the leaves it issues, the
  // certificates parsed from those leaves, the root path. Declaring ca_ below the leaves would
  // issue from a CA that does not exist yet. The parse results are dereferenced directly, so the
  // PEM must be valid.
  MeasureServerTest()
      : pki_leaf_(ca_.IssueServer({"localhost", {"localhost"}, {"127.0.0.1"}}, "pki")),
        web_leaf_(ca_.IssueServer({"web.servers.qel.test", {"web.servers.qel.test"}, {}}, "web")),
        pki_(*tls::Certificate::FromPem(pki_leaf_.chain_pem, pki_leaf_.key_pem)),
        web_(*tls::Certificate::FromPem(web_leaf_.chain_pem, web_leaf_.key_pem)),
        root_path_(ca_.RootPath()) {}

  ServerConfig BaseConfig() const {
    ServerConfig c;
    c.AllowedOriginDomain = "qel.test";
    c.ServerPoP = "ams1";
    c.TURN = {"s3cret-for-tests", "turn.qel.test"};
    return c;
  }

  // When no HTTP reply arrives, as after a failed handshake, curl prints 000 for the status and
  // `status` is 0; `curl_exit` then tells why.
  struct Reply {
    int curl_exit = -1;
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
  };
  // curl over HTTP/1.1 with the test CA; `extra` are further arguments.
  Reply Curl(const RunningServer& s, const std::string& method, const std::string& target,
             const std::string& extra = "") {
    // The body and head files have fixed names in the CA's directory, so two calls in one test
    // must not overlap.
    std::string dir = ca_.Dir();
    // -X only changes the method word. For HEAD, -I is needed too, or curl would wait for the
    // Content-Length bytes that a HEAD reply never sends. With -I curl also writes the headers to
    // the -o file, so `body` is no real body there and the HEAD rows leave it unchecked. Standard
    // output carries just the status code.
    std::string cmd = "curl -sS --http1.1 --max-time 60 --cacert " + root_path_ + " -X " + method +
                      (method == "HEAD" ? " -I" : "") + " -o " + dir + "/body -D " + dir +
                      "/head -w '%{http_code}' " + extra + " '" + s.Url(target) + "' 2>/dev/null";
    // A call that receives no body may leave the file untouched; without this the previous call's
    // body would be read as its own.
    unlink((dir + "/body").c_str());
    auto c = Sh(cmd);
    Reply r;
    r.curl_exit = c.exit_code;
    r.status = std::atoi(c.out.c_str());
    r.body = ReadFile(dir + "/body");
    std::istringstream head(ReadFile(dir + "/head"));
    // Status lines and the blank line have no colon and are skipped. "Cache-Control: no-store" has
    // its colon at 13, so the value starts at 15, after the space. A header that comes twice, or
    // in two heads after a 100 Continue, keeps its last value.
    for (std::string line; std::getline(head, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      // The cast is needed because tolower is undefined for a negative char.
      for (auto& ch : name) ch = char(std::tolower(static_cast<unsigned char>(ch)));
      r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    return r;
  }

  // The subject CN a TLS 1.3 handshake with `server_name` is answered with.
  std::string PresentedCN(uint16_t port, const std::string& server_name) {
    // s_client is given no CA and goes on after a verification failure, so the name is reported
    // whether or not the chain would be trusted. The piped echo ends its input, so it quits after
    // the handshake; the timeout bounds a server that never answers.
    auto c = Sh("echo | timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
               " -servername " + server_name + " 2>/dev/null | openssl x509 -noout -subject");
    // "subject=CN = localhost" yields "localhost". Everything after the marker is taken, so this
    // works for subjects whose CN comes last. A failed handshake leaves nothing to find and gives
    // an empty string, which matches no expected name.
    auto cn = c.out.find("CN = ");
    if (cn == std::string::npos) return "";
    std::string out = c.out.substr(cn + 5);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

  TestCa ca_;
  IssuedLeaf pki_leaf_, web_leaf_;
  std::shared_ptr<const tls::Certificate> pki_, web_;
  std::string root_path_;
};

// --- Pure rules -----------------------------------------------------------

TEST(CloudBaseDomainTest, Cases) {
  // An empty `error` marks a row that must succeed. A leading "core." label is dropped and the
  // rest kept: core.eu.example.co.uk gives eu.example.co.uk, not the registrable domain
  // example.co.uk. Case, a trailing dot and a port are normalised away, so ":443" counts as no
  // host at all.
  struct Case {
    std::string host, want, error;
  } cases[] = {
      {"example.com", "example.com", ""},
      {"core.example.com", "example.com", ""},
      {"core.eu.example.co.uk", "eu.example.co.uk", ""},
      {"Core.Example.COM.:443", "example.com", ""},
      {"localhost", "localhost", ""},
      {"core.qel.test:8443", "qel.test", ""},
      {"https://core.example.com", "", "qel cloud host \"https://core.example.com\" must be a hostname, not a URL"},
      {"", "", "qel cloud host is not configured"},
      {":443", "", "qel cloud host is not configured"},
      {"10.1.2.3", "", "qel cloud host \"10.1.2.3\" is an IP address, not a domain"},
      {"[::1]:443", "", "qel cloud host \"::1\" is an IP address, not a domain"},
      {"co.uk", "", "qel cloud host \"co.uk\" has no registrable domain: publicsuffix: cannot derive eTLD+1 for domain \"co.uk\""},
      {"a..example.com", "", "qel cloud host \"a..example.com\" has no registrable domain: publicsuffix: empty label in domain \"a..example.com\""},
  };
  // ASSERT, not EXPECT, guards each branch, because the line after it reads the value or the
  // error, and just one of them exists.
  for (const auto& c : cases) {
    auto got = CloudBaseDomain(c.host);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.host << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.host;
    } else {
      ASSERT_FALSE(got) << c.host;
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

TEST(MeasureServerRulesTest, OriginsAndDomains) {
  // An origin must be https and a real subdomain. The refused rows each break one rule: the bare
  // domain, plain http, a name that merely ends in the same letters (appqel.test), a path after
  // another host, and user information before the host.
  struct Case {
    std::string origin;
    bool allowed;
  } origins[] = {
      {"https://app.qel.test", true},       {"https://a.b.qel.test", true},
      {"https://qel.test", false},          {"http://app.qel.test", false},
      {"https://appqel.test", false},       {"https://evil.com/.qel.test", false},
      {"https://u@x.qel.test", false},      {"", false},
  };
  for (const auto& c : origins) EXPECT_EQ(IsAllowedOrigin(c.origin, "qel.test"), c.allowed) << c.origin;
  // With an empty domain, a bare suffix test would look for "." and accept this origin, which ends
  // in one.
  EXPECT_FALSE(IsAllowedOrigin("https://x.", "")) << "no domain: nothing allowed";

  // Unlike an allowed origin, the domain itself matches here, as do its subdomains, whatever the
  // case. The third row shows that a match must begin at a label: "evilservers" ends in "servers"
  // but is another name.
  EXPECT_TRUE(DomainMatchesServer("servers.qel.test", "servers.qel.test"));
  EXPECT_TRUE(DomainMatchesServer("AMS1.Servers.qel.test", "servers.QEL.test"));
  EXPECT_FALSE(DomainMatchesServer("evilservers.qel.test", "servers.qel.test"));
  EXPECT_FALSE(DomainMatchesServer("qel.test", "servers.qel.test"));

  // The first value is one above the limit of 1,000,000,000 that is accepted below. The others
  // show that signs, exponents, spaces and hexadecimal are refused rather than read up to the
  // first bad character.
  for (std::string bad : {"1000000001", "-1", "abc", "1e3", "+-1", " 1", "0x10"}) {
    auto n = ParseBytesParam("/__down?bytes=" + bad);
    ASSERT_FALSE(n) << bad;
  }
  EXPECT_EQ(ParseBytesParam("/__down?bytes=1000000000").value(), 1'000'000'000);
  // %2B is decoded to "+" before the number is parsed, and a single leading plus is accepted, so
  // the result is 7. Other parameters may come first.
  EXPECT_EQ(ParseBytesParam("/__down?x=1&bytes=%2B7").value(), 7);
  // A parameter that is present but empty is reported as missing, not as invalid.
  EXPECT_EQ(ParseBytesParam("/__down?bytes=").error().Message(), "missing 'bytes' query parameter");
}

// The credentials' password is the Base64 HMAC-SHA1 of the user name: the
// same text `openssl dgst -hmac` makes, which is coturn's REST rule.
TEST(MeasureServerRulesTest, CredentialsFormula) {
  // The user name starts with the expiry, not the time of issue: 1700000000 plus the 60 second
  // lifetime is 1700000060.
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  auto c = GenerateTURNCredentials("secret", "qel", 60s, now);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->username, "1700000060:qel");
  // printf %s adds no newline, so the HMAC covers exactly the user name. base64 does end its
  // output with one, hence the "\n" added in the comparison.
  auto want = Sh("printf %s '1700000060:qel' | openssl dgst -sha1 -hmac secret -binary | base64");
  EXPECT_EQ(c->credential + "\n", want.out);
}

// --- HTTPS with curl ------------------------------------------------------

TEST_F(MeasureServerTest, RoutesOverHttp1) {
  RunningServer s(BaseConfig(), pki_);
  ASSERT_TRUE(s.server().Listening());
  // Twenty bytes, to be sent against bytes=20, which fits, and bytes=10, which does not.
  WriteFile(ca_.Dir() + "/20", std::string(20, 'x'));
  const std::string up20 = "--data-binary @" + ca_.Dir() + "/20 -H 'Content-Type: application/octet-stream'";
  // The largest download is asked for with HEAD, which tests the limit without moving a gigabyte.
  // The rows that upload 20 bytes against a limit of 10 expect "received":10: counting stops at
  // the limit, and "connection: close" goes with it because the rest of the body is left unread.
  struct Case {
    std::string name, method, target, extra;
    int status;
    std::map<std::string, std::string> headers;  // "" : must be absent
    std::string body;                            // "*N": N bytes
  } cases[] = {
      {"download", "GET", "/__down?bytes=1000", "", 200,
       {{"content-length", "1000"}, {"content-type", "application/octet-stream"},
        {"cache-control", "no-store, no-cache, must-revalidate, proxy-revalidate"},
        {"pragma", "no-cache"}, {"expires", "0"}, {"x-qel-server-pop", "ams1"},
        {"access-control-expose-headers", "Content-Length, X-Qel-Server-PoP"}},
       "*1000"},
      {"zero bytes", "GET", "/__down?bytes=0", "", 200, {{"content-length", "0"}}, "*0"},
      {"largest is served", "HEAD", "/__down?bytes=1000000000", "", 200,
       {{"content-length", "1000000000"}}, ""},
      {"head", "HEAD", "/__down?bytes=5", "", 200, {{"content-length", "5"}}, ""},
      {"too many", "GET", "/__down?bytes=1000000001", "", 400, {},
       "invalid 'bytes' value: \"1000000001\"\n"},
      {"negative", "GET", "/__down?bytes=-1", "", 400, {}, "invalid 'bytes' value: \"-1\"\n"},
      {"not a number", "GET", "/__down?bytes=ten", "", 400, {}, "invalid 'bytes' value: \"ten\"\n"},
      {"missing", "GET", "/__down", "", 400, {}, "missing 'bytes' query parameter\n"},
      {"post download", "POST", "/__down?bytes=5", "", 405, {}, "method not allowed\n"},
      {"upload", "POST", "/__up?bytes=20", up20, 200, {{"content-type", "application/json"}},
       "{\"received\":20,\"expected\":20}\n"},
      {"upload too long", "POST", "/__up?bytes=10", up20, 413,
       {{"content-type", "application/json"}, {"connection", "close"}},
       "{\"received\":10,\"expected\":10}\n"},
      {"upload too long, chunked", "POST", "/__up?bytes=10",
       up20 + " -H 'Transfer-Encoding: chunked'", 413, {{"connection", "close"}},
       "{\"received\":10,\"expected\":10}\n"},
      {"get upload", "GET", "/__up?bytes=10", "", 405, {}, "method not allowed\n"},
      {"upload bad bytes", "POST", "/__up?bytes=x", up20, 400, {}, "invalid 'bytes' value: \"x\"\n"},
      {"no route", "GET", "/nothing", "", 404, {{"x-qel-server-pop", "ams1"}}, "404 page not found\n"},
      {"options anywhere", "OPTIONS", "/nothing", "-H 'Origin: https://app.qel.test'", 204,
       {{"access-control-allow-origin", "https://app.qel.test"},
        {"timing-allow-origin", "https://app.qel.test"},
        {"access-control-allow-methods", "GET, POST, HEAD, OPTIONS"},
        {"access-control-allow-headers", "Content-Type"}, {"access-control-max-age", "600"},
        {"x-qel-server-pop", ""}},
       "*0"},
      {"allowed origin", "GET", "/__down?bytes=1", "-H 'Origin: https://app.qel.test'", 200,
       {{"access-control-allow-origin", "https://app.qel.test"}}, "*1"},
      {"bare domain origin", "GET", "/__down?bytes=1", "-H 'Origin: https://qel.test'", 200,
       {{"access-control-allow-origin", ""}, {"timing-allow-origin", ""}}, "*1"},
      {"plain http origin", "GET", "/__down?bytes=1", "-H 'Origin: http://app.qel.test'", 200,
       {{"access-control-allow-origin", ""}}, "*1"},
      {"credentials", "GET", "/turn-credentials", "-H 'Origin: https://app.qel.test'", 200,
       {{"content-type", "application/json"}, {"cache-control", "no-store"},
        {"access-control-allow-origin", "https://app.qel.test"}},
       ""},
      {"credentials bare domain", "GET", "/turn-credentials", "-H 'Origin: https://qel.test'", 403,
       {}, "forbidden\n"},
      {"credentials plain http", "GET", "/turn-credentials", "-H 'Origin: http://a.qel.test'", 403,
       {}, "forbidden\n"},
      {"credentials post", "POST", "/turn-credentials", "-H 'Origin: https://app.qel.test'", 405,
       {}, "method not allowed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Curl(s, c.method, c.target, c.extra);
    EXPECT_EQ(r.status, c.status);
    for (const auto& [name, value] : c.headers) {
      if (value.empty()) {
        EXPECT_EQ(r.headers.count(name), 0u) << name;
      } else {
        // operator[] adds an empty entry for a header that did not come; that never equals the
        // non-empty value wanted here, so an absent header fails the row without a crash.
        EXPECT_EQ(r.headers[name], value) << name;
      }
    }
    // "*1000" checks a length of 1000. An empty column means the body is not checked at all, so a
    // row that wants an empty body has to say "*0".
    if (c.body.starts_with("*")) {
      EXPECT_EQ(r.body.size(), size_t(std::stoul(c.body.substr(1))));
    } else if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
  }
  // The credentials' shape.
  Reply cred = Curl(s, "GET", "/turn-credentials", "-H 'Origin: https://app.qel.test'");
  // The expiry and the password change with each request, so the reply is matched in three pieces
  // around them. The last piece includes the closing brace and so also fixes what ends the object.
  EXPECT_NE(cred.body.find("\"username\":\""), std::string::npos) << cred.body;
  EXPECT_NE(cred.body.find(":qel\",\"credential\":\""), std::string::npos) << cred.body;
  EXPECT_NE(cred.body.find("\"ttl\":60,\"uris\":[\"turn:turn.qel.test:3478?transport=udp\"]}"),
            std::string::npos)
      << cred.body;
}

TEST_F(MeasureServerTest, BulkTransfersAndProtocols) {
  RunningServer s(BaseConfig(), pki_);
  // 64 MiB down, counted by curl; 8 MiB up through Expect: 100-continue.
  auto down = Sh("curl -sS --http1.1 --cacert " + root_path_ + " -o /dev/null -w '%{size_download} %{http_version}' '" +
                s.Url("/__down?bytes=67108864") + "'");
  // 67108864 is 64 x 1024 x 1024. The body goes to /dev/null, so curl's own count is the evidence
  // that all of it came.
  EXPECT_EQ(down.out, "67108864 1.1");
  Sh("head -c 8388608 /dev/urandom > " + ca_.Dir() + "/up");
  // The 100 Continue head lands in the header file before the final one; the status is taken from
  // curl's http_code, which belongs to the final reply.
  Reply up = Curl(s, "POST", "/__up?bytes=8388608", "--data-binary @" + ca_.Dir() + "/up");
  EXPECT_EQ(up.status, 200);
  EXPECT_EQ(up.body, "{\"received\":8388608,\"expected\":8388608}\n");
  // HTTP/2 is not offered, and TLS 1.2 is refused.
  auto h2 = Sh("curl -sS --http2 --cacert " + root_path_ + " -o /dev/null -w '%{http_version}' '" +
              s.Url("/__down?bytes=1") + "'");
  // curl offers HTTP/2 in the TLS handshake and falls back when the server does not choose it, so
  // the request still succeeds, over 1.1.
  EXPECT_EQ(h2.out, "1.1");
  auto tls12 = Sh("curl -sS --tls-max 1.2 --cacert " + root_path_ + " -o /dev/null '" +
                 s.Url("/__down?bytes=1") + "' 2>/dev/null");
  // Exit code 35 is curl's failed TLS handshake, which tells this refusal apart from a connection
  // or HTTP error.
  EXPECT_EQ(tls12.exit_code, 35);
}

TEST_F(MeasureServerTest, CredentialsRouteIsRateLimitedAndAbsentWithoutSecret) {
  ServerConfig config = BaseConfig();
  // With an hour between refills no token comes back during the test, so five requests from the
  // one loopback client give exactly three 200s and then two 429s.
  config.TURNRateLimit = {.burst = 3, .interval = 1h, .max_clients = 100};
  {
    RunningServer s(config, pki_);
    std::vector<int> statuses;
    for (int i = 0; i < 5; ++i) {
      statuses.push_back(Curl(s, "GET", "/turn-credentials", "-H 'Origin: https://a.qel.test'").status);
    }
    EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200, 429, 429}));
  }
  // The first server has stopped at the end of its block and had its own copy of the config.
  // Without a secret the route is not there at all, so even an allowed origin gets 404 rather than
  // 403.
  config.TURN.SharedSecret.clear();
  RunningServer s(config, pki_);
  EXPECT_EQ(Curl(s, "GET", "/turn-credentials", "-H 'Origin: https://a.qel.test'").status, 404);
}

// Every worker held by slow uploads (a pool route, /__down, then waits
// behind them): the credentials, a preflight and a refusal are still
// answered at once, from the network thread.
TEST_F(MeasureServerTest, SmallRoutesAnswerWhileSpeedTestsHoldEveryWorker) {
  RunningServer s(BaseConfig(), pki_);
  ASSERT_TRUE(s.server().Listening());
  const std::string upload = ca_.Dir() + "/slow-upload";
  // 400 x 1024 is the 409600 announced in the URL. At curl's 4k a second, 4096 bytes, each upload
  // takes about 100 seconds, longer than the checks below should need and still inside --max-time
  // 120.
  WriteFile(upload, std::string(400 * 1024, 'u'));
  // More uploads than workers, each trickling its body for minutes.
  std::vector<pid_t> uploads;
  // Both strings are built in the parent so that the child only passes on pointers. The server's
  // threads are running at the fork, and one of them could hold the allocator's lock, which would
  // never be released in the child.
  const std::string data = "@" + upload;
  const std::string url = s.Url("/__up?bytes=409600");
  for (int i = 0; i < 10; ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {  // nothing that allocates before exec
      int null_fd = open("/dev/null", O_WRONLY);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
      execlp("curl", "curl", "-sS", "--http1.1", "--cacert", root_path_.c_str(), "--limit-rate",
             "4k", "--max-time", "120", "-H", "Content-Type: application/octet-stream",
             "--data-binary", data.c_str(), url.c_str(), static_cast<char*>(nullptr));
      // Reached only if curl could not be started. _exit leaves without running the parent's exit
      // handlers or flushing its copied output buffers.
      _exit(127);
    }
    uploads.push_back(pid);
  }
  // The pool is full once a route it serves stops answering.
  EXPECT_TRUE(Eventually(
      [&] { return Curl(s, "GET", "/__down?bytes=1", "--max-time 1").curl_exit != 0; }, 30s));
  struct Case {
    std::string name, method, target, extra;
    int status;
  } cases[] = {
      {"credentials", "GET", "/turn-credentials", "-H 'Origin: https://a.qel.test'", 200},
      {"preflight", "OPTIONS", "/__up", "-H 'Origin: https://a.qel.test'", 204},
      {"unknown path", "GET", "/nothing", "", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Curl() already passes --max-time 60; curl keeps the last value given, so 5 seconds applies.
    // A route stuck behind the uploads would then show as a non-zero curl_exit instead of a slow
    // pass.
    Reply r = Curl(s, c.method, c.target, c.extra + " --max-time 5");
    EXPECT_EQ(r.curl_exit, 0);
    EXPECT_EQ(r.status, c.status);
  }
  // The uploads are ended and reaped here, before `s` is destroyed: its destructor allows 10
  // seconds for the stop, while an upload left alone could run for well over a minute more.
  for (pid_t pid : uploads) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
}

// The speed handlers on another server (as the sensor API mounts them):
// plain HTTP/1.1 and h2c. A download within its time limit comes whole; one
// past it ends the connection, so the client sees the reply cut short
// instead of reading on into whatever follows; HTTP/2 refusals carry no
// Connection header.
TEST(SpeedHandlersTest, MountedOnAnotherServer) {
  http::ServerOptions options;
  options.name = "speed-test";
  // The long limit only ends a failing test (a loaded machine can take
  // seconds over a megabyte). The short one cuts a body that, at the rate
  // the client reads it, needs ten seconds or more.
  http::Handler down = DownloadHandlerWithLimit(60s);
  http::Handler cut = DownloadHandlerWithLimit(100ms);
  // The handlers are captured by copy, so the server does not depend on these locals. Any path
  // other than the two downloads goes to the upload handler, which the HTTP/2 request below relies
  // on.
  auto server = http::Server::Start(options, [down, cut](http::ServerRequest& r,
                                                         http::ResponseWriter& w) {
    if (r.Path() == "/__down") {
      down(r, w);
    } else if (r.Path() == "/cut/__down") {
      cut(r, w);
    } else {
      MeasureUploadHandler(r, w);
    }
  });
  ASSERT_TRUE(server);
  const std::string base = "http://127.0.0.1:" + std::to_string((*server)->Port());
  auto down_reply = Sh("curl -sS -o /dev/null -w '%{size_download}' '" + base +
                      "/__down?bytes=1000000' 2>/dev/null");
  EXPECT_EQ(down_reply.exit_code, 0);
  EXPECT_EQ(down_reply.out, "1000000");
  // Cut short once its bytes are going out; a starved server that had sent
  // nothing yet when the limit came answers 500 instead. Never a whole 200.
  auto cut_reply = Sh("curl -sS --limit-rate 100M --max-time 120 -o /dev/null -w '%{http_code} "
                      "%{size_download}' '" + base + "/cut/__down?bytes=1000000000' 2>/dev/null");
  unsigned status = 0;
  unsigned long long cut_size = 0;
  // Both numbers must be read before the status can choose a branch below; on a shorter output the
  // zeros would be compared instead.
  ASSERT_EQ(std::sscanf(cut_reply.out.c_str(), "%u %llu", &status, &cut_size), 2) << cut_reply.out;
  if (status == 200) {
    EXPECT_EQ(cut_reply.exit_code, 18) << "transfer closed with outstanding read data remaining";
    EXPECT_LT(cut_size, 1000000000ull);
  } else {
    // Without -f curl treats a complete error reply as a success, so the exit code is 0 here and
    // 18 in the other branch.
    EXPECT_EQ(status, 500u);
    EXPECT_EQ(cut_reply.exit_code, 0);
  }
  // Prior knowledge means HTTP/2 without TLS or an upgrade. Twenty bytes are sent against a limit
  // of 10. "-D -" puts the headers in the same output as the body, and HTTP/2 header names are
  // lower case, so one plain search covers each check.
  auto h2 = Sh("printf 12345678901234567890 | curl -sS --http2-prior-knowledge --data-binary @- -D - '" +
              base + "/__up?bytes=10'");
  EXPECT_NE(h2.out.find("HTTP/2 413"), std::string::npos) << h2.out;
  EXPECT_EQ(h2.out.find("connection:"), std::string::npos) << h2.out;
  EXPECT_NE(h2.out.find("{\"received\":10,\"expected\":10}"), std::string::npos) << h2.out;
  EXPECT_TRUE((*server)->Stop(5s));
}

// Walks one limiter through its states. "a" spends its burst of 2 and is refused; 10 seconds
// return one token, which it spends at once; "b" then has one of its two left. Both table places
// now belong to clients that are not full, so "c" is turned away.
TEST(RateLimiterTest, RefillsOnTheClockAndBoundsItsTable) {
  runtime::ManualClock clock;
  RateLimiter limiter({.burst = 2, .interval = 10s, .max_clients = 2}, clock);
  EXPECT_TRUE(limiter.Allow("a"));
  EXPECT_TRUE(limiter.Allow("a"));
  EXPECT_FALSE(limiter.Allow("a"));
  clock.Advance(10s);
  EXPECT_TRUE(limiter.Allow("a"));
  EXPECT_TRUE(limiter.Allow("b"));
  EXPECT_FALSE(limiter.Allow("c")) << "table full of active clients";
  // An empty bucket needs 2 x 10 seconds to fill, so after 30 both "a" and "b" are full again. A
  // full bucket holds nothing worth remembering, and dropping it makes room for "c".
  clock.Advance(30s);
  EXPECT_TRUE(limiter.Allow("c")) << "refilled clients are forgotten";
  // The port is dropped, or every new connection would start with a fresh burst. An IPv4 address
  // mapped into IPv6 is reduced to the plain form, so one client counts once whichever way it is
  // written.
  EXPECT_EQ(RateLimiter::ClientOf("[::ffff:10.1.2.3]:443"), "10.1.2.3");
  EXPECT_EQ(RateLimiter::ClientOf("[2001:db8::1]:443"), "2001:db8::1");
  EXPECT_EQ(RateLimiter::ClientOf("10.1.2.3:5"), "10.1.2.3");
}

// --- Certificates ---------------------------------------------------------

TEST_F(MeasureServerTest, CertificateChoicePerHandshake) {
  // The default handler belongs to the whole process, so the old one is kept and put back at the
  // end, after the server has stopped.
  auto capture = std::make_shared<log::CaptureHandler>(log::Level::kWarn);
  auto old = log::DefaultHandler();
  log::SetDefaultHandler(capture);
  // Atomic because the test changes it while the certificate callback may read it on one of the
  // server's threads.
  std::atomic<bool> web_available{true};
  ServerConfig config = BaseConfig();
  config.WebDomain = "web.servers.qel.test";
  // The callback captures by reference, so the flag and the fixture must outlive the server; the
  // inner block below ends the server first.
  config.GetWebCert = [&](std::string_view name) -> Expected<std::shared_ptr<const tls::Certificate>> {
    if (web_available && name == "web.servers.qel.test") return web_;
    return Unexpected("no web cert for this name");
  };
  {
    RunningServer s(config, pki_);
    struct Case {
      std::string server_name, cn;
    } cases[] = {{"web.servers.qel.test", "web.servers.qel.test"}, {"other.qel.test", "localhost"}};
    for (const auto& c : cases) EXPECT_EQ(PresentedCN(s.port(), c.server_name), c.cn) << c.server_name;
    // "other.qel.test" was answered with the device certificate too, yet nothing was logged: a
    // name that is not the web domain is the normal case and not a fallback.
    EXPECT_TRUE(capture->Find("web cert unavailable, falling back to PKI cert").empty());
    // From here the callback fails for the web domain as well. The handshake must still succeed
    // with the device certificate and leave a single warning.
    web_available = false;
    EXPECT_EQ(PresentedCN(s.port(), "web.servers.qel.test"), "localhost");
    EXPECT_EQ(capture->Find("web cert unavailable, falling back to PKI cert").size(), 1u);
    // A renewed device certificate is presented by the next handshake.
    auto renewed_leaf = ca_.IssueServer({"renewed", {"localhost"}, {"127.0.0.1"}}, "renewed");
    // The renewed leaf covers the same names and differs in its subject, which is what lets
    // PresentedCN see that the running server has switched without a restart.
    s.server().SetPKICert(*tls::Certificate::FromPem(renewed_leaf.chain_pem, renewed_leaf.key_pem));
    EXPECT_EQ(PresentedCN(s.port(), "other.qel.test"), "renewed");
  }
  log::SetDefaultHandler(old);
}

TEST_F(MeasureServerTest, RequireCertChecksClientsAgainstTheProcessPool) {
  TestCa other("Other");
  auto device = ca_.IssueDevice({"sensor-01", {}, {}}, "device");
  auto client_only = ca_.IssueClient({"sensor-02", {}, {}}, "client");
  auto foreign = other.IssueDevice({"sensor-03", {}, {}}, "foreign");
  // The pool is shared by the process, so one left by an earlier test is cleared before this CA
  // goes in, and it is cleared again at the end for the tests that follow. It has to be filled
  // before the server starts taking clients.
  certificates::ResetCACertPoolForTesting();
  ASSERT_TRUE(certificates::InitializeCACertPool(ca_.RootPem()));
  ServerConfig config = BaseConfig();
  config.RequireCert = true;
  {
    RunningServer s(config, pki_);
    struct Case {
      std::string name;
      const IssuedLeaf* leaf;
      bool ok;
    } cases[] = {{"device certificate", &device, true},
                 {"client-only certificate fails the peer check", &client_only, false},
                 {"another CA", &foreign, false},
                 {"no certificate", nullptr, false}};
    for (const auto& c : cases) {
      std::string extra = c.leaf ? "--cert " + c.leaf->chain_path + " --key " + c.leaf->key_path : "";
      Reply r = Curl(s, "GET", "/__down?bytes=3", extra);
      // Only success or failure is compared. In TLS 1.3 the client finishes its side before the
      // server has judged its certificate, so which curl error a refusal ends in depends on
      // timing; it is printed for diagnosis.
      EXPECT_EQ(r.status == 200, c.ok) << c.name << " curl " << r.curl_exit;
    }
  }
  certificates::ResetCACertPoolForTesting();
}

TEST_F(MeasureServerTest, CustomWebCertLoadsChecksAndReloads) {
  async::TaskGroup group("web-cert-test");
  // The four leaves vary where the name stands: in the CN alone, as a wildcard SAN, in a SAN for
  // another domain, and in the right SAN under a new CN, "web2".
  auto cn_only = ca_.IssueServer({"cn.servers.qel.test", {}, {}}, "cn");
  auto wildcard = ca_.IssueServer({"x", {"*.servers.qel.test"}, {}}, "wild");
  auto other = ca_.IssueServer({"other", {"other.qel.test"}, {}}, "other");
  auto web2 = ca_.IssueServer({"web2", {"web.servers.qel.test"}, {}}, "web2");

  auto wild = StartCustomCert(group, wildcard.chain_path, wildcard.key_path);
  ASSERT_FALSE(wild);
  EXPECT_EQ(wild.error().Message(),
            "wildcard certificate \"*.servers.qel.test\" is not supported; use a cert for this "
            "server's hostname");
  auto missing = StartCustomCert(group, ca_.Dir() + "/none.pem", wildcard.key_path);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("loading custom web cert: open ")) << missing.error().Message();
  // This leaf has no SAN, so the domain is taken from its CN.
  auto cn = StartCustomCert(group, cn_only.chain_path, cn_only.key_path);
  ASSERT_TRUE(cn);
  EXPECT_EQ(cn->domain, "cn.servers.qel.test");

  auto web = StartCustomCert(group, web_leaf_.chain_path, web_leaf_.key_path);
  ASSERT_TRUE(web);
  EXPECT_EQ(web->domain, "web.servers.qel.test");
  // Server names are compared without regard to case. Any name but the certificate's own gets an
  // error, not this certificate.
  ASSERT_TRUE(web->get("WEB.servers.qel.test"));
  EXPECT_EQ(web->get("other.qel.test").error().Message(),
            "no custom web cert for server name \"other.qel.test\"");

  // The reload step: unchanged files are not parsed; another domain is
  // refused at every step; the right domain is taken.
  auto first = LoadKeyPairWithHash(web_leaf_.chain_path, web_leaf_.key_path);
  ASSERT_TRUE(first);
  // The reloader watches copies, so the files can be overwritten below without touching the
  // fixture's own pair.
  const std::string cert_file = ca_.Dir() + "/live.pem", key_file = ca_.Dir() + "/live.key";
  WriteFile(cert_file, web_leaf_.chain_pem);
  WriteFile(key_file, web_leaf_.key_pem);
  // The reloader starts from the pair already loaded, and the live files hold the same PEM. The
  // first step therefore finds nothing new, and the parse count stays 0.
  WebCertReloader reloader(cert_file, key_file, "web.servers.qel.test", *first);
  auto original = reloader.Current();
  reloader.ReloadIfChanged();
  EXPECT_EQ(reloader.Parses(), 0);
  // Certificate and key are two separate writes. That is harmless here because this reloader steps
  // only when the test calls it, so no step falls between them.
  WriteFile(cert_file, other.chain_pem);
  WriteFile(key_file, other.key_pem);
  reloader.ReloadIfChanged();
  reloader.ReloadIfChanged();
  // Had the refused pair been remembered as seen, the second step would have skipped it and the
  // count would be 1.
  EXPECT_EQ(reloader.Parses(), 2) << "a refused pair is compared again at every step";
  // This compares pointers: the certificate in use is still the very same object, not an equal
  // copy loaded again.
  EXPECT_EQ(reloader.Current(), original);
  WriteFile(cert_file, web2.chain_pem);
  WriteFile(key_file, web2.key_pem);
  reloader.ReloadIfChanged();
  // The new leaf is accepted because its SAN is the expected domain, although its CN is "web2";
  // that CN shows that the swap took place.
  EXPECT_EQ(reloader.Current()->SubjectCommonName(), "web2");
  EXPECT_TRUE(group.Stop(5s).Ok());
}

// --- HTTP/3 with Chromium ---------------------------------------------------

std::string Spki(const std::string& cert_path) {
  // Computes the key pin in the form Chromium's flag takes: Base64 of the SHA-256 of the DER
  // public key. A 32-byte hash is 44 characters in Base64, so the cut drops just the trailing
  // newline; if openssl fails the result is empty.
  return Sh("openssl x509 -in " + cert_path +
            " -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | "
            "base64")
      .out.substr(0, 44);
}

// Chromium fetches https://<name>:<port>/<path> forced onto QUIC, trusting
// only the certificate whose key is `spki`; the page text it saw.
std::string ChromiumH3(const std::string& dir, const std::string& name, uint16_t port,
                       const std::string& spki, const std::string& path) {
  std::string origin = name + ":" + std::to_string(port);
  // Home and XDG directories point into the test's own directory, so the browser neither reads nor
  // changes the settings of the user running the tests.
  std::string env = "env HOME=" + dir + " XDG_CONFIG_HOME=" + dir + "/xdg XDG_CACHE_HOME=" + dir +
                    "/xdg XDG_DATA_HOME=" + dir + "/xdg ";
  // The certificate exemption covers the given key alone. If the server presents another one,
  // Chromium shows an error page instead of the reply, and that is how a caller learns which
  // certificate was used. The resolver rule sends the name to loopback, and the timeout ends a
  // browser that hangs.
  std::string cmd = env +
                    "timeout 60 chromium --headless=new --no-sandbox --disable-gpu --no-first-run "
                    "--user-data-dir=" + dir + "/prof-" + name + " --origin-to-force-quic-on=" + origin +
                    " --host-resolver-rules='MAP " + name + " 127.0.0.1' --ignore-certificate-errors-spki-list=" +
                    spki + " --dump-dom 'https://" + origin + path + "' 2>/dev/null";
  return Sh(cmd).out;
}

TEST_F(MeasureServerTest, Http3AnswersOKWithTheSameCertificateChoice) {
  ServerConfig config = BaseConfig();
  config.WebDomain = "web.servers.qel.test";
  config.GetWebCert = [&](std::string_view name) -> Expected<std::shared_ptr<const tls::Certificate>> {
    if (name == "web.servers.qel.test") return web_;
    return Unexpected("no web cert");
  };
  RunningServer s(config, pki_);
  // Each row pairs a name with the leaf whose key is pinned, so a page can load only if the server
  // chose that leaf for that name.
  struct Case {
    std::string name, spki_of, path;
    bool ok;
  } cases[] = {
      {"web.servers.qel.test", web_leaf_.chain_path, "/any/path?x=1", true},
      {"localhost", pki_leaf_.chain_path, "/", true},
      // The web certificate is not what "localhost" is answered with.
      {"localhost", web_leaf_.chain_path, "/", false},
  };
  for (const auto& c : cases) {
    std::string dom = ChromiumH3(ca_.Dir(), c.name, s.port(), Spki(c.spki_of), c.path);
    // The angle brackets make sure that "OK" is the whole text of an element in the dumped page,
    // not two letters somewhere in an error page.
    EXPECT_EQ(dom.find(">OK<") != std::string::npos, c.ok) << c.name << ": " << dom;
  }
  // A renewed device certificate is what the next QUIC handshake presents.
  auto renewed_leaf = ca_.IssueServer({"renewed", {"localhost"}, {"127.0.0.1"}}, "renewed");
  s.server().SetPKICert(*tls::Certificate::FromPem(renewed_leaf.chain_pem, renewed_leaf.key_pem));
  std::string dom = ChromiumH3(ca_.Dir(), "localhost", s.port(), Spki(renewed_leaf.chain_path), "/");
  EXPECT_NE(dom.find(">OK<"), std::string::npos) << dom;
}

TEST_F(MeasureServerTest, StartReportsAListenerThatCannotOpenAfterTheOtherEnds) {
  // The UDP port is taken: HTTPS serves until the end, then Start fails.
  uint16_t port = FreeTcpUdpPort();
  // TCP and UDP ports are separate, so holding the UDP one leaves HTTPS free to open the same
  // number while QUIC cannot.
  int u = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ServerConfig config = BaseConfig();
  config.ListenAddress = "127.0.0.1";
  // RunningServer is not used because the test picks the port itself and has to cancel the context
  // at a chosen moment.
  Server server(std::move(config));
  server.SetPKICert(pki_);
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  async::TaskGroup group("start-test");
  // Empty until Start returns. The task writes it and the test reads it only after the group has
  // stopped, so the two never touch it at once.
  std::optional<Status> result;
  group.Run("start", [&]() -> Status {
    result = server.Start(ctx, port);
    return Ok();
  });
  // The port is reported once HTTPS is open. The check after it shows that the failed UDP listener
  // has not ended Start.
  ASSERT_TRUE(Eventually([&] { return server.Port() == port; }));
  EXPECT_FALSE(server.Done().IsDone());
  cancel();
  ASSERT_TRUE(server.Done().WaitFor(10s));
  EXPECT_TRUE(group.Stop(5s).Ok());
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  // The text is searched for, not compared whole, because the port and the system's error follow
  // it.
  EXPECT_NE(result->error().Message().find("1 error(s) occurred:\nerror[1]:\nlisten udp 127.0.0.1:"),
            std::string::npos)
      << result->error().Message();
  close(u);
}

// --- TURN through the supervised coturn -------------------------------------

class TurnRelayTest : public MeasureServerTest {
 protected:
  // uclient's allocation through the relay to peer:3480; true when every
  // message came back.
  bool Relays(const std::string& user, const std::string& password, const std::string& peer) {
    // Wrong credentials or a refused peer can keep the client trying, so the timeout bounds each
    // negative case at 20 seconds.
    auto c = Sh("timeout 20 turnutils_uclient -n 3 -m 1 -l 64 -u '" + user + "' -w '" + password +
               "' -e " + peer + " -r 3480 203.0.113.1 2>&1");
    // Both lines must be present: zero loss alone is not enough without the client's closing
    // summary, so a run that was cut off or never got its allocation counts as a failure.
    return c.out.find("Total lost packets 0 (0.000000%)") != std::string::npos &&
           c.out.find("Total transmit time") != std::string::npos;
  }
};

TEST_F(TurnRelayTest, AllocatesWithRouteCredentialsRefusesInternalPeersAndComesBack) {
  // The namespace must be entered before any process or socket is made, so that they start inside
  // it. As the first local it is also destroyed last, after the relay's group and the peers.
  anyping::testing::ScopedNetns ns;
  ASSERT_TRUE(ns.ok());
  // Public-looking addresses for the relay and an allowed peer, and peers
  // in the ranges the relay must refuse.
  // On a link of their own: coturn listens on no address of loopback's.
  ASSERT_EQ(anyping::testing::Sh("ip link add qv0 type veth peer name qv1 && ip link set qv0 up && "
                                 "ip link set qv1 up && ip addr add 203.0.113.1/24 dev qv0 && "
                                 "ip addr add 198.51.100.7/24 dev qv0 && ip addr add 10.9.9.9/24 dev qv0"),
            0);
  std::vector<std::unique_ptr<anyping::testing::Process>> peers;
  for (std::string ip : {"198.51.100.7", "10.9.9.9", "127.0.0.1"}) {
    peers.push_back(std::make_unique<anyping::testing::Process>(
        std::vector<std::string>{"turnutils_peer", "-L", ip, "-p", "3480"}, "/dev/null"));
  }
  const std::string secret = "relay-secret-for-tests";
  async::TaskGroup group("turn-test");
  auto relay = StartTURN(group, {.shared_secret = secret, .host = "203.0.113.1",
                                 .parent_dir = ca_.Dir()});
  ASSERT_TRUE(relay) << relay.error().Message();
  EXPECT_EQ((*relay)->RelayAddresses(), std::vector<std::string>{"203.0.113.1"});
  // The secret is in a 0600 file, not on the command line.
  struct stat st;
  ASSERT_EQ(stat((*relay)->ConfigFile().c_str(), &st), 0);
  // The mask removes the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string cmdline = ReadFile("/proc/" + std::to_string((*relay)->Pid()) + "/cmdline");
  EXPECT_EQ(cmdline.find(secret), std::string::npos);

  ServerConfig config = BaseConfig();
  // The route signs with this secret and the relay checks with its own copy. They share nothing
  // else, so both must be given the same one.
  config.TURN = {secret, "203.0.113.1"};
  // Credentials made on this clock expire at now - 61 + 60, one second before they are even
  // fetched.
  runtime::ManualClock expired_clock(std::chrono::system_clock::now() - 61s);
  // Starts a server just for one request and stops it before returning; the credentials go on
  // working because the relay needs only the secret to check them.
  auto fetch = [&](ServerConfig c) {
    RunningServer s(std::move(c), pki_);
    Reply r = Curl(s, "GET", "/turn-credentials", "-H 'Origin: https://app.qel.test'");
    auto field = [&](const std::string& key) {
      auto at = r.body.find("\"" + key + "\":\"");
      if (at == std::string::npos) return std::string();
      // Skips the opening quote, the key and the three characters ":" that follow it: for
      // "username" that is 8 + 4 = 12, the first character of the value. A missing field gives an
      // empty string.
      at += key.size() + 4;
      return r.body.substr(at, r.body.find('"', at) - at);
    };
    return std::make_pair(field("username"), field("credential"));
  };
  auto [user, password] = fetch(config);
  ASSERT_FALSE(user.empty());
  EXPECT_TRUE(Relays(user, password, "198.51.100.7"));
  EXPECT_FALSE(Relays(user, password, "10.9.9.9")) << "private peers are refused";
  EXPECT_FALSE(Relays(user, password, "127.0.0.1")) << "loopback peers are refused";
  EXPECT_FALSE(Relays(user, password + "x", "198.51.100.7"));
  // Credentials made 61 seconds ago have lived past their 60.
  config.Clock = &expired_clock;
  auto [old_user, old_password] = fetch(config);
  EXPECT_FALSE(Relays(old_user, old_password, "198.51.100.7"));

  // A relay that dies is started again.
  pid_t first = (*relay)->Pid();
  ASSERT_EQ(kill(first, SIGKILL), 0);
  // The count shows that a second process was started, and the non-zero pid that it is running
  // now; the pid is needed again below.
  ASSERT_TRUE(Eventually([&] { return (*relay)->Starts() == 2 && (*relay)->Pid() != 0; }, 15s));
  // A started process may not have its port open yet, so the exchange itself is tried again every
  // 200 ms. Using the first credentials also shows that the new process was given the same secret.
  EXPECT_TRUE(Eventually([&] { return Relays(user, password, "198.51.100.7"); }, 15s, 200ms));
  pid_t second = (*relay)->Pid();
  EXPECT_TRUE(group.Stop(15s).Ok());
  // Signal 0 is not delivered; it only asks whether the process exists. A zombie would still
  // count, so a failure here means that the relay was reaped as well.
  EXPECT_NE(kill(second, 0), 0) << "the relay stops with its group";
}

TEST_F(TurnRelayTest, StartFailures) {
  // The namespace has port numbers of its own, so 3478 is taken only when a case below takes it.
  anyping::testing::ScopedNetns ns;
  ASSERT_TRUE(ns.ok());
  async::TaskGroup group("turn-fail-test");
  // The IPv4 port is taken.
  int u = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(3478);
  ASSERT_EQ(bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  auto taken = StartTURN(group, {.shared_secret = "s", .host = "127.0.0.1", .parent_dir = ca_.Dir()});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().Message(),
            "TURN: IPv4: bind udp4 0.0.0.0:3478: address already in use");
  // Released so that the next cases fail for their own reason and not for this one.
  close(u);
  // Only an IPv6 relay address, and its port cannot be opened.
  int u6 = socket(AF_INET6, SOCK_DGRAM, 0);
  int one = 1;
  // Without this flag the socket could hold the IPv4 port as well, and the case is meant to block
  // IPv6 alone.
  setsockopt(u6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_port = htons(3478);
  ASSERT_EQ(bind(u6, reinterpret_cast<sockaddr*>(&a6), sizeof a6), 0);
  auto capture = std::make_shared<log::CaptureHandler>(log::Level::kWarn);
  auto old = log::DefaultHandler();
  log::SetDefaultHandler(capture);
  // The host is an IPv6 address, so there is no IPv4 relay address to carry on with: the warning
  // is logged and the start still fails.
  auto v6 = StartTURN(group, {.shared_secret = "s", .host = "2001:db8::1", .parent_dir = ca_.Dir()});
  // The handler is put back before the assertion that can leave the test, or later tests would log
  // into this capture.
  log::SetDefaultHandler(old);
  close(u6);
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().Message(), "TURN: no listeners could be bound");
  EXPECT_EQ(capture->Find("TURN: IPv6 unavailable, continuing with IPv4 only").size(), 1u);
  // No relay binary.
  auto none = StartTURN(group, {.shared_secret = "s", .host = "127.0.0.1", .binary = "/nonexistent/turnserver",
                                .parent_dir = ca_.Dir()});
  ASSERT_FALSE(none);
  // Both ports are free again by now, so only the missing binary can stop the start. Just the
  // prefix is checked, as the rest comes from the failed exec.
  EXPECT_TRUE(none.error().Message().starts_with("TURN: failed to create server: exec "));
  EXPECT_TRUE(group.Stop(5s).Ok());
}

}  // namespace
}  // namespace qel::measureserver
