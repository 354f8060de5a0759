// Datasets: subscribers, publishing without waiting, the wall-clock ticker and
// the flushes of interval datasets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <thread>
#include <vector>

#include "foundation/log/log.h"
#include "foundation/runtime/manual_clock.h"
#include "records/datasets/sets/dataset.h"
#include "support/datasets/sample_record.h"
#include "support/eventually.h"

namespace qel::datasets {
namespace {

using namespace std::chrono_literals;
using testing::SampleRecord;

// One record per call, published at once on the caller's thread.
class EventDataset : public BaseDataset {
 public:
  using BaseDataset::BaseDataset;
  void Start(const runtime::Context&) override {}
  void Record(uint32_t n, std::string pinger = "") {
    auto r = std::make_shared<SampleRecord>();
    r->Dims = CurrentDimensions();
    r->LatencyCount = n;
    r->Pingers = std::move(pinger);
    Publish(Now(), std::move(r));
  }
};

// Counts measures and publishes their number at each tick when there were any.
class CountingDataset : public BaseDataset {
 public:
  using BaseDataset::BaseDataset;
  ~CountingDataset() override { Stop(); }
  void Start(const runtime::Context& ctx) override { StartIntervalWorker(ctx); }
  void Add() {
    std::lock_guard lock(mu());
    ++count_;
  }
  // Waits (in real time) until `n` flushes have run.
  bool WaitFlushes(int n) {
    std::unique_lock lock(flushes_mu_);
    return flushes_cv_.wait_for(lock, 10s, [&] { return flushes_ >= n; });
  }

 protected:
  void Flush(qeltime::Time t) override {
    uint32_t n;
    {
      std::lock_guard lock(mu());
      n = count_;
      count_ = 0;
    }
    if (n > 0) {
      auto r = std::make_shared<SampleRecord>();
      r->Dims = CurrentDimensions();
      r->LatencyCount = n;
      Publish(t, std::move(r));
    }
    std::lock_guard lock(flushes_mu_);
    ++flushes_;
    flushes_cv_.notify_all();
  }

 private:
  uint32_t count_ = 0;
  std::mutex flushes_mu_;
  std::condition_variable flushes_cv_;
  int flushes_ = 0;
};

std::shared_ptr<const SampleRecord> Only(const BatchPtr& batch) {
  EXPECT_EQ(batch->size(), 1u);
  return std::dynamic_pointer_cast<const SampleRecord>(batch->front());
}

class PublishTest : public ::testing::Test {
 protected:
  PublishTest() : scoped_(capture_) {}
  size_t Drops() const { return capture_->Find("output channel full, dropping dataset records").size(); }

  runtime::ManualClock clock_;
  std::shared_ptr<log::CaptureHandler> capture_ = std::make_shared<log::CaptureHandler>();
  log::ScopedHandler scoped_;
  std::shared_ptr<DimensionBuilder> builder_ = NewDimensionBuilder();
  EventDataset events_{DatasetOptions{.Type = "sample", .Builder = builder_, .Clock = clock_}};
};

TEST_F(PublishTest, WithoutSubscribersTheRecordIsStillFinalized) {
  auto r = std::make_shared<SampleRecord>();
  events_.Publish(qeltime::Time::FromUnixMilli(42), r);
  EXPECT_EQ(r->Type(), "sample");
  EXPECT_EQ(r->DatasetKey(), "sample_results");
  EXPECT_EQ(r->Meta.Timestamp.UnixMilli(), 42);
  EXPECT_EQ(r->Meta.IntervalMs, 0);
  EXPECT_EQ(r->Meta.CreationTS, qeltime::New(clock_.Now()));
  EXPECT_EQ(events_.Outputs(), nullptr);
  EXPECT_FALSE(events_.IsStarted());
  events_.Publish(qeltime::Time::FromUnixMilli(43), nullptr);  // ignored
}

TEST_F(PublishTest, EverySubscriberGetsTheSameBatchAndAFullOneMissesIt) {
  SubscriberQueue a(4), full(1), c(4);
  events_.Subscribe(a);
  events_.Subscribe(full);
  events_.Subscribe(c);
  ASSERT_TRUE(full.TrySend(std::make_shared<const RecordBatch>()));

  events_.Record(7);
  auto got_a = a.TryReceive();
  auto got_c = c.TryReceive();
  ASSERT_TRUE(got_a && got_c);
  EXPECT_EQ(*got_a, *got_c);  // one batch, shared
  EXPECT_EQ(Only(*got_a)->LatencyCount, 7u);
  EXPECT_EQ(Only(*got_a)->Dims, builder_->Snapshot());
  EXPECT_EQ(full.Len(), 1u);
  auto drops = capture_->Find("output channel full, dropping dataset records");
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(drops[0].level, log::Level::kWarn);
  EXPECT_EQ(drops[0].AttrText("key"), "sample_results");
}

TEST_F(PublishTest, SubscribingTwiceDeliversTwiceAndUnsubscribeRemovesBoth) {
  SubscriberQueue q(8), other(8);
  events_.Subscribe(q);
  events_.Subscribe(other);
  events_.Subscribe(q);
  auto held = events_.Outputs();
  events_.Record(1);
  EXPECT_EQ(q.Len(), 2u);
  events_.Unsubscribe(q);
  EXPECT_EQ(held->size(), 3u);  // a list once handed out never changes
  EXPECT_EQ(events_.Outputs()->size(), 1u);
  events_.Record(2);
  EXPECT_EQ(q.Len(), 2u);
  EXPECT_EQ(other.Len(), 2u);
}

TEST_F(PublishTest, ANotifiedSubscriberHearsOfEachBatchItsQueueTook) {
  SubscriberQueue q(2), plain(8);
  std::vector<size_t> lengths;  // the queue's length at each notify
  events_.Subscribe(q, [&] { lengths.push_back(q.Len()); });
  events_.Subscribe(plain);
  for (uint32_t i = 1; i <= 3; ++i) events_.Record(i);
  // The third batch found the queue full: no notify for it.
  EXPECT_THAT(lengths, ::testing::ElementsAre(1u, 2u));
  EXPECT_EQ(plain.Len(), 3u);
  EXPECT_EQ(Drops(), 1u);

  events_.Unsubscribe(q);  // the notify goes with its queue
  while (q.TryReceive()) {
  }
  events_.Record(4);
  EXPECT_EQ(lengths.size(), 2u);
  EXPECT_EQ(q.Len(), 0u);
}

TEST_F(PublishTest, ASubscriberThatNeverReadsNeverBlocksPublishing) {
  SubscriberQueue stuck(1), reader(1000);
  events_.Subscribe(stuck);
  events_.Subscribe(reader);
  for (uint32_t i = 0; i < 500; ++i) events_.Record(i);  // would hang if a send waited
  EXPECT_EQ(stuck.Len(), 1u);
  EXPECT_EQ(Only(*stuck.TryReceive())->LatencyCount, 0u);
  EXPECT_EQ(reader.Len(), 500u);
  EXPECT_EQ(Drops(), 499u);

  // A closed queue is skipped the same way.
  stuck.Close();
  events_.Record(1);
  EXPECT_EQ(reader.Len(), 501u);
}

TEST_F(PublishTest, StopDropsSubscribers) {
  SubscriberQueue q(2);
  events_.Subscribe(q);
  events_.Stop();
  events_.Record(1);
  EXPECT_EQ(q.Len(), 0u);
  EXPECT_EQ(events_.Outputs(), nullptr);
}

// ---- wall-clock ticker ----

class TickerTest : public ::testing::Test {
 protected:
  // Advances the clock and waits until the ticker has re-armed its timer.
  void Step(std::chrono::nanoseconds d) {
    clock_.Advance(d);
    ASSERT_TRUE(clock_.BlockUntilWaiters(1, 10s));
  }
  runtime::WallTime Start() const { return runtime::ManualClock::kDefaultStart; }

  runtime::ManualClock clock_{runtime::ManualClock::kDefaultStart + 300ms};
  async::TaskGroup group_{"ticker test"};
};

TEST_F(TickerTest, TicksOnWholeBoundariesAndKeepsOneStaleTick) {
  auto ticks = WallClockTicker(group_, clock_, 1s);
  ASSERT_TRUE(clock_.BlockUntilWaiters(1, 10s));
  EXPECT_EQ(clock_.NextTimerIn(), 700ms);  // the first boundary after the call, not at once

  Step(700ms);
  EXPECT_EQ(ticks.Receive(), Start() + 1s);

  // A reader that stalls for 10 s finds one stale tick, the boundary it missed first.
  for (int i = 0; i < 10; ++i) Step(1s);
  EXPECT_EQ(ticks.TryReceive(), Start() + 2s);
  EXPECT_EQ(ticks.TryReceive(), std::nullopt);
  Step(1s);
  EXPECT_EQ(ticks.Receive(), Start() + 12s);

  EXPECT_TRUE(group_.Stop().Ok());
  EXPECT_EQ(ticks.Receive(), std::nullopt);  // closed when the group stops
}

TEST_F(TickerTest, AClockJumpAheadGivesNoBurst) {
  auto ticks = WallClockTicker(group_, clock_, 1s);
  ASSERT_TRUE(clock_.BlockUntilWaiters(1, 10s));
  // Asleep for an hour: the wall clock moves, the timer does not.
  clock_.Set(Start() + 1h + 250ms);
  Step(700ms);  // the timer fires with the boundary an hour late: not offered
  EXPECT_EQ(ticks.TryReceive(), std::nullopt);
  ASSERT_TRUE(clock_.NextTimerIn());
  Step(*clock_.NextTimerIn());
  EXPECT_EQ(ticks.Receive(), Start() + 1h + 1s);
  EXPECT_EQ(ticks.TryReceive(), std::nullopt);
  Step(1s);
  EXPECT_EQ(ticks.Receive(), Start() + 1h + 2s);
}

TEST_F(TickerTest, AClockJumpBackRealignsInsteadOfStalling) {
  auto ticks = WallClockTicker(group_, clock_, 1s);
  ASSERT_TRUE(clock_.BlockUntilWaiters(1, 10s));
  clock_.Set(Start() - 1h + 300ms);
  Step(700ms);  // wall time is now an hour before the boundary armed for
  EXPECT_EQ(ticks.TryReceive(), std::nullopt);
  ASSERT_TRUE(clock_.NextTimerIn());
  EXPECT_LE(*clock_.NextTimerIn(), 1s);
  Step(*clock_.NextTimerIn());
  EXPECT_EQ(ticks.Receive(), Start() - 1h + 2s);
}

TEST_F(TickerTest, BoundariesCountFromAbsoluteTime) {
  // 7 s does not divide a day: boundaries are multiples counted from the
  // start of year 1 (62135596800 s before the epoch, not a multiple of 7 s).
  auto ticks = WallClockTicker(group_, clock_, 7s);
  ASSERT_TRUE(clock_.BlockUntilWaiters(1, 10s));
  Step(*clock_.NextTimerIn());
  const auto tick = ticks.Receive();
  ASSERT_TRUE(tick);
  const int64_t since_origin =
      std::chrono::duration_cast<std::chrono::seconds>(tick->time_since_epoch()).count() +
      62135596800;
  EXPECT_EQ(since_origin % 7, 0);
  EXPECT_EQ(tick->time_since_epoch() % 1s, 0ns);
}

// ---- ticks as calls ----

TEST_F(TickerTest, CallsComeAtEachBoundaryInOrderUntilStopped) {
  std::vector<runtime::WallTime> calls;
  auto ticks = WallClockCalls::Start(group_.Context(), clock_, 1s,
                                     [&](runtime::WallTime t) { calls.push_back(t); });
  EXPECT_EQ(clock_.NextTimerIn(), 700ms);  // the first boundary after the start, not at once
  Step(700ms);
  Step(1s);
  Step(1s);
  EXPECT_THAT(calls, ::testing::ElementsAre(Start() + 1s, Start() + 2s, Start() + 3s));

  ticks->Stop();
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  clock_.Advance(5s);
  EXPECT_EQ(calls.size(), 3u);
  ticks->Stop();  // harmless
}

TEST_F(TickerTest, CallsEndWithTheirContext) {
  int calls = 0;
  auto ticks = WallClockCalls::Start(group_.Context(), clock_, 1s, [&](runtime::WallTime) { ++calls; });
  Step(700ms);
  EXPECT_EQ(calls, 1);
  group_.Cancel();
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  clock_.Advance(5s);
  EXPECT_EQ(calls, 1);

  // Started under a context that has ended already: never called.
  auto late = WallClockCalls::Start(group_.Context(), clock_, 1s, [&](runtime::WallTime) { ++calls; });
  clock_.Advance(5s);
  EXPECT_EQ(calls, 1);
}

TEST_F(TickerTest, StopWaitsForACallUnderWay) {
  std::atomic<bool> entered{false}, release{false}, finished{false}, stop_returned{false};
  auto ticks = WallClockCalls::Start(group_.Context(), clock_, 1s, [&](runtime::WallTime) {
    entered = true;
    ::qel::testing::Eventually([&] { return release.load(); });
    finished = true;
  });
  std::thread advancer([&] { clock_.Advance(700ms); });  // the call runs on this thread
  ASSERT_TRUE(::qel::testing::Eventually([&] { return entered.load(); }));
  std::thread stopper([&] {
    ticks->Stop();
    stop_returned = finished.load();
  });
  // Stop stays blocked while the call runs.
  EXPECT_FALSE(::qel::testing::Eventually([&] { return stop_returned.load(); }, 100ms));
  release = true;
  stopper.join();
  advancer.join();
  EXPECT_TRUE(stop_returned);
  EXPECT_EQ(clock_.PendingTimers(), 0u);  // not re-armed after the stop
}

// ---- interval datasets ----

class IntervalTest : public ::testing::Test {
 protected:
  void Step(std::chrono::nanoseconds d) {
    clock_.Advance(d);
    ASSERT_TRUE(clock_.BlockUntilWaiters(1, 10s));
  }
  runtime::ManualClock clock_{runtime::ManualClock::kDefaultStart + 400ms};
  CountingDataset counting_{DatasetOptions{.Type = "sample", .Interval = 1s, .Clock = clock_}};
};

TEST_F(IntervalTest, OneRecordPerTickStampedWithTheTick) {
  SubscriberQueue out(8);
  counting_.Subscribe(out);
  counting_.Start(runtime::Background());
  counting_.Start(runtime::Background());  // harmless
  EXPECT_TRUE(counting_.IsStarted());
  ASSERT_TRUE(clock_.BlockUntilWaiters(1, 10s));

  for (int i = 0; i < 3; ++i) counting_.Add();
  Step(600ms);
  auto batch = out.Receive();
  ASSERT_TRUE(batch);
  auto r = Only(*batch);
  EXPECT_EQ(r->LatencyCount, 3u);
  EXPECT_EQ(r->Meta.Timestamp, qeltime::New(runtime::ManualClock::kDefaultStart + 1s));
  EXPECT_EQ(r->Meta.IntervalMs, 1000);
  EXPECT_EQ(r->DatasetKey(), "sample_1s");
  EXPECT_EQ(*r->Encode(),
            R"({"qel_id":"","utc_offset":0,"network_type":0,"latitude":null,"longitude":null,)"
            R"("location_source":0,"timestamp":1704067201000,"interval_ms":1000,)"
            R"("dataset":"sample","latency_count":3,"latency_lost_count":0,"jitter_avg_us":0,)"
            R"("packet_loss_pct":0,"router_latency_count":0,"router_latency_lost_count":0,)"
            R"("router_jitter_avg_us":0,"router_packet_loss_pct":0})");

  // A quiet second publishes nothing; the next busy one is stamped with its own tick.
  Step(1s);
  ASSERT_TRUE(counting_.WaitFlushes(2));
  counting_.Add();
  Step(1s);
  batch = out.Receive();
  ASSERT_TRUE(batch);
  EXPECT_EQ(Only(*batch)->Meta.Timestamp,
            qeltime::New(runtime::ManualClock::kDefaultStart + 3s));
  EXPECT_EQ(out.Len(), 0u);

  counting_.Stop();
  EXPECT_FALSE(counting_.IsStarted());
  EXPECT_EQ(counting_.Outputs(), nullptr);
  EXPECT_EQ(clock_.PendingTimers(), 0u);

  // Started again, with a new subscriber.
  SubscriberQueue again(2);
  counting_.Subscribe(again);
  counting_.Start(runtime::Background());
  ASSERT_TRUE(clock_.BlockUntilWaiters(1, 10s));
  counting_.Add();
  Step(1s);
  ASSERT_TRUE(again.Receive());
}

TEST_F(IntervalTest, DatasetsOfSeveralIntervalsKeepTheirOwnPeriodsOnSharedTicks) {
  // Every interval dataset's flushes are clock callbacks: side by side, each
  // keeps its own period and tick times, and a stop ends each one's alone.
  CountingDataset two{DatasetOptions{.Type = "sample", .Interval = 2s, .Clock = clock_}};
  CountingDataset three{DatasetOptions{.Type = "sample", .Interval = 3s, .Clock = clock_}};
  SubscriberQueue out1(16), out2(16), out3(16);
  counting_.Subscribe(out1);
  two.Subscribe(out2);
  three.Subscribe(out3);
  counting_.Start(runtime::Background());
  two.Start(runtime::Background());
  three.Start(runtime::Background());
  std::map<int, std::vector<int64_t>> stamps;  // interval -> tick seconds after the start
  auto take = [&](int interval, const SubscriberQueue& q) {
    while (auto batch = q.TryReceive()) {
      stamps[interval].push_back(std::chrono::duration_cast<std::chrono::seconds>(
                                     Only(*batch)->Meta.Timestamp.ToSys() -
                                     runtime::ManualClock::kDefaultStart)
                                     .count());
    }
  };
  clock_.Advance(600ms);  // to the first whole second
  for (int s = 1; s <= 6; ++s) {
    counting_.Add();
    two.Add();
    three.Add();
    clock_.Advance(1s);
    take(1, out1);
    take(2, out2);
    take(3, out3);
  }
  EXPECT_THAT(stamps[1], ::testing::ElementsAre(2, 3, 4, 5, 6, 7));
  EXPECT_THAT(stamps[2], ::testing::ElementsAre(2, 4, 6));
  EXPECT_THAT(stamps[3], ::testing::ElementsAre(3, 6));

  two.Stop();
  counting_.Add();
  three.Add();
  clock_.Advance(2s);
  take(1, out1);
  take(3, out3);
  EXPECT_EQ(stamps[1].back(), 8);
  EXPECT_EQ(stamps[3].back(), 9);
  EXPECT_EQ(out2.Len(), 0u);
}

TEST_F(IntervalTest, CancellingTheParentStopsTheWorkers) {
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  counting_.Start(ctx);
  ASSERT_TRUE(clock_.BlockUntilWaiters(1, 10s));
  cancel();
  EXPECT_TRUE(::qel::testing::Eventually([&] { return clock_.PendingTimers() == 0; }));
  counting_.Stop();
}

// ---- concurrency ----

TEST(PublishStress, ManyPublishersAndSubscribers) {
  auto capture = std::make_shared<log::CaptureHandler>(log::Level::kError);  // drops are expected
  log::ScopedHandler scoped(capture);
  runtime::ManualClock clock;
  EventDataset events(DatasetOptions{.Type = "sample", .Clock = clock});
  constexpr int kPublishers = 4;
  constexpr uint32_t kPerPublisher = 1500;

  std::vector<SubscriberQueue> queues = {SubscriberQueue(1), SubscriberQueue(16),
                                         SubscriberQueue(kPublishers * kPerPublisher)};
  SubscriberQueue never_read(1);
  for (auto& q : queues) events.Subscribe(q);
  events.Subscribe(never_read);

  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  std::vector<std::map<std::string, uint32_t>> last(queues.size());
  std::vector<size_t> received(queues.size());
  std::atomic<int> out_of_order{0};
  for (size_t i = 0; i < queues.size(); ++i) {
    readers.emplace_back([&, i] {
      for (;;) {
        auto batch = queues[i].TryReceive();
        if (!batch) {
          if (done.load()) break;
          std::this_thread::yield();
          continue;
        }
        auto r = Only(*batch);
        auto& seen = last[i][r->Pingers];
        if (r->LatencyCount <= seen && seen != 0) ++out_of_order;
        seen = r->LatencyCount;
        ++received[i];
      }
    });
  }
  // Subscriber churn while publishing.
  std::thread churn([&] {
    SubscriberQueue extra(2);
    while (!done.load()) {
      events.Subscribe(extra);
      events.Unsubscribe(extra);
    }
  });
  std::vector<std::thread> publishers;
  for (int p = 0; p < kPublishers; ++p) {
    publishers.emplace_back([&, p] {
      for (uint32_t i = 1; i <= kPerPublisher; ++i) events.Record(i, "p" + std::to_string(p));
    });
  }
  for (auto& t : publishers) t.join();
  done = true;
  churn.join();
  for (auto& t : readers) t.join();
  // Leftovers that arrived after a reader's last look.
  for (size_t i = 0; i < queues.size(); ++i) {
    while (queues[i].TryReceive()) ++received[i];
  }

  EXPECT_EQ(out_of_order.load(), 0);
  EXPECT_EQ(received[2], kPublishers * kPerPublisher);  // room for everything: nothing lost
  EXPECT_GT(received[0], 0u);
  EXPECT_EQ(never_read.Len(), 1u);
}

}  // namespace
}  // namespace qel::datasets
