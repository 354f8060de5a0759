// Aggregates: buckets, series, flush delays, stale buckets and catch-up, on
// the manual clock, over a source of "sample" records.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "foundation/log/log.h"
#include "foundation/runtime/manual_clock.h"
#include "records/datasets/sets/aggregate.h"
#include "sample_source.h"
#include "support/eventually.h"

namespace qel::datasets {
namespace {

using namespace std::chrono_literals;
using testing::SampleRecord;
using testing::SourceDataset;
using testing::kStart;

// Waits (in real time, bounded) until the aggregate took every batch offered.
void WaitDrained(const Aggregate& agg) {
  ASSERT_TRUE(::qel::testing::Eventually([&] { return agg.PendingBatches() == 0; }, 10s, 100us));
}

// The next batch, waiting at most 10 s of real time.
BatchPtr Recv(const SubscriberQueue& q) {
  auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), 10s, runtime::RealClock());
  auto got = q.Receive(ctx);
  cancel();
  return got && *got ? **got : nullptr;
}


std::map<std::string, uint32_t> BySeries(const RecordBatch& batch) {
  std::map<std::string, uint32_t> out;
  for (const auto& r : batch) {
    auto s = std::dynamic_pointer_cast<const SampleRecord>(r);
    out[s->Dims->Network.NetworkName] += s->LatencyCount;
  }
  return out;
}

class AggregateTest : public ::testing::Test {
 protected:
  AggregateTest() : scoped_(capture_) {}
  ~AggregateTest() override {
    for (auto& a : started_) a->Stop();
  }

  void StartAgg(const std::shared_ptr<Aggregate>& agg, SubscriberQueue out) {
    agg->Subscribe(out);
    size_t before = clock_.PendingTimers();
    agg->Start(runtime::Background());
    started_.push_back(agg);
    ASSERT_TRUE(clock_.BlockUntilWaiters(before + 1, 10s));  // its ticker
  }
  // Moves exactly to the next boundary (past it, a flush armed while the
  // clock is still moving could fire inside the same step) and waits until
  // the flush timer is armed.
  void TickAndArm(std::chrono::nanoseconds d, size_t waiters) {
    clock_.Advance(d);
    ASSERT_TRUE(clock_.BlockUntilWaiters(waiters, 10s))
        << "pending " << clock_.PendingTimers() << " buckets " << started_.back()->BucketCount()
        << " at " << (clock_.Now() - kStart) / 1s << "s";
  }
  // With no flush delay the flush is due at the tick itself, so it may fire
  // within the very step that delivered the tick (the ticker offers it from
  // the clock's own firing). Moves to the boundary and waits until the flush
  // is armed or has handed over the batch that makes `out` hold `handed`.
  void TickAndFlushAtOnce(std::chrono::nanoseconds d, const SubscriberQueue& out, size_t handed) {
    clock_.Advance(d);
    ASSERT_TRUE(::qel::testing::Eventually(
        [&] { return clock_.PendingTimers() == 2 || out.Len() >= handed; }, 10s, 100us))
        << "pending " << clock_.PendingTimers() << " at " << (clock_.Now() - kStart) / 1s << "s";
    Flush(0s);
  }
  // Lets the flush run, then waits until only the ticker's future timer is
  // left, so the next step cannot race its re-arming.
  void Flush(std::chrono::nanoseconds delay) {
    clock_.Advance(delay);
    for (int i = 0; i < 10000; ++i) {
      auto next = clock_.NextTimerIn();
      if (clock_.PendingTimers() == started_.size() && next && *next > 0ns) return;
      std::this_thread::sleep_for(100us);
    }
    FAIL() << "the ticker did not re-arm";
  }

  runtime::ManualClock clock_{kStart};
  std::shared_ptr<log::CaptureHandler> capture_ = std::make_shared<log::CaptureHandler>();
  log::ScopedHandler scoped_;
  std::vector<std::shared_ptr<Aggregate>> started_;
};

TEST_F(AggregateTest, AMinuteOfSecondsBecomesOneRecordPerSeriesAfterTheDelay) {
  auto src = std::make_shared<SourceDataset>(1s, clock_);
  auto agg = NewDatasetAggregate(src, 1min, clock_);
  EXPECT_EQ(agg->Key(), "sample_1m");
  EXPECT_EQ(agg->SourceKey(), "sample_1s");
  EXPECT_EQ(agg->FlushDelay(), 1s);
  SubscriberQueue out(4);
  StartAgg(agg, out);

  // The intake holds 4 batches: a minute's worth is handed over at the pace
  // of a real source.
  for (int s = 0; s < 60; ++s) {
    src->Emit(kStart + std::chrono::seconds(s), 1, "a");
    WaitDrained(*agg);
  }
  src->Emit(kStart + 10s, 5, "b");
  src->Emit(kStart + 60s, 100, "a");  // the next minute's first second

  TickAndArm(60s, 2);  // ticker + flush timer
  EXPECT_FALSE(out.TryReceive()) << "handed over before the flush delay";
  Flush(1s);
  auto batch = Recv(out);
  ASSERT_TRUE(batch);
  const RecordBatch& b = *batch;
  EXPECT_EQ(BySeries(b), (std::map<std::string, uint32_t>{{"a", 60}, {"b", 5}}));
  for (const auto& r : b) {
    EXPECT_EQ(r->Metadata().Timestamp, qeltime::New(kStart));
    EXPECT_EQ(r->Metadata().IntervalMs, 60000);
    EXPECT_EQ(r->Metadata().Dataset, "sample");
    EXPECT_EQ(r->DatasetKey(), "sample_1m");
  }
  EXPECT_EQ(agg->BucketCount(), 1u);  // the filling minute keeps the 12:01:00 record

  // A minute without records hands over nothing.
  TickAndArm(59s, 2);
  Flush(1s);
  auto next = Recv(out);
  ASSERT_TRUE(next);
  EXPECT_EQ(BySeries(*next), (std::map<std::string, uint32_t>{{"a", 100}}));
  TickAndArm(59s, 2);
  Flush(1s);
  EXPECT_FALSE(out.TryReceive());
}

// With no flush delay, a record stamped exactly on the boundary belongs to
// the new bucket, and one published just before the tick to the old one:
// each is handed over once and none is lost.
TEST_F(AggregateTest, BoundaryRecordsWithZeroDelayLandInExactlyOneBucket) {
  auto src = std::make_shared<SourceDataset>(0s, clock_);
  auto agg = NewDatasetAggregate(src, 1min, clock_);
  EXPECT_EQ(agg->Key(), "sample_1m");
  EXPECT_EQ(agg->FlushDelay(), 0s);
  SubscriberQueue out(8);
  StartAgg(agg, out);

  src->Emit(kStart + 59s + 999ms, 1, "a");
  src->Emit(kStart + 60s, 10, "a");
  TickAndFlushAtOnce(60s, out, 1);
  src->Emit(kStart + 60s, 100, "a");  // after the flush, still the current bucket
  TickAndFlushAtOnce(60s, out, 2);

  std::vector<std::pair<qeltime::Time, uint32_t>> seen;
  for (int i = 0; i < 2; ++i) {
    auto b = Recv(out);
    ASSERT_TRUE(b);
    for (const auto& r : *b)
      seen.emplace_back(r->Metadata().Timestamp,
                        std::dynamic_pointer_cast<const SampleRecord>(r)->LatencyCount);
  }
  EXPECT_EQ(seen, (std::vector<std::pair<qeltime::Time, uint32_t>>{
                      {qeltime::New(kStart), 1}, {qeltime::New(kStart + 60s), 110}}));
  EXPECT_FALSE(out.TryReceive());
}

TEST_F(AggregateTest, ALateRecordOpensAStaleBucketThatIsDroppedNotMerged) {
  auto src = std::make_shared<SourceDataset>(1s, clock_);
  auto agg = NewDatasetAggregate(src, 1min, clock_);
  SubscriberQueue out(8);
  StartAgg(agg, out);

  src->Emit(kStart + 5s, 1);
  TickAndArm(60s, 2);
  Flush(1s);  // 00:01:01, bucket 00:00 handed over
  ASSERT_TRUE(Recv(out));

  src->Emit(kStart + 30s, 7, "late");      // its bucket is gone: a stale one
  src->Emit(kStart + 61s, 2);               // bucket 00:01
  src->Emit(kStart + 121s, 3);              // bucket 00:02, already filling
  TickAndArm(59s, 2);
  Flush(1s);
  auto b = Recv(out);
  ASSERT_TRUE(b);
  EXPECT_EQ(BySeries(*b), (std::map<std::string, uint32_t>{{"a", 2}}));
  auto drops = capture_->Find("dropping stale aggregate buckets");
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(drops[0].AttrText("key"), "sample_1m");
  EXPECT_EQ(drops[0].AttrText("count"), "1");
  EXPECT_EQ(agg->BucketCount(), 1u);
}

TEST_F(AggregateTest, CatchUpMergesCompleteBucketsAndKeepsTheFillingOne) {
  clock_.Advance(10min + 20s);  // 00:10:20
  auto src = std::make_shared<SourceDataset>(1s, clock_);
  auto agg = NewDatasetAggregate(src, 1min, clock_);
  std::vector<RecordPtr> stored;
  for (auto t = kStart + 7min; t < kStart + 10min + 20s; t += 1s) {
    auto r = SourceDataset::Make(1, "a");
    RecordMetadata m{.Timestamp = qeltime::New(t), .IntervalMs = 1000, .Dataset = "sample"};
    r->Finalize(&m);
    stored.push_back(r);
  }
  auto merged = agg->CatchUp(stored);
  ASSERT_TRUE(merged);
  std::vector<std::pair<int64_t, uint32_t>> got;
  for (const auto& r : *merged)
    got.emplace_back((r->Metadata().Timestamp.ToSys() - kStart) / 1min,
                     std::dynamic_pointer_cast<const SampleRecord>(r)->LatencyCount);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::pair<int64_t, uint32_t>>{{7, 60}, {8, 60}, {9, 60}}));
  EXPECT_EQ(agg->BucketCount(), 1u);

  // The kept minute is merged with live records at the first flush.
  SubscriberQueue out(4);
  StartAgg(agg, out);
  EXPECT_EQ(agg->CatchUp({}).error().Message(),
            "CatchUp called on running aggregate \"sample_1m\"");
  src->Emit(kStart + 10min + 30s, 100);
  TickAndArm(40s, 2);
  Flush(1s);
  auto b = Recv(out);
  ASSERT_TRUE(b);
  EXPECT_EQ(BySeries(*b), (std::map<std::string, uint32_t>{{"a", 120}}));
}

// The stored seconds of 00:07:00 up to `end` (exclusive), one record each.
std::vector<RecordPtr> StoredSeconds(runtime::WallTime from, runtime::WallTime end) {
  std::vector<RecordPtr> stored;
  for (auto t = from; t < end; t += 1s) {
    auto r = SourceDataset::Make(1, "a");
    RecordMetadata m{.Timestamp = qeltime::New(t), .IntervalMs = 1000, .Dataset = "sample"};
    r->Finalize(&m);
    stored.push_back(r);
  }
  return stored;
}

// A minute boundary between the catch-up (00:09:59.9, which keeps the minute
// 00:09) and the start (00:10:00.1): the kept minute is handed over at the
// first flush, before the minute that follows it, not dropped as stale.
TEST_F(AggregateTest, ABoundaryBetweenCatchUpAndStartHandsTheKeptBucketOver) {
  clock_.Advance(10min - 100ms);
  auto src = std::make_shared<SourceDataset>(1s, clock_);
  auto agg = NewDatasetAggregate(src, 1min, clock_);
  auto merged = agg->CatchUp(StoredSeconds(kStart + 7min, kStart + 9min + 59s));
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->size(), 2u);  // 00:07 and 00:08
  clock_.Advance(200ms);
  SubscriberQueue out(4);
  StartAgg(agg, out);
  src->Emit(kStart + 9min + 59s, 1);  // the source's last second of 00:09, published late
  src->Emit(kStart + 10min + 30s, 100);
  WaitDrained(*agg);
  TickAndArm(60s - 100ms, 2);
  Flush(1s);
  std::vector<std::pair<int64_t, uint32_t>> got;
  for (int i = 0; i < 2; ++i) {
    auto b = Recv(out);
    ASSERT_TRUE(b);
    for (const auto& r : *b)
      got.emplace_back((r->Metadata().Timestamp.ToSys() - kStart) / 1min,
                       std::dynamic_pointer_cast<const SampleRecord>(r)->LatencyCount);
  }
  EXPECT_EQ(got, (std::vector<std::pair<int64_t, uint32_t>>{{9, 60}, {10, 100}}));
  EXPECT_TRUE(capture_->Find("dropping stale aggregate buckets").empty());
}

// Stop and start in one process: the catch-up rebuilds the held bucket from
// the stored source records, which include the ones it held, so each
// record is counted once.
TEST_F(AggregateTest, StopThenCatchUpAndStartCountsHeldRecordsOnce) {
  clock_.Advance(10min);
  auto src = std::make_shared<SourceDataset>(1s, clock_);
  auto agg = NewDatasetAggregate(src, 1min, clock_);
  SubscriberQueue out(4);
  StartAgg(agg, out);
  for (int s = 1; s <= 3; ++s) src->Emit(kStart + 10min + std::chrono::seconds(s), 1);
  WaitDrained(*agg);
  agg->Stop();
  started_.clear();
  clock_.Advance(5s);
  ASSERT_TRUE(agg->CatchUp(StoredSeconds(kStart + 10min + 1s, kStart + 10min + 4s)));
  StartAgg(agg, out);
  TickAndArm(55s, 2);
  Flush(1s);
  auto b = Recv(out);
  ASSERT_TRUE(b);
  EXPECT_EQ(BySeries(*b), (std::map<std::string, uint32_t>{{"a", 3}}));
}

TEST_F(AggregateTest, ChainsInheritTypeAndPersistenceAndAddTheirDelays) {
  auto src = std::make_shared<SourceDataset>(1s, clock_, /*skip_persist=*/true);
  const std::chrono::nanoseconds intervals[] = {1min, 30min};
  auto chain = BuildAggregateDatasets(src, intervals, clock_);
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0]->Key(), "sample_1m");
  EXPECT_EQ(chain[1]->Key(), "sample_30m");
  EXPECT_EQ(chain[1]->SourceKey(), "sample_1m");
  EXPECT_EQ(chain[0]->FlushDelay(), 1s);
  EXPECT_EQ(chain[1]->FlushDelay(), 6s);
  for (auto& a : chain) {
    EXPECT_TRUE(a->SkipPersist());
    EXPECT_EQ(a->Type(), "sample");
    EXPECT_NE(a->Combiner(), nullptr);
  }
  EXPECT_TRUE(BuildAggregateDatasets(src, {}, clock_).empty());

  auto event_src = std::make_shared<SourceDataset>(0s, clock_);
  auto over_events = BuildAggregateDatasets(event_src, intervals, clock_);
  EXPECT_EQ(over_events[0]->FlushDelay(), 0s);
  EXPECT_EQ(over_events[1]->FlushDelay(), 5s);
}

TEST(AggregateDeathTest, ASourceWithoutMergeEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto src = std::make_shared<SourceDataset>(0s, runtime::RealClock(), false, false);
  EXPECT_DEATH(NewDatasetAggregate(src, 1min),
               "cannot construct dataset aggregate with nil combiner: sample");
}

}  // namespace
}  // namespace qel::datasets
