// The dataset manager: start order and wiring faults, loading and catch-up
// through the saver, the push worker, and pushers.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <numeric>
#include <optional>
#include <mutex>
#include <thread>

#include "foundation/log/log.h"
#include "records/datasets/sets/aggregate.h"
#include "records/datasets/sets/manager.h"
#include "sample_source.h"
#include "support/eventually.h"

namespace qel::datasets {
namespace {

using namespace std::chrono_literals;
using testing::kStart;
using testing::SampleRecord;
using testing::SourceDataset;

// The disk layer as a map of key to records.
class FakeSaver : public RecordSaver {
 public:
  // The clock stamps CreationTS on records as they are read back, so a test can tell loaded
  // records by their creation time.
  explicit FakeSaver(runtime::Clock clock) : clock_(std::move(clock)) {}
  // Scans every stored record rather than trusting the last one, so insertion order does not
  // matter. A key with nothing stored gives the zero time, not an error.
  Expected<qeltime::Time> LastRecordTime(const std::string& key) override {
    std::lock_guard lock(mu_);
    qeltime::Time last;
    for (const auto& r : stored_[key])
      if (r->Metadata().Timestamp > last) last = r->Metadata().Timestamp;
    return last;
  }
  Expected<std::vector<RecordPtr>> RecordsSince(const std::string& key, qeltime::Time t) override {
    std::lock_guard lock(mu_);
    if (fail_reads_) return Unexpected(Error("disk gone"));
    std::vector<RecordPtr> out;
    for (const auto& r : stored_[key]) {
      // Only records strictly before `t` are left out; one stamped exactly `t` is returned.
      if (r->Metadata().Timestamp.Before(t)) continue;
      // Stamping a clone keeps the stored record, which its publisher and subscribers may still
      // share, unchanged by a read.
      auto copy = r->Clone();
      copy->Metadata().CreationTS = qeltime::New(clock_.Now());
      copy->Metadata().DatasetKey = key;
      out.push_back(copy);
    }
    return out;
  }
  Status SaveRecords(const std::string& key, const RecordBatch& batch) override {
    std::lock_guard lock(mu_);
    // Counted before the failure check, so refused saves are included in the total.
    ++saves_;
    if (fail_saves_) return Unexpected(Error("disk full"));
    stored_[key].insert(stored_[key].end(), batch.begin(), batch.end());
    return Ok();
  }
  std::size_t Stored(const std::string& key) {
    std::lock_guard lock(mu_);
    return stored_[key].size();
  }
  int Saves() {
    std::lock_guard lock(mu_);
    return saves_;
  }
  void Store(const std::string& key, RecordPtr r) {
    std::lock_guard lock(mu_);
    stored_[key].push_back(std::move(r));
  }

  // Makes RecordsSince fail while LastRecordTime still answers, so a test can break the loading of
  // records alone.
  bool fail_reads_ = false;
  bool fail_saves_ = false;

 private:
  runtime::Clock clock_;
  std::mutex mu_;
  std::map<std::string, std::vector<RecordPtr>> stored_;
  int saves_ = 0;
};

// Counts what the Manager asks of a pusher. The counters are atomic because tests poll them while
// the Manager's own threads call in; the vectors `pushed` and `backfilled` are guarded by `mu`.
class FakePusher : public Pusher {
 public:
  void Start(const runtime::Context&) override { ++starts; }
  void Stop() override { ++stops; }
  Status Push(const BatchPtr& batch) override {
    std::lock_guard lock(mu);
    pushed.push_back(batch);
    return Ok();
  }
  void Pause() override { ++pauses; }
  void Resume() override {}
  bool IsExpired() const override { return expired; }
  // Returns a reference to `windows`, which has no lock, so a test fills the map before handing
  // the pusher to AddDataPusher and leaves it alone afterwards.
  const std::map<std::string, std::chrono::nanoseconds>& Backfill() const override {
    return windows;
  }
  void beginBackfill() override { ++begun; }
  void runBackfill(const std::map<std::string, RecordBufferPtr>& buffers) override {
    std::lock_guard lock(mu);
    for (const auto& [key, b] : buffers) backfilled.push_back(key);
    // Raised after the keys are noted and still under `mu`, so a test that sees `ran` at 1 and
    // then takes `mu` reads the complete key list.
    ++ran;
  }
  std::size_t Pushed() {
    std::lock_guard lock(mu);
    return pushed.size();
  }

  std::atomic<int> starts{0}, stops{0}, pauses{0};
  std::atomic<bool> expired{false};
  std::map<std::string, std::chrono::nanoseconds> windows;
  std::atomic<int> begun{0}, ran{0};
  std::vector<std::string> backfilled;
  std::mutex mu;
  std::vector<BatchPtr> pushed;
};

// Returns false when the condition does not hold within ten seconds, so callers must check the
// result; ignoring it would let a test go on as if the event had happened.
bool WaitFor(const std::function<bool()>& cond) { return ::qel::testing::Eventually(cond, 10s); }

// Builds a finalized record as if an earlier run had saved it. `n` ends up as the record's
// LatencyCount, which the aggregate tests add up.
RecordPtr Stored(runtime::WallTime t, uint32_t n, int64_t interval_ms) {
  auto r = SourceDataset::Make(n, "a");
  RecordMetadata m{.Timestamp = qeltime::New(t), .IntervalMs = interval_ms, .Dataset = "sample"};
  r->Finalize(&m);
  return r;
}

TEST(TopoSortTest, SourcesAndSeedSourcesComeFirstOtherwiseListOrder) {
  runtime::ManualClock clock;
  auto secs = std::make_shared<SourceDataset>(1s, clock);
  auto events = std::make_shared<SourceDataset>(0s, clock);
  // Its key is other_1s, from the type "other" and the one-second interval, and it is seeded from
  // sample_results, the key of the zero-interval `events` dataset.
  auto seeded = std::make_shared<SourceDataset>(1s, clock, false, true,
                                                std::vector<std::string>{"sample_results"}, "other");
  auto chain = BuildAggregateDatasets(secs, std::vector<std::chrono::nanoseconds>{1min, 30min}, clock);
  // The list is deliberately out of order. sample_30m is listed first but comes out last, because
  // it waits for sample_1m, which in turn waits for sample_1s. Likewise other_1s has to wait for
  // sample_results.
  auto order = topoSortDatasets({chain[1], seeded, chain[0], secs, events});
  EXPECT_EQ(datasetKeys(order), (std::vector<std::string>{"sample_1s", "sample_results", "sample_1m",
                                                          "other_1s", "sample_30m"}));
  EXPECT_TRUE(datasetKeys({}).empty());
}

TEST(TopoSortDeathTest, AWrongTableEndsTheProcessWithItsMessage) {
  // The threadsafe style runs the test binary again for each death check instead of only forking.
  // Each fatal exit happens in a child process, so one test can check three faults in a row.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  runtime::ManualClock clock;
  auto secs = std::make_shared<SourceDataset>(1s, clock);
  auto agg = NewDatasetAggregate(secs, 1min, clock);
  auto bad_seed = std::make_shared<SourceDataset>(1s, clock, false, true,
                                                  std::vector<std::string>{"speed_results"}, "scores");
  auto loop_a = std::make_shared<SourceDataset>(1s, clock, false, true,
                                                std::vector<std::string>{"b_1s"}, "a");
  auto loop_b = std::make_shared<SourceDataset>(1s, clock, false, true,
                                                std::vector<std::string>{"a_1s"}, "b");
  // `secs` exists as an object but is left out of the list: a source must be among the datasets
  // passed in, not merely alive.
  EXPECT_DEATH(topoSortDatasets({agg}),
               "datasets: aggregate sample_1m references unknown source sample_1s");
  EXPECT_DEATH(topoSortDatasets({bad_seed}),
               "datasets: scores_1s references unknown seed source speed_results");
  // Each dataset names the other's key as its seed source. Both keys are in the list, so the
  // unknown-source check passes and only the cycle is left to report.
  EXPECT_DEATH(topoSortDatasets({loop_a, loop_b}),
               "datasets: circular dependency detected among datasets");
}

class ManagerTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so `capture_` must stay declared before `scoped_`, and
  // `clock_` before `saver_`. Moving them would hand an unbuilt member to a constructor.
  ManagerTest() : scoped_(capture_) {}

  runtime::ManualClock clock_{kStart + 10min + 20s};
  std::shared_ptr<log::CaptureHandler> capture_ = std::make_shared<log::CaptureHandler>();
  log::ScopedHandler scoped_;
  std::shared_ptr<FakeSaver> saver_ = std::make_shared<FakeSaver>(clock_);
};

TEST_F(ManagerTest, BatchesAreSavedThenPushedAndFillTheBuffers) {
  auto secs = std::make_shared<SourceDataset>(1s, clock_);
  auto volatile_events = std::make_shared<SourceDataset>(0s, clock_, /*skip_persist=*/true);
  Manager m({secs, volatile_events}, saver_, ManagerConfig{.DefaultRecordBufferSize = 3}, clock_);
  auto pusher = std::make_shared<FakePusher>();
  ASSERT_TRUE(m.AddDataPusher("cloud", pusher));
  EXPECT_EQ(m.RecordBuffer("sample_1s"), nullptr);  // not running yet

  m.Start(runtime::Background());
  // The second Start must change nothing: the dataset and the pusher each still count a single
  // start below.
  m.Start(runtime::Background());
  EXPECT_EQ(secs->starts, 1);
  EXPECT_EQ(pusher->starts, 1);
  auto buffer = m.RecordBuffer("sample_1s");
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(buffer->Capacity(), 3u);

  for (int i = 0; i < 5; ++i) {
    secs->Emit(kStart + std::chrono::seconds(i), 1);
    // Waiting for each push before the next emit keeps every record in a batch of its own, so the
    // push count equals the emit count. Since saving comes before pushing, the stored counts
    // checked later need no wait.
    ASSERT_TRUE(WaitFor([&] { return pusher->Pushed() == static_cast<size_t>(i + 1); }));
  }
  volatile_events->Emit(kStart, 1);
  ASSERT_TRUE(WaitFor([&] { return pusher->Pushed() == 6; }));
  EXPECT_EQ(saver_->Stored("sample_1s"), 5u);
  EXPECT_EQ(saver_->Stored("sample_results"), 0u);  // never saved, still pushed
  // Five records went in and the capacity is 3, so only three remain. The buffer is filled
  // separately from the push, so a finished push does not prove the buffer is up to date, hence
  // the wait.
  EXPECT_TRUE(WaitFor([&] { return buffer->All().size() == 3; }));

  // A failed save is logged once and the batch still reaches the pushers.
  saver_->fail_saves_ = true;
  secs->Emit(kStart + 10s, 1);
  ASSERT_TRUE(WaitFor([&] { return pusher->Pushed() == 7; }));
  auto failed = capture_->Find("failed to save records");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].AttrText("dataset"), "sample_1s");

  m.Stop();
  // Buffers exist only between Start and Stop, whereas the dataset table can still be looked up
  // after Stop.
  EXPECT_EQ(m.RecordBuffer("sample_1s"), nullptr);
  EXPECT_EQ(pusher->stops, 1);
  EXPECT_NE(m.Dataset("sample_1s"), nullptr);
}

// Many datasets publishing at once share one intake into their buffers:
// each buffer ends with exactly its own dataset's records, none lost, in the
// order they were published. Each publisher keeps at most two batches in
// flight, less than its share of the buffers' queue, so none may be dropped.
TEST_F(ManagerTest, BuffersGetEveryRecordOfTheirOwnDatasetInPublishOrder) {
  constexpr uint32_t kRecords = 200;
  constexpr uint32_t kInFlight = 2;
  std::vector<std::shared_ptr<SourceDataset>> sources;
  std::vector<std::shared_ptr<Dataset>> all;
  for (const char* type : {"a", "b", "c", "d", "e", "f"}) {
    sources.push_back(std::make_shared<SourceDataset>(1s, clock_, false, true,
                                                      std::vector<std::string>{}, type));
    all.push_back(sources.back());
  }
  // A capacity of 300 exceeds the 200 records each dataset publishes, so a missing record cannot
  // be explained by eviction. The null saver leaves the disk out of the test.
  Manager m(all, nullptr, ManagerConfig{.DefaultRecordBufferSize = 300}, clock_);
  m.Start(runtime::Background());
  std::vector<std::thread> publishers;
  std::atomic<int> stalled{0};
  for (const auto& source : sources) {
    publishers.emplace_back([&, source] {
      const auto buffer = m.RecordBuffer(source->Key());
      for (uint32_t seq = 0; seq < kRecords; ++seq) {
        source->Emit(kStart + std::chrono::seconds(seq), seq);
        // With two in flight, the publisher waits after seq 1, 3, 5 and so on, when the buffer
        // should hold 2, 4, 6 records. The second condition makes the last record wait too, should
        // kRecords ever be odd.
        const bool burst_ends = (seq + 1) % kInFlight == 0 || seq + 1 == kRecords;
        if (burst_ends && !WaitFor([&] { return buffer->All().size() == seq + 1; })) {
          // A fatal assertion here would only return from this lambda, so the thread counts its
          // failure and the test asserts on the total after the joins.
          ++stalled;
          return;
        }
      }
    });
  }
  // All threads are joined before any ASSERT can leave the test, because destroying a joinable
  // std::thread terminates the process.
  for (auto& t : publishers) t.join();
  ASSERT_EQ(stalled, 0) << "a buffer stopped taking its dataset's batches";
  for (const auto& source : sources) {
    const auto records = m.RecordBuffer(source->Key())->All();
    std::vector<uint32_t> seqs;
    for (const auto& r : records) {
      EXPECT_EQ(r->DatasetKey(), source->Key());
      seqs.push_back(static_cast<const SampleRecord&>(*r).LatencyCount);
    }
    // LatencyCount carries the sequence number, so comparing with 0 to 199 reveals a lost,
    // repeated or reordered record, not just a wrong count.
    std::vector<uint32_t> want(kRecords);
    std::iota(want.begin(), want.end(), 0u);
    EXPECT_EQ(seqs, want) << source->Key();
  }
  m.Stop();
}

// A dataset that floods its buffer (a burst of events, faster than the
// intake takes them) loses only its own batches: a quiet dataset publishing
// at the same time, one batch in flight, gets every record into its buffer
// in order.
TEST_F(ManagerTest, AFloodingDatasetCostsOnlyItsOwnBatches) {
  constexpr uint32_t kQuiet = 100;
  auto flood = std::make_shared<SourceDataset>(0s, clock_, false, true, std::vector<std::string>{},
                                               "flood");
  auto quiet = std::make_shared<SourceDataset>(1s, clock_, false, true, std::vector<std::string>{},
                                               "quiet");
  Manager m({flood, quiet}, nullptr, ManagerConfig{.DefaultRecordBufferSize = 300}, clock_);
  m.Start(runtime::Background());
  // The flood's drops are expected: keep only errors while it runs.
  std::optional<log::ScopedHandler> errors_only(std::make_shared<log::CaptureHandler>(log::Level::kError));
  std::atomic<bool> stop{false};
  std::thread flooder([&] {
    // Emits without ever waiting for the buffer, so the flood is limited only by how fast this
    // thread runs.
    for (uint32_t n = 0; !stop; ++n) flood->Emit(kStart, n);
  });
  const auto buffer = m.RecordBuffer(quiet->Key());
  uint32_t arrived = 0;
  for (; arrived < kQuiet; ++arrived) {
    quiet->Emit(kStart + std::chrono::seconds(arrived), arrived);
    // On a timeout this breaks out instead of asserting, because the flooder must still be stopped
    // and joined. `arrived` then holds the number of records confirmed in the buffer.
    if (!WaitFor([&] { return buffer->All().size() == arrived + 1; })) break;
  }
  stop = true;
  flooder.join();
  // Puts the fixture's capturing handler back, only once the flooder has ended and can cause no
  // more drop messages.
  errors_only.reset();
  EXPECT_EQ(arrived, kQuiet) << "a quiet dataset's batch was dropped";
  std::vector<uint32_t> seqs;
  for (const auto& r : buffer->All()) seqs.push_back(static_cast<const SampleRecord&>(*r).LatencyCount);
  // Sized by `arrived` rather than kQuiet, so the order check still says something useful when the
  // loop ended early.
  std::vector<uint32_t> want(arrived);
  std::iota(want.begin(), want.end(), 0u);
  EXPECT_EQ(seqs, want);
  EXPECT_GT(m.RecordBuffer(flood->Key())->All().size(), 0u);
  m.Stop();
}

// After a restart at 00:10:20 with seconds stored up to 00:07:40 and the
// newest minute at 00:06:00, the minute 00:07 is rebuilt, saved and read
// back into the minute buffer; the seconds preload their own buffer.
TEST_F(ManagerTest, StartCatchesUpAggregatesAndPreloadsBuffers) {
  // Both ends are included: 60 seconds of minute 00:06 plus 41 from 00:07:00 to 00:07:40 make 101
  // records, each with a count of 1.
  for (auto t = kStart + 6min; t <= kStart + 7min + 40s; t += 1s) saver_->Store("sample_1s", Stored(t, 1, 1000));
  saver_->Store("sample_1m", Stored(kStart + 6min, 60, 60000));
  auto secs = std::make_shared<SourceDataset>(1s, clock_);
  auto minute = NewDatasetAggregate(secs, 1min, clock_);
  auto seeded = std::make_shared<SourceDataset>(1s, clock_, false, true,
                                                std::vector<std::string>{"sample_1s"}, "other");
  Manager m({secs, minute, seeded}, saver_,
            ManagerConfig{.DefaultRecordBufferSize = 300, .RecordBufferSizes = {{"sample_1m", 1440}}},
            clock_);
  // The saver stamps loaded records with the manual clock's current time. One millisecond earlier
  // lies before all of those stamps, so CreatedAfter(before) must return every preloaded record.
  const qeltime::Time before = qeltime::New(clock_.Now() - 1ms);
  m.Start(runtime::Background());

  // Checked without a wait: the catch-up and the preloading must be finished when Start returns.
  EXPECT_EQ(saver_->Stored("sample_1m"), 2u);  // 00:06 and the rebuilt 00:07
  auto minutes = m.RecordBuffer("sample_1m")->All();
  ASSERT_EQ(minutes.size(), 2u);
  EXPECT_EQ(minutes[1]->Metadata().Timestamp, qeltime::New(kStart + 7min));
  // 00:07:00 to 00:07:40 is 41 one-count seconds, so the rebuilt minute adds up to 41.
  EXPECT_EQ(static_cast<const SampleRecord&>(*minutes[1]).LatencyCount, 41u);
  // 5 minutes of seconds back from 00:10:20 start at 00:05:20: all 101 stored.
  EXPECT_EQ(m.RecordBuffer("sample_1s")->All().size(), 101u);
  EXPECT_EQ(m.RecordBuffer("sample_1s")->CreatedAfter(before).size(), 101u);
  EXPECT_EQ(seeded->seeded, 101u);
  m.Stop();
}

// A source that publishes as soon as it starts, as an interval dataset
// does when its first tick comes right after its start.
class PublishingAtStart : public SourceDataset {
 public:
  using SourceDataset::SourceDataset;
  // Emits inside the Start call itself, so the record is out before the Manager can go on to start
  // the aggregate that depends on this source.
  void Start(const runtime::Context& ctx) override {
    SourceDataset::Start(ctx);
    Emit(clock().Now(), 5);
  }
};

// Every aggregate takes its source's records from the source's first
// publish on: none is missed while the datasets after the source start.
TEST_F(ManagerTest, AggregatesMissNoRecordTheirSourcePublishesAtItsStart) {
  auto secs = std::make_shared<PublishingAtStart>(1s, clock_);
  auto minute = NewDatasetAggregate(secs, 1min, clock_);
  Manager m({secs, minute}, saver_, ManagerConfig{.DefaultRecordBufferSize = 10}, clock_);
  m.Start(runtime::Background());
  ASSERT_TRUE(WaitFor([&] { return saver_->Stored("sample_1s") == 1; }));
  // The bucket must exist before the clock moves. Otherwise the minute could end in manual time
  // before the aggregate had taken the record in.
  ASSERT_TRUE(WaitFor([&] { return minute->BucketCount() == 1; })) << "the aggregate has no bucket";
  // To the end of the minute and past the flush delay, in steps short
  // enough for the aggregate's timers to re-arm between them.
  for (int i = 0; i < 1000 && saver_->Stored("sample_1m") == 0; ++i) {
    // The clock stands at 00:10:20, so the minute ends after 40 s, or 400 steps. The limit of 1000
    // steps allows 100 s, leaving 60 s for the flush delay, and the loop stops as soon as a minute
    // is saved.
    clock_.Advance(100ms);
    std::this_thread::sleep_for(1ms);
  }
  auto minutes = saver_->RecordsSince("sample_1m", qeltime::Time());
  ASSERT_TRUE(minutes);
  uint32_t counted = 0;
  for (const auto& r : *minutes) counted += static_cast<const SampleRecord&>(*r).LatencyCount;
  // The source emitted a single record with a count of 5, so the difference is the count that
  // never reached the saved minutes.
  EXPECT_EQ(5u - counted, 0u) << "source records the aggregate missed";
  m.Stop();
}

TEST_F(ManagerTest, AFailingDiskLeavesBuffersEmptyButStartsEverything) {
  saver_->fail_reads_ = true;
  auto secs = std::make_shared<SourceDataset>(1s, clock_);
  Manager m({secs}, saver_, ManagerConfig{}, clock_);
  m.Start(runtime::Background());
  EXPECT_EQ(secs->starts, 1);
  // The buffer itself must exist even though loading failed; it is merely empty, and the failure
  // shows up as one log entry.
  EXPECT_TRUE(m.RecordBuffer("sample_1s")->All().empty());
  EXPECT_EQ(capture_->Find("failed to load records into buffer").size(), 1u);
  m.Stop();
}

TEST_F(ManagerTest, AtMostFivePushersAndExpiredOnesMakeRoom) {
  auto secs = std::make_shared<SourceDataset>(1s, clock_);
  // This Manager is never started: adding, replacing, pausing and removing pushers must work
  // without Start.
  Manager m({secs}, nullptr, ManagerConfig{}, clock_);
  EXPECT_EQ(m.AddDataPusher("x", nullptr).error().Message(), "pusher cannot be nil");
  std::vector<std::shared_ptr<FakePusher>> pushers;
  for (int i = 0; i < 5; ++i) {
    pushers.push_back(std::make_shared<FakePusher>());
    ASSERT_TRUE(m.AddDataPusher("p" + std::to_string(i), pushers.back()));
  }
  auto sixth = std::make_shared<FakePusher>();
  EXPECT_EQ(m.AddDataPusher("p5", sixth).error().Message(),
            "cannot configure more than 5 data pushers");
  // A taken key is no error and keeps the first pusher.
  EXPECT_TRUE(m.AddDataPusher("p0", sixth));
  // All five places are taken at this point, so the key must be looked up before the limit is
  // applied; otherwise this add would have failed like the one for "p5".
  EXPECT_EQ(m.GetDataPusher("p0"), pushers[0]);

  pushers[2]->expired = true;
  // The same add that was refused above now succeeds, because the expired "p2" is dropped to make
  // room.
  EXPECT_TRUE(m.AddDataPusher("p5", sixth));
  EXPECT_EQ(m.GetDataPusher("p2"), nullptr);
  m.PausePush();
  // Index 2 is left out because that pusher is no longer held by the Manager.
  for (int i : {0, 1, 3, 4}) EXPECT_EQ(pushers[i]->pauses, 1);
  EXPECT_EQ(sixth->pauses, 1);
  m.RemoveDataPusher("p5");
  EXPECT_EQ(sixth->stops, 1);
  EXPECT_EQ(m.GetDataPusher("p5"), nullptr);
}

// Only a pusher added to a running Manager backfills, over the buffers that
// exist; a missing key is logged and left out.
TEST_F(ManagerTest, PushersAddedWhileRunningBackfillFromTheBuffersThatExist) {
  auto secs = std::make_shared<SourceDataset>(1s, clock_);
  Manager m({secs}, saver_, ManagerConfig{}, clock_);
  auto early = std::make_shared<FakePusher>();
  // Asks for the same window as the late pusher, so the only difference between the two is being
  // added before Start.
  early->windows = {{"sample_1s", 1h}};
  ASSERT_TRUE(m.AddDataPusher("early", early));
  m.Start(runtime::Background());
  auto late = std::make_shared<FakePusher>();
  late->windows = {{"sample_1s", 1h}, {"missing_1m", 1h}};
  ASSERT_TRUE(m.AddDataPusher("late", late));
  // The backfill runs apart from AddDataPusher, so its end has to be waited for. beginBackfill has
  // been called by then, which lets `begun` be checked directly.
  ASSERT_TRUE(WaitFor([&] { return late->ran == 1; }));
  EXPECT_EQ(early->begun + early->ran, 0);
  EXPECT_EQ(late->begun, 1);
  {
    std::lock_guard lock(late->mu);
    // The missing key does not cancel the backfill: the buffer that exists is still handed over,
    // without an entry for missing_1m.
    EXPECT_EQ(late->backfilled, std::vector<std::string>{"sample_1s"});
  }
  auto logged = capture_->Find("backfill dataset not available, skipping");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].AttrText("key"), "late");
  EXPECT_EQ(logged[0].AttrText("dataset"), "missing_1m");
  m.Stop();
}

}  // namespace
}  // namespace qel::datasets
