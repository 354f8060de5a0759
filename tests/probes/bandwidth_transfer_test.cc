// The measurement transfers' own HTTP/1.1 client against real servers on
// loopback: our HTTPS server mounting the measurement server's handlers (and
// misbehaving ones), plain-TCP peers that cut, reset or script their answers.
#include "probes/bandwidth/transfer_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <optional>

#include "foundation/async/task_group.h"
#include "net/http/client.h"
#include "net/tls/context.h"
#include "probes/bandwidth/random_reader.h"
#include "probes/bandwidth/tester_client.h"
#include "probes/bandwidth/transfer_conn.h"
#include "probes/bandwidth_peer_testing.h"
#include "support/eventually.h"
#include "support/free_port.h"
#include "support/test_ca.h"

namespace qel::bandwidth {
namespace {

using namespace std::chrono_literals;
using qel::testing::Eventually;
using qel::testing::IssuedLeaf;
using qel::testing::TestCa;
using testing::CuttingPeer;
using testing::SpeedPeer;

class TransferClientTest : public ::testing::Test {
 protected:
  TransferClientTest()
      : leaf_(ca_.IssueServer({"localhost", {"localhost"}, {"127.0.0.1"}}, "peer")),
        peer_(leaf_.chain_pem, leaf_.key_pem),
        plain_peer_("", "") {
    config_.AdditionalRootCAs = std::make_shared<const tls::CaPool>(*tls::CaPool::FromPem(ca_.RootPem()));
  }

  std::string Url(const std::string& path) const { return peer_.Url("localhost", path); }

  // A GET whose body bytes are counted.
  static TransferRequest Get(const std::string& url, int64_t* counted) {
    TransferRequest r;
    r.url = url;
    r.on_body = [counted](std::string_view chunk) -> Status {
      *counted += static_cast<int64_t>(chunk.size());
      return Ok();
    };
    return r;
  }

  // A POST of `size` random bytes, declared or chunked.
  static TransferRequest Post(const std::string& url, int64_t size, bool declare) {
    TransferRequest r;
    r.method = "POST";
    r.url = url;
    auto random = std::make_shared<RandomReader>(size, 0ns);
    r.body = [random](std::span<char> out) -> Expected<size_t> { return random->Read(out); };
    if (declare) r.body_length = size;
    return r;
  }

  TestCa ca_;
  IssuedLeaf leaf_;
  SpeedPeer peer_;
  SpeedPeer plain_peer_;
  Config config_;
};

// Downloads and uploads (declared and chunked) carry the right bytes and
// share one connection, over TLS and over plain TCP.
TEST_F(TransferClientTest, ExchangesShareOneConnection) {
  ASSERT_TRUE(peer_.ok() && plain_peer_.ok());
  struct Case {
    std::string base;
    SpeedPeer* peer;
  } cases[] = {
      {Url("/ok"), &peer_},
      {"http://127.0.0.1:" + std::to_string(plain_peer_.port()) + "/ok", &plain_peer_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    TransferClient client(config_);
    int64_t counted = 0;
    auto got = client.Do(runtime::Background(), Get(c.base + "/__down?bytes=3000000", &counted));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->status_code, 200);
    EXPECT_EQ(counted, 3'000'000);
    EXPECT_EQ(got->header.Get("X-Qel-Server-PoP"), "tst1");
    EXPECT_FALSE(got->reused_connection);
    EXPECT_EQ(got->cipher.empty(), c.peer != &peer_);

    auto up = client.Do(runtime::Background(), Post(c.base + "/__up?bytes=2000000", 2'000'000, true));
    ASSERT_TRUE(up) << up.error().Message();
    EXPECT_EQ(up->status_code, 200);
    EXPECT_TRUE(up->reused_connection);
    auto chunked =
        client.Do(runtime::Background(), Post(c.base + "/__up?bytes=1500000", 1'500'000, false));
    ASSERT_TRUE(chunked) << chunked.error().Message();
    EXPECT_EQ(chunked->status_code, 200);
    EXPECT_TRUE(chunked->reused_connection);
    EXPECT_EQ(client.IdleConnections(), 1u);

    auto seen = c.peer->Seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/ok/__down?bytes=3000000");
    EXPECT_EQ(seen[0].proto, "HTTP/1.1");
    EXPECT_FALSE(seen[0].header.Has("Accept-Encoding"));
    EXPECT_EQ(seen[1].method, "POST");
    EXPECT_EQ(seen[1].header.Get("Content-Length"), "2000000");
    EXPECT_EQ(seen[2].header.Get("Transfer-Encoding"), "chunked");
    EXPECT_FALSE(seen[2].header.Has("Content-Length"));
  }
}

// "<length> <FNV-1a 64>" of bytes, as the peer's /digest answers.
std::string Digest(std::string_view bytes) {
  uint64_t hash = 14695981039346656037ull;
  for (char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return std::to_string(bytes.size()) + " " + std::to_string(hash);
}

// A body given as views goes out byte for byte, declared or chunked, over
// TLS and plain TCP: pieces as large as asked, pieces cut short where the
// shared block wraps, and views of a few bytes each (many small chunks).
TEST_F(TransferClientTest, BodyViewsArriveByteForByte) {
  ASSERT_TRUE(peer_.ok() && plain_peer_.ok());
  const std::string bases[] = {
      Url("/digest"), "http://127.0.0.1:" + std::to_string(plain_peer_.port()) + "/digest"};
  struct Case {
    int64_t size;
    size_t most;  // the largest view handed out at a time
  } cases[] = {{0, kTransferChunk}, {1, kTransferChunk}, {2'500'000, kTransferChunk},
               {1'000'000, kTransferChunk}, {70'000, 777}};
  for (const std::string& base : bases) {
    TransferClient client(config_);
    for (const Case& c : cases) {
      for (bool declare : {true, false}) {
        SCOPED_TRACE(base + " size " + std::to_string(c.size) +
                     (declare ? " declared" : " chunked"));
        std::string expected(static_cast<size_t>(c.size), '\0');
        if (c.size > 0) RandomReader(c.size, 0ns).Read(expected);
        // (A reader's limit of 0 is none: the empty body ends at once.)
        auto random = std::make_shared<RandomReader>(c.size, 0ns);
        TransferRequest r;
        r.method = "POST";
        r.url = base + "/__up";
        r.body_view = [random, c](size_t max) -> Expected<std::string_view> {
          if (c.size == 0) return std::string_view();
          return random->Next(std::min(max, c.most));
        };
        if (declare) r.body_length = c.size;
        std::string answer;
        r.on_body = [&](std::string_view chunk) -> Status {
          answer += chunk;
          return Ok();
        };
        auto got = client.Do(runtime::Background(), std::move(r));
        ASSERT_TRUE(got) << got.error().Message();
        EXPECT_EQ(got->status_code, 200);
        EXPECT_EQ(answer, Digest(expected));
      }
    }
    // Every exchange ended cleanly: one connection carried them all.
    EXPECT_EQ(client.IdleConnections(), 1u);
  }
}

// Writes marked as followed by more hold part-filled segments back (the
// socket is corked) and the last write lets them go: a message that ended
// corked would wait up to 200 ms for its last bytes. The bytes arrive
// whole either way, over plain TCP and over TLS.
TEST_F(TransferClientTest, WritesWithMoreToComeCorkUntilTheLast) {
  ASSERT_TRUE(peer_.ok() && plain_peer_.ok());
  for (bool tls_on : {false, true}) {
    SCOPED_TRACE(tls_on ? "TLS" : "plain");
    DialOptions options;
    options.not_sent_low_water = kNotSentLowWater;
    options.server_name = "localhost";
    if (tls_on) {
      tls::ClientSettings settings;
      settings.alpn = {"http/1.1"};
      settings.additional_roots = *config_.AdditionalRootCAs;
      settings.host = "localhost";
      auto made = tls::NewClientContext(settings);
      ASSERT_TRUE(made) << made.error().Message();
      options.tls = *made;
    }
    // A guard against a hang, not a timing check.
    auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), 60s, runtime::RealClock());
    runtime::ContextWaker waker(ctx);
    const uint16_t port = tls_on ? peer_.port() : plain_peer_.port();
    auto conn = TransferConn::Dial(waker, "127.0.0.1", std::to_string(port), options);
    ASSERT_TRUE(conn) << conn.error().Message();
    EXPECT_EQ((*conn)->NotSentLowWater(), kNotSentLowWater);
    const int64_t size = 1'000'001;
    std::string body(static_cast<size_t>(size), '\0');
    RandomReader(size, 0ns).Read(body);
    const std::string head = "POST /digest/__up HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                             "Content-Length: " + std::to_string(size) + "\r\n\r\n";
    ASSERT_TRUE((*conn)->Write(waker, head, true, true));
    EXPECT_TRUE((*conn)->Corked());
    std::string_view rest = body;
    while (rest.size() > 300'000) {
      ASSERT_TRUE((*conn)->Write(waker, rest.substr(0, 300'000), true, true));
      rest.remove_prefix(300'000);
      EXPECT_TRUE((*conn)->Corked());
    }
    ASSERT_TRUE((*conn)->Write(waker, rest, true, false));
    EXPECT_FALSE((*conn)->Corked());
    std::string answer;
    char buf[4096];
    while (answer.find(Digest(body)) == std::string::npos) {
      auto n = (*conn)->Read(waker, buf);
      ASSERT_TRUE(n) << n.error().Message();
      ASSERT_GT(*n, 0u) << answer;
      answer.append(buf, *n);
    }
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    cancel();
  }
}

// A body view that delivers fewer bytes than the declared length fails the
// request, as a short reader does.
TEST_F(TransferClientTest, ShortBodyViewFails) {
  ASSERT_TRUE(peer_.ok());
  TransferClient client(config_);
  auto random = std::make_shared<RandomReader>(1000, 0ns);
  TransferRequest r;
  r.method = "POST";
  r.url = Url("/digest/__up");
  r.body_view = [random](size_t max) -> Expected<std::string_view> { return random->Next(max); };
  r.body_length = 5000;
  auto got = client.Do(runtime::Background(), std::move(r));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find("http: ContentLength=5000 with Body length 1000"),
            std::string::npos)
      << got.error().Message();
}

// A new connection beside a busy one resumes the TLS session of the first
// rather than paying a whole handshake.
TEST_F(TransferClientTest, ANewConnectionResumesTheSession) {
  ASSERT_TRUE(peer_.ok());
  TransferClient client(config_);
  int64_t counted = 0;
  auto first = client.Do(runtime::Background(), Get(Url("/ok/__down?bytes=100000"), &counted));
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_FALSE(first->resumed_session);
  // While the idle connection carries a second download, a third needs a
  // connection of its own.
  std::optional<Expected<TransferResponse>> third;
  TransferRequest second = Get(Url("/ok/__down?bytes=100000"), &counted);
  second.on_body = [&](std::string_view) -> Status {
    if (!third) {
      int64_t ignored = 0;
      third = client.Do(runtime::Background(), Get(Url("/ok/__down?bytes=1000"), &ignored));
    }
    return Ok();
  };
  auto got = client.Do(runtime::Background(), std::move(second));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->reused_connection);
  ASSERT_TRUE(third.has_value());
  ASSERT_TRUE(*third) << third->error().Message();
  EXPECT_FALSE((*third)->reused_connection);
  EXPECT_TRUE((*third)->resumed_session);
}

// Six downloads at once use six connections; four are kept afterwards.
TEST_F(TransferClientTest, KeepsAtMostFourIdleConnections) {
  ASSERT_TRUE(peer_.ok());
  TransferClient client(config_);
  std::atomic<int> receiving{0};
  std::atomic<int> ok{0};
  async::TaskGroup group("transfer-test");
  for (int i = 0; i < 6; ++i) {
    group.Run("download", [&]() -> Status {
      TransferRequest r;
      r.url = Url("/ok/__down?bytes=200000");
      bool first = true;
      r.on_body = [&](std::string_view) -> Status {
        if (first) {
          first = false;
          ++receiving;
          // Every download holds its connection until all six have one.
          (void)Eventually([&] { return receiving.load() == 6; }, 20s);
        }
        return Ok();
      };
      if (client.Do(runtime::Background(), std::move(r))) ++ok;
      return Ok();
    });
  }
  ASSERT_TRUE(Eventually([&] { return ok.load() == 6; }, 60s));
  (void)group.Stop(10s);
  EXPECT_EQ(client.IdleConnections(), kMaxIdlePerHost);
}

// A chunked answer with an extension and a trailer is read whole, and the
// connection is reused for the next exchange.
TEST_F(TransferClientTest, ReadsAChunkedAnswer) {
  CuttingPeer peer(
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nTrailer-Field: x\r\n\r\n",
      2);
  TransferClient client(config_);
  for (bool reused : {false, true}) {
    std::string body;
    TransferRequest r;
    r.url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/";
    r.on_body = [&](std::string_view chunk) -> Status {
      body += chunk;
      return Ok();
    };
    auto got = client.Do(runtime::Background(), std::move(r));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(body, "hello world");
    EXPECT_EQ(got->reused_connection, reused);
  }
  EXPECT_EQ(peer.connections(), 1);
}

// Each way an exchange fails names its cause; failures once the answer's
// header was in are marked as body reads.
TEST_F(TransferClientTest, FailuresNameTheirCause) {
  ASSERT_TRUE(peer_.ok());
  TestCa other_ca;
  IssuedLeaf other_leaf = other_ca.IssueServer({"localhost", {"localhost"}, {"127.0.0.1"}}, "other");
  SpeedPeer stranger(other_leaf.chain_pem, other_leaf.key_pem);
  CuttingPeer cut(1'000'000, 400'000);
  CuttingPeer reset(0, 0, /*reset=*/true);
  CuttingPeer garbage("SSH-2.0-OpenSSH\r\n\r\n", 1);
  struct Case {
    std::string name, url;
    bool skip_roots;
    std::string want;  // a part of the message
    bool body_read;
    const Error* is;
  } cases[] = {
      {"refused", "http://127.0.0.1:" + std::to_string(qel::testing::FreePort()) + "/__down?bytes=10", false,
       "connect: connection refused", false, nullptr},
      {"another CA", stranger.Url("localhost", "/ok/__down?bytes=10"), false,
       "failed to verify certificate against system or additional root CAs", false, nullptr},
      {"no trusted roots", Url("/ok/__down?bytes=10"), true, "tls: failed to verify certificate",
       false, nullptr},
      {"cut short", "http://127.0.0.1:" + std::to_string(cut.port()) + "/__down?bytes=1000000",
       false, "unexpected EOF", true, &http::kErrUnexpectedEOF},
      {"cut short over TLS", Url("/short/__down?bytes=1000000"), false, "", true, nullptr},
      {"reset", "http://127.0.0.1:" + std::to_string(reset.port()) + "/__down?bytes=10", false,
       "connection reset by peer", false, &http::kErrConnectionReset},
      {"not HTTP", "http://127.0.0.1:" + std::to_string(garbage.port()) + "/", false,
       "malformed HTTP response", false, nullptr},
      {"other scheme", "ftp://127.0.0.1/x", false, "unsupported protocol scheme", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = config_;
    if (c.skip_roots) config.AdditionalRootCAs.reset();
    TransferClient client(config);
    int64_t counted = 0;
    auto got = client.Do(runtime::Background(), Get(c.url, &counted));
    ASSERT_FALSE(got);
    const std::string message = got.error().Message();
    EXPECT_TRUE(message.starts_with("Get \"")) << message;
    EXPECT_NE(message.find(c.want), std::string::npos) << message;
    EXPECT_EQ(http::BodyReadError(got.error()).has_value(), c.body_read) << message;
    if (c.is != nullptr) {
      EXPECT_TRUE(Is(got.error(), *c.is)) << message;
    }
    EXPECT_EQ(client.IdleConnections(), 0u);
  }
}

// A caller that gives up ends a body that has slowed to a trickle at once;
// the server sees the client go.
TEST_F(TransferClientTest, CancellingEndsASlowBodyAtOnce) {
  ASSERT_TRUE(peer_.ok());
  TransferClient client(config_);
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  std::atomic<int64_t> counted{0};
  std::optional<Expected<TransferResponse>> got;
  std::atomic<bool> finished{false};
  async::TaskGroup group("transfer-cancel");
  group.Run("download", [&]() -> Status {
    TransferRequest r;
    r.url = Url("/trickle/__down?bytes=2000000");
    r.on_body = [&](std::string_view chunk) -> Status {
      counted += static_cast<int64_t>(chunk.size());
      return Ok();
    };
    got = client.Do(ctx, std::move(r));
    finished = true;
    return Ok();
  });
  ASSERT_TRUE(Eventually([&] { return counted.load() >= 1'000'000 && peer_.stalled() == 1; }, 30s));
  cancel();
  ASSERT_TRUE(Eventually([&] { return finished.load(); }, 10s));
  (void)group.Stop(10s);
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(*got);
  EXPECT_TRUE(Is(got->error(), runtime::kCanceled)) << got->error().Message();
  EXPECT_TRUE(http::BodyReadError(got->error()).has_value());
  EXPECT_EQ(client.IdleConnections(), 0u);
  EXPECT_TRUE(Eventually([&] { return peer_.ActiveRequests() == 0; }));
}

}  // namespace
}  // namespace qel::bandwidth
