// HTTP over farlink data channels between two peers of ours over loopback:
// the caller's RoundTrip and transports against the target's channel server.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "cloud/farlink/channel_client.h"
#include "cloud/farlink/channel_gzip.h"
#include "cloud/farlink/channel_server.h"
#include "farlink_peers.h"
#include "foundation/async/task_group.h"
#include "foundation/gzip/gzip.h"
#include "foundation/log/log.h"
#include "support/eventually.h"

namespace qel::farlink {
namespace {

using namespace std::chrono_literals;

// A channel that notes the most bytes queued in the stack right after each
// message handed to it: what the target's flow control lets pile up.
class RecordingChannel final : public DataChannel {
 public:
  // Wraps a real channel and passes every call on to it, so the server under test works as it
  // would without the wrapper while the two figures are collected.
  explicit RecordingChannel(std::shared_ptr<DataChannel> inner) : inner_(std::move(inner)) {}
  std::string Label() const override { return inner_->Label(); }
  std::string ReadyState() const override { return inner_->ReadyState(); }
  qel::Status SendText(std::string_view text) override { return Noted(inner_->SendText(text)); }
  qel::Status SendBinary(std::span<const uint8_t> bytes) override {
    largest_message = std::max<uint64_t>(largest_message, bytes.size());
    return Noted(inner_->SendBinary(bytes));
  }
  uint64_t BufferedAmount() const override { return inner_->BufferedAmount(); }
  void SetBufferedAmountLowThreshold(uint64_t b) override { inner_->SetBufferedAmountLowThreshold(b); }
  uint64_t BytesSent() const override { return inner_->BytesSent(); }
  uint64_t BytesReceived() const override { return inner_->BytesReceived(); }
  void Close() override { inner_->Close(); }
  void OnOpen(std::function<void()> cb) override { inner_->OnOpen(std::move(cb)); }
  void OnMessage(std::function<void(std::string, bool)> cb) override {
    inner_->OnMessage(std::move(cb));
  }
  void OnClose(std::function<void()> cb) override { inner_->OnClose(std::move(cb)); }
  void OnBufferedAmountLow(std::function<void()> cb) override {
    inner_->OnBufferedAmountLow(std::move(cb));
  }
  void OnAcknowledged(std::function<void()> cb) override { inner_->OnAcknowledged(std::move(cb)); }

  // Atomic because the serving side writes them while the test's thread reads them.
  std::atomic<uint64_t> peak_buffered{0};
  std::atomic<uint64_t> largest_message{0};

 private:
  // The inner send is this call's argument, so it has run before the body starts, and the amount
  // read here already includes the new message.
  qel::Status Noted(qel::Status s) {
    uint64_t now = inner_->BufferedAmount();
    uint64_t seen = peak_buffered.load();
    // Raises the peak without a lock. A failed exchange loads the current value into `seen` and
    // the test is made again: with now at 300, finding 200 means another try, finding 400 ends the
    // loop.
    while (now > seen && !peak_buffered.compare_exchange_weak(seen, now)) {
    }
    return s;
  }
  std::shared_ptr<DataChannel> inner_;
};

// Echoes what the handler saw: method, target, origin headers and body.
ChannelResponse Echo(ChannelRequest& r, const runtime::Context&) {
  ChannelResponse out;
  out.header.Set("Content-Type", "text/plain");
  out.header.Set("X-Origin", r.header.Get(kRequestOriginHeader));
  out.header.Set("X-Source", r.header.Get(kSourceQelIDHeader));
  // Get gives a single value and would hide a second origin header; the count shows it.
  out.header.Set("X-Origins", std::to_string(r.header.Values(kRequestOriginHeader).size()));
  out.body = r.method + " " + r.target + "\n" + r.body;
  return out;
}

// Two peers in one process: caller_ opens channels and sends requests, target_ receives and serves
// them. Tests call Connect for the real channel server, or ConnectRaw to answer by hand.
class FarlinkHttpTest : public ::testing::Test {
 protected:
  // Serves every channel the caller opens with `handler`, then connects.
  void Connect(RequestHandler handler, ServeOptions options = {}) {
    // The handler and options are captured by value, because the callback goes on being used for
    // new channels after Connect has returned.
    ConnectRaw([this, handler, options](std::shared_ptr<DataChannel> ch) {
      auto recorded = std::make_shared<RecordingChannel>(ch);
      {
        // Channels arrive through a callback while the test reads the list, so mu_ guards served_.
        // The block ends the lock before serving starts.
        std::lock_guard lock(mu_);
        served_.push_back(recorded);
      }
      // The id given here is what the handler must see as the source, whatever the caller wrote in
      // its headers.
      ServeDataChannel(recorded, handler, "qel-caller-id", tasks_.Launcher(), options);
    });
  }
  // The target takes each channel with `on_channel`.
  void ConnectRaw(std::function<void(std::shared_ptr<DataChannel>)> on_channel) {
    // Set before negotiating, so that no channel can arrive while there is no one to take it.
    target_.pc->OnDataChannel(std::move(on_channel));
    // The connection needs a channel before its offer is made. Its label "data" is how the tests
    // tell it from request channels.
    auto setup = caller_.pc->CreateDataChannel("data");
    ASSERT_TRUE(setup.has_value());
    // A fatal failure inside Negotiate only returns from Negotiate; the wrapper makes this
    // function stop as well.
    ASSERT_NO_FATAL_FAILURE(Negotiate(caller_, target_));
    ASSERT_TRUE(testing::Eventually([&] { return (*setup)->ReadyState() == "open"; }));
  }
  std::shared_ptr<RecordingChannel> Served(const std::string& label) {
    std::lock_guard lock(mu_);
    for (auto& c : served_) {
      if (c->Label() == label) return c;
    }
    return nullptr;
  }
  // Returns a copy, so callers can go through it without holding the lock while more channels
  // arrive.
  std::vector<std::shared_ptr<RecordingChannel>> AllServed() {
    std::lock_guard lock(mu_);
    return served_;
  }
  Expected<http::Response> Get(const std::string& url, ChannelLimits limits = {}) {
    http::Request r;
    r.url = url;
    return RoundTrip(*caller_.pc, runtime::Background(), r, limits);
  }

  Peer caller_{Loopback()};
  Peer target_{Loopback()};
  std::mutex mu_;
  std::vector<std::shared_ptr<RecordingChannel>> served_;
  // Declared last: stopped first, before the peers go.
  async::TaskGroup tasks_{"farlink-http"};
};

TEST_F(FarlinkHttpTest, RequestWithBodyReachesTheHandlerAndTheOriginIsTheTargets) {
  ASSERT_NO_FATAL_FAILURE(Connect(Echo));
  http::Request r;
  r.method = "POST";
  r.url = "http://remote/api/v1/echo?x=1";
  r.body = "payload bytes";
  // A caller claiming to be a local request or another sensor is overruled.
  r.header.Add(kRequestOriginHeader, "local");
  // Added twice on purpose: the target has to replace both values and not just the first, which
  // X-Origins checks by expecting 1.
  r.header.Add(kRequestOriginHeader, "local");
  r.header.Add(kSourceQelIDHeader, "someone-else");
  auto response = RoundTrip(*caller_.pc, runtime::Background(), r);
  ASSERT_TRUE(response.has_value()) << response.error().Message();
  EXPECT_EQ(response->status_code, 200);
  EXPECT_EQ(response->body, "POST /api/v1/echo?x=1\npayload bytes");
  EXPECT_EQ(response->header.Get("X-Origin"), "webrtc");
  EXPECT_EQ(response->header.Get("X-Origins"), "1");
  EXPECT_EQ(response->header.Get("X-Source"), "qel-caller-id");
  // The caller closed the channel once the length was in, and the target
  // followed without waiting out its limit.
  // (The set-up channel may reach the target after the request's.)
  std::shared_ptr<RecordingChannel> channel;
  // Only one request was made, so the one channel not labelled "data" is the one that carried it.
  for (auto& c : AllServed()) {
    if (c->Label() != "data") channel = c;
  }
  ASSERT_TRUE(channel);
  EXPECT_TRUE(channel->Label().starts_with("http-")) << channel->Label();
  EXPECT_TRUE(testing::Eventually([&] { return channel->ReadyState() == "closed"; }));
  // True only if every serving task ended in time, which shows that none is still holding on to
  // its channel.
  EXPECT_TRUE(tasks_.Wait(20s));
}

TEST_F(FarlinkHttpTest, LargeRepliesArriveWholeInBoundedMessagesAndBufferedAmount) {
  const std::string big = [] {
    std::string s(4 << 20, '\0');
    // The extra i / 4096 shifts the letters from block to block, so lost, repeated or swapped
    // pieces change the text. Position 0 gives 'a' and position 4096 gives 'v', where i * 7 alone
    // would give 'u'.
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    return s;
  }();
  ASSERT_NO_FATAL_FAILURE(Connect([&](ChannelRequest& r, const runtime::Context&) {
    ChannelResponse out;
    out.body = r.target == "/small" ? std::string(100000, 's') : big;
    return out;
  }));
  auto small = Get("/small");
  ASSERT_TRUE(small.has_value()) << small.error().Message();
  EXPECT_EQ(small->body, std::string(100000, 's'));
  auto large = Get("/big");
  ASSERT_TRUE(large.has_value()) << large.error().Message();
  EXPECT_EQ(large->header.Get("Content-Length"), std::to_string(big.size()));
  // Compared inside EXPECT_TRUE so that a failure prints the size and not 4 MiB of text.
  EXPECT_TRUE(large->body == big) << "body differs; " << large->body.size() << " bytes";
  for (const auto& channel : AllServed()) {
    // Holds for every channel served, whether its reply was the small or the large one.
    EXPECT_LE(channel->largest_message.load(), kChannelMessageBytes);
    // One message more than the threshold at most.
    EXPECT_LE(channel->peak_buffered.load(), kChannelBufferThreshold + kChannelMessageBytes)
        << channel->Label();
  }
}

TEST_F(FarlinkHttpTest, ConcurrentRequestsEachGetTheirOwnWholeReply) {
  ASSERT_NO_FATAL_FAILURE(Connect([](ChannelRequest& r, const runtime::Context&) {
    ChannelResponse out;
    // The path is the size wanted: "/200037" asks for 200037 bytes, and the letter follows from
    // the size too.
    size_t n = std::stoul(r.target.substr(1));
    out.body = std::string(n, static_cast<char>('a' + n % 26));
    return out;
  }));
  constexpr int kRequests = 6;
  // Sized before the threads start, so each writes only its own slot and no lock is needed. The
  // initial error stays if a call never ran.
  std::vector<Expected<http::Response>> results(kRequests, Unexpected("not run"));
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    // The index is copied into the lambda, as the loop goes on changing it. The sizes run from
    // 200000 to 200185, each with a different letter, so replies that were mixed up would differ
    // in both length and content.
    threads.emplace_back([&, i] { results[i] = Get("/" + std::to_string(200000 + 37 * i)); });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(results[i].has_value()) << results[i].error().Message();
    size_t n = 200000 + 37 * i;
    EXPECT_EQ(results[i]->body, std::string(n, static_cast<char>('a' + n % 26)));
  }
}

TEST_F(FarlinkHttpTest, FailuresOnTheTargetCloseTheChannelWithoutAReply) {
  auto captured = std::make_shared<log::CaptureHandler>();
  log::ScopedHandler scoped(captured);
  std::atomic<bool> release{false};
  ASSERT_NO_FATAL_FAILURE(Connect([&](ChannelRequest& r, const runtime::Context& ctx) {
    // The exception must stay within the server: it is logged and the channel is closed.
    if (r.target == "/throw") throw std::runtime_error("handler broke");
    if (r.target == "/hang") {
      // Until released or the session stops.
      testing::Eventually([&] { return release.load() || ctx.IsDone(); }, 60s);
    }
    return ChannelResponse{};
  }));

  auto thrown = Get("/throw");
  ASSERT_FALSE(thrown.has_value());
  // Nothing was sent before the close, so the caller sees a plain EOF and not an unexpected one in
  // the middle of a reply.
  EXPECT_EQ(thrown.error().Message(), "failed to deserialize HTTP response: EOF");
  EXPECT_TRUE(testing::Eventually(
      [&] { return !captured->Find("Farlink HTTP handler failed").empty(); }));

  // A target that never answers: the caller gives up and closes the channel.
  ChannelLimits quick;
  // Far shorter than the handler's 60s, so the caller is sure to give up first.
  quick.receive_timeout = 300ms;
  auto hung = Get("/hang", quick);
  ASSERT_FALSE(hung.has_value());
  EXPECT_TRUE(Is(hung.error(), kErrChannelReceiveTimeout)) << hung.error().Message();
  std::shared_ptr<RecordingChannel> channel;
  for (auto& c : AllServed()) {
    // There is no break: channels are listed as they arrived, so the last match belongs to "/hang"
    // and not to "/throw".
    if (c->Label() != "data") channel = c;  // the last request's
  }
  ASSERT_TRUE(channel);
  EXPECT_TRUE(testing::Eventually([&] { return channel->ReadyState() == "closed"; }));
  // Lets the handler still waiting for "/hang" return now, so its task does not run on until the
  // session stops.
  release = true;

  // A message that is no request: logged, and the channel closed.
  auto raw = caller_.pc->CreateDataChannel("raw");
  ASSERT_TRUE(raw.has_value());
  std::atomic<bool> closed{false};
  (*raw)->OnClose([&] { closed = true; });
  ASSERT_TRUE(testing::Eventually([&] { return (*raw)->ReadyState() == "open"; }));
  // Sent on a channel opened by hand, because RoundTrip would only ever send a well-formed
  // request.
  ASSERT_TRUE((*raw)->SendText("this is not HTTP\r\n\r\n").has_value());
  EXPECT_TRUE(testing::Eventually([&] { return closed.load(); }));
  // Needs no waiting, because it counts on the target logging before it closes the channel, and
  // the close has been seen.
  EXPECT_FALSE(captured->Find("Failed to parse HTTP request").empty());

  // The context's end and the request's own limit end a call too.
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  // Cancelled before the call begins, so the outcome does not depend on timing.
  cancel();
  http::Request r;
  r.url = "/fine";
  auto cancelled = RoundTrip(*caller_.pc, ctx, r);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(Is(cancelled.error(), runtime::kCanceled)) << cancelled.error().Message();
}

TEST_F(FarlinkHttpTest, ReplyThatKeepsFlowingOutlastsTheReceiveLimit) {
  // A slow target: the head at once, then the body in pieces, each well
  // inside the caller's limit though all of them together are not.
  ConnectRaw([this](std::shared_ptr<DataChannel> ch) {
    // The channel keeps this callback, so a strong pointer inside it would make the channel own
    // itself and never be freed.
    std::weak_ptr<DataChannel> weak = ch;
    ch->OnMessage([this, weak](std::string payload, bool) {
      // The space after the path makes "/slow" the whole target; messages on other channels are
      // ignored.
      if (!payload.starts_with("GET /slow ")) return;
      // Run as a task so that the callback returns at once and the sleeps do not hold up the
      // thread that delivers messages.
      tasks_.Run("slow-target", [weak]() -> Status {
        auto ch = weak.lock();
        if (!ch) return Ok();
        auto send = [&](std::string_view s) {
          return ch->SendBinary({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
        };
        (void)send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
        // Ten pieces 300ms apart take about 3s, longer than the caller's 2s limit, while each gap
        // stays well below it. The reply arrives whole only if the limit starts again with each
        // message.
        for (char c = '0'; c <= '9'; ++c) {
          std::this_thread::sleep_for(300ms);  // the peer's pace, not a wait for us
          (void)send(std::string(1, c));
        }
        return Ok();
      });
    });
  });
  ChannelLimits limits;
  limits.receive_timeout = 2s;
  auto response = Get("/slow", limits);
  ASSERT_TRUE(response.has_value()) << response.error().Message();
  EXPECT_EQ(response->body, "0123456789");
}

TEST_F(FarlinkHttpTest, ReplyLargerThanTheCallerTakesFailsClearly) {
  ASSERT_NO_FATAL_FAILURE(Connect([](ChannelRequest&, const runtime::Context&) {
    ChannelResponse out;
    out.body = std::string(200000, 'x');
    return out;
  }));
  ChannelLimits limits;
  // The reply of 200000 bytes is far over this, and the error must be recognisable by kind and not
  // only by its text.
  limits.max_response_bytes = 1000;
  auto response = Get("/", limits);
  ASSERT_FALSE(response.has_value());
  EXPECT_TRUE(Is(response.error(), http::kErrBodyTooLarge)) << response.error().Message();
}

TEST_F(FarlinkHttpTest, GzipTransportAsksForCompressionAndInflatesReplies) {
  // Compresses when asked, and for "/always" whether asked or not; "/broken"
  // claims gzip over bytes that are none; "/upper" names it in capitals.
  ASSERT_NO_FATAL_FAILURE(Connect([](ChannelRequest& r, const runtime::Context&) {
    ChannelResponse out;
    // The handler puts the Accept-Encoding it received into the body, which lets the caller's side
    // check what was really sent.
    std::string plain = "accept=" + r.header.Get("Accept-Encoding") + ";" + std::string(5000, 'p');
    out.header.Set("X-Kept", "yes");
    if (r.target == "/broken") {
      out.header.Set("Content-Encoding", "gzip");
      out.body = "definitely not gzip";
    } else if (r.target == "/upper") {
      out.header.Set("Content-Encoding", "GZIP");
      // Left uncompressed under a "GZIP" label, so the reply comes through only if nobody tries to
      // inflate it.
      out.body = plain;
    } else if (r.target == "/always" || r.header.Get("Accept-Encoding") == "gzip") {
      out.header.Set("Content-Encoding", "gzip");
      out.body = gzip::Compress(plain);
    } else {
      out.body = plain;
    }
    return out;
  }));
  // The gzip layer wraps the plain channel transport: it adjusts the request on the way out and
  // the reply on the way back.
  auto transport = std::make_shared<GzipTransport>(std::make_shared<ChannelTransport>(caller_.pc));

  struct Case {
    const char* name;
    std::string method = "GET";
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string accept;  // what the target saw
    // False where the reply came uncompressed and so keeps its Content-Length.
    bool inflated = true;
  };
  // A header of the caller's own, Accept-Encoding or Range, stops the transport from asking for
  // gzip. It does not stop the inflating: "/always" compresses anyway, and those replies must
  // still arrive as plain text.
  const Case cases[] = {
      {"plain get asks", "GET", "/", {}, "gzip"},
      {"own accept-encoding kept", "GET", "/always", {{"Accept-Encoding", "br"}}, "br"},
      {"range asks nothing", "GET", "/always", {{"Range", "bytes=0-"}}, ""},
      {"not asked, not compressed", "GET", "/", {{"Range", "bytes=0-"}}, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request r;
    r.method = c.method;
    r.url = c.target;
    for (const auto& [k, v] : c.headers) r.header.Add(k, v);
    // Copied before the call and compared after it: the added Accept-Encoding must not show up in
    // the caller's request, which may be used again.
    const http::Header before = r.header;
    auto response = transport->RoundTrip(runtime::Background(), r);
    ASSERT_TRUE(response.has_value()) << response.error().Message();
    EXPECT_EQ(response->body, "accept=" + c.accept + ";" + std::string(5000, 'p'));
    EXPECT_FALSE(response->header.Has("Content-Encoding"));
    EXPECT_EQ(response->header.Get("X-Kept"), "yes");
    // The length counted the compressed bytes and would be wrong for the inflated body, so it goes
    // together with Content-Encoding.
    EXPECT_EQ(response->header.Has("Content-Length"), !c.inflated);
    EXPECT_EQ(r.header.Fields(), before.Fields());  // the caller's request unchanged
  }
  // HEAD asks nothing.
  http::Request head;
  head.method = "HEAD";
  head.url = "/";
  auto h = transport->RoundTrip(runtime::Background(), head);
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  EXPECT_TRUE(h->body.empty());

  // Only exactly "gzip" is inflated; damaged gzip fails.
  http::Request upper;
  upper.url = "/upper";
  auto u = transport->RoundTrip(runtime::Background(), upper);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->header.Get("Content-Encoding"), "GZIP");
  http::Request broken;
  broken.url = "/broken";
  auto b = transport->RoundTrip(runtime::Background(), broken);
  ASSERT_FALSE(b.has_value());
  // The body is ordinary text and fails at the very first bytes, which would have to be gzip's
  // marker.
  EXPECT_EQ(b.error().Message(), "gzip: invalid header");
}

}  // namespace
}  // namespace qel::farlink
