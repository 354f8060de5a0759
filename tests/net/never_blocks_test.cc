// Handlers that never block, answered on the server's network thread, against
// curl over HTTP/1.1 and HTTP/2, TLS and plain: which requests run there,
// which still go to the worker pool, and that such a handler's response is
// never held back by the bounds that make a worker's writes wait.
#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "net/http/server.h"
#include "net/http_testing.h"

namespace qel::http {
namespace {

using testing::Pki;
using testing::RunProcess;

std::string ThreadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Answers "<thread> <method> <body length>"; "/big" writes 3 MiB in 64 KiB
// pieces, "/throw" throws.
void Answer(ServerRequest& r, ResponseWriter& w) {
  // The handler is told where it runs.
  EXPECT_EQ(r.on_network_thread, ThreadName() == "http:nb-io") << r.Path();
  auto body = r.ReadAll(1 << 20);
  if (r.Path() == "/throw") throw std::runtime_error("handler gave up");
  if (r.Path() == "/big") {
    std::string piece(64 * 1024, 'b');
    for (int i = 0; i < 48; ++i) {
      if (!w.Write(piece)) return;
    }
    return;
  }
  (void)w.Write(ThreadName() + " " + r.method + " " +
                (body ? std::to_string(body->size()) : body.error().Message()));
}

// Everything but "/blocking" is declared never to block.
ServerOptions Options(const Pki& pki, bool tls) {
  ServerOptions o = tls ? testing::TlsServerOptions(pki) : ServerOptions{};
  o.name = "nb";
  o.never_blocks = [](const ServerRequest& r) { return r.Path() != "/blocking"; };
  // Far below the big response: a worker's writes would wait on these.
  o.body_buffer = 16 * 1024;
  o.max_buffered_output = 64 * 1024;
  return o;
}

std::vector<std::string> Curl(const Pki& pki, bool tls, int port, const std::string& path,
                              std::vector<std::string> args) {
  std::vector<std::string> argv = {"curl", "-sS", "-m", "20"};
  if (tls) {
    argv.push_back("--cacert");
    argv.push_back(pki.ca.RootPath());
  }
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(std::string(tls ? "https://localhost:" : "http://127.0.0.1:") +
                 std::to_string(port) + path);
  return argv;
}

TEST(NeverBlocks, BodilessRequestsAreAnsweredOnTheNetworkThread) {
  Pki pki;
  struct Case {
    const char* name;
    bool tls;
    std::vector<std::string> args;
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {"HTTP/2 over TLS", true, {"--http2"}, "/", "http:nb-io GET 0"},
      {"HTTP/1.1 over TLS", true, {"--http1.1"}, "/", "http:nb-io GET 0"},
      {"h2c", false, {"--http2-prior-knowledge"}, "/", "http:nb-io GET 0"},
      {"plain HTTP/1.1", false, {"--http1.1"}, "/", "http:nb-io GET 0"},
      {"HTTP/1.1 HEAD", false, {"--http1.1", "-I"}, "/", ""},
      // A body still to come would have to be waited for: the pool.
      {"HTTP/2 POST", true, {"--http2", "--data-binary", "abc"}, "/", "nb-w POST 3"},
      {"h2c POST", false, {"--http2-prior-knowledge", "--data-binary", "abc"}, "/", "nb-w POST 3"},
      {"HTTP/1.1 POST", false, {"--http1.1", "--data-binary", "abcd"}, "/", "nb-w POST 4"},
      // Not declared never to block.
      {"HTTP/2 blocking path", true, {"--http2"}, "/blocking", "nb-w GET 0"},
      {"HTTP/1.1 blocking path", false, {"--http1.1"}, "/blocking", "nb-w GET 0"},
  };
  for (bool tls : {true, false}) {
    auto server = testing::MustStart(Options(pki, tls), Answer);
    for (const Case& c : cases) {
      if (c.tls != tls) continue;
      SCOPED_TRACE(c.name);
      auto res = RunProcess(Curl(pki, tls, server->Port(), c.path, c.args));
      EXPECT_EQ(res.exit_code, 0) << res.err;
      if (std::string(c.name) == "HTTP/1.1 HEAD") {
        EXPECT_NE(res.out.find("HTTP/1.1 200 OK"), std::string::npos) << res.out;
      } else {
        EXPECT_EQ(res.out, c.want);
      }
    }
    EXPECT_TRUE(server->Stop(std::chrono::seconds(5)).has_value());
  }
}

// The response is buffered whole, past the per-request and the server-wide
// bounds (waiting for room would hold the very thread that makes it), and
// still reaches the client intact; a handler that throws gets its 500 and the
// server goes on.
TEST(NeverBlocks, LargeResponsesAndFailuresOnTheNetworkThread) {
  Pki pki;
  struct Case {
    const char* name;
    bool tls;
    std::vector<std::string> args;
    std::string path;
    std::string want;  // status and size downloaded
  };
  const Case cases[] = {
      {"3 MiB over HTTP/2 with TLS", true, {"--http2"}, "/big", "200 3145728"},
      {"3 MiB over HTTP/1.1 with TLS", true, {"--http1.1"}, "/big", "200 3145728"},
      {"3 MiB over h2c", false, {"--http2-prior-knowledge"}, "/big", "200 3145728"},
      {"3 MiB over plain HTTP/1.1", false, {"--http1.1"}, "/big", "200 3145728"},
      {"throwing, HTTP/2", true, {"--http2"}, "/throw", "500 0"},
      {"throwing, HTTP/1.1", false, {"--http1.1"}, "/throw", "500 0"},
      {"after the failures", false, {"--http2-prior-knowledge"}, "/", "200 16"},
  };
  for (bool tls : {true, false}) {
    auto server = testing::MustStart(Options(pki, tls), Answer);
    for (const Case& c : cases) {
      if (c.tls != tls) continue;
      SCOPED_TRACE(c.name);
      std::vector<std::string> args = c.args;
      args.insert(args.end(), {"-o", "/dev/null", "-w", "%{http_code} %{size_download}"});
      auto res = RunProcess(Curl(pki, tls, server->Port(), c.path, args));
      EXPECT_EQ(res.exit_code, 0) << res.err;
      EXPECT_EQ(res.out, c.want);
    }
    EXPECT_EQ(server->ActiveRequests(), 0u);
    EXPECT_TRUE(server->Stop(std::chrono::seconds(5)).has_value());
  }
}

}  // namespace
}  // namespace qel::http
