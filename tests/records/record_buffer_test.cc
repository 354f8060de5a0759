// Record buffers: reads over the ring, incremental "created after" reads
// across wrap-around under concurrent writers, bounded memory, and grouping
// of stored records into batches.
#include <gtest/gtest.h>

#include <atomic>
#include <semaphore>
#include <thread>

#include "foundation/runtime/manual_clock.h"
#include "records/datasets/sets/record_buffer.h"
#include "support/datasets/sample_record.h"
#include "support/eventually.h"

namespace qel::datasets {
namespace {

using namespace std::chrono_literals;
using testing::SampleRecord;

const runtime::WallTime kBufferStart = runtime::ManualClock::kDefaultStart;

RecordPtr Rec(uint32_t seq, runtime::WallTime ts, runtime::WallTime created = kBufferStart) {
  auto r = std::make_shared<SampleRecord>();
  r->LatencyCount = seq;
  r->Meta.Timestamp = qeltime::New(ts);
  r->Meta.CreationTS = qeltime::New(created);
  return r;
}

BatchPtr Batch(std::vector<RecordPtr> records) {
  return std::make_shared<const RecordBatch>(std::move(records));
}

std::vector<uint32_t> Seqs(const std::vector<RecordPtr>& records) {
  std::vector<uint32_t> out;
  for (const auto& r : records) out.push_back(static_cast<const SampleRecord&>(*r).LatencyCount);
  return out;
}

// Waits (in real time, bounded) until the intake task has taken `n` batches
// into a buffer that has not wrapped yet, or until the newest record is `seq`.
bool WaitNewest(const RecordBuffer& b, uint32_t seq) {
  for (int i = 0; i < 10000; ++i) {
    auto last = b.LastBuckets(1);
    if (!last.empty() && Seqs(last).back() == seq) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(RecordBufferTest, ReadsWalkTheRingOldestBatchFirst) {
  // Five initial batches into a ring of four: the oldest falls out.
  std::vector<BatchPtr> initial;
  for (uint32_t i = 0; i < 5; ++i) {
    auto t = kBufferStart + std::chrono::seconds(i);
    initial.push_back(Batch({Rec(10 * i, t, t), Rec(10 * i + 1, t, t)}));
  }
  RecordBuffer b(runtime::Background(), 4, initial);
  EXPECT_EQ(b.Capacity(), 4u);
  EXPECT_EQ(Seqs(b.All()), (std::vector<uint32_t>{10, 11, 20, 21, 30, 31, 40, 41}));
  EXPECT_EQ(Seqs(b.Since(qeltime::New(kBufferStart + 3s))),
            (std::vector<uint32_t>{30, 31, 40, 41}));
  EXPECT_EQ(Seqs(b.CreatedAfter(qeltime::New(kBufferStart + 3s))), (std::vector<uint32_t>{40, 41}));
  EXPECT_EQ(Seqs(b.LastBuckets(2)), (std::vector<uint32_t>{30, 31, 40, 41}));
  EXPECT_EQ(Seqs(b.LastBuckets(9)).size(), 8u);
  EXPECT_TRUE(b.LastBuckets(0).empty());

  // Live batches through the input queue push the oldest out.
  ASSERT_TRUE(b.InputChannel().Send(Batch({Rec(50, kBufferStart + 5s)})));
  ASSERT_TRUE(WaitNewest(b, 50));
  EXPECT_EQ(Seqs(b.All()), (std::vector<uint32_t>{20, 21, 30, 31, 40, 41, 50}));
}

// The shared change count grows once per batch taken in, and only once the
// batch can be read: a reader that sees the count move finds the batch, so
// one that saw no move knows its reads are still whole (two buffers share
// one count, as a manager's do).
TEST(RecordBufferTest, ChangeCountMovesAfterEachBatchIsReadable) {
  auto changes = std::make_shared<std::atomic<uint64_t>>(0);
  const std::vector<BatchPtr> initial = {Batch({Rec(1, kBufferStart)})};
  RecordBuffer a(runtime::Background(), 4, initial, changes);
  RecordBuffer b(runtime::Background(), 4, {}, changes);
  EXPECT_EQ(changes->load(), 0u);  // the initial batches are no change
  for (uint32_t seq = 2; seq <= 40; ++seq) {
    RecordBuffer& to = seq % 2 == 0 ? a : b;
    ASSERT_TRUE(
        to.InputChannel().Send(Batch({Rec(seq, kBufferStart + std::chrono::seconds(seq))})));
    ASSERT_TRUE(::qel::testing::Eventually([&] { return changes->load() == seq - 1; }));
    EXPECT_EQ(Seqs(to.LastBuckets(1)), std::vector<uint32_t>{seq});
  }
  // An empty batch is taken in as nothing and counts nothing: once the
  // batch queued after it has counted, the count is one more, not two.
  ASSERT_TRUE(a.InputChannel().Send(nullptr));
  ASSERT_TRUE(a.InputChannel().Send(Batch({Rec(41, kBufferStart + 41s)})));
  ASSERT_TRUE(::qel::testing::Eventually([&] { return changes->load() >= 40; }));
  EXPECT_EQ(changes->load(), 40u);
  EXPECT_EQ(Seqs(a.LastBuckets(1)), std::vector<uint32_t>{41});
}

// A reader that keeps the newest CreationTS it has seen as its cursor reads
// every record exactly once, in order, while several writers publish through
// a ring much smaller than the stream. Writers publish the way a dataset
// does (stamping and handing over under one lock) and never run more than
// half a ring ahead of the reader, so nothing falls out unread.
TEST(RecordBufferTest, CreatedAfterHasNoDuplicatesOrGapsAcrossWrapAround) {
  constexpr uint32_t kCapacity = 16, kWriters = 4, kPerWriter = 500;
  RecordBuffer b(runtime::Background(), kCapacity);
  std::counting_semaphore<kCapacity> room(kCapacity / 2);
  std::mutex publish_mu;
  uint32_t next_seq = 0;
  std::vector<std::thread> writers;
  for (uint32_t w = 0; w < kWriters; ++w) {
    writers.emplace_back([&] {
      for (uint32_t i = 0; i < kPerWriter; ++i) {
        room.acquire();
        std::lock_guard lock(publish_mu);
        uint32_t seq = next_seq++;
        auto t = kBufferStart + std::chrono::microseconds(seq + 1);
        ASSERT_TRUE(b.InputChannel().Send(Batch({Rec(seq, t, t)})));
      }
    });
  }
  qeltime::Time cursor = qeltime::New(kBufferStart);
  std::vector<uint32_t> seen;
  while (seen.size() < kWriters * kPerWriter) {
    auto got = b.CreatedAfter(cursor);
    for (const auto& r : got) {
      seen.push_back(static_cast<const SampleRecord&>(*r).LatencyCount);
      cursor = r->Metadata().CreationTS;
      room.release();
    }
    if (got.empty()) std::this_thread::yield();
  }
  for (auto& w : writers) w.join();
  ASSERT_EQ(seen.size(), kWriters * kPerWriter);
  for (uint32_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], i) << "at " << i;
  EXPECT_TRUE(b.CreatedAfter(cursor).empty());
  EXPECT_EQ(b.All().size(), kCapacity);
}

TEST(RecordBufferTest, AFullBufferHoldsAConstantNumberOfBatchesForAnHour) {
  runtime::ManualClock clock;
  RecordBuffer b(runtime::Background(), 300);
  for (uint32_t s = 1; s <= 3600; ++s) {
    clock.Advance(1s);
    ASSERT_TRUE(b.InputChannel().Send(Batch({Rec(s, clock.Now(), clock.Now())})));
    if (s % 600 == 0) {
      ASSERT_TRUE(WaitNewest(b, s));
      EXPECT_EQ(b.Len(), 300u);
    }
  }
  auto all = b.All();
  EXPECT_EQ(all.size(), 300u);
  EXPECT_EQ(Seqs(all).front(), 3301u);
}

TEST(RecordBufferTest, StoppingTheContextEndsTheIntake) {
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  RecordBuffer b(ctx, 4);
  cancel();
  // The buffer can be destroyed at once; nothing blocks.
}

TEST(GroupRecordsByTimestampTest, BatchesOfEqualMillisecondInTimeOrder) {
  EXPECT_TRUE(groupRecordsByTimestamp({}).empty());
  auto groups = groupRecordsByTimestamp({
      Rec(3, kBufferStart + 2s),
      Rec(1, kBufferStart),
      Rec(4, kBufferStart + 2s + 300us),
      nullptr,
      Rec(2, kBufferStart + 1s),
      Rec(0, kBufferStart),
  });
  std::vector<std::vector<uint32_t>> got;
  for (const auto& g : groups) got.push_back(Seqs(*g));
  // 2 s and 2 s + 300 µs share their millisecond.
  EXPECT_EQ(got, (std::vector<std::vector<uint32_t>>{{1, 0}, {2}, {3, 4}}));
}

}  // namespace
}  // namespace qel::datasets
