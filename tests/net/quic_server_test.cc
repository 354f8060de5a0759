// The HTTP/3 server's handlers against our own QUIC client on loopback:
// handlers on the worker pool (a slow one holds nobody else), request bodies
// read under flow control, streamed responses, the queue limit, a client
// that goes away mid-request and the graceful stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "foundation/runtime/clock.h"
#include "net/h3_frames.h"
#include "net/quic/client.h"
#include "net/quic/server.h"
#include "support/eventually.h"
#include "support/test_ca.h"

namespace qel::quic {
namespace {

using namespace std::chrono_literals;
using qel::testing::Eventually;
using testing::DataFrameHead;
using testing::Pattern;
using testing::PatternByte;
using testing::ReadResponse;
using testing::RequestHeaders;

// A gate handlers wait at until the test opens it (or their request ends).
class Gate {
 public:
  void Open() {
    {
      std::lock_guard l(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // True when opened, false when `ctx` ended first.
  bool Wait(const runtime::Context& ctx) {
    std::unique_lock l(mu_);
    while (!open_) {
      if (ctx.Err()) return false;
      cv_.wait_for(l, 10ms);
    }
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

struct H3Fixture {
  qel::testing::TestCa ca{"qel h3 server test CA"};
  qel::testing::IssuedLeaf leaf = ca.IssueServer({.ip_addresses = {"127.0.0.1"}});
  runtime::Context ctx;
  runtime::CancelFunc cancel;
  std::unique_ptr<Server> server;

  explicit H3Fixture(std::chrono::seconds limit = 120s) {
    auto [c, cf] = runtime::WithTimeout(runtime::Background(), limit, runtime::RealClock());
    ctx = c;
    cancel = cf;
  }
  ~H3Fixture() { cancel(); }

  void Start(ServerConfig sc) {
    sc.cert_pem = leaf.chain_pem;
    sc.key_pem = leaf.key_pem;
    auto s = Server::Listen("127.0.0.1:0", std::move(sc));
    ASSERT_TRUE(s) << s.error().Message();
    server = std::move(*s);
  }
  std::shared_ptr<Connection> Dial() {
    ClientConfig c;
    c.server_name = "127.0.0.1";
    c.extra_roots_pem = ca.RootPem();
    auto conn = quic::Dial(ctx, "127.0.0.1:" + std::to_string(server->Port()), c);
    EXPECT_TRUE(conn) << conn.error().Message();
    return conn ? *conn : nullptr;
  }
  // Sends a bodiless request on a new stream of `conn`.
  std::shared_ptr<Stream> Request(Connection& conn, std::string_view method,
                                  std::string_view path) {
    auto st = conn.OpenStream(ctx);
    EXPECT_TRUE(st) << st.error().Message();
    if (!st) return nullptr;
    EXPECT_TRUE((*st)->Write(RequestHeaders(method, path)));
    EXPECT_TRUE((*st)->CloseWrite());
    return *st;
  }
};

// A handler that takes long holds neither the loop nor the other workers:
// requests on other connections (and on its own) are answered meanwhile.
TEST(QuicServerTest, SlowHandlerDoesNotDelayOtherRequests) {
  H3Fixture f;
  Gate gate;
  std::atomic<int> slow_running{0};
  ServerConfig sc;
  sc.workers = 2;
  sc.serve = [&](http::ServerRequest& r, http::ResponseWriter& w) {
    if (r.Path() == "/slow") {
      ++slow_running;
      if (!gate.Wait(r.Context())) return;
      (void)w.Write("slow done");
      return;
    }
    w.header().Set("X-Proto", r.proto);
    (void)w.Write("fast " + r.method);
  };
  f.Start(std::move(sc));
  auto slow_conn = f.Dial();
  auto other_conn = f.Dial();
  ASSERT_TRUE(slow_conn && other_conn);
  auto slow = f.Request(*slow_conn, "GET", "/slow");
  ASSERT_TRUE(Eventually([&] { return slow_running == 1; }));
  struct Case {
    Connection* conn;
    const char* method;
    std::string body;
  } cases[] = {{other_conn.get(), "GET", "fast GET"},
               {other_conn.get(), "POST", "fast POST"},
               {slow_conn.get(), "GET", "fast GET"},
               {other_conn.get(), "HEAD", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto st = f.Request(*c.conn, c.method, "/fast");
    ASSERT_TRUE(st);
    auto resp = ReadResponse(*st, f.ctx);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, c.body);
  }
  // Only the slow one still runs once the others' streams have closed.
  EXPECT_TRUE(Eventually([&] { return f.server->ActiveRequests() == 1; }));
  gate.Open();
  auto resp = ReadResponse(*slow, f.ctx);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->body, "slow done");
  EXPECT_TRUE(f.server->Stop(10s));
}

// A 10 MB upload read by the handler a kilobyte at a time: the client is
// held by the stream's window, so the bytes the client got rid of never run
// far ahead of what the handler has read, and every byte arrives in order.
TEST(QuicServerTest, UploadIsReadUnderFlowControl) {
  H3Fixture f;
  constexpr uint64_t kTotal = 10 * 1024 * 1024;
  std::atomic<uint64_t> handed{0};  // bytes the client's Send has returned for
  std::atomic<uint64_t> most_ahead{0};
  ServerConfig sc;
  sc.serve = [&](http::ServerRequest& r, http::ResponseWriter& w) {
    uint64_t got = 0;
    bool in_order = true;
    char buf[1024];
    while (true) {
      auto n = r.Read(buf);
      if (!n) {
        w.WriteHeader(400);
        (void)w.Write(n.error().Message());
        return;
      }
      if (*n == 0) break;
      for (size_t i = 0; i < *n; ++i) in_order &= buf[i] == PatternByte(got + i);
      got += *n;
      const uint64_t sent = handed.load();
      if (sent > got) {
        uint64_t ahead = sent - got;
        uint64_t prev = most_ahead.load();
        while (ahead > prev && !most_ahead.compare_exchange_weak(prev, ahead)) {
        }
      }
    }
    (void)w.Write(std::to_string(got) + (in_order ? " in order" : " out of order") + " " +
                  r.header.Get("content-length"));
  };
  f.Start(std::move(sc));
  auto conn = f.Dial();
  ASSERT_TRUE(conn);
  auto st = conn->OpenStream(f.ctx);
  ASSERT_TRUE(st);
  auto& stream = **st;
  // A PUT announcing its length ("content-length" is static entry 4).
  std::string head;
  {
    std::string block = {0x00, 0x00, char(0xc0 | 21), char(0xc0 | 23)};
    block += char(0x51) + testing::QpackLiteral("/upload");
    block += char(0x50) + testing::QpackLiteral("127.0.0.1");
    block += char(0x54) + testing::QpackLiteral(std::to_string(kTotal));
    head = testing::Varint(0x01) + testing::Varint(block.size()) + block;
  }
  ASSERT_TRUE(stream.Send(f.ctx, head + DataFrameHead(kTotal)));
  for (uint64_t off = 0; off < kTotal; off += 64 * 1024) {
    ASSERT_TRUE(stream.Send(f.ctx, Pattern(off, 64 * 1024)));
    handed = off + 64 * 1024;
  }
  ASSERT_TRUE(stream.CloseWrite());
  auto resp = ReadResponse(stream, f.ctx);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, std::to_string(kTotal) + " in order " + std::to_string(kTotal));
  // The stream window (256 KiB) plus the client's own send buffer and one
  // write: a tenth of the upload at most, never the whole of it.
  EXPECT_LE(most_ahead.load(), 1024u * 1024u);
  EXPECT_TRUE(f.server->Stop(10s));
}

// A 50 MB response written in 16 KiB writes streams out whole, in order,
// through a response buffer far smaller than it.
TEST(QuicServerTest, LargeResponseStreams) {
  H3Fixture f;
  constexpr uint64_t kTotal = 50 * 1024 * 1024;
  std::atomic<bool> failed{false};
  ServerConfig sc;
  sc.serve = [&](http::ServerRequest&, http::ResponseWriter& w) {
    w.header().Set("Content-Length", std::to_string(kTotal));
    for (uint64_t off = 0; off < kTotal; off += 16 * 1024) {
      if (!w.Write(Pattern(off, 16 * 1024))) {
        failed = true;
        return;
      }
    }
  };
  f.Start(std::move(sc));
  auto conn = f.Dial();
  ASSERT_TRUE(conn);
  auto st = f.Request(*conn, "GET", "/download");
  ASSERT_TRUE(st);
  bool in_order = true;
  auto resp = ReadResponse(*st, f.ctx, 0, [&](uint64_t off, std::string_view bytes) {
    for (size_t i = 0; i < bytes.size() && in_order; ++i) {
      in_order = bytes[i] == PatternByte(off + i);
    }
  });
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body_bytes, kTotal);
  EXPECT_TRUE(in_order);
  EXPECT_FALSE(failed);
  EXPECT_TRUE(f.server->Stop(10s));
}

// A handler that fails after part of its response went out: the client's
// stream is reset at once, not left waiting for bytes that never come (the
// fixture's context ends the wait sooner than the connection's idle timeout
// of 30 s would).
TEST(QuicServerTest, HandlerFailingMidResponseResetsTheStream) {
  H3Fixture f(20s);
  ServerConfig sc;
  sc.serve = [&](http::ServerRequest&, http::ResponseWriter& w) {
    w.header().Set("Content-Length", std::to_string(10 * 1024 * 1024));
    // More than the exchange buffers, so the head is surely out.
    for (uint64_t off = 0; off < 4 * 1024 * 1024; off += 16 * 1024) {
      if (!w.Write(Pattern(off, 16 * 1024))) return;
    }
    throw std::runtime_error("source went away");
  };
  f.Start(std::move(sc));
  auto conn = f.Dial();
  ASSERT_TRUE(conn);
  auto st = f.Request(*conn, "GET", "/download");
  ASSERT_TRUE(st);
  auto resp = ReadResponse(*st, f.ctx, 0, [](uint64_t, std::string_view) {});
  ASSERT_FALSE(resp) << "a broken response was read as whole";
  EXPECT_FALSE(f.ctx.Err()) << "the stream was left hanging: " << resp.error().Message();
  EXPECT_TRUE(f.server->Stop(10s));
}

// One worker and room for one waiting request: the third request at once is
// answered 503 while the first two are served in turn.
TEST(QuicServerTest, QueueBeyondItsLimitIsAnswered503) {
  H3Fixture f;
  Gate gate;
  std::atomic<int> running{0};
  ServerConfig sc;
  sc.workers = 1;
  sc.queue_limit = 1;
  sc.serve = [&](http::ServerRequest& r, http::ResponseWriter& w) {
    ++running;
    if (!gate.Wait(r.Context())) return;
    (void)w.Write("served");
  };
  f.Start(std::move(sc));
  auto conn = f.Dial();
  ASSERT_TRUE(conn);
  auto first = f.Request(*conn, "GET", "/1");
  ASSERT_TRUE(Eventually([&] { return running == 1; }));
  auto second = f.Request(*conn, "GET", "/2");  // waits for the worker
  ASSERT_TRUE(Eventually([&] { return f.server->ActiveRequests() == 2; }));
  auto third = f.Request(*conn, "GET", "/3");
  auto refused = ReadResponse(*third, f.ctx);
  ASSERT_TRUE(refused) << refused.error().Message();
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, "server busy");
  gate.Open();
  for (auto* st : {first.get(), second.get()}) {
    auto resp = ReadResponse(*st, f.ctx);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, "served");
  }
  EXPECT_EQ(running, 2);
  EXPECT_TRUE(f.server->Stop(10s));
}

// A client that goes away mid-upload ends its request: the handler waiting
// for more body sees a failure, and the request stops counting.
TEST(QuicServerTest, ClientGoneEndsItsRequest) {
  H3Fixture f;
  std::atomic<int> reading{0};
  std::promise<std::string> outcome;
  ServerConfig sc;
  sc.serve = [&](http::ServerRequest& r, http::ResponseWriter&) {
    char buf[256];
    ++reading;
    while (true) {
      auto n = r.Read(buf);
      if (!n) {
        // The read fails as the request ends; its context is told on the
        // same path, possibly a moment later.
        const bool done = Eventually([&] { return r.Context().IsDone(); }, 5s);
        outcome.set_value(n.error().Message() + (done ? " (context done)" : ""));
        return;
      }
      if (*n == 0) {
        outcome.set_value("end of body");
        return;
      }
    }
  };
  f.Start(std::move(sc));
  auto conn = f.Dial();
  ASSERT_TRUE(conn);
  auto st = conn->OpenStream(f.ctx);
  ASSERT_TRUE(st);
  ASSERT_TRUE((*st)->Send(f.ctx, RequestHeaders("POST", "/upload") + DataFrameHead(1 << 20) +
                                     Pattern(0, 1000)));
  ASSERT_TRUE(Eventually([&] { return reading == 1; }));
  conn->CloseWithError(0, "gone");
  auto got = outcome.get_future();
  ASSERT_EQ(got.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(got.get(), "http: request ended (context done)");
  EXPECT_TRUE(Eventually([&] { return f.server->ActiveRequests() == 0; }));
  EXPECT_TRUE(f.server->Stop(10s));
}

// Stop lets a request in flight finish within the deadline, answers those
// that arrive meanwhile 503, and cuts one that outlives the deadline: its
// handler sees its request end and the client sees the connection closed.
TEST(QuicServerTest, StopWaitsForRequestsUntilItsDeadline) {
  struct Case {
    const char* name;
    bool finishes;  // the handler finishes once the test lets it
    std::chrono::nanoseconds deadline;
  } cases[] = {{"finishes within the deadline", true, 60s},
               {"outlives the deadline", false, 300ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    H3Fixture f;
    Gate gate;
    std::atomic<int> running{0};
    std::atomic<bool> write_failed{false};
    ServerConfig sc;
    sc.serve = [&](http::ServerRequest& r, http::ResponseWriter& w) {
      if (r.Path() != "/long") {
        (void)w.Write("short");
        return;
      }
      ++running;
      if (c.finishes) {
        gate.Wait(r.Context());
      } else {
        r.Context().WaitFor(60s);  // ends only when the request is cut
      }
      if (!w.Write("long done")) write_failed = true;
    };
    f.Start(std::move(sc));
    auto conn = f.Dial();
    ASSERT_TRUE(conn);
    auto long_req = f.Request(*conn, "GET", "/long");
    ASSERT_TRUE(Eventually([&] { return running == 1; }));
    auto stopped = std::async(std::launch::async, [&] { return f.server->Stop(c.deadline); });
    // Once stopping, a new request is refused: the stop has begun.
    ASSERT_TRUE(Eventually([&] {
      auto st = f.Request(*conn, "GET", "/short");
      if (!st) return true;
      auto resp = ReadResponse(*st, f.ctx);
      return !resp || resp->status == 503;
    }));
    gate.Open();
    auto got = stopped.get();
    auto resp = ReadResponse(*long_req, f.ctx);
    if (c.finishes) {
      EXPECT_TRUE(got) << got.error().Message();
      ASSERT_TRUE(resp) << resp.error().Message();
      EXPECT_EQ(resp->status, 200);
      EXPECT_EQ(resp->body, "long done");
      EXPECT_FALSE(write_failed);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(Is(got.error(), runtime::kDeadlineExceeded));
      // The long request, and maybe a refused one whose stream is not closed yet.
      EXPECT_EQ(got.error().Message().rfind("quic: server stopped with ", 0), 0u)
          << got.error().Message();
      EXPECT_FALSE(resp) << "the request was cut";
      EXPECT_TRUE(write_failed) << "the handler saw its request end";
    }
    // Either way the clients are told the server closed their connection.
    EXPECT_TRUE(conn->Context().WaitFor(10s));
    EXPECT_TRUE(f.server->Stop(1s)) << "a second stop is a no-op";
    f.server->Close();
  }
}

}  // namespace
}  // namespace qel::quic
