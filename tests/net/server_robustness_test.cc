// The server against hostile or broken peers: malformed requests, oversized
// headers, garbage instead of TLS or HTTP/2, a client that stops reading, and
// more requests than workers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "net/http/client.h"
#include "net/http/server.h"
#include "net/http_testing.h"

namespace qel::http {
namespace {

using testing::RawConn;

void Ok(ServerRequest& r, ResponseWriter& w) {
  auto body = r.ReadAll(1 << 20);
  (void)w.Write(body ? "ok " + std::to_string(body->size()) : "body failed");
}

TEST(ServerRobustness, MalformedHttp1RequestsGetAnErrorAndTheServerGoesOn) {
  std::atomic<int> handled{0};
  ServerOptions o;
  o.http2 = false;
  o.max_header_bytes = 8 * 1024;
  auto server = testing::MustStart(o, [&](ServerRequest& r, ResponseWriter& w) {
    ++handled;
    Ok(r, w);
  });
  struct Case {
    const char* name;
    std::string request;
    const char* want_status_line;
  };
  const Case cases[] = {
      {"not HTTP", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"no Host", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad version", "GET / HTTP/9.9\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"two lengths", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"field without colon", "GET / HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"bad target", "GET nothing HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"NUL in field", [] {
         static const char kRaw[] = "GET / HTTP/1.1\r\nHost: x\r\nX: a\0b\r\n\r\n";
         return std::string(kRaw, sizeof kRaw - 1);
       }(),
       "HTTP/1.1 400 Bad Request"},
      {"oversized header",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"oversized, never ending", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'a'),
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(server->Port());
    ASSERT_TRUE(conn.connected());
    conn.Send(c.request);
    std::string reply = conn.ReadAll();
    EXPECT_TRUE(reply.starts_with(c.want_status_line)) << reply.substr(0, 80);
    EXPECT_NE(reply.find("Connection: close"), std::string::npos);
  }
  EXPECT_EQ(handled.load(), 0);

  // Pipelined valid requests, and a broken chunked body, after all that.
  RawConn conn(server->Port());
  conn.Send(
      "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
      "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n");
  std::string reply = conn.ReadAll();
  EXPECT_NE(reply.find("ok 0"), std::string::npos) << reply;
  EXPECT_NE(reply.find("ok 3"), std::string::npos) << reply;
  EXPECT_EQ(reply.find("ok", reply.find("ok 3") + 1), std::string::npos)
      << "a broken body must not be answered as complete";
}

TEST(ServerRobustness, GarbageInsteadOfTlsOrHttp2) {
  testing::Pki pki;
  auto tls_server = testing::MustStart(testing::TlsServerOptions(pki), Ok);
  auto plain_server = testing::MustStart({}, Ok);
  const std::pair<int, std::string> cases[] = {
      {tls_server->Port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
      {tls_server->Port(), std::string(5000, '\x16')},
      // An h2c preface followed by a frame of an unknown type with a silly length.
      {plain_server->Port(),
       std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\xff\xff\xff\x01\x00\x00\x00\x00\x01", 9) +
           std::string(100, 'x')},
      // The preface followed by garbage where SETTINGS must come.
      {plain_server->Port(), "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\nhello there, not a frame"},
  };
  for (const auto& [port, data] : cases) {
    RawConn conn(port);
    conn.Send(data);
    conn.ReadAll();  // returns once the server has closed
  }
  // Both still serve.
  auto client = *Client::New({.roots = pki.roots, .use_system_roots = false});
  auto r = client->Do(runtime::Background(),
                      {.url = "https://localhost:" + std::to_string(tls_server->Port()) + "/"});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  auto res = testing::RunProcess(
      {"curl", "-sS", "--http2-prior-knowledge",
       "http://127.0.0.1:" + std::to_string(plain_server->Port()) + "/"});
  EXPECT_EQ(res.out, "ok 0") << res.err;
}

TEST(ServerRobustness, ClientThatStopsReadingIsCutOffWithBoundedBuffers) {
  ServerOptions o;
  o.http2 = false;
  o.body_buffer = 64 * 1024;
  o.io_timeout = std::chrono::milliseconds(200);
  std::promise<std::pair<size_t, bool>> outcome;
  auto server = testing::MustStart(o, [&](ServerRequest&, ResponseWriter& w) {
    std::string chunk(64 * 1024, 'z');
    size_t written = 0;
    bool failed = false;
    for (int i = 0; i < 1024; ++i) {  // 64 MiB, far more than the socket holds
      if (!w.Write(chunk)) {
        failed = true;
        break;
      }
      written += chunk.size();
    }
    outcome.set_value({written, failed});
  });
  RawConn conn(server->Port(), 4096);
  conn.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  auto result = outcome.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto [written, failed] = result.get();
  EXPECT_TRUE(failed) << "the handler's write must fail once the client is cut off";
  EXPECT_LT(written, size_t{16} << 20) << "the server must not buffer what the client won't read";
}

TEST(ServerRobustness, FullQueueAnswers503) {
  ServerOptions o;
  o.workers = 1;
  o.queue_limit = 1;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0};
  auto server = testing::MustStart(o, [&](ServerRequest&, ResponseWriter& w) {
    ++started;
    released.wait();
    (void)w.Write("done");
  });
  auto client = *Client::New({.version = VersionPolicy::kHttp11Only});
  std::string url = "http://127.0.0.1:" + std::to_string(server->Port()) + "/";
  auto first = std::async(std::launch::async, [&] { return client->Do(runtime::Background(), {.url = url}); });
  while (started.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto second = std::async(std::launch::async, [&] { return client->Do(runtime::Background(), {.url = url}); });
  // The second waits in the queue; the third finds it full.
  while (server->ActiveRequests() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto third = client->Do(runtime::Background(), {.url = url});
  ASSERT_TRUE(third.has_value()) << third.error().Message();
  EXPECT_EQ(third->status, "503 Service Unavailable");
  release.set_value();
  EXPECT_EQ(first.get()->body, "done");
  EXPECT_EQ(second.get()->body, "done");
}

// A response with its length whose last bytes left before its handler
// returned: it is complete when the handler returns, and the keep-alive
// connection goes on to its next request (it used to stay on the finished
// one for ever, reading nothing, and held the server's stop).
TEST(ServerRobustness, ResponseWhoseBytesLeftBeforeItsHandlerReturnedEnds) {
  std::promise<void> body_seen;
  std::shared_future<void> seen = body_seen.get_future().share();
  auto server = testing::MustStart({}, [seen](ServerRequest& r, ResponseWriter& w) {
    if (r.Path() != "/first") {
      (void)w.Write("second");
      return;
    }
    w.header().Set("Content-Length", "5");
    (void)w.Write("hello");
    w.Flush();
    // Returns only once the client has every byte.
    seen.wait_for(std::chrono::seconds(10));
  });
  testing::RawConn c(server->Port());
  ASSERT_TRUE(c.Send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string first = c.ReadUntil("hello");
  EXPECT_NE(first.find("Content-Length: 5\r\n"), std::string::npos) << first;
  body_seen.set_value();
  ASSERT_TRUE(c.Send("GET /second HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string second = c.ReadUntil("second");
  EXPECT_NE(second.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << second;
  EXPECT_NE(second.find("second"), std::string::npos) << second;
  EXPECT_TRUE(server->Stop(std::chrono::seconds(5)).has_value());
}

TEST(ServerRobustness, HandlerExceptionGives500) {
  auto server = testing::MustStart({}, [](ServerRequest&, ResponseWriter& w) {
    w.header().Set("X-Lost", "yes");
    throw std::runtime_error("boom");
  });
  auto client = *Client::New({});
  for (auto v : {VersionPolicy::kHttp11Only, VersionPolicy::kAny}) {
    auto c = *Client::New({.version = v});
    auto r = c->Do(runtime::Background(),
                   {.url = "http://127.0.0.1:" + std::to_string(server->Port()) + "/"});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->status_code, 500);
    EXPECT_FALSE(r->header.Has("X-Lost"));
  }
}

// A handler that fails after part of its response went out: the client must
// see the response cut short at once (the connection closed, or the stream
// reset), not wait for bytes that never come; for a chunked body the closing
// chunk must not go out, or the client would take the part for the whole.
TEST(ServerRobustness, HandlerFailingMidResponseEndsItForTheClient) {
  ServerOptions o;
  o.io_timeout = std::chrono::seconds(120);  // only the handler's failure may end it
  auto server = testing::MustStart(o, [](ServerRequest& r, ResponseWriter& w) {
    if (r.Path() == "/length") w.header().Set("Content-Length", "10000000");
    // More than the exchange buffers, so the head and the first bytes are
    // surely out when the handler fails.
    const std::string chunk(64 * 1024, 'x');
    for (int i = 0; i < 128; ++i) {
      if (!w.Write(chunk)) return;
    }
    throw std::runtime_error("source went away");
  });
  struct Case {
    const char* name;
    const char* version_flag;
    const char* path;
  };
  const Case cases[] = {
      {"HTTP/1.1 with a length", "--http1.1", "/length"},
      {"HTTP/1.1 chunked", "--http1.1", "/chunked"},
      {"HTTP/2", "--http2-prior-knowledge", "/length"},
      {"HTTP/2 without a length", "--http2-prior-knowledge", "/chunked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // curl's exit 28 is its own time limit: the response was left hanging.
    auto result = testing::RunProcess({"curl", "-sS", "--max-time", "30", c.version_flag, "-o",
                                       "/dev/null", "-w", "%{size_download}",
                                       "http://127.0.0.1:" + std::to_string(server->Port()) +
                                           c.path});
    EXPECT_NE(result.exit_code, 0) << result.out;
    EXPECT_NE(result.exit_code, 28) << result.err;
  }
  EXPECT_TRUE(server->Stop(std::chrono::seconds(5)).has_value());
}

}  // namespace
}  // namespace qel::http
