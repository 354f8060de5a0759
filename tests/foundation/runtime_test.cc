/*
 * Exercises channels, select, clocks, contexts and the executor, both alone and together. The
 * blocking tests share one pattern: a thread enters the call, the test thread causes the event
 * that should end it, joins, and only then reads the plain variables the thread wrote. Timing
 * tests use a ManualClock and call BlockUntilWaiters before advancing, so that the timer exists
 * before time moves. The real-clock tests add generous timeouts as guards against hanging, and
 * look at /proc or a wake-up counter to see what the timer thread does.
 */
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <fstream>
#include <limits>
#include <chrono>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/runtime/chan.h"
#include "foundation/runtime/clock.h"
#include "foundation/runtime/clock_core.h"
#include "foundation/runtime/context.h"
#include "foundation/runtime/executor.h"
#include "foundation/runtime/manual_clock.h"
#include "foundation/runtime/select.h"
#include "foundation/runtime/thread.h"
#include "support/eventually.h"

namespace qel::runtime {
namespace {

using namespace std::chrono_literals;

// Lets a peer thread reach its blocking call. The outcome checked never
// depends on it; it only makes the "woken while blocked" path the usual one.
void LetPeerBlock() { std::this_thread::sleep_for(20ms); }

// ---------------------------------------------------------------- channels

TEST(ChanTest, BufferedKeepsOrderAndReportsLenAndCap) {
  Chan<int> ch(3);
  EXPECT_EQ(ch.Cap(), 3u);
  ASSERT_TRUE(ch.Send(1).has_value());
  ASSERT_TRUE(ch.TrySend(2));
  EXPECT_EQ(ch.Len(), 2u);
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.TryReceive(), 2);
  // An empty open channel gives nullopt here, just as a drained closed one does in a later test,
  // so TryReceive alone cannot tell the two apart.
  EXPECT_EQ(ch.TryReceive(), std::nullopt);
}

TEST(ChanTest, TrySendOnFullChannelFailsWithoutBlockingAndKeepsTheValue) {
  Chan<std::unique_ptr<int>> ch(1);
  ASSERT_TRUE(ch.TrySend(std::make_unique<int>(1)));
  auto second = std::make_unique<int>(2);
  // std::move is only a cast; the pointer is emptied only if TrySend really takes it, which lets a
  // caller retry with the same object.
  EXPECT_FALSE(ch.TrySend(std::move(second)));
  ASSERT_NE(second, nullptr) << "a failed TrySend must not consume the value";
  EXPECT_EQ(*second, 2);
  EXPECT_EQ(**ch.TryReceive(), 1);
}

TEST(ChanTest, CloseWakesEveryBlockedReceiverAndSender) {
  Chan<int> ch(0);
  constexpr int kReceivers = 4;
  std::atomic<int> closed_seen{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kReceivers; ++i) {
    threads.emplace_back([&] {
      auto r = ch.Receive(Background());
      // The result has two layers: the outer one fails when the context ends, the inner optional
      // is empty when the channel is closed. Only the second is counted.
      if (r.has_value() && !r->has_value()) ++closed_seen;
    });
  }
  Chan<int> full(1);
  // Fills the single slot, so the send below has to block until the close.
  ASSERT_TRUE(full.TrySend(0));
  Status blocked_send;
  threads.emplace_back([&] { blocked_send = full.Send(Background(), 1); });
  LetPeerBlock();
  ch.Close();
  full.Close();
  ch.Close();  // idempotent
  for (auto& t : threads) t.join();
  EXPECT_EQ(closed_seen, kReceivers);
  ASSERT_FALSE(blocked_send.has_value());
  EXPECT_TRUE(Is(blocked_send.error(), kSendOnClosed));
  EXPECT_EQ(blocked_send.error().Message(), "send on closed channel");
}

TEST(ChanTest, ClosedChannelDrainsThenReportsClosedAndRefusesSends) {
  Chan<std::string> ch(2);
  ASSERT_TRUE(ch.TrySend("a"));
  ch.Close();
  EXPECT_FALSE(ch.TrySend("b"));
  // One of the two slots is still free, so this send and the TrySend above are refused because of
  // the close, not for lack of room.
  auto st = ch.Send(Background(), "c");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), kSendOnClosed));
  // A value buffered before the close is still delivered; only then does Receive report the end
  // with nullopt.
  EXPECT_EQ(ch.Receive(), "a");
  EXPECT_EQ(ch.Receive(), std::nullopt);
  EXPECT_EQ(ch.TryReceive(), std::nullopt);
}

TEST(ChanTest, RendezvousHandsOffOnlyToAWaitingReceiver) {
  Chan<std::unique_ptr<int>> ch(0);
  EXPECT_EQ(ch.Cap(), 0u);
  EXPECT_FALSE(ch.TrySend(std::make_unique<int>(0))) << "no receiver is waiting";

  std::atomic<bool> sent{false};
  std::thread sender([&] {
    ASSERT_TRUE(ch.Send(Background(), std::make_unique<int>(7)).has_value());
    // Set only after Send has returned, so the flag shows whether the handoff is complete.
    sent = true;
  });
  LetPeerBlock();
  EXPECT_FALSE(sent) << "a send on a rendezvous channel waits for a receiver";
  EXPECT_EQ(ch.Len(), 0u);
  auto got = ch.Receive();
  sender.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(**got, 7);

  // A blocked receiver makes TrySend succeed.
  std::optional<std::unique_ptr<int>> received;
  std::thread receiver([&] { received = ch.Receive(); });
  bool handed = false;
  // The receiver thread may not be waiting yet, and TrySend never waits for it, so the attempt is
  // repeated every millisecond. Each try makes a new value, and a refused one is simply dropped.
  for (int i = 0; i < 2000 && !handed; ++i) {
    handed = ch.TrySend(std::make_unique<int>(8));
    if (!handed) std::this_thread::sleep_for(1ms);
  }
  receiver.join();
  ASSERT_TRUE(handed);
  EXPECT_EQ(**received, 8);
}

TEST(ChanTest, CancellingTheContextWakesBlockedSendAndReceive) {
  auto [ctx, cancel] = WithCancel(Background());
  Chan<int> empty(0);
  Chan<int> full(1);
  ASSERT_TRUE(full.TrySend(1));
  Expected<std::optional<int>> received;
  Status sent;
  // Blocks because nobody sends on the empty channel, while the other thread blocks on a full
  // buffer; one cancel has to wake both kinds of waiter.
  std::thread r([&] { received = empty.Receive(ctx); });
  std::thread s([&] { sent = full.Send(ctx, 2); });
  LetPeerBlock();
  cancel();
  r.join();
  s.join();
  ASSERT_FALSE(received.has_value());
  EXPECT_TRUE(Is(received.error(), kCanceled));
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(Is(sent.error(), kCanceled));
  EXPECT_EQ(full.Len(), 1u) << "the cancelled send must not deliver";
  // The value left is the 1 put in before the cancel, not the 2 of the cancelled send.
  EXPECT_EQ(full.TryReceive(), 1);
}

// Many producers and consumers through a small channel; every value arrives
// exactly once. Mainly a target for ThreadSanitizer.
TEST(ChanTest, ManyProducersAndConsumersLoseNothing) {
  // Capacity 0 makes every value a direct handoff between threads, while capacity 4 sends them
  // through the buffer.
  for (size_t cap : {size_t{0}, size_t{4}}) {
    Chan<int> ch(cap);
    constexpr int kProducers = 4, kConsumers = 3, kPerProducer = 500;
    std::atomic<long> sum{0};
    std::atomic<int> count{0};
    std::vector<std::thread> consumers;
    for (int i = 0; i < kConsumers; ++i) {
      consumers.emplace_back([&] {
        // The loop tests whether there is a value, not what it is, and ends only when the channel
        // is closed and drained.
        while (auto v = ch.Receive()) {
          sum += *v;
          ++count;
        }
      });
    }
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        // The ranges do not overlap: producer 0 sends 1 to 500, producer 1 sends 1001 to 1500, and
        // so on. A value lost and another doubled would therefore shift the sum even where the
        // count still matched.
        for (int i = 1; i <= kPerProducer; ++i) ASSERT_TRUE(ch.Send(p * 1000 + i).has_value());
      });
    }
    for (auto& t : producers) t.join();
    // Closing has to wait for the producers, since a send on a closed channel fails, and has to
    // precede joining the consumers, whose loops end only on the close.
    ch.Close();
    for (auto& t : consumers) t.join();
    long want = 0;
    for (int p = 0; p < kProducers; ++p)
      for (int i = 1; i <= kPerProducer; ++i) want += p * 1000 + i;
    EXPECT_EQ(count, kProducers * kPerProducer) << "capacity " << cap;
    EXPECT_EQ(sum, want) << "capacity " << cap;
  }
}

// ------------------------------------------------------------------ select

TEST(SelectTest, DefaultWhenNothingIsReadyOtherwiseTheReadyCase) {
  Chan<int> a(1), b(1);
  bool took_default = false;
  // Wait returns the position of the chosen case in the order added: a is 0, b is 1 and the
  // default is 2.
  EXPECT_EQ(Select().Receive(a).Receive(b).Default([&] { took_default = true; }).Wait(), 2);
  EXPECT_TRUE(took_default);

  ASSERT_TRUE(b.TrySend(5));
  std::optional<int> got;
  // The default is offered again, so an index of 1 shows that a ready case wins over it.
  int idx = Select().Receive(a).Receive(b, [&](std::optional<int> v) { got = v; }).Default().Wait();
  EXPECT_EQ(idx, 1);
  EXPECT_EQ(got, 5);
}

TEST(SelectTest, SendCaseAndClosedChannels) {
  Chan<int> out(1);
  Status st;
  EXPECT_EQ(Select().Send(out, 3, [&](Status s) { st = s; }).Wait(), 0);
  EXPECT_TRUE(st.has_value());
  EXPECT_EQ(out.TryReceive(), 3);

  out.Close();
  // A send case on a closed channel counts as ready instead of blocking for good. It is chosen,
  // and its handler receives the error in the status.
  EXPECT_EQ(Select().Send(out, 4, [&](Status s) { st = s; }).Wait(), 0);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), kSendOnClosed));

  bool closed = false;
  // A closed, empty channel is also ready to receive, and the handler gets nullopt.
  Select().Receive(out, [&](std::optional<int> v) { closed = !v; }).Wait();
  EXPECT_TRUE(closed);
}

TEST(SelectTest, ChoosesAmongReadyCasesAtRandom) {
  Chan<int> a(1), b(1);
  int hits[2] = {0, 0};
  for (int i = 0; i < 200; ++i) {
    // A refused TrySend is expected here. Refilling both channels makes both cases ready in every
    // round, so the choice is left to the select.
    a.TrySend(0);  // one of the two still holds a value from the last round
    b.TrySend(0);
    ++hits[Select().Receive(a).Receive(b).Wait()];
  }
  // A fair choice gives about 100 hits each with a standard deviation near 7, so a bound of 20
  // fails only if one case is starved.
  EXPECT_GT(hits[0], 20);
  EXPECT_GT(hits[1], 20);
}

TEST(SelectTest, BlockedSelectWakesForTheChannelThatBecomesReady) {
  Chan<int> a(0), b(0);
  std::optional<int> from_b;
  int idx = -1;
  std::thread t([&] {
    idx = Select().Receive(a).Receive(b, [&](std::optional<int> v) { from_b = v; }).Wait();
  });
  // No pause is needed first: the send itself blocks until the select thread arrives and takes the
  // value.
  ASSERT_TRUE(b.Send(Background(), 9).has_value());  // rendezvous with the select
  t.join();
  EXPECT_EQ(idx, 1);
  EXPECT_EQ(from_b, 9);
  // A rendezvous TrySend succeeds only if a receiver is waiting, so a refusal shows that the
  // finished select can no longer be handed a value through a.
  EXPECT_FALSE(a.TrySend(1)) << "the select left no receiver behind on the other channel";
}

TEST(SelectTest, BlockedSelectSendIsTakenByAReceiver) {
  Chan<std::unique_ptr<int>> ch(0);
  Chan<int> never(0);
  Status st = Unexpected("not run");
  std::thread t([&] {
    // Nobody sends on the first channel, so the select can end only through its send case.
    Select().Receive(never).Send(ch, std::make_unique<int>(4), [&](Status s) { st = s; }).Wait();
  });
  auto v = ch.Receive();
  t.join();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(**v, 4);
  EXPECT_TRUE(st.has_value());
}

TEST(SelectTest, CancellingTheContextWakesABlockedSelect) {
  auto [ctx, cancel] = WithCancel(Background());
  Chan<int> a(0);
  bool done_ran = false;
  int idx = -1;
  std::thread t([&] { idx = Select().Receive(a).Done(ctx, [&] { done_ran = true; }).Wait(); });
  LetPeerBlock();
  cancel();
  t.join();
  EXPECT_EQ(idx, 1);
  EXPECT_TRUE(done_ran);
  EXPECT_FALSE(a.TrySend(1)) << "no receiver left behind";
}

TEST(SelectTest, TimeoutOnTheManualClock) {
  ManualClock clock;
  Chan<int> a(0);
  int idx = -1;
  std::thread t([&] { idx = Select().Receive(a).Timeout(clock, 5s).Wait(); });
  // If time moved before the select had armed its timeout, the five seconds would count from the
  // later time and the thread would still be waiting at the join.
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  EXPECT_EQ(clock.NextTimerIn(), 5s);
  clock.Advance(4s);
  // After 4s of the 5s the timeout must still be armed; the next second reaches it exactly.
  EXPECT_EQ(clock.PendingTimers(), 1u);
  clock.Advance(1s);
  t.join();
  EXPECT_EQ(idx, 1);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(SelectTest, NoCasesReturnsAtOnce) { EXPECT_EQ(Select().Wait(), -1); }

// Selects queued on two rendezvous channels at once compete for values; each
// value is taken by exactly one of them, and entries left on the other
// channel are skipped. Mainly a target for ThreadSanitizer.
TEST(SelectTest, CompetingSelectsTakeEveryValueOnce) {
  Chan<int> a(0), b(0);
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  std::vector<std::thread> consumers;
  for (int i = 0; i < 3; ++i) {
    // The init-capture gives each consumer its own copy of the context under the same name.
    consumers.emplace_back([&, ctx = ctx] {
      for (bool done = false; !done;) {
        auto take = [&](std::optional<int> v) {
          // Dereferenced without a check because neither channel is ever closed in this test; the
          // consumers are stopped through the context instead.
          sum += *v;
          ++count;
        };
        Select().Receive(a, take).Receive(b, take).Done(ctx, [&] { done = true; }).Wait();
      }
    });
  }
  constexpr int kPerProducer = 400;
  std::vector<std::thread> producers;
  for (Chan<int>* ch : {&a, &b}) {
    producers.emplace_back([ch] {
      for (int i = 1; i <= kPerProducer; ++i) ASSERT_TRUE(ch->Send(i).has_value());
    });
  }
  for (auto& t : producers) t.join();
  cancel();  // every send above completed, so every value was taken
  for (auto& t : consumers) t.join();
  EXPECT_EQ(count, 2 * kPerProducer);
  // Each channel carries 1 to 400, which adds up to 400 * 401 / 2 = 80200, so the two together
  // give 160400.
  EXPECT_EQ(sum, 2L * kPerProducer * (kPerProducer + 1) / 2);
}

// ---------------------------------------------------------- manual clock

TEST(ManualClockTest, TimerFiresAtItsTimeAndStopResetDiscardStaleValues) {
  ManualClock clock;
  const WallTime start = clock.Now();
  Timer t = clock.NewTimer(10s);
  clock.Advance(9s);
  EXPECT_EQ(t.C().TryReceive(), std::nullopt);
  // Time is now 11s, one second past the due time, so the value read below can be told apart from
  // the current time.
  clock.Advance(2s);
  EXPECT_EQ(clock.Now(), start + 11s);
  EXPECT_EQ(t.C().TryReceive(), start + 10s) << "the value is the due time";

  // Reset reports whether the timer was still pending, and arms it again either way; this one is
  // now due at 16s.
  EXPECT_FALSE(t.Reset(5s)) << "already fired";
  clock.Advance(5s);
  EXPECT_FALSE(t.Reset(5s)) << "fired again; its unread value is discarded";
  EXPECT_EQ(t.C().TryReceive(), std::nullopt);
  // The second Reset armed it for 21s, so Stop finds it pending and the hour that follows brings
  // no value.
  EXPECT_TRUE(t.Stop());
  clock.Advance(1h);
  EXPECT_EQ(t.C().TryReceive(), std::nullopt);
  EXPECT_FALSE(t.Stop());
}

TEST(ManualClockTest, TickerReaderThatMissesThreePeriodsSeesOneTick) {
  ManualClock clock;
  const WallTime start = clock.Now();
  Ticker ticker = clock.NewTicker(1s);
  clock.Advance(3s);
  // Ticks fell due at 1s, 2s and 3s with nobody reading. The unread first tick keeps its place, so
  // the reader sees an old time rather than the latest.
  EXPECT_EQ(ticker.C().TryReceive(), start + 1s) << "the first tick is kept, later ones dropped";
  EXPECT_EQ(ticker.C().TryReceive(), std::nullopt);
  clock.Advance(1s);
  EXPECT_EQ(ticker.C().TryReceive(), start + 4s);

  // Reset restarts the period from now.
  clock.Advance(500ms);
  // Time is 4.5s, so the next tick is due at 6.5s. The check at 6s finds nothing, which shows that
  // the old ticks at 5s and 6s are gone.
  ticker.Reset(2s);
  clock.Advance(1500ms);
  EXPECT_EQ(ticker.C().TryReceive(), std::nullopt);
  clock.Advance(500ms);
  EXPECT_EQ(ticker.C().TryReceive(), start + 6500ms);

  ticker.Stop();
  clock.Advance(10s);
  EXPECT_EQ(ticker.C().TryReceive(), std::nullopt);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

// Like the real clock, the manual clock drops the ticks it skips over: a
// day on a 1 ms ticker is one tick, not 86 million.
TEST(ManualClockTest, AdvancingFarPastATickerTicksOnceAndKeepsTheGrid) {
  ManualClock clock;
  const WallTime start = clock.Now();
  Ticker ticker = clock.NewTicker(1ms);
  clock.Advance(24h);
  EXPECT_EQ(ticker.C().TryReceive(), start + 1ms);
  EXPECT_EQ(ticker.C().TryReceive(), std::nullopt);
  // 24h is a whole number of milliseconds, so the clock stands exactly on a boundary and the next
  // one is a full period away.
  EXPECT_EQ(clock.NextTimerIn(), 1ms) << "the next tick is the grid's next boundary";
  clock.Advance(1ms);
  EXPECT_EQ(ticker.C().TryReceive(), start + 24h + 1ms);
}

TEST(ManualClockTest, AdvanceFiresCallbacksInTimeOrderAtTheirDueTime) {
  ManualClock clock;
  const WallTime start = clock.Now();
  std::vector<std::pair<int, WallTime>> fired;
  // The returned handle is dropped, yet the callback still runs: letting go of a FuncTimer does
  // not stop it.
  clock.AfterFunc(3s, [&] { fired.push_back({3, clock.Now()}); });
  clock.AfterFunc(1s, [&] { fired.push_back({1, clock.Now()}); });
  FuncTimer stopped = clock.AfterFunc(2s, [&] { fired.push_back({2, clock.Now()}); });
  // Due at the same moment as the stopped timer, so it shows that Stop removes only its own entry.
  clock.AfterFunc(2s, [&] { fired.push_back({22, clock.Now()}); });
  EXPECT_TRUE(stopped.Stop());
  EXPECT_FALSE(stopped.Stop());
  // One call passes all the due times. The clock reads 1s, 2s and 3s inside the callbacks and ends
  // at 5s, and the callbacks have finished when Advance returns, so the vector can be read
  // directly.
  clock.Advance(5s);
  ASSERT_EQ(fired.size(), 3u);
  EXPECT_EQ(fired[0], std::pair(1, start + 1s));
  EXPECT_EQ(fired[1], std::pair(22, start + 2s));
  EXPECT_EQ(fired[2], std::pair(3, start + 3s));
  EXPECT_EQ(clock.Now(), start + 5s);
}

TEST(ManualClockTest, SetMovesWallTimeOnly) {
  ManualClock clock;
  const auto steady = clock.Steady();
  Timer t = clock.NewTimer(1s);
  // A jump of a day in wall time leaves the steady time alone, and the 1s timer is not yet due
  // because it runs on steady time.
  clock.Set(ManualClock::kDefaultStart + 24h);
  EXPECT_EQ(clock.Now(), ManualClock::kDefaultStart + 24h);
  EXPECT_EQ(clock.Steady(), steady);
  EXPECT_EQ(t.C().TryReceive(), std::nullopt);
  clock.Advance(1s);
  EXPECT_EQ(clock.Steady(), steady + 1s);
  // The value is the wall time at the moment of firing, so it includes the jump made after the
  // timer was armed.
  EXPECT_EQ(t.C().TryReceive(), ManualClock::kDefaultStart + 24h + 1s);
}

TEST(ManualClockTest, SleepEndsWhenTimeIsAdvancedOrTheContextEnds) {
  ManualClock clock;
  Status slept = Unexpected("not run");
  std::thread t([&] { slept = clock.Sleep(Background(), 2s); });
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  EXPECT_EQ(clock.NextTimerIn(), 2s);
  clock.Advance(2s);
  t.join();
  EXPECT_TRUE(slept.has_value());

  auto [ctx, cancel] = WithCancel(Background());
  std::thread t2([&, &ctx = ctx] { slept = clock.Sleep(ctx, 1h); });
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  // Nobody advances the hour, so only the cancel can end this sleep.
  cancel();
  t2.join();
  ASSERT_FALSE(slept.has_value());
  EXPECT_TRUE(Is(slept.error(), kCanceled));
  EXPECT_EQ(clock.PendingTimers(), 0u) << "the sleep's timer is released";
  // A done context is reported even for a sleep of zero length, while with a live context a zero
  // sleep succeeds without any advance of the clock.
  EXPECT_TRUE(Is(clock.Sleep(ctx, 0s).error(), kCanceled));
  EXPECT_TRUE(clock.Sleep(Background(), 0s).has_value());
}

TEST(ManualClockTest, HandlesOutliveTheClock) {
  std::optional<Timer> timer;
  std::optional<Clock> copy;
  Context ctx;
  CancelFunc cancel;
  {
    ManualClock clock;
    timer.emplace(clock.NewTimer(1s));
    // The copy shares the manual clock's state, which is why it can still tell the time once the
    // original is gone.
    copy.emplace(clock);
    std::tie(ctx, cancel) = WithTimeout(Background(), 1s, clock);
  }
  EXPECT_FALSE(timer->Stop()) << "dropped with the clock";
  EXPECT_FALSE(timer->Reset(1s));
  EXPECT_EQ(copy->Now(), ManualClock::kDefaultStart);
  // The timer behind the deadline went with the clock, so time alone can no longer end this
  // context; cancelling it still works.
  EXPECT_FALSE(ctx.IsDone());
  cancel();
  EXPECT_TRUE(ctx.IsDone());
}

// ----------------------------------------------------------------- context

TEST(ContextTest, CancelReachesChildrenButNotParents) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  // The tree is parent over child and sibling, with grandchild below child. Cancelling child must
  // reach downwards only, past neither the parent nor across to the sibling.
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  auto [sibling, cancel_sibling] = WithCancel(parent);
  EXPECT_FALSE(Background().CanBeDone());
  EXPECT_EQ(parent.Err(), std::nullopt);

  cancel_child();
  EXPECT_TRUE(child.IsDone());
  EXPECT_TRUE(grandchild.IsDone());
  EXPECT_FALSE(parent.IsDone());
  EXPECT_FALSE(sibling.IsDone());
  EXPECT_TRUE(Is(*grandchild.Err(), kCanceled));
  EXPECT_EQ(grandchild.Err()->Message(), "context canceled");

  cancel_parent();
  // The second cancel must be harmless, as callers may cancel more than once.
  cancel_parent();
  EXPECT_TRUE(sibling.IsDone());
  // On a done context a wait of zero returns true and the unbounded Wait below returns at once, so
  // neither can hang the test.
  EXPECT_TRUE(sibling.WaitFor(0s));
  sibling.Wait();
  auto [late, cancel_late] = WithCancel(parent);
  EXPECT_TRUE(late.IsDone()) << "a child of a done context starts done";
}

TEST(ContextTest, OnDoneRunsOnceInOrderAndCanBeRemoved) {
  auto [ctx, cancel] = WithCancel(Background());
  std::vector<int> ran;
  // The registration is dropped here, and the callback still runs on cancel, so keeping the handle
  // is needed only to remove it.
  ctx.OnDone([&] { ran.push_back(1); });
  CallbackRegistration removed = ctx.OnDone([&] { ran.push_back(2); });
  ctx.OnDone([&] { ran.push_back(3); });
  EXPECT_TRUE(removed.Remove());
  EXPECT_FALSE(removed.Remove());
  cancel();
  cancel();
  // Callback 2 was removed, and the second cancel runs nothing again.
  EXPECT_EQ(ran, (std::vector<int>{1, 3}));

  // The context is already done, so the callback runs inside this call and Remove afterwards has
  // nothing left to take away.
  CallbackRegistration late = ctx.OnDone([&] { ran.push_back(4); });
  EXPECT_EQ(ran.back(), 4) << "runs at once on a done context";
  EXPECT_FALSE(late.Remove());
}

TEST(ContextTest, DeadlinesOnTheManualClock) {
  ManualClock clock;
  auto [parent, cancel_parent] = WithTimeout(Background(), 5s, clock);
  EXPECT_EQ(parent.Deadline(), clock.Now() + 5s);
  auto [later, cancel_later] = WithTimeout(parent, 10s, clock);
  // The earlier of the two wins: 5s from the parent against the 10s asked for.
  EXPECT_EQ(later.Deadline(), parent.Deadline()) << "never later than the parent's";
  auto [sooner, cancel_sooner] = WithDeadline(parent, clock.Now() + 2s, clock);
  EXPECT_EQ(sooner.Deadline(), clock.Now() + 2s);
  auto [past, cancel_past] = WithTimeout(Background(), 0s, clock);
  // A timeout of zero has already passed when the context is made, so it starts done without an
  // advance of the clock.
  EXPECT_TRUE(Is(*past.Err(), kDeadlineExceeded));

  // Stops one nanosecond short of the deadline, to show that it fires exactly on time and not
  // before.
  clock.Advance(2s - 1ns);
  EXPECT_FALSE(sooner.IsDone());
  clock.Advance(1ns);
  EXPECT_TRUE(Is(*sooner.Err(), kDeadlineExceeded));
  EXPECT_EQ(sooner.Err()->Message(), "context deadline exceeded");
  EXPECT_FALSE(parent.IsDone());

  // Brings the total to 5s, the parent's deadline, which ends the child that asked for 10s as
  // well.
  clock.Advance(3s);
  EXPECT_TRUE(Is(*parent.Err(), kDeadlineExceeded));
  EXPECT_TRUE(Is(*later.Err(), kDeadlineExceeded)) << "inherits the parent's reason";

  // Cancelling before the deadline keeps kCanceled and releases the timer.
  auto [c, cancel_c] = WithTimeout(Background(), 1s, clock);
  // Only this context's timer is pending, so the earlier contexts have left none behind.
  EXPECT_EQ(clock.PendingTimers(), 1u);
  cancel_c();
  EXPECT_EQ(clock.PendingTimers(), 0u);
  // Passing the old deadline must not replace the reason that was recorded first.
  clock.Advance(2s);
  EXPECT_TRUE(Is(*c.Err(), kCanceled));
}

TEST(ContextTest, DroppedChildUnlinksFromItsParentAndClock) {
  ManualClock clock;
  auto [parent, cancel] = WithCancel(Background());
  for (int i = 0; i < 100; ++i) {
    // Both the context and its cancel function go at the end of each round, and that alone has to
    // release the timer and the link to the parent.
    auto [child, cancel_child] = WithTimeout(parent, 1s, clock);  // never cancelled
  }
  EXPECT_EQ(clock.PendingTimers(), 0u);
  bool ran = false;
  parent.OnDone([&] { ran = true; });
  cancel();
  // The parent must still run its callbacks after a hundred children have come and gone.
  EXPECT_TRUE(ran);
}

// Cancelling from many threads while children are made and dropped; a target
// for ThreadSanitizer.
TEST(ContextTest, ConcurrentCancelAndChildren) {
  for (int round = 0; round < 20; ++round) {
    auto [root, cancel_root] = WithCancel(Background());
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, root = root] {
        for (int j = 0; j < 50; ++j) {
          auto [c, cancel_c] = WithCancel(root);
          c.OnDone([&] { ++done; });
          if (j % 2) cancel_c();
        }
      });
    }
    threads.emplace_back([&, cancel_root = cancel_root] { cancel_root(); });
    for (auto& t : threads) t.join();
    // The odd children cancel themselves; the others count only if the root
    // reached them while they were alive.
    EXPECT_GE(done, 100);
    // Four threads make 50 children each. The 25 odd ones per thread always finish, giving at
    // least 100; each callback runs at most once, so 200 is the ceiling.
    EXPECT_LE(done, 200);
  }
}

// -------------------------------------------------------------- real clock

TEST(RealClockTest, TimersAfterFuncAndDeadlinesFire) {
  const Clock& clock = RealClock();
  const auto before = clock.Now();
  Timer t = clock.NewTimer(1ms);
  auto fired = t.C().Receive();
  ASSERT_TRUE(fired.has_value());
  EXPECT_GE(*fired, before);

  Chan<int> ran(1);
  // The captured copy refers to the same channel as the test's own, so the value sent from the
  // callback arrives here.
  clock.AfterFunc(1ms, [ran]() mutable { ran.TrySend(1); });
  EXPECT_EQ(ran.Receive(), 1);

  auto [ctx, cancel] = WithTimeout(Background(), 1ms, clock);
  ctx.Wait();
  EXPECT_TRUE(Is(*ctx.Err(), kDeadlineExceeded));

  Ticker ticker = clock.NewTicker(1ms);
  // Two receives show that the ticker arms itself again after its first tick.
  EXPECT_TRUE(ticker.C().Receive().has_value());
  EXPECT_TRUE(ticker.C().Receive().has_value());
  EXPECT_TRUE(clock.Sleep(Background(), 1ms).has_value());
}

// The on-CPU time of this process's thread named `name`, from schedstat;
// nullopt when no such thread runs.
std::optional<std::chrono::nanoseconds> ThreadCpu(const std::string& name) {
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return std::nullopt;
  std::optional<std::chrono::nanoseconds> out;
  while (dirent* d = readdir(dir)) {
    // Skips the "." and ".." entries; the others are thread ids.
    if (d->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + d->d_name;
    std::string comm;
    // A thread may exit between the listing and this read. The name is then empty and does not
    // match, so it is skipped.
    std::getline(std::ifstream(base + "/comm"), comm);
    if (comm != name) continue;
    int64_t ns = 0;
    // The first field of schedstat is the time spent on the CPU in nanoseconds; ns stays 0 if it
    // cannot be read.
    std::ifstream(base + "/schedstat") >> ns;
    out = std::chrono::nanoseconds(ns);
  }
  closedir(dir);
  return out;
}

// A timer meaning "never" (the largest duration) once made the timer thread
// spin on an overflowing wait, stalling every other timer behind it.
TEST(RealClockTest, NeverTimersLeaveTheTimerThreadIdleAndOthersOnTime) {
  constexpr auto kNever = std::chrono::nanoseconds::max();
  const Clock& clock = RealClock();
  Timer never = clock.NewTimer(kNever);
  auto [ctx, cancel] = WithCancel(Background());
  Chan<int> slept(1);
  // Sends 1 if the sleep ran to its end and 2 if the context cut it short; the test expects 2.
  std::thread sleeper([&] { slept.TrySend(clock.Sleep(ctx, kNever) ? 1 : 2); });
  Chan<int> selected(1);
  std::thread selecter([&] {
    // The timeout is case 0 and the context case 1, so an overflow that made the timeout expire at
    // once would show up as 0.
    selected.TrySend(Select().Timeout(clock, kNever).Done(ctx).Wait());
  });
  LetPeerBlock();

  Timer soon = clock.NewTimer(5ms);
  auto [wait_ctx, wait_cancel] = WithTimeout(Background(), 10s, clock);
  EXPECT_TRUE(soon.C().Receive(wait_ctx).has_value()) << "a short timer behind a never timer";

  const auto before = ThreadCpu("qel-timers");
  ASSERT_TRUE(before.has_value());
  std::this_thread::sleep_for(50ms);
  // A spinning thread would use most of the 50ms on the CPU, while a sleeping one uses next to
  // nothing; 10ms lies well between.
  EXPECT_LT(*ThreadCpu("qel-timers") - *before, 10ms) << "the timer thread must sleep, not spin";

  Chan<bool> waited(1);
  std::thread waiter([&] { waited.TrySend(ctx.WaitFor(kNever)); });
  LetPeerBlock();
  // Ends the sleep, the select and the WaitFor, none of which would return by itself; the joins
  // below depend on it.
  cancel();
  EXPECT_EQ(waited.Receive(), true);
  EXPECT_EQ(slept.Receive(), 2);
  EXPECT_EQ(selected.Receive(), 1);
  sleeper.join();
  selecter.join();
  waiter.join();
}

// The timer thread wakes only when a timer is due. Timeouts that their
// answer beat (armed as the earliest timer, stopped before they fire) and a
// deadline cancelled before it passes once cost it a wake-up each on arming
// and another at the time they would have fired.
TEST(RealClockTest, TheTimerThreadWakesOnlyWhenATimerIsDue) {
  const Clock& clock = RealClock();
  {
    Timer warm = clock.NewTimer(1ms);  // the thread runs and has served it
    ASSERT_TRUE(warm.C().Receive().has_value());
  }
  // Read after the warm-up timer has been served, so that starting the thread and firing that
  // timer are mostly kept out of the count.
  const uint64_t before = RealClockWakeups();
  for (int i = 0; i < 100; ++i) {
    Timer t = clock.NewTimer(20ms);
    EXPECT_TRUE(t.Stop());
  }
  for (int i = 0; i < 50; ++i) {
    Chan<int> answer(1);
    answer.TrySend(i);
    // The answer is already buffered, so the receive case wins and the timeout has to be disarmed
    // unfired.
    EXPECT_EQ(Select().Timeout(clock, 20ms).Receive(answer).Wait(), 1);
    auto [ctx, cancel] = WithTimeout(Background(), 20ms, clock);
    cancel();
  }
  // The window the stopped timers would have fired in; more time only makes
  // a stray wake-up likelier to show.
  std::this_thread::sleep_for(50ms);
  // The loops armed 200 timers in all: 100 stopped by hand, 50 select timeouts and 50 deadlines. A
  // wake-up for even a few of them would exceed the allowance of two.
  EXPECT_LE(RealClockWakeups() - before, 2u) << "wake-ups for timers that never fired";

  // A timer armed while the thread sleeps for a later one still fires on
  // time, and the thread then sleeps until that later one.
  Timer later = clock.NewTimer(10s);
  Timer soon = clock.NewTimer(5ms);
  auto [guard, guard_cancel] = WithTimeout(Background(), 10s, clock);  // a hang guard only
  ASSERT_TRUE(soon.C().Receive(guard).has_value());
  // Stop returns true only for a timer that is still pending.
  EXPECT_TRUE(later.Stop()) << "the later timer fired early";
}

// Deadline expiries and AfterFunc callbacks run on the executor: one that
// blocks (here until a later timer fires) does not hold up the timer thread.
TEST(RealClockTest, SlowCallbacksDoNotStallOtherTimers) {
  const Clock& clock = RealClock();
  auto [ctx, cancel] = WithTimeout(Background(), 10s, clock);
  Chan<int> started(2);
  Chan<int> release(2);
  // Reports that it has started, then blocks until a release arrives or 10s pass. It returns true
  // only for a real value, so a timeout or a closed channel shows up as false in the checks below.
  auto block_until_released = [started, release] {
    started.TrySend(1);
    auto [ctx, cancel] = WithTimeout(Background(), 10s, RealClock());
    auto got = release.Receive(ctx);
    return got && *got;
  };
  Chan<bool> done_callback_ran(1);
  // Long enough for OnDone to be registered before it passes (else the
  // callback would run here, on the test's thread).
  auto [slow_ctx, slow_cancel] = WithTimeout(Background(), 100ms, clock);
  slow_ctx.OnDone([=] { done_callback_ran.TrySend(block_until_released()); });
  Chan<bool> after_func_ran(1);
  clock.AfterFunc(1ms, [=] { after_func_ran.TrySend(block_until_released()); });
  // Waits until both callbacks are running, since the check that follows means something only
  // while both are blocked.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(started.Receive(ctx).has_value());

  // Both callbacks are blocked now; a timer still fires.
  Timer t = clock.NewTimer(2ms);
  ASSERT_TRUE(t.C().Receive(ctx).has_value());
  // One release for each blocked callback.
  release.TrySend(1);
  release.TrySend(1);
  auto got = done_callback_ran.Receive(ctx);
  ASSERT_TRUE(got && *got);
  // Three layers are unwrapped: the receive's result, the optional that is empty on close, and the
  // bool the callback sent.
  EXPECT_TRUE(**got) << "the deadline's done-callback was released";
  auto ran = after_func_ran.Receive(ctx);
  ASSERT_TRUE(ran && *ran);
  EXPECT_TRUE(**ran);
}

// The timer thread waits once for a group of timers: until the last one due
// within the window after the earliest, never past a later one.
TEST(TimerSetTest, LatestWithinEndsTheGroupThatStartsAtTheEarliest) {
  struct Case {
    std::vector<int64_t> dues;
    int64_t window;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {{}, 1000, std::nullopt},
      {{500}, 1000, 500},
      {{500, 900, 1499}, 1000, 1499},
      {{500, 1500}, 1000, 1500},  // exactly at the window's end: in
      {{500, 1501, 1200}, 1000, 1200},
      {{500, 500}, 0, 500},
      {{std::numeric_limits<int64_t>::max() - 10, std::numeric_limits<int64_t>::max()}, 1000,
       std::numeric_limits<int64_t>::max()},
  };
  // With dues 500, 1501 and 1200 and a window of 1000 the group ends at 1500, so 1501 is left out
  // and the answer is 1200, whatever the arming order. In the last case the earliest due plus the
  // window exceeds the int64_t range, and the sum must not wrap round and exclude the later timer.
  for (const auto& c : cases) {
    detail::TimerSet set;
    std::vector<std::shared_ptr<detail::TimerEntry>> entries;
    for (int64_t due : c.dues) {
      // The callback is empty because the set is only asked for due times here; nothing is fired.
      entries.push_back(std::make_shared<detail::TimerEntry>([](uint64_t) {}));
      bool was_pending;
      set.Arm(entries.back(), due, 0ns, &was_pending);
    }
    EXPECT_EQ(set.LatestWithin(c.window), c.want) << ::testing::PrintToString(c.dues);
  }
}

// ------------------------------------------------------------------ executor

TEST(ExecutorTest, RunsCallbacksRefusesWhenFullAndDrainsOnShutdown) {
  Executor ex(Executor::Options{.threads = 1, .queue_capacity = 2, .name = "test-exec"});
  Chan<int> gate(0);
  Chan<int> ran(16);
  ASSERT_TRUE(ex.TrySubmit([gate] { (void)gate.Receive(); }));  // occupies the one worker
  while (ex.Queued() != 0) std::this_thread::yield();
  // The one worker is held at the gate and its job has left the queue, so this job and the next
  // fill both places.
  EXPECT_TRUE(ex.TrySubmit([ran] { ran.TrySend(1); }));
  // An exception from a job must not take down the process or stop the shutdown below from
  // completing.
  EXPECT_TRUE(ex.TrySubmit([] { throw std::runtime_error("caught and logged"); }));
  EXPECT_FALSE(ex.TrySubmit([ran] { ran.TrySend(99); })) << "the queue holds two";
  EXPECT_EQ(ex.Overflows(), 1u);
  // The send returns once the worker has taken the value, which frees it to run the queued jobs.
  EXPECT_TRUE(gate.Send(0).has_value());
  ex.Shutdown();  // runs what was queued, then joins
  EXPECT_EQ(ran.TryReceive(), 1);
  // The job that would have sent 99 was refused, so it must not have run.
  EXPECT_EQ(ran.TryReceive(), std::nullopt);
  EXPECT_FALSE(ex.TrySubmit([] {})) << "refused after shutdown";
}

// The threads of this process named `name`.
int ThreadsNamed(const std::string& name) {
  int n = 0;
  DIR* dir = opendir("/proc/self/task");
  // A count of -1 matches no expected number, so an unreadable directory fails the checks instead
  // of looking like an empty pool.
  if (dir == nullptr) return -1;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string got;
    if (std::getline(comm, got) && got == name) ++n;
  }
  closedir(dir);
  return n;
}

// A pool sized for load holds one thread while idle and grows only when
// every worker is busy: four callbacks that wait for each other all run at
// once, and a fifth waits for a free worker rather than adding a thread.
TEST(ExecutorTest, AnIdlePoolHoldsOneThreadAndGrowsWhenEveryWorkerIsBusy) {
  Executor ex(Executor::Options{.threads = 4, .queue_capacity = 8, .name = "grow-exec"});
  // A thread takes its name once it runs.
  EXPECT_TRUE(::qel::testing::Eventually([] { return ThreadsNamed("grow-exec") == 1; }));
  // A job that finishes at once, given to the idle pool before the blocking ones.
  ASSERT_TRUE(ex.TrySubmit([] {}));
  auto [ctx, cancel] = WithTimeout(Background(), 60s, RealClock());  // a hang guard only
  Chan<int> started(8);
  Chan<int> gate(0);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(ex.TrySubmit([=] {
      // Each job reports first and then blocks at the gate, so four reports can arrive only if
      // four workers run side by side.
      started.TrySend(i);
      (void)gate.Receive(ctx);
    }));
  }
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(started.Receive(ctx).has_value()) << "only " << i << " callbacks ran at once";
  }
  EXPECT_TRUE(::qel::testing::Eventually([] { return ThreadsNamed("grow-exec") == 4; }));
  ASSERT_TRUE(ex.TrySubmit([=] { started.TrySend(4); }));
  // The fifth job has room in the queue but no free worker, and the pool is already at its four
  // threads.
  EXPECT_EQ(ThreadsNamed("grow-exec"), 4) << "the pool grew past its size";
  // Four sends free the four blocked workers; the fifth job does not wait at the gate and needs
  // none.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(gate.Send(ctx, 0).has_value());
  auto fifth = started.Receive(ctx);
  ASSERT_TRUE(fifth.has_value());
  EXPECT_EQ(**fifth, 4);
  ex.Shutdown();
  // Shutdown joins the workers, so their names have to be gone from the process at once, without
  // polling.
  EXPECT_EQ(ThreadsNamed("grow-exec"), 0);
}

// In a process whose threads cannot be started, the real clock no longer
// aborts: timers wait until a thread can be had.
TEST(RealClockDeathTest, ATimerThreadThatCannotStartIsRetriedNotFatal) {
  // This style runs the test binary afresh for the child process, so it does not inherit a timer
  // thread already started by an earlier test.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The first timer is armed while thread starts fail, the second after they work again. The exit
  // code is 0 only if both deliver, so the first must have been kept and not lost.
  EXPECT_EXIT(
      {
        testing::SetThreadStartsFail(true);
        Timer first = RealClock().NewTimer(1ms);
        testing::SetThreadStartsFail(false);
        Timer second = RealClock().NewTimer(1ms);
        const bool both = first.C().Receive().has_value() && second.C().Receive().has_value();
        std::exit(both ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qel::runtime
