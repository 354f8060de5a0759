// Our client and servers against real peers from Debian: curl, nghttpd,
// h2load and openssl s_server, on loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "net/http/client.h"
#include "net/http/server.h"
#include "net/http_testing.h"

namespace qel::http {
namespace {

using testing::Pki;
using testing::RunProcess;

// Answers "<proto> <method> <peer CN> <body length>".
void Describe(ServerRequest& r, ResponseWriter& w) {
  // A body that cannot be read is reported as length 0, just like an empty one, so the upload
  // cases expect the exact number of bytes sent.
  auto body = r.ReadAll(1 << 20);
  w.header().Set("Content-Type", "text/plain");
  (void)w.Write(r.proto + " " + r.method + " " + r.peer_common_name + " " +
                std::to_string(body ? body->size() : 0));
}

// Without a client certificate the common name is empty, which leaves two spaces in a row:
// "HTTP/2.0 GET  0". Giving curl --data-binary turns the request into a POST, and "abcdef" then
// counts as 6.
TEST(RealPeers, CurlAgainstOurTlsServer) {
  Pki pki;
  ServerOptions o = testing::TlsServerOptions(pki);
  // The certificate is asked for but not demanded: the first four cases present none and must
  // still succeed, while one that is presented has to chain to client_roots.
  o.tls->client_auth = tls::ClientAuth::kRequest;
  o.tls->client_roots = pki.roots;
  auto server = testing::MustStart(o, Describe);
  // curl checks the host name against the server's certificate, so the URL says localhost rather
  // than the numeric address.
  std::string url = "https://localhost:" + std::to_string(server->Port()) + "/describe";
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{"--http2"}, "HTTP/2.0 GET  0"},
      {{"--http1.1"}, "HTTP/1.1 GET  0"},
      {{"--http2", "--data-binary", "abcdef"}, "HTTP/2.0 POST  6"},
      {{"--http1.1", "--data-binary", "abcdef"}, "HTTP/1.1 POST  6"},
      {{"--http2", "--cert", pki.client1.chain_path, "--key", pki.client1.key_path},
       "HTTP/2.0 GET sensor-01 0"},
      {{"--http1.1", "--cert", pki.client2.chain_path, "--key", pki.client2.key_path},
       "HTTP/1.1 GET sensor-02 0"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {"curl", "-sS", "--cacert", pki.ca.RootPath()};
    // The case's options go between the common ones and the URL, which stays last.
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back(url);
    auto res = RunProcess(argv);
    EXPECT_EQ(res.exit_code, 0) << res.err;
    EXPECT_EQ(res.out, c.want);
  }
  // A client certificate from an unknown authority is refused.
  qel::testing::TestCa other("Other");
  // curl still trusts our server through pki's root here, so the failure can only come from the
  // server rejecting the client's chain.
  auto stranger = other.IssueClient({.common_name = "stranger"});
  auto res = RunProcess({"curl", "-sS", "--http2", "--cacert", pki.ca.RootPath(), "--cert",
                         stranger.chain_path, "--key", stranger.key_path, url});
  // The exact exit code is left open: in TLS 1.3 a client may finish its side of the handshake
  // before it learns that its certificate was refused, so curl can fail at different points.
  EXPECT_NE(res.exit_code, 0);
}

TEST(RealPeers, CurlAgainstOurPlainServer) {
  ServerOptions o;
  auto server = testing::MustStart(o, Describe);
  std::string url = "http://127.0.0.1:" + std::to_string(server->Port()) + "/";
  // There is no ALPN on a plain connection, so curl starts straight away with the HTTP/2 preface.
  // The same port must also take the HTTP/1.1 requests below.
  auto h2c = RunProcess({"curl", "-sS", "--http2-prior-knowledge", url});
  EXPECT_EQ(h2c.out, "HTTP/2.0 GET  0") << h2c.err;
  auto h1 = RunProcess({"curl", "-sS", "--http1.1", "--data-binary", "xyz", url});
  EXPECT_EQ(h1.out, "HTTP/1.1 POST  3") << h1.err;
  // Chunked upload (unknown length).
  auto chunked = RunProcess({"curl", "-sS", "--http1.1", "-H", "Transfer-Encoding: chunked",
                             "--data-binary", "0123456789", url});
  // The 10 counts the decoded data; chunk sizes and line ends must not show up in the handler's
  // body.
  EXPECT_EQ(chunked.out, "HTTP/1.1 POST  10") << chunked.err;
}

// Streams the request body back as it arrives, with its length when the
// request announced one (else chunked, on HTTP/1.1).
void StreamEcho(ServerRequest& r, ResponseWriter& w) {
  // The response head precedes the body, so the length has to be set before the first Write.
  if (r.content_length) w.header().Set("Content-Length", std::to_string(*r.content_length));
  char buf[100000];  // an odd size: reads and writes straddle records and batches
  while (true) {
    // A read of 0 is the end of the body. A failed read also stops the echo, and the file
    // comparison or curl's exit code then shows the missing rest.
    auto n = r.Read(buf);
    if (!n || *n == 0) return;
    // Just the n bytes read are passed on; the rest of buf is stale or uninitialised.
    if (!w.Write(std::string_view(buf, *n))) return;
  }
}

TEST(RealPeers, CurlMovesLargeBodiesIntactThroughOurTlsServer) {
  Pki pki;
  auto server = testing::MustStart(testing::TlsServerOptions(pki), StreamEcho);
  // Bytes that differ from offset to offset, so that a lost, doubled or
  // reordered piece anywhere shows.
  const std::string sent = pki.ca.Dir() + "/sent";
  const std::string got = pki.ca.Dir() + "/got";
  {
    // 7,352,377 bytes take at least 74 reads of 100,000, and the last one cannot fill the buffer,
    // so a short final piece is covered too.
    std::string data(7 * 1024 * 1024 + 12345, '\0');
    // An xorshift generator needs a nonzero state, since zero would yield zeros for ever. The
    // fixed seed gives the same file on each run.
    uint64_t x = 88172645463325252ull;
    for (char& c : data) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x);
    }
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // curl opens it.
    std::ofstream(sent, std::ios::binary) << data;
  }
  std::string url = "https://localhost:" + std::to_string(server->Port()) + "/echo";
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"HTTP/1.1 with a length", {"--http1.1"}},
      {"HTTP/1.1 chunked", {"--http1.1", "-H", "Transfer-Encoding: chunked"}},
      {"HTTP/2", {"--http2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, output left by the previous case could make cmp pass although the current one
    // wrote nothing.
    std::filesystem::remove(got);
    // --fail turns an HTTP error status into a nonzero exit code, and --data-binary sends the
    // file's bytes unchanged, newlines included.
    std::vector<std::string> argv = {"curl", "-sS", "--fail", "--cacert", pki.ca.RootPath(),
                                     "--data-binary", "@" + sent, "-o", got};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back(url);
    auto res = RunProcess(argv);
    ASSERT_EQ(res.exit_code, 0) << res.err;
    auto cmp = RunProcess({"cmp", sent, got});
    EXPECT_EQ(cmp.exit_code, 0) << cmp.out << cmp.err;
  }
}

class Nghttpd : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, so each gets its own nghttpd, port and document root.
  // The files must exist before the process starts.
  void SetUp() override {
    root_ = pki_.ca.Dir() + "/www";
    std::filesystem::create_directories(root_);
    std::ofstream(root_ + "/small.txt") << "hello from nghttpd\n";
    port_ = testing::FreePort();
    // nghttpd wants the leaf and key as files; the chain file holds the leaf first.
    server_ = std::make_unique<testing::ChildProcess>(std::vector<std::string>{
        "nghttpd", "-a", "127.0.0.1", "-d", root_, std::to_string(port_), pki_.server.key_path,
        pki_.server.chain_path});
    // A fatal failure in SetUp makes gtest skip the test body, so no test talks to a peer that is
    // not listening.
    ASSERT_TRUE(testing::WaitForPort(port_)) << "nghttpd did not start";
  }
  // The path must begin with a slash, as it is appended directly to the port.
  std::string Url(std::string_view path) const {
    return "https://localhost:" + std::to_string(port_) + std::string(path);
  }

  Pki pki_;
  std::string root_;
  int port_ = 0;
  // Declared last and so destroyed first, while pki_, whose directory holds the served files,
  // still exists.
  std::unique_ptr<testing::ChildProcess> server_;
};

TEST_F(Nghttpd, OurHttp2OnlyClientGetsItsFile) {
  auto client = Client::New({.version = VersionPolicy::kHttp2Only,
                             .min_tls13 = true,
                             .roots = pki_.roots,
                             .use_system_roots = false});
  ASSERT_TRUE(client.has_value());
  auto r = (*client)->Do(runtime::Background(), {.url = Url("/small.txt")});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->http_version, 20);
  EXPECT_EQ(r->status, "200 OK");
  EXPECT_EQ(r->body, "hello from nghttpd\n");
  // An HTTP error status is still a successful Do: the result has a value and the status tells of
  // the 404.
  auto missing = (*client)->Do(runtime::Background(), {.url = Url("/nothing")});
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, "404 Not Found");
  // Trust only the system's roots: the test CA is unknown there.
  auto strict = Client::New({.version = VersionPolicy::kHttp2Only});
  // The message is checked as well, so that a refused connection or another unrelated failure does
  // not pass for a rejected certificate.
  auto refused = (*strict)->Do(runtime::Background(), {.url = Url("/small.txt")});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Message().find("tls: failed to verify certificate"), std::string::npos)
      << refused.error().Message();
}

TEST(RealPeers, Http2OnlyClientRefusesAnHttp1OnlyServer) {
  Pki pki;
  int port = testing::FreePort();
  // openssl s_server speaks HTTP/1.0 for -www and offers no ALPN at all.
  testing::ChildProcess s_server({"openssl", "s_server", "-quiet", "-accept",
                                  "127.0.0.1:" + std::to_string(port), "-cert",
                                  pki.server.chain_path, "-cert_chain", pki.server.chain_path,
                                  "-key", pki.server.key_path, "-www"});
  ASSERT_TRUE(testing::WaitForPort(port));
  auto client = Client::New({.version = VersionPolicy::kHttp2Only,
                             .roots = pki.roots,
                             .use_system_roots = false});
  // The roots match, so the certificate is no obstacle; what is missing is the agreement on
  // HTTP/2, and the client must report that rather than fall back.
  auto r = (*client)->Do(runtime::Background(),
                         {.url = "https://localhost:" + std::to_string(port) + "/"});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), kErrNotHttp2)) << r.error().Message();
  // The same server answers a client that accepts HTTP/1.x.
  auto any = Client::New({.roots = pki.roots, .use_system_roots = false});
  // Success here shows that the server and its certificate work, so the refusal above was due to
  // the version policy.
  auto ok = (*any)->Do(runtime::Background(),
                       {.url = "https://localhost:" + std::to_string(port) + "/"});
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->status_code, 200);
}

TEST(RealPeers, H2loadThousandConcurrentStreams) {
  Pki pki;
  ServerOptions o = testing::TlsServerOptions(pki);
  // Matches h2load's -m 1000; with a lower limit the peer would hold back and fewer streams would
  // be open at once.
  o.max_concurrent_streams = 1000;
  // Two connections with 1000 streams each can have 2000 requests outstanding, which is the size
  // given to the queue.
  o.queue_limit = 2000;
  auto server = testing::MustStart(o, [](ServerRequest&, ResponseWriter& w) {
    (void)w.Write("ok");
  });
  auto res = RunProcess({"h2load", "-n", "4000", "-c", "2", "-m", "1000",
                         "https://127.0.0.1:" + std::to_string(server->Port()) + "/"});
  EXPECT_EQ(res.exit_code, 0) << res.err;
  EXPECT_NE(res.out.find("4000 total, 4000 started, 4000 done, 4000 succeeded"), std::string::npos)
      << res.out;
  // h2load also counts 3xx answers as succeeded, so the 2xx count is checked separately.
  EXPECT_NE(res.out.find("status codes: 4000 2xx"), std::string::npos) << res.out;
  EXPECT_TRUE(server->Stop(std::chrono::seconds(1)).has_value());
}

}  // namespace
}  // namespace qel::http
