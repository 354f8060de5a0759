// The server against peers that try to hang it, lock others out or make it
// work for nothing. In every case a normal client (curl) is served while the
// attack goes on and after it.
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "net/http/server.h"
#include "net/http_testing.h"
#include "support/eventually.h"

namespace qel::http {
namespace {

using testing::CurlGet;
using testing::RawConn;
using qel::testing::Eventually;
using namespace std::chrono_literals;

// An HTTP/2 client (python3-h2) that sends what curl will not. Modes:
//   window0 N    opens N GET /big streams with its receive window shut
//   nodata N     opens N POST streams and never sends their bodies
//   rapidreset N opens and at once resets N streams
//   bigheads     one GET whose header list is far over the server's limit
//   hold N FILE  opens N TCP connections, writes FILE, sends nothing
// It prints what it saw: resets, the GOAWAY code, or the status.
constexpr const char* kH2Peer = R"PY(
import os, resource, socket, sys, time
import h2.config, h2.connection, h2.events, h2.settings
port, mode = int(sys.argv[1]), sys.argv[2]
if mode == "hold":
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    socks = [socket.create_connection(("127.0.0.1", port)) for _ in range(int(sys.argv[3]))]
    open(sys.argv[4], "w").close()
    time.sleep(60)
    sys.exit(0)
s = socket.create_connection(("127.0.0.1", port))
c = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
c.initiate_connection()
if mode == "window0":
    c.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 0})
s.sendall(c.data_to_send())
seen = {"resets": 0, "goaway": -1, "status": ""}
def head(method, path, extra=()):
    return [(":method", method), (":path", path), (":scheme", "http"), (":authority", "x")] + list(extra)
def pump(seconds, done=lambda: False):
    s.settimeout(0.05)
    end = time.time() + seconds
    while time.time() < end and not done():
        try:
            data = s.recv(65536)
        except socket.timeout:
            continue
        except OSError:
            return
        if not data:
            return
        try:
            events = c.receive_data(data)
        except Exception:
            return
        for e in events:
            if isinstance(e, h2.events.StreamReset): seen["resets"] += 1
            if isinstance(e, h2.events.ConnectionTerminated): seen["goaway"] = int(e.error_code)
            if isinstance(e, h2.events.ResponseReceived): seen["status"] = dict(e.headers)[":status"]
        try:
            s.sendall(c.data_to_send())
        except OSError:
            return
n = int(sys.argv[3]) if len(sys.argv) > 3 else 1
if mode in ("window0", "nodata"):
    pump(0.2)  # the server's settings first
    for i in range(n):
        sid = c.get_next_available_stream_id()
        if mode == "window0":
            c.send_headers(sid, head("GET", "/big"), end_stream=True)
        else:
            c.send_headers(sid, head("POST", "/", [("content-length", "100")]), end_stream=False)
    s.sendall(c.data_to_send())
    pump(6, lambda: seen["resets"] >= n)
    print(seen["resets"])
elif mode == "rapidreset":
    try:
        for i in range(n):
            sid = c.get_next_available_stream_id()
            c.send_headers(sid, head("GET", "/"), end_stream=True)
            c.reset_stream(sid)
            if i % 50 == 49:
                s.sendall(c.data_to_send())
        s.sendall(c.data_to_send())
    except Exception:
        pass
    pump(5, lambda: seen["goaway"] >= 0)
    print(seen["goaway"])
elif mode == "bigheads":
    c.send_headers(1, head("GET", "/", [("x-big-%d" % i, "a" * 4000) for i in range(24)]), end_stream=True)
    s.sendall(c.data_to_send())
    pump(5, lambda: seen["status"] != "")
    print(seen["status"])
)PY";

// With -c, Python sets sys.argv[0] to "-c", so the port is argv[1], the mode argv[2] and n
// argv[3]. The "hold" mode also needs a file name as argv[4], which the caller appends.
std::vector<std::string> H2Peer(int port, const std::string& mode, int n = 1) {
  return {"/usr/bin/python3", "-c", kH2Peer, std::to_string(port), mode, std::to_string(n)};
}

// What the handlers saw.
struct Tally {
  // Counted at the start of a handler, so curl's own requests are included. The counters are
  // atomic because handlers on several workers change them while the test thread reads them.
  std::atomic<int> runs{0};
  std::atomic<int> body_failed{0};
  std::atomic<int> write_failed{0};
  std::atomic<size_t> written{0};  // bytes "/big" wrote
};

// "/big" writes 16 MiB; anything else reads the body and answers "ok N".
Handler Counting(Tally& tally) {
  // The tally is captured by reference and must outlive the server. The tests declare it before
  // the server, so it is destroyed after it.
  return [&tally](ServerRequest& r, ResponseWriter& w) {
    ++tally.runs;
    if (r.Path() == "/big") {
      std::string chunk(64 * 1024, 'z');
      // 256 chunks of 64 KiB make the 16 MiB.
      for (int i = 0; i < 256; ++i) {
        // Returning at the first failed write counts a stalled stream once, however much of its
        // response was left.
        if (!w.Write(chunk)) {
          ++tally.write_failed;
          return;
        }
        // Added after Write has succeeded, so this is what the server accepted, which may be more
        // than the peer received. A chunk whose Write is still blocked is not in it yet.
        tally.written += chunk.size();
      }
      return;
    }
    auto body = r.ReadAll(1 << 20);
    // A malformed body, a timeout and a reset stream all end up here, and no answer is written by
    // the handler.
    if (!body) {
      ++tally.body_failed;
      return;
    }
    (void)w.Write("ok " + std::to_string(body->size()));
  };
}

TEST(ServerAttacks, Http1BodiesAndFormsThatCannotBeTrustedGet400) {
  Tally tally;
  ServerOptions o;
  // Fewer workers than the seven bad requests sent below, so curl would wait in vain if such
  // requests kept their workers.
  o.workers = 2;
  o.max_header_bytes = 8 * 1024;
  auto server = testing::MustStart(o, Counting(tally));
  // This head is valid by itself, so in the cases built on it the fault lies in the chunks or the
  // trailer that follow.
  const std::string chunked = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"chunk extension past the head limit",
       chunked + "3;e=" + std::string(70 * 1024, 'a') + "\r\nabc\r\n0\r\n\r\n"},
      {"trailer past the head limit",
       chunked + "3\r\nabc\r\n0\r\nX-T: " + std::string(70 * 1024, 'a') + "\r\n\r\n"},
      {"broken chunk size", chunked + "zz\r\nabc\r\n"},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"},
      {"absolute form naming another host", "GET http://a/ HTTP/1.1\r\nHost: b\r\n\r\n"},
      {"folded Transfer-Encoding",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:\r\n chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
      {"a coding before chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
  };
  std::vector<std::unique_ptr<RawConn>> conns;
  for (const Case& c : cases) {
    conns.push_back(std::make_unique<RawConn>(server->Port()));
    // The connections stay open and their replies unread until curl has been served, so the bad
    // requests overlap with the normal one.
    ASSERT_TRUE(conns.back()->Send(c.request)) << c.name;
  }
  EXPECT_EQ(CurlGet(server->Port()), "ok 0") << "served during";
  for (size_t i = 0; i < conns.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    std::string reply = conns[i]->ReadAll();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request")) << reply.substr(0, 60);
    // Once the framing of a message is in doubt, nobody can tell where the next request starts, so
    // the connection must not be reused.
    EXPECT_NE(reply.find("Connection: close"), std::string::npos);
  }
  EXPECT_EQ(CurlGet(server->Port()), "ok 0") << "served after";
}

TEST(ServerAttacks, Http1FieldLongerThanTheParserStoresGets431) {
  // The head limit allows it, but the parser keeps no field name or value
  // over 64 KiB: the request is refused and the server goes on serving.
  Tally tally;
  ServerOptions o;
  // A 1 MiB head limit leaves room for both fields, 100 KiB of value and 70 KiB of name, so the
  // refusal comes from the limit on a single field.
  o.max_header_bytes = 1 << 20;
  auto server = testing::MustStart(o, Counting(tally));
  for (const std::string& field : {"X-Big: " + std::string(100 * 1024, 'a'),
                                   std::string(70 * 1024, 'n') + ": v"}) {
    RawConn conn(server->Port());
    ASSERT_TRUE(conn.Send("GET / HTTP/1.1\r\nHost: x\r\n" + field + "\r\n\r\n"));
    std::string reply = conn.ReadAll();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 431")) << reply.substr(0, 60);
    EXPECT_EQ(CurlGet(server->Port()), "ok 0") << "served after";
  }
  // Two fields, and one curl request after each, make two runs: the refused requests did not reach
  // the handler.
  EXPECT_EQ(tally.runs.load(), 2);
}

// Restores the descriptor limit a test lowered.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    // The hard limit stays as it was, which is what lets an unprivileged process raise the soft
    // one again.
    lowered.rlim_cur = soft;
    setrlimit(RLIMIT_NOFILE, &lowered);
  }
  // Runs on an early return from a failed ASSERT too, so later tests in this process get their
  // descriptors back.
  ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

TEST(ServerAttacks, SilentConnectionsBeyondTheDescriptorLimitLockNobodyOut) {
  // Set before the server starts and, being declared first, undone after the server is gone. Child
  // processes inherit the lowered soft limit, which is why the "hold" script raises its own.
  DescriptorLimit limit(256);
  Tally tally;
  auto server = testing::MustStart({}, Counting(tally));
  // The process id keeps test processes running side by side from sharing the file.
  std::string ready = std::filesystem::temp_directory_path() /
                      ("qel-hold-" + std::to_string(getpid()));
  // A file left by an earlier process with the same id would end the wait below too soon.
  std::filesystem::remove(ready);
  {
    // 400 connections against a limit of 256 descriptors: the server cannot keep them all open at
    // once.
    auto argv = H2Peer(server->Port(), "hold", 400);
    argv.push_back(ready);
    testing::ChildProcess holder(argv);
    // The script creates the file after its last connect has returned. Some connections may still
    // be in the kernel's backlog then, not yet accepted by the server.
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(ready); }));
    EXPECT_EQ(CurlGet(server->Port()), "ok 0") << "served during";
    EXPECT_EQ(CurlGet(server->Port(), true), "ok 0") << "served during";
  }
  std::filesystem::remove(ready);
  EXPECT_EQ(CurlGet(server->Port()), "ok 0") << "served after";
}

TEST(ServerAttacks, IdleKeepAliveConnectionsMakeRoomAtTheLimit) {
  Tally tally;
  ServerOptions o;
  o.max_connections = 4;
  auto server = testing::MustStart(o, Counting(tally));
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<RawConn>(server->Port(), 0, 500ms));
    idle.back()->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    // The whole response, then 500 ms of silence: the connection is idle.
    ASSERT_TRUE(idle.back()->ReadAll().ends_with("ok 0"));
  }
  // The four idle connections use up max_connections, so curl's is the fifth and needs one of them
  // to go.
  EXPECT_EQ(CurlGet(server->Port()), "ok 0") << "served at the limit";
  EXPECT_TRUE(Eventually([&] { return idle[0]->PeerClosed(); }))
      << "the connection idle the longest makes room";
  // The newest idle connection stays: room is made by closing the oldest, not by dropping the
  // whole set.
  EXPECT_FALSE(idle[3]->PeerClosed());
}

TEST(ServerAttacks, TricklingHeadsAndBodiesEndAtTheirDeadlines) {
  Tally tally;
  ServerOptions o;
  o.io_timeout = 300ms;
  o.head_timeout = 300ms;
  // One byte per 50 ms is at most 20 bytes a second, far below 1024, so the 100,000-byte body
  // cannot keep up with the required rate.
  o.min_body_rate = 1024;
  auto server = testing::MustStart(o, Counting(tally));
  struct Case {
    const char* name;
    std::string start;
    int body_failures;
  };
  const Case cases[] = {
      {"a byte of the head at a time", "GET / HTTP/1.1\r\nHost: x\r\n", 0},
      {"a byte of the body at a time",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases share one tally, so failures are counted from here.
    int failures_before = tally.body_failed.load();
    RawConn conn(server->Port());
    conn.Send(c.start);
    // Every byte comes well inside io_timeout, so only a deadline that
    // trickling does not move ends it.
    auto start = std::chrono::steady_clock::now();
    bool closed = false;
    // The 4 s cap makes a server that does not close the connection fail the test instead of
    // hanging it.
    while (!closed && std::chrono::steady_clock::now() - start < 4s) {
      // In the head case these bytes extend a field line that is never finished; in the body case
      // they are body data.
      conn.Send("a");
      std::this_thread::sleep_for(50ms);
      closed = conn.PeerClosed();
    }
    EXPECT_TRUE(closed);
    // An unfinished head does not get as far as a handler, hence 0 failures. The body case has a
    // complete head, so its handler is already running and its ReadAll fails, hence 1.
    EXPECT_TRUE(Eventually(
        [&] { return tally.body_failed.load() - failures_before == c.body_failures; }));
    EXPECT_EQ(CurlGet(server->Port()), "ok 0") << "served after";
  }
}

TEST(ServerAttacks, Http2StreamsThatStallAreResetAndFreeTheirWorkers) {
  struct Case {
    const char* mode;
    int streams;
    // Picks the counter that belongs to the mode: a shut window makes writes fail, a missing body
    // makes reads fail.
    std::atomic<int> Tally::*failures;
  };
  const Case cases[] = {
      {"window0", 12, &Tally::write_failed},  // the response can never move
      {"nodata", 12, &Tally::body_failed},    // the body never comes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Tally tally;
    ServerOptions o;
    // With 12 stalled streams for 4 workers, the first four can occupy the whole pool and the
    // others have to wait.
    o.workers = 4;
    o.io_timeout = 300ms;
    auto server = testing::MustStart(o, Counting(tally));
    // The peer runs on its own thread so that the test can watch the tally and call curl
    // meanwhile. The lambda refers to locals of this iteration, so peer.get() has to come before
    // they go away.
    auto peer = std::async(std::launch::async, [&] {
      return testing::RunProcess(H2Peer(server->Port(), c.mode, c.streams), 20s);
    });
    // The first handlers are freed while the peer is still connected.
    EXPECT_TRUE(Eventually([&] { return (tally.*c.failures).load() >= 4; }));
    EXPECT_EQ(CurlGet(server->Port(), true), "ok 0") << "served during";
    auto res = peer.get();
    EXPECT_EQ(res.out, std::to_string(c.streams) + "\n") << "streams reset; " << res.err;
    // Every handler that ran ended (curl's aside); streams reset while they
    // waited for a worker never ran one.
    EXPECT_EQ((tally.*c.failures).load(), tally.runs.load() - 1);
    EXPECT_EQ(CurlGet(server->Port(), true), "ok 0") << "served after";
  }
}

TEST(ServerAttacks, ResponsesHeldForClientsHaveAServerWideBound) {
  Tally tally;
  ServerOptions o;
  o.max_buffered_output = 1 << 20;
  o.body_buffer = 256 * 1024;  // 8 streams could hold 2 MiB between them
  // Longer than the 200 ms pause below, so the streams are still stalled, and their output still
  // held, when the total is checked.
  o.io_timeout = 2s;
  auto server = testing::MustStart(o, Counting(tally));
  auto peer = std::async(std::launch::async, [&] {
    return testing::RunProcess(H2Peer(server->Port(), "window0", 8), 20s);
  });
  // Each of the 8 handlers may be blocked in a 64 KiB Write that is not counted yet, so the total
  // can come to rest up to 512 KiB below the 1 MiB bound. Waiting for the full 1 MiB might never
  // end.
  ASSERT_TRUE(Eventually([&] { return tally.written.load() >= (1u << 20) - 8 * 64 * 1024; }));
  std::this_thread::sleep_for(200ms);  // room for more, were there any
  // The bound equals 16 chunks of 64 KiB, although the 8 handlers together try to write 128 MiB.
  EXPECT_LE(tally.written.load(), size_t{1} << 20);
  EXPECT_EQ(CurlGet(server->Port(), true), "ok 0") << "served during";
  peer.get();
  // Read after the peer has finished, when the stalled writes have had time to fail: one failure
  // for each of the 8 streams, none for curl.
  EXPECT_EQ(tally.write_failed.load(), 8) << "the stalled streams end at io_timeout";
}

TEST(ServerAttacks, RapidResetIsSentAwayWithoutRunningHandlers) {
  Tally tally;
  ServerOptions o;
  o.workers = 2;
  auto server = testing::MustStart(o, [&](ServerRequest& r, ResponseWriter& w) {
    ++tally.runs;
    // If each of the 5000 streams ran for 1 ms on two workers, that would take at least 2.5 s, so
    // handling them regardless would be noticeable.
    std::this_thread::sleep_for(1ms);  // a handler with a little work to it
    auto body = r.ReadAll(100);
    if (body) (void)w.Write("ok " + std::to_string(body->size()));
  });
  auto peer = std::async(std::launch::async, [&] {
    return testing::RunProcess(H2Peer(server->Port(), "rapidreset", 5000), 20s);
  });
  EXPECT_EQ(CurlGet(server->Port(), true), "ok 0") << "served during";
  auto res = peer.get();
  // 11 is the HTTP/2 error code of that name. The script prints -1 if it saw no GOAWAY.
  EXPECT_EQ(res.out, "11\n") << "GOAWAY with ENHANCE_YOUR_CALM; " << res.err;
  // Some handlers may start before their reset arrives, so the limit is not zero but 300, or 6% of
  // the 5000 streams, with curl's request included.
  EXPECT_LT(tally.runs.load(), 300) << "reset streams must not keep the workers busy";
  EXPECT_EQ(CurlGet(server->Port(), true), "ok 0") << "served after";
}

TEST(ServerAttacks, OversizeHttp2HeaderListGets431) {
  Tally tally;
  auto server = testing::MustStart({}, Counting(tally));
  // The script sends 24 fields of 4000 bytes, 96,000 bytes of values even before names are
  // counted. The default count of 1 is passed along but has no effect in this mode.
  auto res = testing::RunProcess(H2Peer(server->Port(), "bigheads"), 20s);
  EXPECT_EQ(res.out, "431\n") << res.err;
  // Checked before curl runs, since its request would count as one.
  EXPECT_EQ(tally.runs.load(), 0);
  EXPECT_EQ(CurlGet(server->Port(), true), "ok 0");
}

// Resident memory of this process, in bytes.
size_t ResidentBytes() {
  // The first two numbers in statm are the total and the resident size, both in pages, hence the
  // multiplication below.
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

TEST(ServerAttacks, SilentTlsConnectionsCostNoTlsState) {
  testing::Pki pki;
  Tally tally;
  auto server = testing::MustStart(testing::TlsServerOptions(pki), Counting(tally));
  // Taken once the server is up, so its start-up memory is not charged to the connections.
  size_t before = ResidentBytes();
  std::vector<std::unique_ptr<RawConn>> silent;
  // These connections send nothing, not even the ClientHello that begins a TLS handshake. They
  // live in this process too, so their client side is part of what is measured.
  for (int i = 0; i < 500; ++i) silent.push_back(std::make_unique<RawConn>(server->Port()));
  std::this_thread::sleep_for(300ms);  // accepted by now
  size_t grown = ResidentBytes() - std::min(before, ResidentBytes());
  // 10 MiB over 500 connections allows about 20 KiB for each, both ends together.
  EXPECT_LT(grown, size_t{10} << 20) << "500 silent connections: " << (grown >> 10) << " KiB";
  // -k skips the certificate check, as no CA is passed to curl; -m 5 ends the request if the
  // silent connections hold it up.
  auto res = testing::RunProcess({"curl", "-sS", "-m", "5", "-k",
                                  "https://127.0.0.1:" + std::to_string(server->Port()) + "/"});
  EXPECT_EQ(res.out, "ok 0") << res.err;
}

}  // namespace
}  // namespace qel::http
