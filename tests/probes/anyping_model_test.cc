// The pinger model without a network: URLs, options, the RoundTripPinger's
// timeout and cap rules, statistics, address helpers, the HTTP/1.1 head
// reader and the permission test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <thread>
#include <future>
#include <sys/eventfd.h>

#include <cerrno>

#include "foundation/text/format.h"
#include "probes/anyping/pingers/dns_round_tripper.h"
#include "probes/anyping/pingers/http1.h"
#include "probes/anyping/pingers/icmp_round_tripper.h"
#include "probes/anyping/pinger.h"
#include "probes/anyping/pings.h"
#include "probes/anyping/pingers/socket_wait.h"
#include "probes/fake_pinger.h"
#include "probes/anyping/pingers/pinger_factory.h"

namespace qel::anyping {
namespace {

using namespace std::chrono_literals;
using testing::FakePinger;
using testing::Step;

TEST(ParseURLTest, Table) {
  struct Case {
    std::string url;
    std::string protocol, host;
    // Set by the skipverify fragment key in any letter case. A non-empty value turns it on, even
    // 0; an empty or absent value leaves it off.
    bool skip;
    std::string error;  // empty: success
  };
  // The good rows show what is kept: the scheme in lower case and the host with its port, if there
  // is one. User, path and query are dropped, and no default port is added at this stage.
  const Case cases[] = {
      {"icmp://1.1.1.1", "icmp", "1.1.1.1", false, ""},
      {"https://8.8.8.8:443/x?y=1", "https", "8.8.8.8:443", false, ""},
      {"HTTPS://[2001:db8::1]:443", "https", "[2001:db8::1]:443", false, ""},
      {"dns://user@9.9.9.9:53", "dns", "9.9.9.9:53", false, ""},
      {"icmp://1.1.1.1#SkipVerify=yes", "icmp", "1.1.1.1", true, ""},
      {"https://h:443#skipverify=0", "https", "h:443", true, ""},
      {"icmp://1.1.1.1#skipverify=", "icmp", "1.1.1.1", false, ""},
      {"icmp://1.1.1.1#skipverify", "icmp", "1.1.1.1", false, ""},
      {"ftp://host", "", "", false,
       "anyping URL has unsupported protocol: ftp (supported: [icmp dns https h3])"},
      {"1.1.1.1", "", "", false, "anyping URL missing protocol (scheme): 1.1.1.1"},
      {"icmp://", "", "", false, "anyping URL missing host: icmp://"},
      {"icmp://1.1.1.1#A;b", "", "", false, "anyping URL fragment is not parseable: A;b"},
      {"icmp://a b", "", "", false,
       "invalid anyping protocol URL: parse \"icmp://a b\": invalid character \" \" in host "
       "name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Expected<ParsedURL> p = ParseURL(c.url);
    // A row with an error text must fail with exactly that text. The continue keeps the checks
    // below from dereferencing a result that holds an error.
    if (!c.error.empty()) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(p->protocol, c.protocol);
    EXPECT_EQ(p->host, c.host);
    EXPECT_EQ(p->skip_verify, c.skip);
  }
}

TEST(NewPingerTest, DispatchesOnProtocolAndCarriesTheSkipFlag) {
  // NewPinger takes the protocol directly and does not go through ParseURL, so it needs its own
  // refusal of unknown names, with a shorter message.
  Expected<std::shared_ptr<Pinger>> tcp = NewPinger("tcp", "1.1.1.1:80");
  ASSERT_FALSE(tcp);
  EXPECT_EQ(tcp.error().Message(), "unsupported protocol");
  auto h3 = NewPinger("h3", "1.1.1.1");
  ASSERT_TRUE(h3);
  EXPECT_EQ((*h3)->Protocol(), "h3");
  // No port was given, so h3 fills in 443.
  EXPECT_EQ((*h3)->Address(), "1.1.1.1:443");

  // Options come from two places: the timeout from the caller's list and the skip flag from the
  // URL fragment. Both must arrive in the same Options.
  auto https = NewPingerFromURL("https://127.0.0.1:443#skipverify=1", {WithMaxTimeout(3s)});
  ASSERT_TRUE(https) << https.error().Message();
  EXPECT_EQ((*https)->Protocol(), "https");
  EXPECT_EQ((*https)->Address(), "127.0.0.1:443");
  EXPECT_TRUE((*https)->Options().skip_tls_verification);
  EXPECT_EQ((*https)->Options().max_timeout, 3s);
  EXPECT_EQ((*https)->IPVersion(), 4);

  auto icmp = NewPingerFromURL("icmp://127.0.0.1");
  ASSERT_TRUE(icmp);
  EXPECT_EQ((*icmp)->Address(), "127.0.0.1");
  EXPECT_EQ((*icmp)->IPVersion(), 4);  // resolved at construction

  // ParseURL has no complaint about a missing port, so the refusal comes from building the pinger.
  // Unlike h3, dns does not fill in its port.
  auto dns = NewPingerFromURL("dns://1.1.1.1");
  ASSERT_FALSE(dns);
  EXPECT_EQ(dns.error().Message(), "the only supported UDP ping is DNS over UDP on :53");
}

TEST(NewDNSRoundTripperTest, AcceptsOnlyPort53) {
  // Only the port decides. An empty host and an unresolvable one such as x are accepted, so the
  // constructor does not look the host up; a missing port is refused just like a wrong one.
  const std::pair<std::string, bool> cases[] = {
      {"1.1.1.1", false}, {"1.1.1.1:53", true}, {"[2001:db8::53]:53", true},
      {"1.1.1.1:5353", false}, {":53", true}, {"x:53", true}};
  for (const auto& [address, ok] : cases) {
    SCOPED_TRACE(address);
    auto rt = NewDNSRoundTripper(address, {});
    EXPECT_EQ(rt.has_value(), ok);
    if (!rt) {
      EXPECT_EQ(rt.error().Message(), "the only supported UDP ping is DNS over UDP on :53");
    }
  }
}

TEST(ParseOptionsTest, DefaultsAndLaterOptionsWin) {
  PingerOptions d = ParseOptions({});
  EXPECT_EQ(d.ping_interval, 1s);
  EXPECT_EQ(d.max_timeout, 5s);
  EXPECT_FALSE(d.skip_tls_verification);
  EXPECT_EQ(d.additional_root_cas, nullptr);
  EXPECT_EQ(d.interface_name, "");
  // Options are applied in list order, so the timeout is first 2 s and then 7 s, and the other
  // settings in between are not disturbed.
  PingerOptions o = ParseOptions({WithMaxTimeout(2s), WithInterfaceName("eth0"),
                                  WithMaxTimeout(7s), WithPingInterval(3s)});
  EXPECT_EQ(o.max_timeout, 7s);
  EXPECT_EQ(o.ping_interval, 3s);
  EXPECT_EQ(o.interface_name, "eth0");
}

TEST(ProtocolTest, PrioritiesAndSupportedList) {
  EXPECT_EQ(ProtocolPriority("h3"), 4);
  EXPECT_EQ(ProtocolPriority("icmp"), 4);
  EXPECT_EQ(ProtocolPriority("dns"), 3);
  EXPECT_EQ(ProtocolPriority("https"), 2);
  // An unknown protocol gets 0, below the lowest supported one, instead of an error.
  EXPECT_EQ(ProtocolPriority("tcp"), 0);
  // The order is part of the check: the unsupported-protocol message in the ParseURL table prints
  // the same list in the same order.
  EXPECT_THAT(SupportedProtocols(), ::testing::ElementsAre("icmp", "dns", "https", "h3"));
}

TEST(RoundTripPingerTest, CapsLateAnswersAndMapsTimeoutsToOneError) {
  std::vector<std::chrono::nanoseconds> received, lost;
  PingerOptions options;
  // The callbacks hold references to the two vectors, which are declared first and so outlive the
  // options and the pinger.
  options.on_recv = [&](std::chrono::nanoseconds d) { received.push_back(d); };
  options.on_lost = [&](std::chrono::nanoseconds d) { lost.push_back(d); };
  const Error other("connection refused");
  // The fake plays one step per Ping in this order: a quick answer, an answer after 900 ms, a
  // timeout wrapped in other text, and an unrelated error. The four calls below must stay in step
  // with it.
  auto [pinger, rt] = FakePinger(
      "icmp", "10.0.0.1",
      {Step{7ms}, Step{900ms}, Step{Unexpected(text::Errorf("Head %q: %w", "x", kPingerTimeout))},
       Step{Unexpected(other)}},
      runtime::RealClock(), options);

  auto r1 = pinger->Ping(runtime::Background(), 500ms);
  ASSERT_TRUE(r1);
  EXPECT_EQ(*r1, 7ms);
  auto r2 = pinger->Ping(runtime::Background(), 500ms);
  ASSERT_TRUE(r2);
  EXPECT_EQ(*r2, 500ms);  // answered after the timeout: exactly the timeout
  auto r3 = pinger->Ping(runtime::Background(), 500ms);
  ASSERT_FALSE(r3);
  EXPECT_TRUE(r3.error().SameAs(kPingerTimeout));  // unwrapped, the one value
  auto r4 = pinger->Ping(runtime::Background(), 500ms);
  ASSERT_FALSE(r4);
  // An error that is not a timeout is handed back as the very same value, so callers can still
  // recognise it.
  EXPECT_TRUE(r4.error().SameAs(other));
  // The late answer counts as received, with the capped 500 ms and not the 900 ms it took.
  EXPECT_THAT(received, ::testing::ElementsAre(7ms, 500ms));
  // Two of the four pings failed but only one loss is reported, with the timeout as its duration.
  // Not every error is counted as a lost packet.
  EXPECT_THAT(lost, ::testing::ElementsAre(500ms));
  EXPECT_FALSE(pinger->PingN(runtime::Background(), runtime::Background(), 1, nullptr, nullptr));
}

TEST(PingsTest, Statistics) {
  struct Case {
    std::vector<std::chrono::nanoseconds> samples;
    std::chrono::nanoseconds min, max, avg, jitter;
  };
  // Jitter is the mean step between neighbouring samples in arrival order: for 10, 30, 20 it is
  // (20 + 10) / 2 = 15. Sorting first would give 10. With fewer than two samples there is no step,
  // so it is 0. Averages are cut to whole nanoseconds: (1 + 2) / 2 = 1.
  const Case cases[] = {
      {{}, 0ns, 0ns, 0ns, 0ns},
      {{10ms}, 10ms, 10ms, 10ms, 0ns},
      {{10ms, 30ms, 20ms}, 10ms, 30ms, 20ms, 15ms},
      {{1ns, 2ns}, 1ns, 2ns, 1ns, 1ns},
      {{5ns, 1ns, 4ns}, 1ns, 5ns, 3ns, 3ns},  // (4 + 3) / 2 truncated
  };
  for (const auto& c : cases) {
    Pings p;
    for (auto d : c.samples) p.Add(d);
    // A lost ping is only counted. It must not change the four figures, even in the row that has
    // no samples.
    p.AddLost();
    EXPECT_EQ(p.Min(), c.min);
    EXPECT_EQ(p.Max(), c.max);
    EXPECT_EQ(p.Avg(), c.avg);
    EXPECT_EQ(p.Jitter(), c.jitter);
    EXPECT_EQ(p.Lost(), 1);
  }
}

TEST(IPVersionTest, Table) {
  // The text must be an address with a port; without the port the answer is 0, even for a valid
  // address. An IPv4 address mapped into IPv6 counts as 4, a zone is allowed, and a host name is
  // not looked up.
  const std::pair<std::string, int> cases[] = {
      {"1.2.3.4:53", 4},           {"[::ffff:10.0.0.1]:53", 4}, {"[2001:db8::1]:443", 6},
      {"[fe80::1%eth0]:53", 6},    {"example:53", 0},           {"1.2.3.4", 0},
      {"[2001:db8::1]", 0},        {"", 0},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ipVersion(text), want) << text;
}

TEST(ResolveUDPAddrTest, PrefersTheFirstIPv4AddressAndReportsFailures) {
  HostLookupFunc v6_first = [](const runtime::Context&, const std::string&) {
    return Expected<std::vector<std::string>>(
        std::vector<std::string>{"2001:db8::1", "192.0.2.1", "192.0.2.2"});
  };
  auto a = resolveUDPAddr(runtime::Background(), "h.test:443", v6_first);
  ASSERT_TRUE(a);
  // The first IPv4 address wins, although an IPv6 one stands before it and another IPv4 one
  // follows.
  EXPECT_EQ(a->ip, "192.0.2.1");
  EXPECT_EQ(a->port, 443);

  HostLookupFunc v6_only = [](const runtime::Context&, const std::string&) {
    return Expected<std::vector<std::string>>(std::vector<std::string>{"fe80::1%3"});
  };
  // With no IPv4 address the IPv6 one is taken, and its zone is split off into a field of its own.
  // The port may be a service name: domain stands for 53.
  auto b = resolveUDPAddr(runtime::Background(), "h.test:domain", v6_only);
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->ip, "fe80::1");
  EXPECT_EQ(b->zone, "3");
  EXPECT_EQ(b->port, 53);

  HostLookupFunc none = [](const runtime::Context&, const std::string&) {
    return Expected<std::vector<std::string>>(std::vector<std::string>{});
  };
  // A lookup that succeeds with an empty list is still an error here, so the caller never has to
  // deal with a missing address.
  EXPECT_EQ(resolveUDPAddr(runtime::Background(), "h.test:1", none).error().Message(),
            "no addresses found for h.test");
  const Error cause("no such host");
  HostLookupFunc failing = [&](const runtime::Context&, const std::string&) {
    return Expected<std::vector<std::string>>(Unexpected(cause));
  };
  auto f = resolveUDPAddr(runtime::Background(), "h.test:1", failing);
  // The lookup's error gets the host name in front and stays reachable as the cause, which the
  // next line checks.
  EXPECT_EQ(f.error().Message(), "resolve h.test: no such host");
  EXPECT_TRUE(Is(f.error(), cause));
  EXPECT_EQ(resolveUDPAddr(runtime::Background(), "h.test", v6_first).error().Message(),
            "address h.test: missing port in address");
  // Without a lookup function the default is used. The host is a literal address, so the test
  // needs no name server.
  EXPECT_TRUE(resolveUDPAddr(runtime::Background(), "127.0.0.1:53"));
}

TEST(PermissionErrorTest, Table) {
  EXPECT_TRUE(isPermissionError(detail::ErrnoError("socket", EPERM)));
  // The error number is found through a wrapping error as well, so callers may add context without
  // hiding the reason.
  EXPECT_TRUE(isPermissionError(Error::Wrap("ping", detail::ErrnoError("socket", EACCES))));
  // These two errors carry no error number. They are recognised by their text alone, in any letter
  // case.
  EXPECT_TRUE(isPermissionError(Error("listen: Operation not permitted")));
  EXPECT_TRUE(isPermissionError(Error("open: PERMISSION DENIED")));
  // Another failure of the same socket call: running out of descriptors must not be reported as a
  // missing permission.
  EXPECT_FALSE(isPermissionError(detail::ErrnoError("socket", EMFILE)));
  EXPECT_FALSE(isPermissionError(Error("network is unreachable")));
}

TEST(HTTP1Test, FormatsTheHeadRequest) {
  // The whole request is compared byte for byte. The blank line at the end matters, because it
  // tells the server that the head is complete.
  EXPECT_EQ(http1::FormatHeadRequest("h:443", "Qel/1 (linux/amd64; 20260101)"),
            "HEAD / HTTP/1.1\r\nHost: h:443\r\nUser-Agent: Qel/1 (linux/amd64; 20260101)\r\n\r\n");
}

TEST(HTTP1Test, ReadsHeadsInPiecesSkipsInterimAnswersAndRejectsGarbage) {
  struct Case {
    // Each string is delivered by one read. The second row breaks inside the protocol name and
    // between a CR and its LF, so the reader must search the joined text and not the single
    // pieces.
    std::vector<std::string> pieces;
    int status;
    // HTTP/1.1 keeps the connection unless a Connection header says close, in any letter case;
    // HTTP/1.0 closes it unless the header says keep-alive.
    bool keep_alive;
    std::string error;
  };
  // The 103 row has two heads in one piece, and the status must come from the second. The row with
  // the missing blank line runs into EOF, and the last one sends 70000 bytes without a line end to
  // hit the size limit.
  const Case cases[] = {
      {{"HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\n"}, 404, true, ""},
      {{"HT", "TP/1.1 200 OK\r", "\nConnection: Close\r\n", "\r\n"}, 200, false, ""},
      {{"HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 503 Busy\r\n\r\n"}, 503, true, ""},
      {{"HTTP/1.0 200 OK\r\n\r\n"}, 200, false, ""},
      {{"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n\r\n"}, 200, true, ""},
      {{"HTTP/1.1 204\r\n\r\n"}, 204, true, ""},
      {{"SSH-2.0-OpenSSH\r\n\r\n"}, 0, false, "malformed HTTP response \"SSH-2.0-OpenSSH\""},
      {{"HTTP/1.1 2x0 OK\r\n\r\n"}, 0, false, "malformed HTTP response \"HTTP/1.1 2x0 OK\""},
      {{"HTTP/1.1 200 OK\r\n"}, 0, false, "EOF"},
      {{std::string(70000, 'a')}, 0, false, "http: response head too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pieces.front().substr(0, 40));
    size_t next = 0;
    std::string buffer;
    auto head = http1::ReadResponseHead(
        [&](std::string& out) -> Status {
          // Once the pieces are used up the read fails, so a reader that asks for more than it
          // needs gets EOF instead of waiting.
          if (next == c.pieces.size()) return Unexpected("EOF");
          out += c.pieces[next++];
          return Ok();
        },
        buffer);
    if (!c.error.empty()) {
      ASSERT_FALSE(head);
      EXPECT_EQ(head.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(head) << head.error().Message();
    EXPECT_EQ(head->status, c.status);
    EXPECT_EQ(head->keep_alive, c.keep_alive);
    // No row sends a body, so the head must account for the whole buffer, in the row with the
    // interim answer too.
    EXPECT_EQ(head->head_size, buffer.size());
  }
}

// A kernel receive stamp counts only when the monotonic measure of the same
// exchange agrees with it; a wall clock stepped in between does not make a
// round trip negative or long.
TEST(RoundTripTest, KernelStampsAreCheckedAgainstTheMonotonicMeasure) {
  // One moment on two clocks: 10 s on the monotonic clock and 1000 s, in nanoseconds, on the wall
  // clock. Kernel stamps are compared with the second, the process's own reading with the first.
  const detail::SendStamp sent{std::chrono::steady_clock::time_point(10s), 1'000'000'000'000};
  const auto seen = sent.steady + 300us;  // when this process read the reply
  struct Case {
    const char* name;
    int64_t kernel_rx;
    std::chrono::nanoseconds want;
  };
  // A stamp is used only if its distance from the send lies between 0 and the 300 us measured
  // here. 120 us fits. The clock steps give about -1 s and +1 s and the last row -1 ns, so those
  // rows fall back to 300 us. A stamp of 0 means there is none.
  const Case cases[] = {
      {"kernel stamp inside the measure", sent.wall_ns + 120'000, 120us},
      {"no kernel stamp", 0, 300us},
      {"wall clock set back 1 s", sent.wall_ns - 1'000'000'000 + 120'000, 300us},
      {"wall clock set forward 1 s", sent.wall_ns + 1'000'000'000 + 120'000, 300us},
      {"stamp before the send", sent.wall_ns - 1, 300us},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::RoundTrip(sent, c.kernel_rx, seen), c.want) << c.name;
  }
  // Here even the monotonic reading is 1 us before the send. The result is held at 0.
  EXPECT_EQ(detail::RoundTrip(sent, 0, sent.steady - 1us), 0ns) << "never negative";
}

// The waker's done-callback may still be running on the cancelling thread
// when the waker goes: it keeps the descriptor until it returns, so it never
// writes into a descriptor the process opened meanwhile.
TEST(ContextWakerTest, ACallbackRunningLateNeverWritesIntoAReusedDescriptor) {
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Runs before the waker's callback and holds the canceller up.
  ctx.OnDone([released] { released.wait(); });
  auto waker = std::make_unique<detail::ContextWaker>(ctx);
  // The number is noted now because the waker is gone by the time it is compared.
  const int old_fd = waker->fd();
  ASSERT_GE(old_fd, 0);
  // The thread gets its own copy of cancel. It marks the context done and then blocks in the first
  // callback until the promise is set.
  std::thread canceller([cancel = cancel] { cancel(); });
  while (!ctx.IsDone()) std::this_thread::yield();
  waker.reset();  // its callback is taken by the canceller, not yet run
  // The kernel hands out the lowest free number. Had the waker already closed its descriptor, this
  // call would most likely get the same number, which is the mix-up the test looks for.
  const int reused = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Lets the canceller go on to the waker's callback. The join makes sure that callback has
  // finished before the descriptor is examined.
  release.set_value();
  canceller.join();
  if (reused == old_fd) {
    uint64_t value = 0;
    // The descriptor is non-blocking and its counter starts at 0, so a read fails unless someone
    // wrote to it. A successful read would show the late callback's write.
    EXPECT_LT(read(reused, &value, sizeof value), 0) << "the late callback wrote " << value;
  }
  close(reused);
  EXPECT_NE(reused, old_fd) << "the descriptor is still the callback's while it may run";
}

}  // namespace
}  // namespace qel::anyping
