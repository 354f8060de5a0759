// Our HTTP client against our HTTP servers on loopback, over TLS.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "foundation/runtime/manual_clock.h"
#include "net/http/client.h"
#include "net/http/server.h"
#include "net/http_testing.h"

namespace qel::http {
namespace {

using testing::Pki;
using testing::TlsServerOptions;

// A handler that answers with what it saw.
void Echo(ServerRequest& r, ResponseWriter& w) {
  auto body = r.ReadAll(64 << 20);
  w.header().Set("X-Proto", r.proto);
  w.header().Set("X-Peer", r.peer_common_name);
  w.header().Set("X-Method", r.method);
  w.header().Set("X-Target", r.target);
  w.header().Set("X-Test-Echo", r.header.Get("x-test"));
  (void)w.Write(body ? *body : "read failed");
}

std::unique_ptr<Client> NewClient(const Pki& pki, ClientOptions o = {}) {
  o.roots = pki.roots;
  o.use_system_roots = false;
  auto c = Client::New(std::move(o));
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

std::string Url(const Server& s, std::string_view path = "/echo?a=1") {
  return "https://localhost:" + std::to_string(s.Port()) + std::string(path);
}

TEST(ClientServer, ProtocolsByPolicyAndServer) {
  Pki pki;
  struct Case {
    const char* name;
    bool server_h1, server_h2;
    VersionPolicy policy;
    int want_version;  // 0: refused
  };
  const Case cases[] = {
      {"any, both served", true, true, VersionPolicy::kAny, 20},
      {"1.1 only client", true, true, VersionPolicy::kHttp11Only, 11},
      {"h2 only client", true, true, VersionPolicy::kHttp2Only, 20},
      {"any against h1 server", true, false, VersionPolicy::kAny, 11},
      {"h2 only against h1 server", true, false, VersionPolicy::kHttp2Only, 0},
      {"1.1 only against h2 server", false, true, VersionPolicy::kHttp11Only, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> handled{0};
    ServerOptions o = TlsServerOptions(pki);
    o.http1 = c.server_h1;
    o.http2 = c.server_h2;
    auto server = testing::MustStart(o, [&](ServerRequest& r, ResponseWriter& w) {
      ++handled;
      Echo(r, w);
    });
    ASSERT_NE(server, nullptr);
    auto client = NewClient(pki, {.version = c.policy});
    Request req;
    req.method = "POST";
    req.url = Url(*server);
    req.body = "hello";
    req.header.Set("X-Test", "v1");
    auto resp = client->Do(runtime::Background(), req);
    if (c.want_version == 0) {
      ASSERT_FALSE(resp.has_value());
      EXPECT_EQ(handled.load(), 0) << "the request must not reach the server";
      if (c.policy == VersionPolicy::kHttp2Only) {
        EXPECT_TRUE(Is(resp.error(), kErrNotHttp2)) << resp.error().Message();
        EXPECT_EQ(resp.error().Message(),
                  "Post \"" + Url(*server, "/echo") + "\": server did not negotiate HTTP/2");
      }
      continue;
    }
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    EXPECT_EQ(resp->http_version, c.want_version);
    EXPECT_EQ(resp->status, "200 OK");
    EXPECT_EQ(resp->body, "hello");
    EXPECT_EQ(resp->header.Get("x-proto"), c.want_version == 20 ? "HTTP/2.0" : "HTTP/1.1");
    EXPECT_EQ(resp->header.Get("X-METHOD"), "POST");
    EXPECT_EQ(resp->header.Get("x-target"), "/echo?a=1");
    EXPECT_EQ(resp->header.Get("x-test-echo"), "v1");
    EXPECT_EQ(resp->header.Get("content-length"), "5");
    EXPECT_TRUE(server->Stop(std::chrono::seconds(1)).has_value());
  }
}

TEST(ClientServer, StatusesHeadAndTimings) {
  Pki pki;
  auto server = testing::MustStart(TlsServerOptions(pki), [](ServerRequest& r, ResponseWriter& w) {
    if (r.Path() == "/missing") {
      w.WriteHeader(404);
      (void)w.Write("nope");
      return;
    }
    if (r.Path() == "/odd") {
      w.WriteHeader(599);
      return;
    }
    (void)w.Write("body");
  });
  for (auto policy : {VersionPolicy::kHttp11Only, VersionPolicy::kHttp2Only}) {
    auto client = NewClient(pki, {.version = policy});
    auto missing = client->Do(runtime::Background(), {.url = Url(*server, "/missing")});
    ASSERT_TRUE(missing.has_value()) << missing.error().Message();
    EXPECT_EQ(missing->status_code, 404);
    EXPECT_EQ(missing->status, "404 Not Found");
    EXPECT_EQ(missing->body, "nope");
    const Timings& t = missing->timings;
    EXPECT_GT(t.connect.count(), 0);
    EXPECT_GE(t.tls_handshake, t.connect);
    EXPECT_GE(t.request_written, t.tls_handshake);
    EXPECT_GE(t.first_byte, t.request_written);
    EXPECT_GE(t.total, t.first_byte);
    EXPECT_FALSE(missing->reused_connection);

    auto odd = client->Do(runtime::Background(), {.url = Url(*server, "/odd")});
    ASSERT_TRUE(odd.has_value());
    EXPECT_EQ(odd->status, "599 status code 599");
    EXPECT_TRUE(odd->reused_connection);
    EXPECT_EQ(odd->timings.tls_handshake.count(), 0) << "a reused connection has no handshake";

    auto head = client->Do(runtime::Background(), {.method = "HEAD", .url = Url(*server, "/")});
    ASSERT_TRUE(head.has_value()) << head.error().Message();
    EXPECT_EQ(head->status_code, 200);
    EXPECT_EQ(head->body, "");
  }
}

TEST(ClientServer, MutualTlsPassesCommonNameAndSwapsOnNewConnections) {
  Pki pki;
  ServerOptions o = TlsServerOptions(pki);
  o.tls->client_auth = tls::ClientAuth::kRequire;
  o.tls->client_roots = pki.roots;
  auto server = testing::MustStart(o, Echo);
  auto source = std::make_shared<tls::CertificateSource>(pki.client1_cert);
  for (auto policy : {VersionPolicy::kHttp2Only, VersionPolicy::kHttp11Only}) {
    SCOPED_TRACE(policy == VersionPolicy::kHttp2Only ? "h2" : "h1");
    source->Set(pki.client1_cert);
    auto client = NewClient(pki, {.version = policy, .min_tls13 = true, .client_certificate = source});
    auto peer = [&] {
      auto r = client->Do(runtime::Background(), {.url = Url(*server)});
      EXPECT_TRUE(r.has_value()) << r.error().Message();
      return r ? r->header.Get("x-peer") : "";
    };
    EXPECT_EQ(peer(), "sensor-01");
    source->Set(pki.client2_cert);
    // The open connection keeps the identity it was made with...
    EXPECT_EQ(peer(), "sensor-01");
    client->CloseIdleConnections();
    // ...and the next new connection presents the replacement.
    EXPECT_EQ(peer(), "sensor-02");

    source->Set(nullptr);
    client->CloseIdleConnections();
    auto none = client->Do(runtime::Background(), {.url = Url(*server)});
    ASSERT_FALSE(none.has_value());
    EXPECT_TRUE(Is(none.error(), kErrNoClientCertificate)) << none.error().Message();
  }
  // A client without any certificate source is refused by the server.
  auto anonymous = NewClient(pki);
  EXPECT_FALSE(anonymous->Do(runtime::Background(), {.url = Url(*server)}).has_value());
}

TEST(ClientServer, OptionalClientCertificate) {
  Pki pki;
  ServerOptions o = TlsServerOptions(pki);
  o.tls->client_auth = tls::ClientAuth::kRequest;
  o.tls->client_roots = pki.roots;
  auto server = testing::MustStart(o, Echo);
  auto with = NewClient(pki, {.client_certificate = std::make_shared<tls::CertificateSource>(
                                  pki.client1_cert)});
  auto r1 = with->Do(runtime::Background(), {.url = Url(*server)});
  ASSERT_TRUE(r1.has_value()) << r1.error().Message();
  EXPECT_EQ(r1->header.Get("x-peer"), "sensor-01");
  auto r2 = NewClient(pki)->Do(runtime::Background(), {.url = Url(*server)});
  ASSERT_TRUE(r2.has_value()) << r2.error().Message();
  EXPECT_EQ(r2->header.Get("x-peer"), "");
}

TEST(ClientServer, TrustFailuresAreClear) {
  Pki pki;
  qel::testing::TestCa other("Other");
  auto expired = pki.ca.IssueServer({.common_name = "localhost",
                                     .dns_names = {"localhost"},
                                     .not_before = std::chrono::system_clock::now() -
                                                   std::chrono::hours(48),
                                     .not_after = std::chrono::system_clock::now() -
                                                  std::chrono::hours(24)},
                                    "expired");
  auto wrong_name = pki.ca.IssueServer({.common_name = "other.example",
                                        .dns_names = {"other.example"}},
                                       "wrong-name");
  auto foreign = other.IssueServer({.common_name = "localhost", .dns_names = {"localhost"}},
                                   "foreign");
  struct Case {
    const char* name;
    const qel::testing::IssuedLeaf* leaf;
    bool verify_host;
    const char* want;  // empty: success
  };
  const Case cases[] = {
      {"unknown authority", &foreign, true, "tls: failed to verify certificate"},
      {"expired", &expired, true, "tls: failed to verify certificate"},
      {"wrong host name", &wrong_name, true, "tls: failed to verify certificate"},
      {"wrong host name, host check off", &wrong_name, false, ""},
      {"unknown authority, host check off", &foreign, false, "tls: failed to verify certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions o;
    auto cert = tls::Certificate::FromPem(c.leaf->chain_pem, c.leaf->key_pem);
    ASSERT_TRUE(cert.has_value());
    o.tls = tls::ServerSettings{.certificate = tls::FromSource(
                                    std::make_shared<tls::CertificateSource>(*cert))};
    auto server = testing::MustStart(o, Echo);
    auto client = NewClient(pki, {.verify_host = c.verify_host});
    auto r = client->Do(runtime::Background(), {.url = Url(*server)});
    if (*c.want == '\0') {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << r.error().Message();
    }
  }
}

// A client that trusts the system's roots verifies each new connection
// against one store parsed once: the system's alone, or the system's with
// the client's own roots. The cases run in this order so that a client of
// the system's roots alone comes after clients with roots of their own:
// those never join the store the process shares.
TEST(ClientServer, SystemRootsVerifyEveryNewConnection) {
  Pki pki;
  qel::testing::TestCa other("Other");
  auto wrong_name = pki.ca.IssueServer({.common_name = "other.example",
                                        .dns_names = {"other.example"}},
                                       "wrong-name");
  auto foreign = other.IssueServer({.common_name = "localhost", .dns_names = {"localhost"}},
                                   "foreign");
  struct Case {
    const char* name;
    bool own_roots;  // the test CA beside the system's
    const qel::testing::IssuedLeaf* leaf;
    const char* want;  // empty: success
  };
  const Case cases[] = {
      {"own roots", true, &pki.server, ""},
      {"own roots, wrong host name", true, &wrong_name, "tls: failed to verify certificate"},
      {"own roots, unknown authority", true, &foreign, "tls: failed to verify certificate"},
      {"system's alone", false, &pki.server, "tls: failed to verify certificate"},
      {"own roots again", true, &pki.server, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions o;
    auto cert = tls::Certificate::FromPem(c.leaf->chain_pem, c.leaf->key_pem);
    ASSERT_TRUE(cert.has_value());
    o.tls = tls::ServerSettings{.certificate = tls::FromSource(
                                    std::make_shared<tls::CertificateSource>(*cert))};
    auto server = testing::MustStart(o, Echo);
    ClientOptions co;
    if (c.own_roots) co.roots = pki.roots;
    auto client = *Client::New(std::move(co));
    // Two connections: the second verifies against the same store.
    for (int i = 0; i < 2; ++i) {
      client->CloseIdleConnections();
      auto r = client->Do(runtime::Background(), {.url = Url(*server)});
      if (*c.want == '\0') {
        ASSERT_TRUE(r.has_value()) << r.error().Message();
        EXPECT_FALSE(r->reused_connection);
      } else {
        ASSERT_FALSE(r.has_value());
        EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << r.error().Message();
      }
    }
  }
}

TEST(ClientServer, DeadlineAndCancellationEndAStalledRequest) {
  Pki pki;
  std::atomic<int> arrived{0};
  auto server = testing::MustStart(TlsServerOptions(pki), [&](ServerRequest& r, ResponseWriter&) {
    ++arrived;
    r.Context().Wait();  // stalls until the client goes away or the server stops
  });
  auto client = NewClient(pki, {.version = VersionPolicy::kHttp2Only});
  auto wait_arrivals = [&](int n) {
    for (int i = 0; i < 500 && arrived.load() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  };
  // The server sees the abandoned request end (its stream or connection goes).
  auto server_let_go = [&] {
    for (int i = 0; i < 500 && server->ActiveRequests() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return server->ActiveRequests() == 0;
  };

  // A deadline on the manual clock: the request ends as soon as it passes.
  runtime::ManualClock clock;
  auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), std::chrono::seconds(20), clock);
  auto pending = std::async(std::launch::async, [&, ctx = ctx] {
    return client->Do(ctx, {.url = Url(*server)});
  });
  wait_arrivals(1);
  auto start = std::chrono::steady_clock::now();
  clock.Advance(std::chrono::seconds(20));
  auto r = pending.get();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), runtime::kDeadlineExceeded)) << r.error().Message();
  EXPECT_EQ(r.error().Message(), "Get \"" + Url(*server, "/echo") + "\": context deadline exceeded");
  EXPECT_TRUE(server_let_go());

  // Cancellation.
  auto [ctx2, cancel2] = runtime::WithCancel(runtime::Background());
  auto pending2 = std::async(std::launch::async, [&, ctx2 = ctx2] {
    return client->Do(ctx2, {.url = Url(*server)});
  });
  wait_arrivals(2);
  cancel2();
  auto r2 = pending2.get();
  ASSERT_FALSE(r2.has_value());
  EXPECT_TRUE(Is(r2.error(), runtime::kCanceled)) << r2.error().Message();
  EXPECT_TRUE(server_let_go());

  // The request's own limit, in real time (kept short).
  auto r3 = client->Do(runtime::Background(),
                       {.url = Url(*server), .timeout = std::chrono::milliseconds(150)});
  ASSERT_FALSE(r3.has_value());
  EXPECT_TRUE(Is(r3.error(), runtime::kDeadlineExceeded)) << r3.error().Message();
  EXPECT_TRUE(server_let_go());
  cancel();
  EXPECT_TRUE(server->Stop(std::chrono::seconds(2)).has_value());
}

TEST(ClientServer, StreamingBothWaysWithBackPressure) {
  Pki pki;
  constexpr size_t kSize = 8 << 20;
  ServerOptions o = TlsServerOptions(pki);
  o.body_buffer = 64 * 1024;
  auto server = testing::MustStart(o, [](ServerRequest& r, ResponseWriter& w) {
    if (r.method == "PUT") {
      // Count the upload slowly at first: the client must wait for us.
      size_t total = 0;
      uint64_t sum = 0;
      char buf[7000];
      while (true) {
        auto n = r.Read(buf);
        if (!n || *n == 0) break;
        for (size_t i = 0; i < *n; ++i) sum += static_cast<unsigned char>(buf[i]);
        total += *n;
      }
      (void)w.Write(std::to_string(total) + " " + std::to_string(sum));
      return;
    }
    std::string chunk(100000, 'x');
    for (size_t sent = 0; sent < kSize; sent += chunk.size()) {
      if (!w.Write(std::string_view(chunk).substr(0, std::min(chunk.size(), kSize - sent)))) return;
    }
  });
  for (auto policy : {VersionPolicy::kHttp11Only, VersionPolicy::kHttp2Only}) {
    auto client = NewClient(pki, {.version = policy});
    size_t produced = 0;
    uint64_t want_sum = 0;
    Request up;
    up.method = "PUT";
    up.url = Url(*server);
    up.body_source = [&](std::span<char> out) -> Expected<size_t> {
      size_t n = std::min(out.size(), kSize - produced);
      for (size_t i = 0; i < n; ++i) {
        out[i] = static_cast<char>((produced + i) % 251);
        want_sum += static_cast<unsigned char>(out[i]);
      }
      produced += n;
      return n;
    };
    auto r = client->Do(runtime::Background(), std::move(up));
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->body, std::to_string(kSize) + " " + std::to_string(want_sum));

    size_t received = 0;
    Request down{.url = Url(*server)};
    down.body_sink = [&](std::string_view chunk) -> Status {
      received += chunk.size();
      return Ok();
    };
    auto d = client->Do(runtime::Background(), std::move(down));
    ASSERT_TRUE(d.has_value()) << d.error().Message();
    EXPECT_EQ(received, kSize);
    EXPECT_TRUE(d->body.empty());

    // A sink error stops the transfer and is the request's error.
    Request stop{.url = Url(*server)};
    stop.body_sink = [](std::string_view) -> Status { return Unexpected("disk full"); };
    auto s = client->Do(runtime::Background(), std::move(stop));
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Message(), "Get \"" + Url(*server, "/echo") + "\": disk full");
    EXPECT_TRUE(BodyReadError(s.error()).has_value());
  }
}

TEST(ClientServer, GracefulStopFinishesInFlightRequests) {
  Pki pki;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> arrived{0};
  auto server = testing::MustStart(TlsServerOptions(pki), [&](ServerRequest&, ResponseWriter& w) {
    ++arrived;
    released.wait();
    (void)w.Write("done");
  });
  auto client = NewClient(pki, {.version = VersionPolicy::kHttp2Only});
  auto pending = std::async(std::launch::async, [&] {
    return client->Do(runtime::Background(), {.url = Url(*server)});
  });
  while (arrived.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto stopping = std::async(std::launch::async, [&] { return server->Stop(std::chrono::seconds(5)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // No new connections while stopping.
  auto other = NewClient(pki);
  EXPECT_FALSE(other->Do(runtime::Background(), {.url = Url(*server)}).has_value());
  release.set_value();
  auto r = pending.get();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->body, "done");
  EXPECT_TRUE(stopping.get().has_value());
}

TEST(ClientServer, StopDeadlineEndsStuckRequests) {
  Pki pki;
  std::atomic<int> arrived{0};
  std::atomic<bool> saw_cancel{false};
  auto server = testing::MustStart(TlsServerOptions(pki), [&](ServerRequest& r, ResponseWriter&) {
    ++arrived;
    r.Context().Wait();
    saw_cancel = true;
  });
  auto client = NewClient(pki);
  auto pending = std::async(std::launch::async, [&] {
    return client->Do(runtime::Background(), {.url = Url(*server)});
  });
  while (arrived.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto st = server->Stop(std::chrono::milliseconds(50));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), runtime::kDeadlineExceeded));
  EXPECT_TRUE(saw_cancel.load());
  EXPECT_FALSE(pending.get().has_value());
}

TEST(ClientServer, AdditionalRootsAcceptAnyNameFromThePool) {
  Pki pki;
  qel::testing::TestCa other("Other");
  auto nameless = pki.ca.IssueServer({.common_name = "sensor-device"}, "nameless");
  auto foreign = other.IssueServer({.common_name = "localhost", .dns_names = {"localhost"}},
                                   "foreign");
  struct Case {
    const char* name;
    const qel::testing::IssuedLeaf* leaf;
    const char* want_error;  // empty: success
  };
  const Case cases[] = {
      {"named for the host", &pki.server, ""},
      {"naming no host, from the pool", &nameless, ""},
      {"from an unknown authority", &foreign,
       "failed to verify certificate against system or additional root CAs: x509: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions o;
    o.tls = tls::ServerSettings{.certificate = tls::FromSource(std::make_shared<tls::CertificateSource>(
                                    *tls::Certificate::FromPem(c.leaf->chain_pem, c.leaf->key_pem)))};
    auto server = testing::MustStart(o, Echo);
    // System roots for the standard path; the test CA only as additional roots.
    auto client = *Client::New({.additional_roots = pki.roots});
    auto r = client->Do(runtime::Background(), {.url = Url(*server)});
    if (*c.want_error == '\0') {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().Message().find(c.want_error), std::string::npos) << r.error().Message();
    }
  }
}

TEST(ClientServer, InterfaceBindingRedirectsAndSystemRootsAlongside) {
  Pki pki;
  auto server = testing::MustStart({}, [](ServerRequest& r, ResponseWriter& w) {
    if (r.Path() == "/old") {
      w.header().Set("Location", "/new");
      w.WriteHeader(302);
      return;
    }
    (void)w.Write("at " + std::string(r.Path()));
  });
  std::string base = "http://127.0.0.1:" + std::to_string(server->Port());
  auto lo = *Client::New({.interface_name = "lo"});
  auto r = lo->Do(runtime::Background(), {.url = base + "/old"});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->body, "at /new");
  EXPECT_EQ(r->effective_url, base + "/new");

  auto nowhere = *Client::New({.interface_name = "qel-no-such0"});
  auto refused = nowhere->Do(runtime::Background(), {.url = base + "/"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Message().starts_with("Get \"" + base + "/\": ")) << refused.error().Message();

  auto no_follow = *Client::New({.follow_redirects = false});
  auto moved = no_follow->Do(runtime::Background(), {.url = base + "/old"});
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->status, "302 Found");
  EXPECT_EQ(moved->header.Get("location"), "/new");

  // Our roots alongside the system's.
  auto tls_server = testing::MustStart(TlsServerOptions(pki), Echo);
  auto both = *Client::New({.roots = pki.roots, .use_system_roots = true});
  auto ok = both->Do(runtime::Background(), {.url = Url(*tls_server)});
  EXPECT_TRUE(ok.has_value()) << ok.error().Message();
}

TEST(ClientServer, CookieJarSendsBackWhatServersSet) {
  Pki pki;
  auto server = testing::MustStart(TlsServerOptions(pki), [](ServerRequest& r, ResponseWriter& w) {
    if (r.Path() == "/set") w.header().Add("Set-Cookie", "session=abc; Path=/");
    (void)w.Write(r.header.Get("Cookie"));
  });
  struct Case {
    VersionPolicy policy;
    bool jar;
    std::string want;
  } cases[] = {
      {VersionPolicy::kHttp11Only, true, "session=abc"},
      {VersionPolicy::kHttp2Only, true, "session=abc"},
      {VersionPolicy::kHttp11Only, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(int(c.policy)) + (c.jar ? " jar" : " no jar"));
    auto client = NewClient(pki, {.version = c.policy, .cookie_jar = c.jar});
    auto first = client->Do(runtime::Background(), {.url = Url(*server, "/set")});
    ASSERT_TRUE(first.has_value()) << first.error().Message();
    EXPECT_EQ(first->body, "");
    auto second = client->Do(runtime::Background(), {.url = Url(*server, "/other")});
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->body, c.want);
  }
  // Another client has a jar of its own.
  auto fresh = NewClient(pki, {.cookie_jar = true});
  auto r = fresh->Do(runtime::Background(), {.url = Url(*server, "/other")});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "");
}

TEST(ClientServer, ResponseHeadCallbackSeesTheFinalResponseBeforeItsBody) {
  Pki pki;
  auto server = testing::MustStart(TlsServerOptions(pki), [](ServerRequest& r, ResponseWriter& w) {
    if (r.Path() == "/old") {
      w.header().Set("Location", "/new");
      w.WriteHeader(302);
      return;
    }
    w.header().Set("X-Seen", "yes");
    w.WriteHeader(404);
    (void)w.Write("gone");
  });
  struct Case {
    bool follow;
    bool refuse;
    int want_status;
  } cases[] = {{true, false, 404}, {false, false, 302}, {true, true, 404}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.want_status) + (c.refuse ? " refused" : ""));
    auto client =
        NewClient(pki, {.version = VersionPolicy::kHttp11Only, .follow_redirects = c.follow});
    std::vector<int> heads;
    std::string seen_header, body;
    Error refusal("not this one");
    Request req{.url = Url(*server, "/old")};
    req.on_response_head = [&](int status, const Header& h) -> Status {
      heads.push_back(status);
      seen_header = h.Get("X-Seen");
      if (c.refuse) return Unexpected(refusal);
      return Ok();
    };
    req.body_sink = [&](std::string_view chunk) -> Status {
      EXPECT_EQ(heads.size(), 1u);  // the head came first
      body.append(chunk);
      return Ok();
    };
    auto r = client->Do(runtime::Background(), std::move(req));
    EXPECT_EQ(heads, std::vector<int>{c.want_status});
    if (c.refuse) {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(Is(r.error(), refusal));
      EXPECT_FALSE(BodyReadError(r.error()).has_value());
      EXPECT_EQ(body, "");
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->status_code, c.want_status);
    EXPECT_EQ(seen_header, c.want_status == 404 ? "yes" : "");
    EXPECT_EQ(body, c.want_status == 404 ? "gone" : "");
  }
}

TEST(ClientServer, BufferSizesAndTheMomentTheHeaderWasWritten) {
  Pki pki;
  auto server = testing::MustStart(TlsServerOptions(pki), [](ServerRequest& r, ResponseWriter& w) {
    auto body = r.ReadAll(64 << 20);
    if (!body) return;
    std::string out(3'000'000, 'd');
    (void)w.Write(std::to_string(body->size()) + " " + out);
  });
  for (size_t buffer : {size_t{0}, size_t{16 * 1024}, size_t{131'072}, size_t{1 << 20}}) {
    SCOPED_TRACE(buffer);
    auto client = NewClient(pki, {.version = VersionPolicy::kHttp11Only,
                                  .read_buffer_size = buffer,
                                  .write_buffer_size = buffer});
    size_t sent = 0, received = 0;
    Request req{.method = "POST", .url = Url(*server, "/up")};
    req.body_length = 2'000'000;
    req.body_source = [&](std::span<char> out) -> Expected<size_t> {
      size_t n = std::min(out.size(), size_t{2'000'000} - sent);
      std::fill_n(out.data(), n, 'u');
      sent += n;
      return n;
    };
    req.body_sink = [&](std::string_view chunk) -> Status {
      received += chunk.size();
      return Ok();
    };
    auto r = client->Do(runtime::Background(), std::move(req));
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(sent, 2'000'000u);
    EXPECT_EQ(received, std::string("2000000 ").size() + 3'000'000);
    const Timings& t = r->timings;
    EXPECT_GT(t.headers_written.count(), 0);
    EXPECT_LE(t.headers_written, t.request_written);
    EXPECT_LE(t.request_written, t.first_byte);
  }
}

// Over a plain connection a read takes what the socket holds, up to the read
// size: the sink never sees more at a call (nor more than libcurl's 16 KiB),
// and a body many times the size arrives whole and in order, the default
// size included.
TEST(ClientServer, ReadSizeBoundsEachSinkCallAndBodiesArriveWhole) {
  std::string body(3'000'000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i * 7 % 26);
  ServerOptions o;
  o.http2 = false;
  auto server = testing::MustStart(o, [&](ServerRequest&, ResponseWriter& w) {
    w.header().Set("Content-Length", std::to_string(body.size()));
    (void)w.Write(body);
  });
  const std::string url = "http://localhost:" + std::to_string(server->Port()) + "/big";
  struct Case {
    size_t option;
    size_t bound;
  };
  for (Case c : {Case{0, kDefaultReadBufferSize}, Case{1024, 1024}, Case{4096, 4096},
                 Case{kBulkReadBufferSize, 16 * 1024}}) {
    SCOPED_TRACE(c.option);
    auto client = Client::New({.version = VersionPolicy::kHttp11Only, .read_buffer_size = c.option});
    ASSERT_TRUE(client.has_value());
    std::string received;
    size_t largest = 0;
    Request req{.url = url};
    req.body_sink = [&](std::string_view chunk) -> Status {
      largest = std::max(largest, chunk.size());
      received += chunk;
      return Ok();
    };
    auto r = (*client)->Do(runtime::Background(), std::move(req));
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->status_code, 200);
    EXPECT_TRUE(received == body) << "received " << received.size() << " bytes";
    EXPECT_GT(largest, 0u);
    EXPECT_LE(largest, c.bound);
  }
}

// A handler whose last bytes go out before it returns (a declared length,
// written and flushed, then a pause): the connection still serves the next
// request.
TEST(ClientServer, KeepAliveAfterAHandlerThatEndsAfterItsLastWrite) {
  Pki pki;
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    ServerOptions o = tls ? TlsServerOptions(pki) : ServerOptions{};
    o.http2 = false;
    auto server = testing::MustStart(o, [](ServerRequest&, ResponseWriter& w) {
      w.header().Set("Content-Length", "5");
      (void)w.Write("hello");
      w.Flush();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    });
    auto client = NewClient(pki, {.version = VersionPolicy::kHttp11Only});
    std::string base = (tls ? "https://localhost:" : "http://localhost:") +
                       std::to_string(server->Port());
    for (int i = 0; i < 3; ++i) {
      auto r = client->Do(runtime::Background(),
                          {.url = base + "/" + std::to_string(i), .timeout = std::chrono::seconds(5)});
      ASSERT_TRUE(r.has_value()) << i << ": " << r.error().Message();
      EXPECT_EQ(r->body, "hello");
      EXPECT_EQ(r->reused_connection, i > 0);
    }
  }
}

// A body shorter than its declared length ends with the connection closed,
// so the client learns at once that the body was cut short.
TEST(ClientServer, ABodyShorterThanDeclaredClosesTheConnection) {
  auto server = testing::MustStart({}, [](ServerRequest& r, ResponseWriter& w) {
    w.header().Set("Content-Length", "10");
    (void)w.Write("hello");
    if (r.Path() == "/flushed") w.Flush();
  });
  auto client = *Client::New({.version = VersionPolicy::kHttp11Only});
  for (std::string path : {"/flushed", "/buffered"}) {
    SCOPED_TRACE(path);
    auto r = client->Do(runtime::Background(),
                        {.url = "http://127.0.0.1:" + std::to_string(server->Port()) + path,
                         .timeout = std::chrono::seconds(10)});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), kErrUnexpectedEOF)) << r.error().Message();
  }
}

}  // namespace
}  // namespace qel::http
