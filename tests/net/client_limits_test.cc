// Our HTTP client against a misbehaving server: bodies past the caller's
// limit, failures after the headers, secrets in URLs, and the caller's own
// check of the server's chain.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "net/http/client.h"
#include "net/http/server.h"
#include "net/http_testing.h"
#include "support/eventually.h"

namespace qel::http {
namespace {

using testing::Pki;
using testing::TlsServerOptions;

std::unique_ptr<Client> NewLimitsClient(const Pki& pki, ClientOptions o = {}) {
  o.roots = pki.roots;
  o.use_system_roots = false;
  auto c = Client::New(std::move(o));
  EXPECT_TRUE(c.has_value()) << c.error().Message();
  return std::move(*c);
}

std::string LimitsUrl(const Server& s, std::string_view path) {
  return "https://localhost:" + std::to_string(s.Port()) + std::string(path);
}

// Endless handlers still writing.
std::atomic<int> endless_running{0};

// "/endless" writes until the client goes away; "/sized" writes 64 KiB;
// "/stall" sends its headers and a first byte, then nothing for a while.
void Misbehave(ServerRequest& r, ResponseWriter& w) {
  if (r.Path() == "/endless") {
    ++endless_running;
    std::string chunk(64 * 1024, 'x');
    while (w.Write(chunk) && !r.Context().IsDone()) {
    }
    --endless_running;
    return;
  }
  if (r.Path() == "/sized") {
    (void)w.Write(std::string(64 * 1024, 'y'));
    return;
  }
  (void)w.Write("x");
  w.Flush();
  for (int i = 0; i < 400 && !r.Context().IsDone(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(ClientLimits, BodyLimitAndFailuresWhileReadingTheBody) {
  Pki pki;
  auto server = testing::MustStart(TlsServerOptions(pki), Misbehave);
  struct Case {
    const char* name;
    const char* path;
    size_t limit;
    std::chrono::milliseconds timeout;
    std::string want_cause;  // empty: success
    bool cancel_at_first_byte = false;
  };
  const Case cases[] = {
      {"endless body past the limit", "/endless", 256 * 1024, {}, "http: response body too large"},
      {"body exactly at the limit", "/sized", 64 * 1024, {}, ""},
      {"body one byte over the limit", "/sized", 64 * 1024 - 1, {}, "http: response body too large"},
      // Generous: the headers must be in before it passes, on a loaded machine too.
      {"headers, then nothing until the limit", "/stall", 0, std::chrono::milliseconds(1500),
       "context deadline exceeded (Client.Timeout or context cancellation while reading body)"},
      {"the caller's context ends while the body comes", "/stall", 0, {}, "context canceled",
       true},
  };
  for (auto policy : {VersionPolicy::kHttp11Only, VersionPolicy::kHttp2Only}) {
    auto client = NewLimitsClient(pki, {.version = policy});
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (policy == VersionPolicy::kHttp2Only ? " h2" : " h1"));
      Request req{.url = LimitsUrl(*server, c.path), .timeout = c.timeout};
      req.max_body_bytes = c.limit;
      auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
      if (c.cancel_at_first_byte) {
        req.body_sink = [cancel = cancel](std::string_view) -> Status {
          cancel();
          return Ok();
        };
      }
      auto r = client->Do(ctx, std::move(req));
      if (c.want_cause.empty()) {
        ASSERT_TRUE(r.has_value()) << r.error().Message();
        EXPECT_EQ(r->body.size(), 64u * 1024);
        continue;
      }
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), "Get \"" + LimitsUrl(*server, c.path) + "\": " + c.want_cause);
      auto read = BodyReadError(r.error());
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(read->Message(), c.want_cause);
    }
  }
  // A failure before any header is not one of reading the body.
  auto early = NewLimitsClient(pki)->Do(
      runtime::Background(), {.url = "https://localhost:" + std::to_string(testing::FreePort())});
  ASSERT_FALSE(early.has_value());
  EXPECT_FALSE(BodyReadError(early.error()).has_value()) << early.error().Message();
  // The endless handlers saw their clients go: nothing more was read.
  EXPECT_TRUE(qel::testing::Eventually([] { return endless_running.load() == 0; }));
}

TEST(ClientLimits, ErrorsNeverShowUserInformationOrQuery) {
  Pki pki;
  auto tls_server = testing::MustStart(TlsServerOptions(pki), Misbehave);
  const int closed_port = testing::FreePort();
  struct Case {
    const char* name;
    std::string url;
    std::string want_prefix;
  };
  const Case cases[] = {
      {"refused connection",
       "http://user:s3cr3t@127.0.0.1:" + std::to_string(closed_port) + "/ingest?token=abc#x",
       "Post \"http://127.0.0.1:" + std::to_string(closed_port) + "/ingest\": dial tcp: "},
      {"untrusted server",
       "https://user:s3cr3t@localhost:" + std::to_string(tls_server->Port()) + "/a?token=abc",
       "Post \"https://localhost:" + std::to_string(tls_server->Port()) + "/a\": tls: "},
  };
  auto client = *Client::New({});  // system roots only: the test CA is not trusted
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = client->Do(runtime::Background(), {.method = "POST", .url = c.url, .body = "x"});
    ASSERT_FALSE(r.has_value());
    const std::string text = r.error().Message();
    EXPECT_TRUE(text.starts_with(c.want_prefix)) << text;
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
    EXPECT_EQ(text.find("token=abc"), std::string::npos) << text;
  }
}

TEST(ClientLimits, PeerCheckSeesThePresentedChainAndItsErrorIsTheCause) {
  Pki pki;
  auto server = testing::MustStart(TlsServerOptions(pki), Misbehave);
  struct Case {
    const char* name;
    bool refuse;
  };
  for (const Case& c : {Case{"accepting check", false}, Case{"refusing check", true}}) {
    SCOPED_TRACE(c.name);
    std::atomic<size_t> seen{0};
    ClientOptions o;
    o.verify_peer_certificates = [&](const std::vector<std::string>& raw) -> Status {
      seen = raw.size();
      if (c.refuse) return Unexpected("failed to verify certificate: x509: refused by the check");
      return Ok();
    };
    auto r = NewLimitsClient(pki, std::move(o))
                 ->Do(runtime::Background(), {.url = LimitsUrl(*server, "/sized")});
    // The leaf and the intermediate, as the server sent them.
    EXPECT_EQ(seen.load(), 2u);
    if (!c.refuse) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(),
              "Get \"" + LimitsUrl(*server, "/sized") +
                  "\": failed to verify certificate: x509: refused by the check");
  }
  // Not with additional roots, whose check replaces the ordinary one.
  ClientOptions both{.additional_roots = pki.roots};
  both.verify_peer_certificates = [](const std::vector<std::string>&) { return Ok(); };
  EXPECT_FALSE(Client::New(std::move(both)).has_value());
}

}  // namespace
}  // namespace qel::http
