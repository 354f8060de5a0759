// The lag tracer and packet-loss watcher driven by scripted QUIC event
// sequences on a manual clock: RTT samples and their cap, lag candidates,
// retry counts, receive gaps, losses in both directions and the results of a
// connection close.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "foundation/runtime/manual_clock.h"
#include "probes/anyping/lag/lag_tracer.h"

namespace qel::anyping {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

quic::Event Sent(int64_t pn, std::string type = "1RTT") {
  quic::Event e;
  e.type = quic::EventType::kPacketSent;
  e.packet_type = std::move(type);
  e.packet_number = pn;
  return e;
}

quic::Event Recv(int64_t pn, std::vector<quic::AckRange> acked = {}, nanoseconds ack_delay = 0ns,
                 std::string type = "1RTT") {
  quic::Event e;
  e.type = quic::EventType::kPacketReceived;
  e.packet_type = std::move(type);
  e.packet_number = pn;
  if (!acked.empty()) {
    quic::Frame f;
    f.type = "ack";
    f.acked_ranges = std::move(acked);
    f.ack_delay = ack_delay;
    e.frames.push_back(f);
  }
  return e;
}

quic::Event Metrics(nanoseconds latest) {
  quic::Event e;
  e.type = quic::EventType::kMetricsUpdated;
  e.latest_rtt = latest;
  return e;
}

quic::Event LossTimer(std::string type) {
  quic::Event e;
  e.type = quic::EventType::kLossTimerUpdated;
  e.timer_type = std::move(type);
  return e;
}

quic::Event Closed(std::string initiator, std::optional<uint64_t> code, std::string reason) {
  quic::Event e;
  e.type = quic::EventType::kConnectionClosed;
  e.initiator = std::move(initiator);
  e.application_error_code = code;
  e.reason = std::move(reason);
  return e;
}

// What the tracer told its handlers and callbacks.
struct Recorder {
  std::mutex mu;
  std::vector<nanoseconds> rtts;
  std::vector<nanoseconds> losses;
  std::vector<std::pair<uint32_t, uint32_t>> starts;  // ping ID, lag ID
  std::vector<ActionPingResult> ends;

  LagActionCallbacks Callbacks() {
    return {[this](uint32_t ping, uint32_t lag) {
              std::lock_guard l(mu);
              starts.emplace_back(ping, lag);
            },
            [this](const ActionPingResult& r) {
              std::lock_guard l(mu);
              ends.push_back(r);
            }};
  }
};

class LagTracerTest : public ::testing::Test {
 protected:
  LagTracerTest() : tracer_(std::make_shared<LagTracer>(5s, clock_)) {
    tracer_->SetEventHandlers(
        [this](nanoseconds d) {
          std::lock_guard l(rec_.mu);
          rec_.rtts.push_back(d);
        },
        [this](nanoseconds d) {
          std::lock_guard l(rec_.mu);
          rec_.losses.push_back(d);
        });
  }

  void Feed(const quic::Event& e) { tracer_->RecordEvent(e); }

  // The action's result, which must have been delivered already.
  static LagResult Result(const runtime::Chan<LagResult>& q) {
    auto r = q.TryReceive();
    EXPECT_TRUE(r.has_value()) << "no result yet";
    return r.value_or(LagResult{});
  }

  runtime::ManualClock clock_;
  std::shared_ptr<LagTracer> tracer_;
  Recorder rec_;
};

TEST_F(LagTracerTest, LagIsSendDelayPlusRTTOfTheFirstAcknowledgedPacket) {
  Feed(Metrics(30ms));
  Feed(Recv(1));
  auto q = tracer_->RecordLagAction(7, clock_.Now() - 1s, rec_.Callbacks());
  const auto first_send = clock_.Now();
  Feed(Sent(10));
  clock_.Advance(20ms);
  Feed(Sent(11));
  clock_.Advance(30ms);
  Feed(Recv(2, {{11, 11}}));

  LagResult r = Result(q);
  EXPECT_EQ(r.LagID, 7u);
  EXPECT_EQ(r.StartTS, first_send);  // the first packet's send time, not the registration
  EXPECT_EQ(r.Lag, 50ms);
  EXPECT_EQ(r.SuccessfulPingID, 11u);
  EXPECT_EQ(r.RetryCount, 1);
  EXPECT_FALSE(r.Err);
  EXPECT_FALSE(q.TryReceive()) << "exactly one result, then the queue closes";
  EXPECT_THAT(rec_.starts, ::testing::ElementsAre(std::pair{10u, 7u}, std::pair{11u, 7u}));
  ASSERT_EQ(rec_.ends.size(), 1u);
  EXPECT_EQ(rec_.ends[0].PingID, 11u);
  EXPECT_EQ(rec_.ends[0].RTT, 30ms);
  EXPECT_EQ(rec_.ends[0].AccumulatedDelay, 20ms);
  EXPECT_EQ(tracer_->PendingActions(), 0u);

  // Packet 10, unsettled when the action ended, still yields an RTT sample.
  clock_.Advance(5ms);
  Feed(Recv(3, {{10, 10}}));
  EXPECT_EQ(rec_.rtts.back(), 30ms) << "capped at the latest RTT sample";
  ASSERT_EQ(rec_.ends.size(), 2u) << "abandoned links are told as well";
  EXPECT_EQ(rec_.ends[1].PingID, 10u);
}

// Round trips and lags are differences of monotonic readings: a wall clock
// set back 1 s between the send and the acknowledgement changes neither.
TEST_F(LagTracerTest, AWallClockStepLeavesRTTAndLagAlone) {
  Feed(Metrics(1s));
  Feed(Recv(1));
  auto q = tracer_->RecordLagAction(3, clock_.Now(), rec_.Callbacks());
  Feed(Sent(10));
  clock_.Advance(20ms);
  clock_.Set(clock_.Now() - 1s);
  Feed(Recv(2, {{10, 10}}));
  LagResult r = Result(q);
  EXPECT_EQ(r.Lag, 20ms);
  ASSERT_EQ(rec_.ends.size(), 1u);
  EXPECT_EQ(rec_.ends[0].RTT, 20ms);
  EXPECT_EQ(rec_.rtts.back(), 20ms);
}

TEST_F(LagTracerTest, AnOpenReceiveGapMakesTheWholeWaitTheLag) {
  struct Case {
    const char* name;
    int64_t ack_packet;  // 2 follows 1; 3 leaves a gap at 2
    bool gap_before_send;
    nanoseconds want;
  };
  const Case cases[] = {
      {"no gap", 2, false, 40ms},
      {"gap revealed by the acknowledging packet", 3, false, 50ms},
      {"gap noticed before the packet was sent", 3, true, 40ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tracer = std::make_shared<LagTracer>(5s, clock_);
    tracer->RecordEvent(Metrics(30ms));
    tracer->RecordEvent(Recv(1));
    if (c.gap_before_send) tracer->RecordEvent(Recv(3));  // gap at 2, noticed now
    clock_.Advance(1ms);
    auto q = tracer->RecordLagAction(1, clock_.Now(), {});
    tracer->RecordEvent(Sent(10));
    clock_.Advance(20ms);
    tracer->RecordEvent(Sent(11));
    clock_.Advance(30ms);
    // ACK delay 10 ms: packet 11's RTT is 20 ms, so its candidate is 40 ms.
    tracer->RecordEvent(Recv(c.gap_before_send ? 4 : c.ack_packet, {{11, 11}}, 10ms));
    EXPECT_EQ(Result(q).Lag, c.want);
  }
}

TEST_F(LagTracerTest, AckRangesAreWalkedInOrderAndTheSmallestCandidateWins) {
  Feed(Metrics(100ms));
  auto q = tracer_->RecordLagAction(3, clock_.Now(), rec_.Callbacks());
  for (int pn = 5; pn <= 7; ++pn) {
    Feed(Sent(pn));
    clock_.Advance(10ms);
  }
  Feed(Recv(0, {{5, 7}}));
  // Packet 5: 30 ms RTT + 0 delay; 6: 20 + 10; 7: 10 + 20. All equal: the first stays.
  LagResult r = Result(q);
  EXPECT_EQ(r.Lag, 30ms);
  EXPECT_EQ(r.SuccessfulPingID, 5u);
  EXPECT_EQ(r.RetryCount, 2);
  std::vector<uint32_t> order;
  for (const auto& e : rec_.ends) order.push_back(e.PingID);
  EXPECT_THAT(order, ::testing::ElementsAre(5u, 6u, 7u));
  EXPECT_EQ(rec_.rtts.back(), 10ms) << "the best RTT of the packet";
}

TEST_F(LagTracerTest, RTTSamplesAndNextRTTSubscriptions) {
  // Before any metrics update every sample is capped at 0.
  Feed(Sent(1));
  clock_.Advance(3ms);
  Feed(Recv(1, {{1, 1}}));
  EXPECT_THAT(rec_.rtts, ::testing::ElementsAre(0ns));

  Feed(Metrics(8ms));
  Feed(Metrics(0ns));  // an update without a sample keeps the last one
  std::vector<std::pair<nanoseconds, bool>> got;
  tracer_->SubscribeNextRTT(runtime::Background(), [&](nanoseconds d, std::optional<Error> e) {
    got.emplace_back(d, e.has_value());
  });
  auto withdrawn = tracer_->SubscribeNextRTT(runtime::Background(), [&](nanoseconds, auto) {
    ADD_FAILURE() << "a withdrawn subscription was called";
  });
  tracer_->UnsubscribeNextRTT(withdrawn);
  Feed(Sent(2));
  clock_.Advance(5ms);
  // A handshake packet is no event for the tracer; the next 1-RTT packet is.
  Feed(Recv(7, {{2, 2}}, 0ns, "handshake"));
  EXPECT_TRUE(got.empty());
  Feed(Recv(2, {{2, 2}}, 1ms));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, 4ms) << "5 ms less the 1 ms ACK delay";
  // A packet without acknowledgements reports the latest RTT, to nobody subscribed now.
  Feed(Recv(3));
  EXPECT_EQ(got.size(), 1u);
  EXPECT_EQ(rec_.rtts.back(), 8ms);

  // A subscription whose context ends first gets (0, the context's error).
  auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), 10ms, clock_);
  std::optional<Error> err;
  nanoseconds rtt = 1ns;
  tracer_->SubscribeNextRTT(ctx, [&](nanoseconds d, std::optional<Error> e) {
    rtt = d;
    err = e;
  });
  clock_.Advance(10ms);
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(*err, runtime::kDeadlineExceeded));
  EXPECT_EQ(rtt, 0ns);
  Feed(Recv(4));  // not called again
  cancel();
}

// A ping ends on the acknowledgement of a packet sent after it subscribed,
// not on whatever arrives first: the late ACK of an earlier probe, or a
// packet acknowledging nothing, says nothing of the probe sent now.
TEST_F(LagTracerTest, NextRTTWaitsForAPacketSentAfterIt) {
  Feed(Metrics(50ms));
  Feed(Sent(1));
  clock_.Advance(10ms);
  std::vector<nanoseconds> got;
  tracer_->SubscribeNextRTT(runtime::Background(), [&](nanoseconds d, std::optional<Error> e) {
    EXPECT_FALSE(e);
    got.push_back(d);
  });
  Feed(Recv(1, {{1, 1}}));
  Feed(Recv(2));
  EXPECT_TRUE(got.empty());
  Feed(Sent(2));
  clock_.Advance(3ms);
  Feed(Recv(3, {{1, 2}}, 1ms));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], 2ms) << "the probe's 3 ms less the 1 ms ACK delay";
}

TEST_F(LagTracerTest, SentPacketLoss) {
  auto q = tracer_->RecordLagAction(9, clock_.Now(), rec_.Callbacks());
  Feed(Sent(0));  // number 0: inconclusive, never reported lost
  Feed(Sent(4));
  clock_.Advance(5s);
  tracer_->FlushLoss(std::nullopt);
  EXPECT_TRUE(rec_.losses.empty()) << "exactly the timeout is not yet a loss";
  clock_.Advance(1ms);
  Feed(LossTimer("set"));  // ignored
  tracer_->FlushLoss(std::nullopt);
  EXPECT_THAT(rec_.losses, ::testing::ElementsAre(5s)) << "packet 4 only";
  LagResult r = Result(q);
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(Is(*r.Err, kInconclusive)) << "the first packet's error";
  EXPECT_FALSE(r.SuccessfulPingID);
  EXPECT_EQ(r.Lag, 5001ms);
  ASSERT_EQ(rec_.ends.size(), 2u);
  for (const auto& e : rec_.ends) {
    ASSERT_TRUE(e.Error);
    EXPECT_TRUE(Is(*e.Error, e.PingID == 0 ? kInconclusive : kPingerTimeout)) << e.PingID;
    EXPECT_EQ(e.RTT, 0ns);
  }
  EXPECT_EQ(tracer_->watcher().InflightSent(), 0u);

  // An action whose first packet is lost ends with "pinger timeout".
  auto q2 = tracer_->RecordLagAction(10, clock_.Now(), {});
  Feed(Sent(5));
  clock_.Advance(5001ms);
  Feed({.type = quic::EventType::kPacketLost});
  auto r2 = Result(q2);
  ASSERT_TRUE(r2.Err);
  EXPECT_TRUE(Is(*r2.Err, kPingerTimeout));
}

TEST_F(LagTracerTest, ReceiveGaps) {
  struct Case {
    const char* name;
    bool timer_expired_before;  // the loss timer expired just before the gap
    bool timer_expired_after;   // ... or while it was open
    bool filled;                // a late packet fills it
    int want_losses;
  };
  const Case cases[] = {
      {"never confirmed", false, false, false, 0},
      {"confirmed when noticed", true, false, false, 1},
      {"confirmed while open", false, true, false, 1},
      {"filled by a late packet", true, true, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<nanoseconds> losses;
    auto tracer = std::make_shared<LagTracer>(5s, clock_);
    tracer->SetEventHandlers(nullptr, [&](nanoseconds d) { losses.push_back(d); });
    tracer->RecordEvent(Recv(1));
    if (c.timer_expired_before) tracer->RecordEvent(LossTimer("expired"));
    clock_.Advance(1s);
    auto q = tracer->RecordLagAction(1, clock_.Now(), {});
    tracer->RecordEvent(Sent(20));
    tracer->RecordEvent(Recv(3));  // gap at 2
    EXPECT_EQ(tracer->watcher().OpenGaps(), 1u);
    if (c.timer_expired_after) tracer->RecordEvent(LossTimer("expired"));
    if (c.filled) tracer->RecordEvent(Recv(2));
    clock_.Advance(5001ms);
    tracer->RecordEvent(Sent(21));  // keeps the action going: packet 20 alone would end it
    tracer->FlushLoss(std::nullopt);
    EXPECT_EQ(tracer->watcher().OpenGaps(), 0u);
    EXPECT_EQ(std::count(losses.begin(), losses.end(), 5s), 1 + c.want_losses)
        << "packet 20 plus the gap";
    auto r = Result(q);
    EXPECT_EQ(r.RetryCount, 1 + c.want_losses) << "two packets plus inbound losses, minus one";
  }
}

TEST_F(LagTracerTest, ConnectionCloseSettlesPendingActions) {
  struct Case {
    const char* name;
    quic::Event close;
    const Error* want;
  };
  const Case cases[] = {
      {"recycled with fin", Closed("local", 0, "fin"), &kInconclusive},
      {"closed by the peer", Closed("remote", 0, "bye"), &kInconclusive},
      {"no application code", Closed("local", std::nullopt, "idle"), &kInconclusive},
      {"our close for another reason", Closed("local", 0, "gone"), &kPingerTimeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    auto tracer = std::make_shared<LagTracer>(5s, clock_);
    tracer->RecordEvent(Recv(1));
    auto q = tracer->RecordLagAction(2, clock_.Now(), rec.Callbacks());
    tracer->RecordEvent(Sent(8));
    clock_.Advance(10ms);
    tracer->RecordEvent(c.close);
    auto r = Result(q);
    ASSERT_TRUE(r.Err);
    EXPECT_TRUE(Is(*r.Err, *c.want)) << r.Err->Message();
    EXPECT_EQ(r.Lag, 10ms);
    ASSERT_EQ(rec.ends.size(), 1u);
    EXPECT_TRUE(Is(*rec.ends[0].Error, *c.want));
    EXPECT_EQ(tracer->PendingActions(), 0u);
    // The watcher starts afresh: the next connection's first packet opens no gap.
    tracer->RecordEvent(Recv(40));
    EXPECT_EQ(tracer->watcher().OpenGaps(), 0u);
  }
}

TEST_F(LagTracerTest, AnActionCompletesOnce) {
  Feed(Metrics(10ms));
  auto q = tracer_->RecordLagAction(1, clock_.Now(), rec_.Callbacks());
  Feed(Sent(3));
  Feed(Sent(4));
  clock_.Advance(10ms);
  Feed(Recv(1, {{3, 3}}));
  Feed(Sent(5));  // after completion: not linked
  Feed(Recv(2, {{4, 5}}));
  tracer_->ResetLoss(true);
  auto r = Result(q);
  EXPECT_EQ(r.SuccessfulPingID, 3u);
  EXPECT_FALSE(q.TryReceive());
  EXPECT_THAT(rec_.starts, ::testing::ElementsAre(std::pair{3u, 1u}, std::pair{4u, 1u}));
}

TEST_F(LagTracerTest, HostileNumbersNeitherHangNorExhaustMemory) {
  Feed(Recv(1));
  Feed(Recv(int64_t{1} << 61));  // a jump far beyond anything in flight
  EXPECT_EQ(tracer_->watcher().OpenGaps(), 0u);
  Feed(Sent(3));
  Feed(Recv((int64_t{1} << 61) + 1, {{0, (int64_t{1} << 62)}}));  // a range of unsent numbers
  EXPECT_EQ(tracer_->watcher().InflightSent(), 0u);
}

TEST(LagTracerSchemaTest, OnlyTheQuicSchema) {
  runtime::ManualClock clock;
  auto tracer = std::make_shared<LagTracer>(5s, clock);
  EXPECT_TRUE(tracer->SupportsSchemas("urn:ietf:params:qlog:events:quic-12"));
  EXPECT_FALSE(tracer->SupportsSchemas("urn:ietf:params:qlog:events:quic-11"));
  EXPECT_FALSE(tracer->SupportsSchemas(""));
  EXPECT_EQ(tracer->TracerForConnection(runtime::Background(), true, "x"), tracer);
}

}  // namespace
}  // namespace qel::anyping
