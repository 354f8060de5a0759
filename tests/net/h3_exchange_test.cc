// The HTTP/3 client helper: the response parser fed by hand (split at every
// byte, informational answers, trailers, malformed streams), and requests
// with and without a client certificate against our HTTP/3 server that asks
// for one or requires one.
#include <gtest/gtest.h>

#include "foundation/runtime/clock.h"
#include "net/h3_frames.h"
#include "net/quic/h3_exchange.h"
#include "net/quic/server.h"
#include "support/test_ca.h"

namespace qel::quic {
namespace {

using testing::Varint;

// Type and length as varints, then the payload: Frame(0, "hel") is the bytes 00 03 followed by the
// three letters.
std::string Frame(uint64_t type, const std::string& payload) {
  return Varint(type) + Varint(payload.size()) + payload;
}
// A QPACK field section: no dynamic table, then the given lines.
std::string Section(const std::string& lines) { return std::string("\0\0", 2) + lines; }
// Static entries: :status 200 (25), :status 103 (24), content-type
// application/json (46).
const std::string kStatus200(1, char(0xc0 | 25));
// An indexed field line: the two top bits select the static table and the low six hold the index,
// so 24 becomes 0xd8. Indexes from 63 up would need continuation bytes, which this one-byte form
// cannot express.
const std::string kStatus103(1, char(0xc0 | 24));
const std::string kJson(1, char(0xc0 | 46));
// A literal field with a literal name (no Huffman; names under 7 bytes).
std::string Literal(const std::string& name, const std::string& value) {
  // The low three bits of the first byte hold the name's length, so "x-a" starts with 0x23. A
  // length of 7 would announce a continuation byte, hence the bound on names; the value's length
  // likewise has to stay below 127.
  return char(0x20 | name.size()) + name + char(value.size()) + value;
}

// Each stream is parsed in two ways that must agree, which shows that the parser keeps its state
// across any split. Failures are matched by a part of their message, so the wording around it may
// change.
TEST(H3ResponseParserTest, Streams) {
  const std::string ok_head = Frame(1, Section(kStatus200 + kJson + Literal("x-a", "1")));
  struct Case {
    std::string name;
    std::string stream;
    bool ok;
    int status;
    std::string body;
    std::string error_has;
  };
  // Some of the failures rest on single bytes. The cut frame announces 10 bytes and brings 3. The
  // bad section ends in 0xff, an index that promises a continuation byte which never comes. The
  // large body has 65 bytes against the parser's limit of 64.
  const std::vector<Case> cases = {
      {"headers and two DATA frames", ok_head + Frame(0, "hel") + Frame(0, "lo"), true, 200, "hello", ""},
      {"informational first", Frame(1, Section(kStatus103)) + ok_head + Frame(0, "x"), true, 200, "x", ""},
      {"trailers and an unknown frame dropped",
       ok_head + Frame(0, "x") + Frame(0x21, "zz") + Frame(1, Section(Literal("x-t", "2"))), true, 200, "x", ""},
      {"no body", ok_head, true, 200, "", ""},
      {"DATA first", Frame(0, "x") + ok_head, false, 0, "", "DATA before"},
      {"cut in a frame", ok_head + Varint(0) + Varint(10) + "abc", false, 0, "", "ended in a frame"},
      {"nothing", "", false, 0, "", "without headers"},
      {"no status", Frame(1, Section(kJson)), false, 0, "", "status"},
      {"bad field section", Frame(1, std::string("\0\0\xff", 3)), false, 0, "", "response headers"},
      {"body over the limit", ok_head + Frame(0, std::string(65, 'b')), false, 0, "", "too large"},
  };
  for (const Case& c : cases) {
    // Whole, and one byte at a time.
    for (size_t step : {c.stream.size() + 1, size_t(1)}) {
      SCOPED_TRACE(c.name + (step == 1 ? " (byte by byte)" : ""));
      H3ResponseParser p(0, 64);
      Status fed = Ok();
      // Feeding stops at the first error. A step of size() + 1 passes the stream in one piece; the
      // empty stream never enters the loop, so Finish alone has to report the missing headers.
      for (size_t i = 0; i < c.stream.size() && fed; i += step) {
        fed = p.Feed(std::string_view(c.stream).substr(i, step));
      }
      // An error may come from either call: a stream cut inside a frame can only be recognised at
      // Finish, since until then more bytes might follow.
      auto res = fed ? p.Finish() : Expected<H3Response>(Unexpected(fed.error()));
      ASSERT_EQ(res.has_value(), c.ok) << (res ? "" : res.error().Message());
      if (!c.ok) {
        EXPECT_NE(res.error().Message().find(c.error_has), std::string::npos) << res.error().Message();
        continue;
      }
      EXPECT_EQ(res->status, c.status);
      EXPECT_EQ(res->body, c.body);
      // These two checks need no column in the table because every successful case contains
      // `ok_head`.
      EXPECT_EQ(res->Header("content-type"), "application/json");
      EXPECT_EQ(res->Header("x-a"), "1");
      // "x-t" is sent in the trailers only, so finding it here would mean that trailers were
      // merged into the headers.
      EXPECT_FALSE(res->Has("x-t"));
    }
  }
}

struct Seen {
  std::string common_name;
  bool tls = false, verified = false;
};

// Runs three clients against each of the two modes. Both client certificates carry the same common
// name, so the issuing CA is all that tells a good one from a bad one.
TEST(H3ClientCertificateTest, RequestedOrRequired) {
  qel::testing::TestCa ca("h3 client auth CA");
  qel::testing::TestCa other("h3 other CA");
  auto leaf = ca.IssueServer({.ip_addresses = {"127.0.0.1"}});
  auto ours = ca.IssueClient({.common_name = "sensor-7"}, "ours");
  auto theirs = other.IssueClient({.common_name = "sensor-7"}, "theirs");
  for (auto mode : {tls::ClientAuth::kRequest, tls::ClientAuth::kRequire}) {
    ServerConfig sc;
    sc.cert_pem = leaf.chain_pem;
    sc.key_pem = leaf.key_pem;
    sc.client_auth = mode;
    sc.client_roots = *tls::CaPool::FromPem(ca.RootPem());
    // Echoes what the server learned about its peer: "tls verified cn=sensor-7" with our
    // certificate, "tls cn=" with none.
    sc.serve = [](http::ServerRequest& r, http::ResponseWriter& w) {
      (void)w.Write(std::string(r.tls ? "tls " : "") + (r.peer_certificate_verified ? "verified " : "") +
                    "cn=" + r.peer_common_name);
    };
    // Port 0 lets the system pick a free port, which the clients then read from Port().
    auto server = Server::Listen("127.0.0.1:0", sc);
    ASSERT_TRUE(server) << server.error().Message();
    struct Case {
      std::string name;
      const qel::testing::IssuedLeaf* client;
      bool answered;
      std::string body;
    };
    const bool required = mode == tls::ClientAuth::kRequire;
    // The mode changes the outcome only for the client without a certificate. One from another CA
    // is refused even where a certificate is merely requested.
    const std::vector<Case> cases = {
        {"none", nullptr, !required, "tls cn="},
        {"another CA's", &theirs, false, ""},
        {"ours", &ours, true, "tls verified cn=sensor-7"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (required ? " (required)" : " (requested)"));
      ClientConfig cc;
      cc.server_name = "127.0.0.1";
      cc.extra_roots_pem = ca.RootPem();
      if (c.client != nullptr) {
        cc.client_cert_pem = c.client->chain_pem;
        cc.client_key_pem = c.client->key_pem;
      }
      // Shorter than the context's 20 seconds, so a stuck handshake ends by its own timeout and
      // leaves time for the request.
      cc.handshake_timeout = std::chrono::seconds(10);
      auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), std::chrono::seconds(20),
                                                runtime::RealClock());
      const std::string address = "127.0.0.1:" + std::to_string((*server)->Port());
      Expected<H3Response> res = Unexpected("not dialled");
      // A refusal may surface in either step. In TLS 1.3 the client can finish its handshake
      // before the server has judged the client's certificate, so Dial may succeed and Fetch fail.
      // Both errors go into `res` and count alike.
      if (auto conn = Dial(ctx, address, cc)) {
        res = Fetch(ctx, **conn, H3Request{.authority = address, .path = "/who"});
      } else {
        res = Unexpected(conn.error());
      }
      cancel();
      ASSERT_EQ(res.has_value(), c.answered) << (res ? res->body : res.error().Message());
      if (c.answered) {
        EXPECT_EQ(res->body, c.body);
      }
    }
  }
}

// The message must mention the client certificate, which shows that the dial failed over the PEM
// text and not over the network.
TEST(H3ClientCertificateTest, BadPairFailsTheDial) {
  ClientConfig cc;
  cc.server_name = "127.0.0.1";
  cc.client_cert_pem = "not a certificate";
  cc.client_key_pem = "not a key";
  auto conn = Dial(runtime::Background(), "127.0.0.1:9", cc);
  ASSERT_FALSE(conn.has_value());
  EXPECT_NE(conn.error().Message().find("client certificate"), std::string::npos) << conn.error().Message();
}

// Uses kRequest, the milder mode: even an optional certificate needs roots to be checked against.
// The engine refuses the configuration when it is created, before any connection.
TEST(H3ClientCertificateTest, AskingWithoutRootsIsRefused) {
  ServerConfig sc;
  sc.client_auth = tls::ClientAuth::kRequest;
  auto engine = ServerEngine::New(sc, nullptr);
  ASSERT_FALSE(engine.has_value());
  EXPECT_EQ(engine.error().Message(), "quic: client authentication without client roots");
}

}  // namespace
}  // namespace qel::quic
