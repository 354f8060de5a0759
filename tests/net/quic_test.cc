// The QUIC endpoint against itself on loopback: handshake with a test CA,
// per-packet events in order, PINGs on request, a stream carrying bytes to
// the HTTP/3 server, closes, a refused port and a bad certificate.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "foundation/runtime/clock.h"
#include "net/quic/client.h"
#include "net/quic/qlog.h"
#include "net/quic/server.h"
#include "net/quic/udp_loop.h"
#include "net/quic_raw_client.h"
#include "support/test_ca.h"
#include "support/eventually.h"
#include "support/receive_stamps.h"

namespace qel::quic {
namespace {

using namespace std::chrono_literals;
using qel::testing::Eventually;

class Recorder : public Trace {
 public:
  bool SupportsSchemas(std::string_view s) const override { return s == kQlogSchema; }
  void RecordEvent(const Event& e) override {
    std::lock_guard l(mu_);
    events_.push_back(e);
  }
  std::vector<Event> events() {
    std::lock_guard l(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<Event> events_;
};

struct Fixture {
  qel::testing::TestCa ca{"qel quic test CA"};
  qel::testing::IssuedLeaf leaf =
      ca.IssueServer({.dns_names = {"localhost"}, .ip_addresses = {"127.0.0.1"}});
};

ClientConfig ConfigFor(const Fixture& f, std::shared_ptr<Recorder> rec) {
  ClientConfig c;
  c.server_name = "127.0.0.1";
  c.extra_roots_pem = f.ca.RootPem();
  if (rec) c.trace = [rec](const runtime::Context&, bool, std::string_view) { return rec; };
  return c;
}

TEST(QlogTest, ParsesTheEventsTracesRead) {
  auto e = ParseQlogRecord(
      "\x1e{\"time\":3,\"name\":\"transport:packet_received\",\"data\":{\"header\":{\"packet_type\":"
      "\"1RTT\",\"packet_number\":7},\"frames\":[{\"frame_type\":\"ack\",\"ack_delay\":0.5,"
      "\"acked_ranges\":[[6],[1,4]]},{\"frame_type\":\"ping\"}]}}\n");
  EXPECT_EQ(e.type, EventType::kPacketReceived);
  EXPECT_EQ(e.packet_type, "1RTT");
  EXPECT_EQ(e.packet_number, 7);
  ASSERT_EQ(e.frames.size(), 2u);
  EXPECT_EQ(e.frames[0].ack_delay, 500us);
  ASSERT_EQ(e.frames[0].acked_ranges.size(), 2u);
  EXPECT_EQ(e.frames[0].acked_ranges[0].smallest, 6);
  EXPECT_EQ(e.frames[0].acked_ranges[0].largest, 6);
  EXPECT_EQ(e.frames[0].acked_ranges[1].largest, 4);
  EXPECT_EQ(e.frames[1].type, "ping");
  // Malformed records and bad ranges are no events, never a crash.
  for (const char* bad : {"", "{", "[]", "{\"name\":1}", "{\"name\":\"transport:packet_sent\"}"}) {
    EXPECT_EQ(ParseQlogRecord(bad).type, EventType::kOther) << bad;
  }
  auto odd = ParseQlogRecord(
      "{\"name\":\"transport:packet_received\",\"data\":{\"frames\":[{\"frame_type\":\"ack\","
      "\"acked_ranges\":[[5,2],[-1],[1e300],[1,2,3]]}]}}");
  EXPECT_TRUE(odd.frames.at(0).acked_ranges.empty());
}

TEST(QuicTest, HandshakePingStreamAndClose) {
  Fixture f;
  std::mutex mu;
  std::vector<Request> requests;
  ServerConfig sc{f.leaf.chain_pem, f.leaf.key_pem,
                  [&](const Request& r) {
                    std::lock_guard l(mu);
                    requests.push_back(r);
                    return Response{200, {}, "OK"};
                  },
                  nullptr};
  auto server = Server::Listen("127.0.0.1:0", sc);
  ASSERT_TRUE(server) << server.error().Message();
  auto rec = std::make_shared<Recorder>();
  auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), 5s, runtime::RealClock());
  auto conn = Dial(ctx, "127.0.0.1:" + std::to_string((*server)->Port()), ConfigFor(f, rec));
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ((*conn)->RemoteAddress(), "127.0.0.1:" + std::to_string((*server)->Port()));

  // A PING is one 1-RTT packet, acknowledged, with an RTT sample.
  ASSERT_TRUE(Eventually([&] {
    for (auto& e : rec->events()) {
      if (e.type == EventType::kPacketReceived && e.packet_type == "1RTT") return true;
    }
    return false;
  }));
  const size_t before = rec->events().size();
  (*conn)->SendPing();
  ASSERT_TRUE(Eventually([&] {
    // Any 1-RTT packet sent since, acknowledged later: an ACK-only packet
    // the client sends after the PING is never acknowledged itself, so the
    // last packet sent is not necessarily the one to look for.
    auto ev = rec->events();
    std::vector<int64_t> sent;
    for (size_t i = before; i < ev.size(); ++i) {
      if (ev[i].type == EventType::kPacketSent && ev[i].packet_type == "1RTT") {
        sent.push_back(ev[i].packet_number);
      }
      if (sent.empty() || ev[i].type != EventType::kPacketReceived) continue;
      for (auto& fr : ev[i].frames) {
        for (auto& r : fr.acked_ranges) {
          for (int64_t n : sent) {
            if (r.smallest <= n && n <= r.largest) return true;
          }
        }
      }
    }
    return false;
  })) << "the PING was sent and acknowledged";
  bool rtt = false;
  for (auto& e : rec->events()) rtt |= e.type == EventType::kMetricsUpdated && e.latest_rtt > 0ns;
  EXPECT_TRUE(rtt);

  // Raw bytes on a stream reach the HTTP/3 layer: a HEADERS frame of a
  // QPACK block with static-table references (":method HEAD", ":scheme
  // https", ":path /") and a literal ":authority".
  auto stream = (*conn)->OpenStream(ctx);
  ASSERT_TRUE(stream) << stream.error().Message();
  EXPECT_EQ((*stream)->ID(), 0);
  std::string block = {0x00, 0x00, char(0xd0 | 2), char(0xd0 | 23), char(0xc0 | 1),
                       char(0x50 | 0), 9};
  block += "127.0.0.1";
  std::string frame = {0x01, char(block.size())};
  ASSERT_TRUE((*stream)->Write(frame + block));
  ASSERT_TRUE((*stream)->CloseWrite());
  ASSERT_TRUE((*stream)->CancelRead(0));
  bool got = Eventually([&] {
    std::lock_guard l(mu);
    return !requests.empty();
  });
  if (!got) {
    for (auto& e : rec->events()) {
      if (e.type != EventType::kPacketSent) continue;
      std::string t;
      for (auto& fr : e.frames) t += fr.type + " ";
      fprintf(stderr, "SENT %s %ld: %s\n", e.packet_type.c_str(), e.packet_number, t.c_str());
    }
  }
  ASSERT_TRUE(got);
  {
    std::lock_guard l(mu);
    EXPECT_EQ(requests[0].method, "HEAD");
    EXPECT_EQ(requests[0].path, "/");
    EXPECT_EQ(requests[0].authority, "127.0.0.1");
    EXPECT_EQ(requests[0].stream_id, 0);
  }

  (*conn)->CloseWithError(0, "fin");
  EXPECT_TRUE((*conn)->Context().WaitFor(2s));
  auto ev = rec->events();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back().type, EventType::kConnectionClosed);
  EXPECT_EQ(ev.back().initiator, "local");
  EXPECT_EQ(ev.back().application_error_code, 0u);
  EXPECT_EQ(ev.back().reason, "fin");
  EXPECT_FALSE((*conn)->OpenStream(ctx));
  cancel();
}

TEST(QuicTest, DialFailures) {
  Fixture f;
  // A port nobody listens on: the ICMP error ends the dial at once.
  int probe = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(probe, reinterpret_cast<sockaddr*>(&a), len);
  getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  close(probe);
  // Generous for a loaded machine: only the refusal is timed.
  auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), 30s, runtime::RealClock());
  // Without the system roots to load, the dial's own set-up is quick: what
  // is timed is the wait for the refusal.
  auto no_roots = ConfigFor(f, nullptr);
  no_roots.insecure_skip_verify = true;
  auto start = std::chrono::steady_clock::now();
  auto conn = Dial(ctx, "127.0.0.1:" + std::to_string(port), no_roots);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Message(), "connection refused");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // A server whose certificate our roots do not sign.
  qel::testing::TestCa other("someone else");
  auto bad_leaf = other.IssueServer({.ip_addresses = {"127.0.0.1"}});
  auto server = Server::Listen("127.0.0.1:0", ServerConfig{bad_leaf.chain_pem, bad_leaf.key_pem});
  ASSERT_TRUE(server);
  conn = Dial(ctx, "127.0.0.1:" + std::to_string((*server)->Port()), ConfigFor(f, nullptr));
  EXPECT_FALSE(conn);
  // ... which skipping verification accepts.
  conn = Dial(ctx, "127.0.0.1:" + std::to_string((*server)->Port()), no_roots);
  EXPECT_TRUE(conn) << conn.error().Message();

  EXPECT_FALSE(Dial(ctx, "127.0.0.1", ConfigFor(f, nullptr)));  // no port
  cancel();
}

// Each way a client checks the server, with two dials at once (connections
// that check against the system's trust share one credential) and one after
// they have closed.
TEST(QuicTest, ServerChecksShareTheSystemTrustSafely) {
  Fixture f;
  auto server = Server::Listen("127.0.0.1:0", ServerConfig{f.leaf.chain_pem, f.leaf.key_pem});
  ASSERT_TRUE(server) << server.error().Message();
  const std::string address = "127.0.0.1:" + std::to_string((*server)->Port());
  std::atomic<int> checks{0};
  struct Case {
    std::string name;
    ClientConfig config;
    std::string refusal;  // "" when the dial succeeds; else a part of its error
  };
  ClientConfig system_only = ConfigFor(f, nullptr);
  system_only.extra_roots_pem.clear();
  ClientConfig accepting = system_only;
  accepting.verify_peer = [&](const std::vector<std::string>& chain, std::string_view name) -> Status {
    ++checks;
    if (chain.size() != 2 || name != "127.0.0.1") return Unexpected("unexpected chain");
    return Ok();
  };
  ClientConfig refusing = system_only;
  refusing.verify_peer = [](const std::vector<std::string>&, std::string_view) -> Status {
    return Unexpected("not this one");
  };
  const std::vector<Case> cases = {
      {"system trust only", system_only,
       "tls handshake: tls: failed to verify certificate: The certificate is NOT trusted. The "
       "certificate issuer is unknown."},
      {"system trust and extra roots", ConfigFor(f, nullptr), ""},
      {"a check function that accepts", accepting, ""},
      {"a check function that refuses", refusing, "tls handshake: not this one"},
  };
  auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), 60s, runtime::RealClock());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto check = [&](const Expected<std::shared_ptr<Connection>>& conn) {
      if (c.refusal.empty()) {
        EXPECT_TRUE(conn) << conn.error().Message();
      } else {
        ASSERT_FALSE(conn);
        EXPECT_THAT(conn.error().Message(), ::testing::HasSubstr(c.refusal));
      }
    };
    std::optional<Expected<std::shared_ptr<Connection>>> first, second;
    std::thread other([&] { second = Dial(ctx, address, c.config); });
    first = Dial(ctx, address, c.config);
    other.join();
    check(*first);
    check(*second);
    first.reset();
    second.reset();
    check(Dial(ctx, address, c.config));
  }
  EXPECT_EQ(checks.load(), 3);
  cancel();
}

// A HEAD request for "/" as one HEADERS frame, with `extra` literal fields
// "x-a: b" after the pseudo-headers (each counts 36 bytes toward the limit;
// the pseudo-headers count 176, so 1,815 fit in 64 KiB and 1,816 do not).
std::string HeadRequestFrame(int extra) {
  std::string block = {0x00, 0x00, char(0xd0 | 2), char(0xd0 | 23), char(0xc0 | 1),
                       char(0x50 | 0), 9};
  block += "127.0.0.1";
  for (int i = 0; i < extra; ++i) block += std::string{0x23, 'x', '-', 'a', 0x01, 'b'};
  const uint32_t len = uint32_t(block.size());  // a four-byte varint
  std::string frame = {0x01, char(0x80 | (len >> 24)), char(len >> 16), char(len >> 8), char(len)};
  return frame + block;
}

// A request whose header section passes 64 KiB has its stream reset and
// never reaches the handler; the same connection and other clients are
// served during and after it.
TEST(QuicTest, OversizeHeaderSectionsAreReset) {
  Fixture f;
  std::mutex mu;
  std::vector<size_t> served;  // header counts of the requests the handler saw
  ServerConfig sc{f.leaf.chain_pem, f.leaf.key_pem, [&](const Request& r) {
                    std::lock_guard l(mu);
                    served.push_back(r.headers.size());
                    return Response{200, {}, "OK"};
                  }};
  auto server = Server::Listen("127.0.0.1:0", sc);
  ASSERT_TRUE(server) << server.error().Message();
  const std::string addr = "127.0.0.1:" + std::to_string((*server)->Port());
  auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), 120s, runtime::RealClock());
  auto served_with = [&](size_t headers) {
    return Eventually([&] {
      std::lock_guard l(mu);
      return std::find(served.begin(), served.end(), headers) != served.end();
    });
  };
  auto send = [&](Connection& c, int extra) {
    auto st = c.OpenStream(ctx);
    ASSERT_TRUE(st) << st.error().Message();
    ASSERT_TRUE((*st)->Write(HeadRequestFrame(extra)));
    ASSERT_TRUE((*st)->CloseWrite());
  };
  struct Case {
    int extra;
    bool reset;
  } cases[] = {{1000, false}, {1815, false}, {1816, true}, {50000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    auto rec = std::make_shared<Recorder>();
    auto attacker = Dial(ctx, addr, ConfigFor(f, rec));
    ASSERT_TRUE(attacker) << attacker.error().Message();
    send(**attacker, c.extra);
    auto bystander = Dial(ctx, addr, ConfigFor(f, nullptr));
    ASSERT_TRUE(bystander) << bystander.error().Message();
    send(**bystander, 7);
    EXPECT_TRUE(served_with(7)) << "another client is served during the request";
    auto stopped = [&] {
      for (auto& e : rec->events()) {
        if (e.type != EventType::kPacketReceived) continue;
        for (auto& fr : e.frames) {
          if (fr.type == "stop_sending" || fr.type == "reset_stream") return true;
        }
      }
      return false;
    };
    if (c.reset) {
      EXPECT_TRUE(Eventually(stopped)) << "the stream is reset";
    } else {
      EXPECT_TRUE(served_with(size_t(c.extra)));
    }
    send(**attacker, 3);
    EXPECT_TRUE(served_with(3)) << "the same connection is served after it";
    std::lock_guard l(mu);
    EXPECT_EQ(std::count(served.begin(), served.end(), size_t(c.extra)), c.reset ? 0 : 1);
    served.clear();
  }
  cancel();
}

// `n` genuine client Initials, each for a connection of its own (a fresh
// Destination Connection ID and TLS session), as a flood would send them.
sockaddr_in Loopback(uint32_t host, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(host);
  a.sin_port = htons(port);
  return a;
}

// `n` genuine client Initials, each for a connection of its own (a fresh
// Destination Connection ID and TLS session), as a flood would send them.
std::vector<std::string> FreshInitials(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    testing::RawClient c(Loopback(INADDR_LOOPBACK, 40000), Loopback(INADDR_LOOPBACK, 443));
    auto sent = c.Write();
    if (!c.ok() || sent.empty()) break;
    out.push_back(sent.front());
  }
  return out;
}

// A flood of Initials costs a handshake only up to a few connections: past
// `retry_above_half_open` of them, new clients get a stateless Retry, and one
// address holds at most `max_half_open_per_address`.
TEST(QuicTest, InitialFloodIsAnsweredWithRetries) {
  Fixture f;
  struct Case {
    const char* name;
    bool one_address;  // else one address per Initial (forged ones)
    size_t half_open, retries;
  } cases[] = {{"forged addresses", false, 8, 92}, {"one address", true, 4, 0}};
  auto initials = FreshInitials(100);
  ASSERT_EQ(initials.size(), 100u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerConfig sc{f.leaf.chain_pem, f.leaf.key_pem};
    sc.retry_above_half_open = 8;
    sc.max_half_open_per_address = 4;
    size_t retries = 0, bytes_out = 0;
    auto engine = ServerEngine::New(sc, [&](const uint8_t* d, size_t n, const sockaddr*, socklen_t) {
      bytes_out += n;
      if ((d[0] & 0xf0) == 0xf0) ++retries;  // a long header of type Retry
    });
    ASSERT_TRUE(engine);
    auto local = Loopback(INADDR_LOOPBACK, 443);
    for (size_t i = 0; i < initials.size(); ++i) {
      auto from = c.one_address ? Loopback(0x7f000002, uint16_t(40000 + i))
                                : Loopback(0x0a000000 + uint32_t(i), 40000);
      (*engine)->OnDatagram(reinterpret_cast<const uint8_t*>(initials[i].data()),
                            initials[i].size(), reinterpret_cast<sockaddr*>(&local), sizeof local,
                            reinterpret_cast<sockaddr*>(&from), sizeof from);
      (*engine)->Tick();
    }
    EXPECT_EQ((*engine)->HalfOpenConnections(), c.half_open);
    EXPECT_EQ(retries, c.retries);
  }
}

// The same flood at a running server from 100 loopback addresses, more than
// its connection limit: a normal client is served during it (through a
// Retry) and after it.
TEST(QuicTest, NormalClientIsServedDuringAnInitialFlood) {
  Fixture f;
  std::atomic<int> served{0};
  ServerConfig sc{f.leaf.chain_pem, f.leaf.key_pem, [&](const Request&) {
                    ++served;
                    return Response{200, {}, "OK"};
                  }};
  sc.max_connections = 32;
  sc.retry_above_half_open = 8;
  auto server = Server::Listen("127.0.0.1:0", sc);
  ASSERT_TRUE(server) << server.error().Message();
  const uint16_t port = (*server)->Port();
  auto initials = FreshInitials(100);
  ASSERT_EQ(initials.size(), 100u);
  auto to = Loopback(INADDR_LOOPBACK, port);
  for (size_t i = 0; i < initials.size(); ++i) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    auto from = Loopback(0x7f010000 + uint32_t(i) + 1, 0);  // 127.1.x.y: local, never answers
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    sendto(fd, initials[i].data(), initials[i].size(), 0, reinterpret_cast<sockaddr*>(&to),
           sizeof to);
    close(fd);
  }
  for (const char* when : {"during", "after"}) {
    SCOPED_TRACE(when);
    auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), 30s, runtime::RealClock());
    auto conn = Dial(ctx, "127.0.0.1:" + std::to_string(port), ConfigFor(f, nullptr));
    ASSERT_TRUE(conn) << conn.error().Message();
    auto st = (*conn)->OpenStream(ctx);
    ASSERT_TRUE(st);
    const int before = served;
    ASSERT_TRUE((*st)->Write(HeadRequestFrame(0)));
    ASSERT_TRUE((*st)->CloseWrite());
    EXPECT_TRUE(Eventually([&] { return served > before; }));
    (*conn)->CloseWithError(0, "");
    cancel();
  }
}

// A connected socket reports the port-unreachable of one datagram on the
// next send, and the kernel forgets it then (that datagram is not even sent):
// two datagrams back to back to a closed port still tell the owner at once,
// not at a retransmission a second later.
TEST(UdpLoopTest, SendReportsTheRefusalOfAnEarlierDatagram) {
  int probe = socket(AF_INET, SOCK_DGRAM, 0);
  auto closed = Loopback(INADDR_LOOPBACK, 0);
  socklen_t len = sizeof closed;
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&closed), len), 0);
  getsockname(probe, reinterpret_cast<sockaddr*>(&closed), &len);
  close(probe);
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&closed), sizeof closed), 0);
  std::atomic<int> error{0};
  UdpLoop::Handlers h;
  h.on_datagram = [](const uint8_t*, size_t, const sockaddr_storage&, socklen_t,
                     std::chrono::steady_clock::time_point) {};
  h.on_tick = [] { return UINT64_MAX; };
  h.on_socket_error = [&](int err) { error = err; };
  UdpLoop loop("quic-test", fd, std::move(h));
  ASSERT_TRUE(loop.Start());
  const uint8_t datagram[64] = {};
  ASSERT_TRUE(loop.Post([&] {
    loop.Send(datagram, sizeof datagram, nullptr, 0);
    loop.Send(datagram, sizeof datagram, nullptr, 0);
  }));
  EXPECT_TRUE(Eventually([&] { return error != 0; }));
  EXPECT_EQ(error, ECONNREFUSED);
  loop.Stop();
}

// A datagram that arrives while the loop is busy carries the moment it
// arrived, not the later one the loop got around to reading it: a round trip
// ends on the wire, whatever kept the loop.
TEST(UdpLoopTest, ADatagramCarriesItsArrivalNotTheLoopsReading) {
  qel::testing::ReceiveStampsOn stamping;
  ASSERT_TRUE(stamping.ok());
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  auto addr = Loopback(INADDR_LOOPBACK, 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::mutex mu;
  std::optional<std::chrono::steady_clock::time_point> arrived;
  UdpLoop::Handlers h;
  h.on_datagram = [&](const uint8_t*, size_t, const sockaddr_storage&, socklen_t,
                      std::chrono::steady_clock::time_point arrived_at) {
    std::lock_guard lock(mu);
    arrived = arrived_at;
  };
  h.on_tick = [] { return UINT64_MAX; };
  UdpLoop loop("quic-test", fd, std::move(h));
  ASSERT_TRUE(loop.Start());
  std::atomic<bool> busy{false}, release{false};
  ASSERT_TRUE(loop.Post([&] {
    busy = true;
    while (!release) usleep(1000);
  }));
  ASSERT_TRUE(Eventually([&] { return busy.load(); }));
  int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(sendto(sender, "x", 1, 0, reinterpret_cast<sockaddr*>(&addr), len), 1);
  const auto sent = std::chrono::steady_clock::now();  // loopback delivers within the call
  std::this_thread::sleep_for(30ms);
  const auto released = std::chrono::steady_clock::now();
  release = true;
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return arrived.has_value();
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_LE(*arrived, sent + 1ms);
    EXPECT_LT(*arrived, released);
  }
  loop.Stop();
  close(sender);
}

// Stop returns only once the loop thread has ended, even when a handler runs
// past the stop deadline: the owner frees what the handlers use right after.
TEST(UdpLoopTest, StopWaitsForABusyHandler) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  UdpLoop::Handlers h;
  h.on_datagram = [](const uint8_t*, size_t, const sockaddr_storage&, socklen_t,
                     std::chrono::steady_clock::time_point) {};
  h.on_tick = [] { return UINT64_MAX; };
  UdpLoop loop("quic-test", fd, std::move(h), 20ms);
  ASSERT_TRUE(loop.Start());
  std::atomic<bool> release{false}, entered{false}, finished{false};
  ASSERT_TRUE(loop.Post([&] {
    entered = true;
    while (!release) usleep(1000);
    finished = true;
  }));
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    loop.Stop();
    stopped = true;
  });
  usleep(150000);  // well past the stop deadline
  EXPECT_FALSE(stopped) << "Stop returned under a running handler";
  release = true;
  stopper.join();
  EXPECT_TRUE(finished);
}

// A real client Initial (caught on a socket that never answers), then
// truncations, every single-byte change of it, and garbage, fed to a server
// engine: malformed datagrams are dropped or end their connection, never
// crash the server, and connections stay bounded.
TEST(QuicTest, MalformedDatagramsNeverCrashTheServer) {
  Fixture f;
  int catcher = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(catcher, reinterpret_cast<sockaddr*>(&a), len), 0);
  getsockname(catcher, reinterpret_cast<sockaddr*>(&a), &len);
  std::string initial;
  std::thread dialer([&] {
    auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), 300ms, runtime::RealClock());
    (void)Dial(ctx, "127.0.0.1:" + std::to_string(ntohs(a.sin_port)), ConfigFor(f, nullptr));
    cancel();
  });
  char buf[2048];
  ssize_t n = recv(catcher, buf, sizeof buf, 0);
  dialer.join();
  close(catcher);
  ASSERT_GT(n, 1000) << "an Initial is padded to 1200 bytes";
  initial.assign(buf, size_t(n));
  if (const char* seed = std::getenv("QEL_WRITE_QUIC_SEED")) {
    std::string framed = {char(0x02), char(n >> 8), char(n & 0xff)};  // a raw datagram
    std::ofstream(seed, std::ios::binary) << framed + initial;
  }

  ServerConfig sc{f.leaf.chain_pem, f.leaf.key_pem};
  sc.max_connections = 8;
  size_t sent = 0;
  auto engine = ServerEngine::New(sc, [&](const uint8_t*, size_t, const sockaddr*, socklen_t) {
    ++sent;
  });
  ASSERT_TRUE(engine) << engine.error().Message();
  sockaddr_in local = a, peer = a;
  peer.sin_port = htons(40000);
  auto feed = [&](const std::string& d) {
    (*engine)->OnDatagram(reinterpret_cast<const uint8_t*>(d.data()), d.size(),
                          reinterpret_cast<sockaddr*>(&local), sizeof local,
                          reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    (*engine)->Tick();
  };
  feed(initial);
  EXPECT_EQ((*engine)->Connections(), 1u) << "the genuine Initial is accepted";
  EXPECT_GT(sent, 0u) << "and answered";
  for (size_t cut : {0, 1, 5, 6, 20, 100, 1199}) feed(initial.substr(0, std::min(cut, initial.size())));
  for (size_t i = 0; i < initial.size(); ++i) {
    std::string m = initial;
    m[i] = char(m[i] ^ 0x5a);
    feed(m);
    EXPECT_LE((*engine)->Connections(), 8u);
  }
  uint32_t x = 12345;
  for (int i = 0; i < 200; ++i) {
    std::string g(size_t(x % 1500), '\0');
    for (auto& c : g) {
      x = x * 1103515245 + 12345;
      c = char(x >> 16);
    }
    if (!g.empty() && i % 2 == 0) g[0] = char(0xc0 | (g[0] & 0x3f));  // a long header
    feed(g);
  }
  EXPECT_LE((*engine)->Connections(), 8u);
}

}  // namespace
}  // namespace qel::quic
