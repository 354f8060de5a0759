// Farlink sessions: trickle options, the attempt error kinds and limits, the
// candidate relay, and the target's Server against callers of ours in a
// namespace of the test's own (the session limit, sessions freed when their
// caller leaves, fails or never connects, a hundred sessions in a row).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "cloud/farlink/candidate_relay.h"
#include "cloud/farlink/connect_client.h"
#include "cloud/farlink/connect_errors.h"
#include "cloud/farlink/connect_fallback.h"
#include "cloud/farlink/status.h"
#include "farlink_session_testing.h"
#include "foundation/async/run.h"
#include "foundation/log/log.h"
#include "foundation/runtime/manual_clock.h"

namespace qel::farlink {
namespace {

using qel::testing::Eventually;

// ---------------------------------------------------------------------------
// Without the network.

TEST(TrickleOptionTest, Table) {
  struct Case {
    std::string sdp;
    std::string can_trickle;  // of the text as a remote description
    std::string advertised;   // WithTrickleOption(sdp, true)
    std::string withdrawn;    // WithTrickleOption(sdp, false)
  };
  const std::vector<Case> cases = {
      {"v=0\r\nm=application 9\r\n", "unsupported",
       "v=0\r\na=ice-options:trickle\r\nm=application 9\r\n", "v=0\r\nm=application 9\r\n"},
      {"v=0\r\na=ice-options:trickle\r\nm=application 9\r\n", "supported",
       "v=0\r\na=ice-options:trickle\r\nm=application 9\r\n", "v=0\r\nm=application 9\r\n"},
      // In a media section, among other options.
      {"v=0\nm=application 9\na=ice-options:ice2 trickle\n", "supported",
       "v=0\na=ice-options:trickle\nm=application 9\na=ice-options:ice2\n",
       "v=0\nm=application 9\na=ice-options:ice2\n"},
      // Not a whole token.
      {"v=0\r\na=ice-options:trickled\r\n", "unsupported",
       "v=0\r\na=ice-options:trickled\r\na=ice-options:trickle\r\n",
       "v=0\r\na=ice-options:trickled\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CanTrickleIceCandidates(SessionDescription{"offer", c.sdp}), c.can_trickle) << c.sdp;
    EXPECT_EQ(WithTrickleOption(c.sdp, true), c.advertised) << c.sdp;
    EXPECT_EQ(WithTrickleOption(c.sdp, false), c.withdrawn) << c.sdp;
    EXPECT_EQ(CanTrickleIceCandidates(SessionDescription{"offer", WithTrickleOption(c.sdp, true)}),
              "supported");
  }
  EXPECT_EQ(CanTrickleIceCandidates(std::nullopt), "unknown");
}

TEST(ConnectErrorsTest, KindsKeepTextAndCause) {
  const Error deadline = runtime::kDeadlineExceeded;
  Error gather = GatherTimeoutError(Error("ICE gathering: " + deadline.Message(), deadline));
  Error outer = RetryableError(Error("creating client: " + gather.Message(), gather));
  EXPECT_EQ(outer.Message(), "creating client: ICE gathering: context deadline exceeded");
  EXPECT_TRUE(IsRetryable(outer));
  EXPECT_TRUE(IsGatherTimeout(outer));
  EXPECT_TRUE(Is(outer, runtime::kDeadlineExceeded));
  EXPECT_FALSE(IsRetryable(gather));
  EXPECT_FALSE(IsGatherTimeout(Error("ICE gathering timed out")));
}

TEST(ConnectErrorsTest, AttemptLimits) {
  using std::chrono::seconds;
  EXPECT_EQ(AttemptLimitsFor(false).first, seconds(5));
  EXPECT_EQ(AttemptLimitsFor(false).relay, seconds(10));
  EXPECT_EQ(AttemptLimitsFor(true).first, seconds(10));
  EXPECT_EQ(AttemptLimitsFor(true).relay, seconds(20));
}

TEST(CandidateRelayTest, InOrderOnItsTaskAndDropsAfterStop) {
  async::TaskGroup group("relay-test");
  std::mutex mu;
  std::vector<std::string> got;
  std::atomic<bool> release{false};
  auto relay = CandidateRelay::Start(group.Launcher(), [&](const LocalCandidate& c) {
    while (!release) std::this_thread::yield();  // a slow callback
    std::lock_guard lock(mu);
    got.push_back(c ? c->candidate : "<end>");
  });
  // 32 wait while the callback holds the first: the senders never block.
  for (int i = 0; i < 33; ++i) relay->Send(IceCandidate{.candidate = std::to_string(i)});
  release = true;
  relay->Send(std::nullopt);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return got.size() == 34;
  }));
  for (int i = 0; i < 33; ++i) EXPECT_EQ(got[i], std::to_string(i));
  EXPECT_EQ(got[33], "<end>");
  relay->Stop();
  relay->Stop();
  ASSERT_TRUE(group.Wait(std::chrono::seconds(10)));  // the task ended
  for (int i = 0; i < 40; ++i) relay->Send(IceCandidate{.candidate = "late"});  // never blocks
  std::lock_guard lock(mu);
  EXPECT_EQ(got.size(), 34u);
}

// ---------------------------------------------------------------------------
// The target's server against callers of ours.

class FarlinkServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ns_.ok());
  }
  ServerOptions Options() {
    ServerOptions o;
    o.gather_addresses = {kTargetAddress};
    return o;
  }
  // Served channels: (request id, source, label), and their messages echoed.
  DataChannelHandler Echo() {
    return [this](const IncomingChannel& session, std::shared_ptr<DataChannel> channel) {
      {
        std::lock_guard lock(mu_);
        served_.push_back(session.request_id + " " + session.source_qel_id + " " + channel->Label());
        channels_.push_back(channel);
      }
      auto* raw = channel.get();
      channel->OnMessage([raw](std::string payload, bool) { (void)raw->SendText("echo " + payload); });
    };
  }
  std::vector<std::string> Served() {
    std::lock_guard lock(mu_);
    return served_;
  }

  SessionNetns ns_;
  std::shared_ptr<log::CaptureHandler> logs_ = std::make_shared<log::CaptureHandler>();
  log::ScopedHandler scoped_{logs_};
  std::mutex mu_;
  std::vector<std::string> served_;
  std::vector<std::shared_ptr<DataChannel>> channels_;
};

TEST_F(FarlinkServerTest, ServesChannelsAndEndsWhenTheCallerCloses) {
  Server server(Echo(), Options());
  Caller caller;
  auto answer = caller.Open(server, "r1");
  ASSERT_TRUE(answer.has_value()) << answer.error().Message();
  EXPECT_EQ(CanTrickleIceCandidates(*answer), "supported");
  ASSERT_TRUE(caller.WaitConnected());
  EXPECT_EQ(server.SessionCount(), 1u);
  EXPECT_FALSE(server.SessionSettled("r1").IsDone());

  auto channel = caller.peer.pc->CreateDataChannel("http-1");
  ASSERT_TRUE(channel.has_value());
  caller.peer.Listen(*channel);
  auto acknowledged = std::make_shared<std::atomic<bool>>(false);
  (*channel)->OnAcknowledged([acknowledged] { *acknowledged = true; });
  (*channel)->OnOpen([c = channel->get()] { (void)c->SendText("hello"); });
  ASSERT_TRUE(caller.peer.WaitFor([&] { return !caller.peer.messages.empty(); }));
  EXPECT_EQ(caller.peer.messages[0].second, "echo hello");
  EXPECT_EQ(Served(), std::vector<std::string>{"r1 sensor-a http-1"});  // "data" is not served
  // The target has answered on the channel, so the caller knows it has it;
  // a channel the caller opened is the target's at once.
  EXPECT_TRUE(Eventually([&] { return acknowledged->load(); }));
  bool at_once = false;
  channels_[0]->OnAcknowledged([&at_once] { at_once = true; });
  EXPECT_TRUE(at_once);
  ASSERT_TRUE(Eventually([&] { return !logs_->Find("farlink connection established").empty(); }));
  auto created = logs_->Find("farlink session created");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].AttrText("current_peers"), "1");
  EXPECT_EQ(created[0].AttrText("max_peers"), "5");

  // The caller goes away: the session is freed without waiting for the
  // stack to call the connection failed.
  runtime::Context settled = server.SessionSettled("r1");
  caller.Leave();
  bool ok = settled.WaitFor(std::chrono::seconds(20));
  if (getenv("DUMP")) for (auto& e : logs_->Entries()) std::printf("LOG %s state=%s\n", e.message.c_str(), e.AttrText("state").c_str());
  ASSERT_TRUE(ok);
  EXPECT_EQ(server.SessionCount(), 0u);
  ASSERT_TRUE(Eventually([&] { return !logs_->Find("farlink session ended").empty(); }));
  EXPECT_EQ(logs_->Find("farlink session ended").size(), 1u);
  EXPECT_TRUE(logs_->Find("farlink session ended - never connected").empty());
  EXPECT_TRUE(server.SessionSettled("r1").IsDone());
  // Its candidates are now for an unknown session.
  EXPECT_TRUE(server.AddRemoteCandidate("r1", IceCandidate{.candidate = "candidate:1 1 udp 1 198.51.100.2 9 typ host"}).has_value());
  EXPECT_FALSE(logs_->Find("received farlink candidate for unknown or closed session").empty());
}

TEST_F(FarlinkServerTest, FiveAtOnceTheSixthAndRepeatsAreRefused) {
  Server server(Echo(), Options());
  std::vector<std::unique_ptr<Caller>> callers;
  for (int i = 0; i < 5; ++i) {
    callers.push_back(std::make_unique<Caller>());
    auto answer = callers.back()->Open(server, "r" + std::to_string(i));
    ASSERT_TRUE(answer.has_value()) << answer.error().Message();
  }
  for (auto& c : callers) ASSERT_TRUE(c->WaitConnected());
  EXPECT_EQ(server.SessionCount(), 5u);

  Caller sixth;
  auto refused = sixth.Open(server, "r5");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "maximum number of peer connections reached: 5");
  Caller again;
  auto repeated = again.Open(server, "r2");
  ASSERT_FALSE(repeated.has_value());
  EXPECT_EQ(repeated.error().Message(), "a farlink session for request id r2 already exists");
  EXPECT_EQ(logs_->Find("Registering new peer connection").size(), 5u);  // none made for them

  // One leaves; its place is free again.
  callers[0]->Leave();
  ASSERT_TRUE(server.SessionSettled("r0").WaitFor(std::chrono::seconds(20)));
  Caller next;
  auto taken = next.Open(server, "r6");
  ASSERT_TRUE(taken.has_value()) << taken.error().Message();
  EXPECT_TRUE(server.SessionSettled("never-registered").IsDone());

  ASSERT_TRUE(server.Close().has_value());
  EXPECT_EQ(server.SessionCount(), 0u);
  Caller late;
  auto closed = late.Open(server, "r7");
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().Message(), "farlink server is closed");
}

// A caller that vanishes without closing anything: the keepalive checks go
// unanswered and the connection fails, which ends the session.
TEST_F(FarlinkServerTest, AVanishedCallerEndsItsSession) {
  Server server(Echo(), Options());
  Caller caller;
  auto answer = caller.Open(server, "gone");
  ASSERT_TRUE(answer.has_value()) << answer.error().Message();
  ASSERT_TRUE(caller.WaitConnected());
  runtime::Context settled = server.SessionSettled("gone");
  const auto start = std::chrono::steady_clock::now();
  caller.peer.pc->Close();
  ASSERT_TRUE(settled.WaitFor(std::chrono::seconds(120)));
  std::printf("[ figures ] vanished caller noticed after %.1f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  ASSERT_TRUE(Eventually([&] { return !logs_->Find("farlink session ended").empty(); }));
  EXPECT_EQ(server.SessionCount(), 0u);
}

// An answer that never reached its caller: the session ends after the
// connect limit instead of holding one of the five places for good.
TEST_F(FarlinkServerTest, ASessionThatNeverConnectsEndsAfterTheLimit) {
  runtime::ManualClock clock;
  ServerOptions options = Options();
  options.clock = &clock;
  Server server(Echo(), options);
  Peer caller(CallerSettings());
  ASSERT_TRUE(caller.pc->CreateDataChannel("data").has_value());
  auto offer = caller.pc->CreateOffer(runtime::Background());
  ASSERT_TRUE(offer.has_value());
  offer->sdp = WithTrickleOption(offer->sdp, true);
  ASSERT_TRUE(caller.pc->SetLocalDescription(*offer).has_value());
  // The answer wait (500 ms on the manual clock) is driven by the test.
  auto answer = WhileAdvancing(clock, 2, std::chrono::milliseconds(500), [&] {
    return server.NewFarlinkSession(runtime::Background(), "lost", "sensor-a", *offer, true, {});
  });
  ASSERT_TRUE(answer.has_value()) << answer.error().Message();
  runtime::Context settled = server.SessionSettled("lost");
  clock.Advance(std::chrono::seconds(29));
  EXPECT_FALSE(settled.WaitFor(std::chrono::milliseconds(200)));
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(settled.WaitFor(std::chrono::seconds(20)));
  EXPECT_EQ(server.SessionCount(), 0u);
  ASSERT_TRUE(Eventually([&] { return !logs_->Find("farlink session ended - never connected").empty(); }));
}

// A caller whose offer does not take trickled candidates gets them all in
// the answer, after gathering completed; none is trickled to it.
TEST_F(FarlinkServerTest, WithoutTrickleTheAnswerHoldsTheCandidates) {
  Server server(Echo(), Options());
  Caller caller;
  std::atomic<int> trickled{0};
  auto answer = caller.Open(server, "whole", /*trickle=*/false);
  ASSERT_TRUE(answer.has_value()) << answer.error().Message();
  EXPECT_NE(answer->sdp.find("a=candidate:"), std::string::npos);
  EXPECT_NE(answer->sdp.find(kTargetAddress), std::string::npos);
  ASSERT_TRUE(caller.WaitConnected());
  auto decided = logs_->Find("Trickle ICE decided");
  ASSERT_FALSE(decided.empty());
  EXPECT_EQ(decided.back().AttrText("trickling"), "false");
  (void)trickled;
}

// A hundred sessions opened and closed in a row (by four callers at a time,
// twenty-five each), each closed right after it connected: every ended
// session frees its place at once (its caller's close reaches the target; a
// lost close would hold the place until the keepalive checks fail, after
// more than 30 s), and memory and threads come back.
TEST_F(FarlinkServerTest, AHundredSessionsInARowFreeTheirPlaces) {
  // Info only: a debug capture would grow with every session.
  auto info = std::make_shared<log::CaptureHandler>(log::Level::kInfo);
  log::ScopedHandler scoped(info);
  Server server(Echo(), Options());
  using SteadyTime = std::chrono::steady_clock::time_point;
  // One session; its end in seconds after its caller began leaving, or
  // what went wrong.
  auto run = [&](const std::string& id) -> Expected<double> {
    Caller caller;
    auto answer = caller.Open(server, id);
    if (!answer) return Unexpected(id + ": " + answer.error().Message());
    if (!caller.WaitConnected()) return Unexpected(id + ": not connected");
    runtime::Context settled = server.SessionSettled(id);
    const SteadyTime left = std::chrono::steady_clock::now();
    auto ended = std::make_shared<std::atomic<SteadyTime>>();
    auto noted = settled.OnDone([ended] { *ended = std::chrono::steady_clock::now(); });
    caller.Leave();
    if (!settled.WaitFor(std::chrono::seconds(20))) return Unexpected(id + ": the close was lost");
    if (!Eventually([&] { return ended->load() != SteadyTime{}; })) return Unexpected(id + ": no end");
    return std::chrono::duration<double>(ended->load() - left).count();
  };
  constexpr int kCallers = 4;
  std::mutex mu;
  std::vector<double> ends;
  std::vector<std::string> failures;
  std::atomic<size_t> most_live{0};
  auto series = [&](const std::string& prefix, int count) {
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c) {
      callers.emplace_back([&, c] {
        for (int i = 0; i < count; ++i) {
          auto end = run(prefix + std::to_string(c) + "-" + std::to_string(i));
          size_t live = server.SessionCount();
          size_t seen = most_live.load();
          while (live > seen && !most_live.compare_exchange_weak(seen, live)) {
          }
          std::lock_guard lock(mu);
          if (!end) {
            failures.push_back(end.error().Message());
            return;
          }
          ends.push_back(*end);
        }
      });
    }
    for (auto& t : callers) t.join();
  };
  // Warm up the stack (its once-per-process state and threads), then
  // measure.
  series("warm", 1);
  ASSERT_EQ(failures, std::vector<std::string>{});
  ASSERT_TRUE(Eventually([&] { return server.SessionCount() == 0; }));
  const auto before = ProcessFigures();
  const size_t heap_before = LiveHeapBytes();
  ends.clear();
  series("c", 25);
  ASSERT_EQ(failures, std::vector<std::string>{});
  ASSERT_EQ(ends.size(), 100u);
  EXPECT_LE(most_live.load(), size_t{kCallers});
  ASSERT_TRUE(Eventually([&] { return server.SessionCount() == 0; }));
  std::pair<long, long> after;
  ASSERT_TRUE(Eventually([&] {
    after = ProcessFigures();
    return after.second <= before.second;
  }, std::chrono::seconds(30))) << "threads " << before.second << " -> " << after.second;
  const size_t heap_after = LiveHeapBytes();
  std::sort(ends.begin(), ends.end());
  std::printf("[ figures ] 100 sessions: RSS %ld KiB -> %ld KiB, live heap %zu KiB -> %zu KiB, "
              "threads %ld -> %ld; end after leaving: median %.2f s, 95th %.2f s, slowest %.2f s\n",
              before.first, after.first, heap_before / 1024, heap_after / 1024, before.second,
              after.second, ends[ends.size() / 2], ends[ends.size() * 95 / 100], ends.back());
  // Allocator caches and the stack's pools stay; a leak of one session's
  // connection (its elements, buffers and SCTP state) would not. The
  // address sanitizer's allocator keeps per-thread caches and shadow pages
  // that read as resident growth, so there the live heap is the measure.
  EXPECT_LT(heap_after, heap_before + 4 * 1024 * 1024);
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(after.first - before.first, 64 * 1024);
#endif
  EXPECT_EQ(info->Find("farlink session ended").size(), 104u);
}

// ---------------------------------------------------------------------------
// The calling end's own failures, on the manual clock.

class FarlinkClientTest : public FarlinkServerTest {
 protected:
  ClientConfig Config() {
    ClientConfig c;
    c.Target = "sensor-b";
    c.RequestID = "r1";
    c.TargetSupportsTrickleICE = true;
    c.clock = &clock_;
    c.gather_addresses = {kCallerAddress};
    return c;
  }
  // NewClient with its initial wait driven by the manual clock.
  Expected<std::shared_ptr<OutgoingClient>> Build(ClientConfig config,
                                                  std::chrono::nanoseconds advance,
                                                  const runtime::Context& ctx = runtime::Background(),
                                                  size_t waiters = 1) {
    return WhileAdvancing(clock_, waiters, advance, [&] { return NewClient(ctx, std::move(config)); });
  }
  runtime::ManualClock clock_;
};

TEST_F(FarlinkClientTest, FailuresAndTheirTexts) {
  // No answer.
  auto client = Build(Config(), std::chrono::milliseconds(500));
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  auto st = (*client)->Connect(runtime::Background(), std::nullopt);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "session description is nil");
  EXPECT_EQ((*client)->Session()->sdp.find("a=ice-options:trickle") != std::string::npos, true);

  // An answer whose peer never hears of us: 20 s on the clock.
  Peer target(CallerSettings());
  ASSERT_TRUE(target.pc->SetRemoteDescription(*(*client)->Session()).has_value());
  auto answer = target.pc->CreateAnswer(runtime::Background());
  ASSERT_TRUE(answer.has_value());
  // The limit and a tick pending.
  st = WhileAdvancing(clock_, 2, std::chrono::seconds(20),
                      [&] { return (*client)->Connect(runtime::Background(), *answer); });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "peer connection timed out");
  auto logged = logs_->Find("peer connection timed out");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_FALSE(logged[0].AttrText("connectionState").empty());
  EXPECT_FALSE(logged[0].AttrText("iceGatheringState").empty());
  ASSERT_TRUE((*client)->Close().has_value());
  EXPECT_TRUE(logs_->Find("farlink connection ended").empty());  // never connected
  ASSERT_TRUE((*client)->Close().has_value());
}

TEST_F(FarlinkClientTest, GatheringThatDoesNotCompleteTimesOut) {
  // A STUN server that never answers keeps gathering open.
  ClientConfig config = Config();
  config.TargetSupportsTrickleICE = false;
  config.Configuration.iceServers = {{{"stun:198.51.100.77:3478"}, "", "", ""}};
  auto timed_out = Build(config, std::chrono::seconds(20));
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().Message(), "ICE gathering timed out after 20s");
  EXPECT_TRUE(IsGatherTimeout(timed_out.error()));

  // The caller's context ends first.
  auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), std::chrono::seconds(5), clock_);
  auto ended = Build(config, std::chrono::seconds(5), ctx, /*waiters=*/2);
  cancel();
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().Message(), "ICE gathering: context deadline exceeded");
  EXPECT_TRUE(IsGatherTimeout(ended.error()));
  EXPECT_TRUE(Is(ended.error(), runtime::kDeadlineExceeded));
}

}  // namespace
}  // namespace qel::farlink
