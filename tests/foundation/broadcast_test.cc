#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/broadcast/broadcaster.h"
#include "foundation/broadcast/bus.h"
#include "foundation/events/event.h"
#include "foundation/log/log.h"
#include "foundation/runtime/chan.h"
#include "foundation/runtime/context.h"

namespace qel::broadcast {
namespace {

using namespace std::chrono_literals;
using events::Event;

Event Ev(std::string key, int64_t seq = 0) {
  Event e;
  e.Key = std::move(key);
  e.Data = Value(seq);
  return e;
}

std::vector<std::string> DrainKeys(runtime::Chan<Event>& ch) {
  std::vector<std::string> keys;
  while (auto e = ch.TryReceive()) keys.push_back(e->Key);
  return keys;
}

std::vector<std::string> Keys(int from, int to) {
  std::vector<std::string> keys;
  for (int i = from; i < to; ++i) keys.push_back("e" + std::to_string(i));
  return keys;
}

// A subscriber that never reads gets the first 128 events; the rest are
// logged as overflow with their keys, and a reading subscriber misses nothing.
TEST(BroadcastTest, StalledSubscriberKeeps128AndOverflowsTheRestWhileOthersReceive) {
  auto capture = std::make_shared<log::CaptureHandler>();
  log::ScopedHandler scoped(capture);
  auto bus = NewNotificationBus();
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  auto stalled = bus->SubscribeWithFilter(ctx, nullptr);
  auto reader = bus->Subscribe(ctx);

  std::vector<std::string> read;
  for (int i = 0; i < 200; ++i) {
    bus->Publish(Ev("e" + std::to_string(i)));
    for (auto& key : DrainKeys(reader)) read.push_back(key);
  }

  EXPECT_EQ(read, Keys(0, 200));
  EXPECT_EQ(DrainKeys(stalled), Keys(0, 128));
  std::vector<std::string> overflowed;
  for (auto& entry : capture->Find("notificationBusOverflow")) {
    EXPECT_EQ(entry.level, log::Level::kDebug);
    overflowed.push_back(entry.AttrText("key"));
  }
  EXPECT_EQ(overflowed, Keys(128, 200));
  cancel();
}

TEST(BroadcastTest, RejectedEventsTakeNoRoom) {
  std::atomic<int> overflows{0};
  Broadcaster<Event> bus(4, [&](const Event&) { ++overflows; });
  auto sub = bus.SubscribeWithFilter(runtime::Background(),
                                     [](const Event& e) { return e.Key.starts_with("a."); });
  for (int i = 0; i < 100; ++i) bus.Publish(Ev("b.x"));
  bus.Publish(Ev("a.wanted"));
  EXPECT_EQ(DrainKeys(sub), std::vector<std::string>{"a.wanted"});
  EXPECT_EQ(overflows.load(), 0);
}

// A subscription may end on any thread, one that is publishing included:
// from inside a filter or the overflow callback (where the bus is
// read-locked) it once deadlocked on the bus's write lock.
TEST(BroadcastTest, EndingASubscriptionFromInsideFilterOrOverflowDoesNotDeadlock) {
  auto [filter_ctx, cancel_filter] = runtime::WithCancel(runtime::Background());
  auto [overflow_ctx, cancel_overflow] = runtime::WithCancel(runtime::Background());
  Broadcaster<Event> bus(1, [&](const Event&) { cancel_overflow(); });
  auto by_filter = bus.SubscribeWithFilter(filter_ctx, [&](const Event& e) {
    if (e.Key == "stop") cancel_filter();
    return true;
  });
  auto by_overflow = bus.Subscribe(overflow_ctx);
  auto other = bus.Subscribe(runtime::Background());

  bus.Publish(Ev("first"));
  bus.Publish(Ev("stop"));  // ends by_filter; by_overflow is full and ends too
  bus.Publish(Ev("after"));

  EXPECT_EQ(DrainKeys(by_filter), std::vector<std::string>{"first"});
  EXPECT_EQ(by_filter.Receive(), std::nullopt);
  EXPECT_EQ(DrainKeys(by_overflow), std::vector<std::string>{"first"});
  EXPECT_EQ(by_overflow.Receive(), std::nullopt);
  EXPECT_EQ(bus.SubscriberCount(), 1u);
  EXPECT_EQ(DrainKeys(other), std::vector<std::string>{"first"})
      << "room 1: later events overflowed for the reader that did not read";
}

// A filter or overflow callback that throws is caught and logged; the other
// subscribers still receive the event and Publish returns normally.
TEST(BroadcastTest, ThrowingCallbacksDoNotCostOtherSubscribersTheEvent) {
  auto capture = std::make_shared<log::CaptureHandler>();
  log::ScopedHandler scoped(capture);
  Broadcaster<Event> bus(1, [](const Event&) { throw std::runtime_error("overflow broke"); });
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  auto thrower = bus.SubscribeWithFilter(ctx, [](const Event& e) -> bool {
    if (e.Key == "bad") throw std::runtime_error("filter broke");
    return true;
  });
  auto full = bus.Subscribe(ctx);
  full.TrySend(Ev("filler"));  // full from the start: every publish overflows for it
  auto reader = bus.Subscribe(ctx);

  EXPECT_NO_THROW(bus.Publish(Ev("bad")));
  EXPECT_EQ(DrainKeys(reader), std::vector<std::string>{"bad"});
  EXPECT_EQ(DrainKeys(thrower), std::vector<std::string>{});
  EXPECT_EQ(capture->Find("notification bus callback threw").size(), 2u);
}

TEST(BroadcastTest, EndingTheContextClosesTheQueueAfterWhatWasPublished) {
  Broadcaster<Event> bus(8, nullptr);
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  auto sub = bus.Subscribe(ctx);
  auto other = bus.Subscribe(runtime::Background());
  bus.Publish(Ev("before"));
  cancel();
  bus.Publish(Ev("after"));

  EXPECT_EQ(sub.Receive(), std::optional<Event>(Ev("before")));
  EXPECT_EQ(sub.Receive(), std::nullopt) << "the queue must read as closed";
  EXPECT_EQ(bus.SubscriberCount(), 1u);
  EXPECT_EQ(DrainKeys(other), (std::vector<std::string>{"before", "after"}));

  // A context that has already ended gives a subscription that ends at once.
  auto late = bus.Subscribe(ctx);
  EXPECT_EQ(late.Receive(), std::nullopt);
  EXPECT_EQ(bus.SubscriberCount(), 1u);
}

TEST(BroadcastTest, CloseEndsEverySubscriptionAndLaterPublishingReachesNobody) {
  std::atomic<int> overflows{0};
  Broadcaster<Event> bus(1, [&](const Event&) { ++overflows; });
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  auto a = bus.Subscribe(ctx);
  auto b = bus.Subscribe(runtime::Background());
  bus.Publish(Ev("kept"));
  bus.Close();
  bus.Publish(Ev("lost"));
  bus.Publish(Ev("lost"));

  EXPECT_EQ(DrainKeys(a), std::vector<std::string>{"kept"});
  EXPECT_EQ(a.Receive(), std::nullopt);
  EXPECT_EQ(DrainKeys(b), std::vector<std::string>{"kept"});
  EXPECT_EQ(b.Receive(), std::nullopt);
  EXPECT_EQ(overflows.load(), 0) << "nobody is subscribed after Close";
  cancel();  // the done-callback finds nothing to do

  EXPECT_EQ(bus.Subscribe(runtime::Background()).Receive(), std::nullopt);
  bus.Close();  // idempotent
}

TEST(BroadcastTest, SubscriptionNumbersAreNeverReused) {
  Broadcaster<Event> bus(8, nullptr);
  auto live = bus.Subscribe(runtime::Background());  // number 0
  for (int i = 0; i < 8; ++i) {
    auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
    bus.Subscribe(ctx);
    cancel();
  }
  EXPECT_EQ(bus.SubscriberCount(), 1u);
  EXPECT_EQ(bus.NextID(), 9u);
  auto tenth = bus.Subscribe(runtime::Background());  // number 9
  EXPECT_EQ(bus.NextID(), 10u);

  // A number taken again would replace a live subscriber in the table.
  bus.Publish(Ev("x"));
  EXPECT_EQ(DrainKeys(live), std::vector<std::string>{"x"});
  EXPECT_EQ(DrainKeys(tenth), std::vector<std::string>{"x"});
}

TEST(BroadcastTest, WithModifierPublishesTheRewrittenValue) {
  auto bus = NewNonBlockingChannel<Event>(8, nullptr);
  auto sub = bus->Subscribe(runtime::Background());
  auto writer = bus->WithModifier([](const Event& e) {
    Event copy = e;
    copy.Key = "net." + e.Key;
    return copy;
  });
  writer->Publish(Ev("changed"));
  EXPECT_EQ(DrainKeys(sub), std::vector<std::string>{"net.changed"});
  bus->Close();
  writer->Publish(Ev("changed"));  // reaches nobody, no crash
}

// 8 publishers and 8 readers for about two seconds, with subscriptions coming
// and going beside them. Every event a reader's queue accepted arrives in
// publishing order per publisher, and whatever a reader missed went to the
// overflow callback.
TEST(BroadcastTest, StressManyPublishersAndSubscribers) {
  constexpr int kPublishers = 8;
  constexpr int kReaders = 8;
  std::atomic<int64_t> overflows{0};
  Broadcaster<Event> bus(kBusBufferSize, [&](const Event&) { ++overflows; });
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());

  std::vector<runtime::Chan<Event>> queues;
  for (int r = 0; r < kReaders; ++r) queues.push_back(bus.Subscribe(ctx));

  std::vector<int64_t> received(kReaders, 0);
  std::vector<std::string> faults(kReaders);
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      std::vector<int64_t> last(kPublishers, -1);
      while (auto e = queues[r].Receive()) {
        const int p = e->Key[1] - '0';
        const int64_t seq = e->Data.AsInt();
        if (seq <= last[p] && faults[r].empty()) {
          faults[r] = "publisher " + std::to_string(p) + " out of order";
        }
        last[p] = seq;
        ++received[r];
        if (received[r] % 64 == 0) std::this_thread::yield();  // lag now and then
      }
    });
  }

  std::atomic<bool> stop{false};
  std::thread churn([&] {
    while (!stop.load()) {
      auto [sub_ctx, sub_cancel] = runtime::WithCancel(ctx);
      // Rejects everything: takes the locks without touching the counts.
      auto q = bus.SubscribeWithFilter(sub_ctx, [](const Event&) { return false; });
      sub_cancel();
      q.Receive();
    }
  });

  std::vector<int64_t> published(kPublishers, 0);
  std::vector<std::thread> publishers;
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  for (int p = 0; p < kPublishers; ++p) {
    publishers.emplace_back([&, p] {
      const std::string key = "p" + std::to_string(p);
      while (std::chrono::steady_clock::now() < deadline) {
        for (int i = 0; i < 100; ++i) bus.Publish(Ev(key, published[p]++));
      }
    });
  }
  for (auto& t : publishers) t.join();
  stop = true;
  churn.join();
  bus.Close();  // readers drain their queues and stop
  for (auto& t : readers) t.join();

  int64_t total = 0;
  for (int64_t n : published) total += n;
  int64_t missed = 0;
  for (int r = 0; r < kReaders; ++r) {
    EXPECT_EQ(faults[r], "") << "reader " << r;
    EXPECT_LE(received[r], total);
    missed += total - received[r];
  }
  EXPECT_EQ(overflows.load(), missed);
  EXPECT_GT(total, 0);
  cancel();
}

}  // namespace
}  // namespace qel::broadcast
