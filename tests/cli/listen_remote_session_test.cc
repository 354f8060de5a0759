// The remote session's rules without a network: when a failed exchange
// means the link is gone, the back-off between redials (doubling to 30 s,
// back to 1 s after a success) on the manual clock, the texts the screen
// shows meanwhile, and a redial that ends after the dashboard closed.
// Links are scripted here; the real farlink link is driven in
// listen_remote_test.cc.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <thread>

#include "cli/listen/remote_session.h"
#include "foundation/runtime/manual_clock.h"

namespace qel::listen {
namespace {

using namespace std::chrono_literals;

// A link whose exchanges give the queued results (200 once the queue is
// empty) and which counts its closes.
struct ScriptedLink {
  struct Transport final : farlink::HttpTransport {
    Expected<http::Response> RoundTrip(const runtime::Context&, http::Request request) override {
      std::lock_guard lock(mu);
      urls.push_back(request.url);
      if (failures.empty()) return http::Response{.status_code = 200};
      Error err = failures.front();
      failures.pop_front();
      return Unexpected(err);
    }
    std::mutex mu;
    std::deque<Error> failures;
    std::vector<std::string> urls;
  };
  std::shared_ptr<Transport> transport = std::make_shared<Transport>();
  std::atomic<bool> alive{true};
  std::atomic<int> closes{0};

  void Fail(Error err) {
    std::lock_guard lock(transport->mu);
    transport->failures.push_back(std::move(err));
  }
  RemoteLink Link() {
    return RemoteLink{.transport = transport, .alive = [this] { return alive.load(); }, .close = [this] { ++closes; }};
  }
};

class RemoteSessionTest : public ::testing::Test {
 protected:
  // Dials give the scripted links in order; an error entry fails the dial.
  RemoteDialer Dialer() {
    return [this](const runtime::Context&) -> Expected<RemoteLink> {
      std::lock_guard lock(mu_);
      ++dials_;
      if (script_.empty()) return Unexpected("nothing scripted");
      auto next = script_.front();
      script_.pop_front();
      if (!next.link) return Unexpected(next.error);
      return next.link->Link();
    };
  }
  void Expect(ScriptedLink* link) {
    std::lock_guard lock(mu_);
    script_.push_back({link, Error("")});
  }
  void ExpectFailure(const std::string& text) {
    std::lock_guard lock(mu_);
    script_.push_back({nullptr, Error(text)});
  }
  int Dials() {
    std::lock_guard lock(mu_);
    return dials_;
  }
  Expected<http::Response> Get(RemoteSession& s) { return s.Get(runtime::Background(), "/api/v1/device"); }

  struct Step {
    ScriptedLink* link;
    Error error;
  };
  runtime::ManualClock clock_;
  std::mutex mu_;
  std::deque<Step> script_;
  int dials_ = 0;
};

TEST_F(RemoteSessionTest, WhichFailuresMeanTheLinkIsGone) {
  struct Case {
    const char* name;
    Error err;
    bool alive;
    bool gone;
  };
  const Case cases[] = {
      {"channel never opened", farlink::kErrChannelCreateTimeout, true, true},
      {"channel refused", Error("failed to create data channel: data channel closed"), true, true},
      {"no answer, connection up", farlink::kErrChannelReceiveTimeout, true, false},
      {"no answer, connection failed", farlink::kErrChannelReceiveTimeout, false, true},
      {"bad reply, connection up", Error("failed to deserialize HTTP response: EOF"), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedLink link;
    Expect(&link);
    RemoteSession session("sensor-b", Dialer(), &clock_);
    ASSERT_TRUE(session.Open(runtime::Background()).has_value());
    link.alive = c.alive;
    link.Fail(c.err);
    auto r = Get(session);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(Is(r.error(), kErrSessionLost), c.gone) << r.error().Message();
    EXPECT_EQ(link.closes.load(), c.gone ? 1 : 0);
    if (c.gone) {
      EXPECT_EQ(r.error().Message(), "farlink session lost: " + c.err.Message());
      EXPECT_EQ(session.StatusText(), "Connection lost; reconnecting in 1s");
    } else {
      EXPECT_TRUE(Is(r.error(), c.err));
      EXPECT_EQ(session.StatusText(), "No answer from sensor-b (" + c.err.Message() + ")");
      // The next answer clears it.
      ASSERT_TRUE(Get(session).has_value());
      EXPECT_EQ(session.StatusText(), "");
    }
  }
}

TEST_F(RemoteSessionTest, RedialsAfterABackoffThatDoublesUpToThirtySeconds) {
  ScriptedLink first, second, third;
  Expect(&first);
  RemoteSession session("sensor-b", Dialer(), &clock_);
  ASSERT_TRUE(session.Open(runtime::Background()).has_value());
  ASSERT_TRUE(Get(session).has_value());
  EXPECT_EQ(first.transport->urls, std::vector<std::string>{"https://sensor-b/api/v1/device"});
  EXPECT_EQ(session.StatusText(), "");

  first.Fail(farlink::kErrChannelCreateTimeout);
  ASSERT_FALSE(Get(session).has_value());
  // Within the back-off: no dial, the wait told.
  auto waiting = Get(session);
  ASSERT_FALSE(waiting.has_value());
  EXPECT_EQ(waiting.error().Message(), "farlink session lost; reconnecting in 1s");
  EXPECT_TRUE(Is(waiting.error(), kErrSessionLost));
  EXPECT_EQ(Dials(), 1);

  // Failed redials: each doubles the wait, to 30 s at most.
  clock_.Advance(1s);
  for (int wait : {2, 4, 8, 16, 30, 30}) {
    ExpectFailure("no route to host");
    auto r = Get(session);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "reconnecting: no route to host");
    const std::string told = std::to_string(wait) + "s";
    EXPECT_EQ(session.StatusText(), "Reconnect failed (no route to host); retrying in " + told);
    clock_.Advance(std::chrono::seconds(wait) - 500ms);
    EXPECT_EQ(session.StatusText(), "Reconnect failed (no route to host); retrying in 1s");
    EXPECT_FALSE(Get(session).has_value());
    clock_.Advance(500ms);
  }
  EXPECT_EQ(Dials(), 7);

  // A redial that succeeds answers the GET that made it; the back-off
  // starts over at 1 s.
  Expect(&second);
  ASSERT_TRUE(Get(session).has_value());
  EXPECT_EQ(session.StatusText(), "");
  second.alive = false;
  second.Fail(farlink::kErrChannelReceiveTimeout);
  ASSERT_FALSE(Get(session).has_value());
  EXPECT_EQ(second.closes.load(), 1);
  EXPECT_EQ(session.StatusText(), "Connection lost; reconnecting in 1s");
  clock_.Advance(1s);
  Expect(&third);
  ASSERT_TRUE(Get(session).has_value());
  EXPECT_EQ(first.closes.load(), 1);

  session.Close();
  EXPECT_EQ(third.closes.load(), 1);
  auto after = Get(session);
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(Is(after.error(), kErrSessionLost));
  EXPECT_EQ(session.StatusText(), "");
}

// One redial at a time: a GET meanwhile fails at once; a redial that ends
// after Close has its link closed, not kept.
TEST_F(RemoteSessionTest, OneRedialAtATimeAndNoneOutlivesClose) {
  ScriptedLink first, late;
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool dialling = false, release = false;
  int dials = 0;
  RemoteDialer dial = [&](const runtime::Context&) -> Expected<RemoteLink> {
    std::unique_lock lock(gate_mu);
    if (dials++ == 0) return first.Link();
    dialling = true;
    gate_cv.notify_all();
    gate_cv.wait(lock, [&] { return release; });
    return late.Link();
  };
  RemoteSession session("sensor-b", dial, &clock_);
  ASSERT_TRUE(session.Open(runtime::Background()).has_value());
  first.Fail(farlink::kErrChannelCreateTimeout);
  ASSERT_FALSE(Get(session).has_value());
  clock_.Advance(1s);

  Expected<http::Response> redialled = Unexpected("not run");
  std::thread redial([&] { redialled = Get(session); });
  {
    std::unique_lock lock(gate_mu);
    gate_cv.wait(lock, [&] { return dialling; });
  }
  auto meanwhile = Get(session);
  ASSERT_FALSE(meanwhile.has_value());
  EXPECT_EQ(meanwhile.error().Message(), "reconnecting to sensor-b");
  EXPECT_EQ(session.StatusText(), "Connection lost; reconnecting to sensor-b...");

  session.Close();
  {
    std::lock_guard lock(gate_mu);
    release = true;
  }
  gate_cv.notify_all();
  redial.join();
  ASSERT_FALSE(redialled.has_value());
  EXPECT_TRUE(Is(redialled.error(), kErrSessionLost));
  EXPECT_EQ(late.closes.load(), 1);
  EXPECT_EQ(dials, 2);
}

}  // namespace
}  // namespace qel::listen
