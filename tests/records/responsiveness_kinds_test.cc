// The responsiveness and reliability records: accumulating a second,
// publishing at the tick, the pinger texts and the merge operations.
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "records/datasets/kinds/record_kinds.h"
#include "records/datasets/sets/responsiveness_dataset.h"
#include "kinds_testing.h"

namespace qel::datasets {
namespace {

using namespace std::chrono_literals;
using namespace kinds_testing;

// Feeds reports and status values into the per-second datasets, flushes them at chosen ticks and
// checks the records that reach a subscribed queue. For responsiveness, a flush takes what has
// gathered since the one before; for reliability, it turns the current statuses into one second's
// figures. The merge tests skip the datasets and give finished records to the combine functions,
// which weigh averages by counts and hold sums at the 32-bit limit. One test runs the real tick
// loop on a manual clock, and another flushes while several threads report.
constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();

// Mind the argument order: the jitter stands between the answer count and the lost count, and the
// lag pair comes after the loss. The same shape serves internet and first-hop reports.
ResponsivenessMeasures Report(uint32_t rtt, uint32_t count, uint32_t jitter, uint32_t lost,
                              uint32_t lag = 0, uint32_t lag_count = 0,
                              std::vector<PingerInfo> pingers = {}) {
  return ResponsivenessMeasures{.RTT = rtt,
                                .RTTCount = count,
                                .InterpacketArrival = jitter,
                                .PacketLossCount = lost,
                                .Lag = lag,
                                .LagCount = lag_count,
                                .Pingers = std::move(pingers)};
}

class ResponsivenessTest : public ::testing::Test {
 protected:
  // The body runs after the members are built, so the queue exists here although it is declared
  // after the dataset.
  ResponsivenessTest() { dataset_.Subscribe(out_); }

  // Draining right after the flush means the result holds only what this tick published, and an
  // empty vector means that nothing was.
  std::vector<std::shared_ptr<const ResponsivenessRecord>> FlushSecond(int s = 1) {
    dataset_.Flush(Tick(s));
    return Drain<ResponsivenessRecord>(out_);
  }

  runtime::ManualClock clock_;
  std::shared_ptr<DimensionBuilder> builder_ = NewDimensionBuilder();
  // Built from the builder and the clock, so both must stay declared above it.
  Flushable<Responsiveness> dataset_{builder_, clock_};
  SubscriberQueue out_{16};
};

TEST_F(ResponsivenessTest, ASecondOfReportsGivesOneRecordInFieldOrder) {
  const PingerInfo icmp{"icmp", "192.0.2.1", 4}, dns{"dns", "192.0.2.2", 4};
  // The first report has three answers and the second has one, so latency is (10000 * 3 + 20000 *
  // 1) / 4 = 12500 and jitter, weighed by the same counts, is (300 * 3 + 700 * 1) / 4 = 400. Lag
  // has its own count, so the second report, with none, leaves it at 5000.
  dataset_.RecordInternetResponsiveness(Report(10000, 3, 300, 0, 5000, 2, {icmp}));
  dataset_.RecordInternetResponsiveness(Report(20000, 1, 700, 2, 0, 0, {icmp, dns}));
  // One lost against seven answered gives 1 / 8 = 12.5 percent. The first-hop pinger does not
  // appear in the pingers text, which names only those of the internet reports, sorted and without
  // repeats.
  dataset_.RecordFirstHopResponsiveness(
      Report(900, 7, 20, 1, 10, 1, {PingerInfo{"icmp", "192.168.1.1", 4}}));
  auto got = FlushSecond();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->DatasetKey(), "responsiveness_1s");
  // The last digits of the loss share depend on the order of the arithmetic: 2 / 6 * 100 ends in
  // ...333, while 200 / 6 ends in ...336. Rearranging the formula would change the written text.
  EXPECT_EQ(*got[0]->Encode(),
            std::string(kEmptyDims) +
                R"("timestamp":1704067201000,"interval_ms":1000,"dataset":"responsiveness",)"
                R"("pingers":"dns|192.0.2.2|v4,icmp|192.0.2.1|v4","lag_avg_us":5000,"lag_count":2,)"
                R"("latency_avg_us":12500,"latency_count":4,"latency_lost_count":2,)"
                R"("jitter_avg_us":400,"packet_loss_pct":33.33333333333333,)"
                R"("router_lag_avg_us":10,"router_lag_count":1,"router_latency_avg_us":900,)"
                R"("router_latency_count":7,"router_latency_lost_count":1,)"
                R"("router_jitter_avg_us":20,"router_packet_loss_pct":12.5})");

  // Nothing carries over into the next second.
  EXPECT_TRUE(FlushSecond(2).empty());
}

TEST_F(ResponsivenessTest, LossOnlyReportIsPublishedWithoutAnAverage) {
  // Five lost and none answered is still a measurement: the share is 5 / 5 = 100 percent. With no
  // answers there is no average to give, so its key is left out instead of reading as a latency of
  // 0.
  dataset_.RecordInternetResponsiveness(Report(0, 0, 0, 5));
  auto got = FlushSecond();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(*got[0]->Encode(),
            std::string(kEmptyDims) +
                R"("timestamp":1704067201000,"interval_ms":1000,"dataset":"responsiveness",)"
                R"("latency_count":0,"latency_lost_count":5,"jitter_avg_us":0,)"
                R"("packet_loss_pct":100,"router_latency_count":0,)"
                R"("router_latency_lost_count":0,"router_jitter_avg_us":0,)"
                R"("router_packet_loss_pct":0})");
}

TEST_F(ResponsivenessTest, QuietOrFirstHopOnlySecondsPublishNothing) {
  EXPECT_TRUE(FlushSecond(1).empty());
  // First-hop data alone does not make a record, but the flush must still clear it, as the third
  // second shows.
  dataset_.RecordFirstHopResponsiveness(Report(900, 7, 20, 1, 10, 1));
  EXPECT_TRUE(FlushSecond(2).empty());
  // The dropped first-hop data does not reappear with the next internet report.
  dataset_.RecordInternetResponsiveness(Report(1000, 1, 0, 0));
  auto got = FlushSecond(3);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->RouterLatencyCount, 0u);
  EXPECT_EQ(got[0]->RouterLatencyLostCount, 0u);
}

TEST_F(ResponsivenessTest, TheSecondKeepsTheDimensionsOfItsFirstReport) {
  const auto first_ip = TextValue("public_ip", "203.0.113.1");
  builder_->Update(&first_ip);
  dataset_.RecordInternetResponsiveness(Report(1000, 1, 0, 0));
  // Taken after the first report and before the update. The pointer check below holds because an
  // unchanged builder hands out the same snapshot object.
  const auto first = builder_->Snapshot();
  const auto later = TextValue("public_ip", "203.0.113.99");
  // The address changes in the middle of the second. The record must keep the earlier one, even
  // though the later report is counted in it.
  builder_->Update(&later);
  dataset_.RecordInternetResponsiveness(Report(1000, 1, 0, 0));
  auto got = FlushSecond();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->Dims, first);
  EXPECT_EQ(got[0]->Dims->Location.PublicIP, "203.0.113.1");
}

TEST_F(ResponsivenessTest, CountsAtTheIntegerLimitStayWritable) {
  // Two reports whose counts together pass the 32-bit limit: the counts are
  // held at the limit, the averages and the loss share stay right.
  dataset_.RecordInternetResponsiveness(Report(kMax, kMax, 10, kMax, kMax, kMax));
  // Each count now totals 8589934590, twice the limit. Answers and losses are equal, so the share
  // is 50 percent, and the equal weights give a jitter of (10 + 30) / 2 = 20.
  dataset_.RecordInternetResponsiveness(Report(kMax, kMax, 30, kMax, kMax, kMax));
  dataset_.RecordFirstHopResponsiveness(Report(5, kMax, 0, 0));
  // One loss among more than eight billion answers: the share is tiny but must not vanish, so the
  // test asks only for a value above zero.
  dataset_.RecordFirstHopResponsiveness(Report(5, kMax, 0, 1));
  auto got = FlushSecond();
  ASSERT_EQ(got.size(), 1u);
  const auto& r = *got[0];
  EXPECT_EQ(r.LatencyCount, kMax);
  EXPECT_EQ(r.LatencyLostCount, kMax);
  EXPECT_EQ(r.LagCount, kMax);
  EXPECT_EQ(r.LatencyAvgUs, kMax);
  EXPECT_EQ(r.LagAvgUs, kMax);
  EXPECT_EQ(r.JitterAvgUs, 20u);
  EXPECT_DOUBLE_EQ(r.PacketLossPct, 50);
  EXPECT_EQ(r.RouterLatencyCount, kMax);
  EXPECT_GT(r.RouterPacketLossPct, 0);
  EXPECT_TRUE(r.Encode());
}

TEST(ResponsivenessTick, OneRecordAtTheTickStampedWithIt) {
  // Starts 400ms into a second, so the 600ms advance below lands exactly on the next whole second,
  // which is the expected timestamp.
  runtime::ManualClock clock(runtime::ManualClock::kDefaultStart + 400ms);
  Responsiveness dataset(NewDimensionBuilder(), clock);
  SubscriberQueue out(4);
  dataset.Subscribe(out);
  dataset.Start(runtime::Background());
  // Waits until the dataset's loop is waiting on the clock. Advancing earlier could move time past
  // the tick before anything was listening for it.
  ASSERT_TRUE(clock.BlockUntilWaiters(1, 10s));
  dataset.RecordInternetResponsiveness(Report(1000, 2, 0, 0));
  // Both reports carry two answers, so the average is (1000 * 2 + 3000 * 2) / 4 = 2000.
  dataset.RecordInternetResponsiveness(Report(3000, 2, 0, 0));
  clock.Advance(600ms);
  auto batch = out.Receive();
  ASSERT_TRUE(batch);
  ASSERT_EQ((*batch)->size(), 1u);
  auto r = std::dynamic_pointer_cast<const ResponsivenessRecord>((*batch)->front());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->LatencyAvgUs, 2000u);
  EXPECT_EQ(r->LatencyCount, 4u);
  EXPECT_EQ(r->Meta.Timestamp, Tick(1));
  dataset.Stop();
  // Stopping adds no further record after the one from the tick.
  EXPECT_EQ(out.Len(), 0u);
}

TEST(ResponsivenessConcurrency, NoReportIsLostOrCountedTwiceAcrossFlushes) {
  Flushable<Responsiveness> dataset(NewDimensionBuilder());
  // Flushes run in a tight loop here, so the queue is far larger than in the other tests.
  SubscriberQueue out(100000);
  dataset.Subscribe(out);
  constexpr int kThreads = 4, kReports = 2000;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < kReports; ++n) {
        // Each report adds one answer and one loss together. A flush that caught only half of a
        // report would show a share other than 50 percent.
        dataset.RecordInternetResponsiveness(Report(1000, 1, 0, 1));
        // First-hop reports run alongside to add contention; their figures are not checked.
        dataset.RecordFirstHopResponsiveness(Report(10, 1, 0, 0));
      }
    });
  }
  uint64_t answered = 0, lost = 0;
  int s = 0;
  auto collect = [&] {
    // Each flush gets a tick of its own. The same counter bounds the loop below, so lost reports
    // end in a failed check and not in an endless test.
    dataset.Flush(Tick(++s));
    for (const auto& r : Drain<ResponsivenessRecord>(out)) {
      answered += r->LatencyCount;
      lost += r->LatencyLostCount;
      EXPECT_DOUBLE_EQ(r->PacketLossPct, 50);
      EXPECT_EQ(r->LatencyAvgUs, 1000u);
    }
  };
  while (answered < uint64_t{kThreads} * kReports && s < 1000000) collect();
  for (auto& t : threads) t.join();
  // One more flush after the threads are joined picks up whatever is left, and would also reveal a
  // report handed out a second time.
  collect();
  // A smaller total would mean reports were lost, a larger one that some were counted twice.
  EXPECT_EQ(answered, uint64_t{kThreads} * kReports);
  EXPECT_EQ(lost, uint64_t{kThreads} * kReports);
}

TEST(PingerTexts, FormatAndMerge) {
  EXPECT_EQ(formatPingers({}), "");
  const std::vector<PingerInfo> pingers = {
      {"icmp", "192.0.2.1", 4}, {"dns", "192.0.2.2", 4}, {"https", "2001:db8::1", 6}};
  // The entries are sorted as text, not kept in input order, so the same set of pingers gives the
  // same string. The address family becomes the v4 or v6 ending.
  EXPECT_EQ(formatPingers(pingers), "dns|192.0.2.2|v4,https|2001:db8::1|v6,icmp|192.0.2.1|v4");

  // The pieces of both texts are trimmed, sorted and made unique. A side that is empty as a whole
  // adds nothing, so "" and "z" give "z", but an empty piece between two commas counts as a value
  // and sorts first.
  struct Case {
    std::string a, b, want;
  } cases[] = {
      {"", "", ""},
      {"icmp|192.0.2.1|v4", "icmp|192.0.2.1|v4", "icmp|192.0.2.1|v4"},
      {"icmp|192.0.2.1|v4", "dns|192.0.2.2|v4", "dns|192.0.2.2|v4,icmp|192.0.2.1|v4"},
      {" b , a", "a", "a,b"},
      {"a,,b", "", ",a,b"},  // empty pieces are kept, once
      {"", "z", "z"},
  };
  for (const auto& c : cases) EXPECT_EQ(mergePingers(c.a, c.b), c.want) << c.a << " + " << c.b;
}

// Jitter is a tenth of the latency, so merged jitter can be checked with the same weights. The
// loss share is left at zero, so a merge that copied or averaged it instead of working it out from
// the counts would fail.
std::shared_ptr<const ResponsivenessRecord> Resp(uint32_t latency, uint32_t count, uint32_t lost,
                                                  std::string pingers = "") {
  auto r = std::make_shared<ResponsivenessRecord>();
  r->Dims = std::make_shared<Dimensions>();
  r->LatencyAvgUs = latency;
  r->LatencyCount = count;
  r->JitterAvgUs = latency / 10;
  r->LatencyLostCount = lost;
  r->Pingers = std::move(pingers);
  return r;
}

TEST(ResponsivenessMerge, WeighsByCountsAndRecomputesTheLossShare) {
  auto a = Resp(1000, 1, 0, "icmp|192.0.2.1|v4");
  // Casting away const is allowed because the helper creates the record as a mutable object and
  // only returns it through a const pointer.
  auto b_mut = std::const_pointer_cast<ResponsivenessRecord>(Resp(4000, 3, 4, "dns|192.0.2.2|v4"));
  b_mut->LagAvgUs = 7;
  // The other record has a lag count of 0, so it has no weight and the merged lag stays 7.
  b_mut->LagCount = 1;
  b_mut->RouterLatencyAvgUs = 3;
  b_mut->RouterLatencyCount = 2;
  b_mut->RouterLatencyLostCount = 2;
  std::vector<RecordPtr> list = {a, b_mut};
  auto combine = RecordCombiner(DatasetTypeResponsiveness);
  ASSERT_NE(combine, nullptr);
  auto merged = std::dynamic_pointer_cast<ResponsivenessRecord>(combine(list));
  ASSERT_TRUE(merged);
  // (1000 * 1 + 4000 * 3) / 4 = 3250; a plain mean of the two would give 2500. Jitter follows the
  // same way: (100 * 1 + 400 * 3) / 4 = 325.
  EXPECT_EQ(merged->LatencyAvgUs, 3250u);
  EXPECT_EQ(merged->LatencyCount, 4u);
  EXPECT_EQ(merged->JitterAvgUs, 325u);
  EXPECT_EQ(merged->LatencyLostCount, 4u);
  // Four answers and four losses in total give 50 percent. The router share comes from two answers
  // and two losses.
  EXPECT_DOUBLE_EQ(merged->PacketLossPct, 50);
  EXPECT_EQ(merged->LagAvgUs, 7u);
  EXPECT_EQ(merged->LagCount, 1u);
  EXPECT_EQ(merged->RouterLatencyAvgUs, 3u);
  EXPECT_DOUBLE_EQ(merged->RouterPacketLossPct, 50);
  EXPECT_EQ(merged->Pingers, "dns|192.0.2.2|v4,icmp|192.0.2.1|v4");
  EXPECT_EQ(merged->Dims, b_mut->Dims);
  EXPECT_EQ(combine({}), nullptr);
}

TEST(ResponsivenessMerge, AveragesAreCutTowardZero) {
  std::vector<std::shared_ptr<const ResponsivenessRecord>> list = {Resp(1, 1, 0), Resp(2, 2, 0)};
  // Rounding to the nearest would give 2 here, so this tells the two apart.
  EXPECT_EQ(combineResponsivenessRecords(list)->LatencyAvgUs, 1u);  // 5/3
}

// ---- reliability ----

class ReliabilityTest : public ::testing::Test {
 protected:
  ReliabilityTest() { dataset_.Subscribe(out_); }
  // An empty argument leaves that status as it was, which lets a test set only one of them.
  // Statuses stay in the builder from one second to the next.
  void Status(std::string lag, std::string loss) {
    if (!lag.empty()) {
      const auto v = TextValue("internet_lag_status", lag);
      builder_->Update(&v);
    }
    if (!loss.empty()) {
      const auto v = TextValue("internet_loss_status", loss);
      builder_->Update(&v);
    }
  }
  std::vector<std::shared_ptr<const ReliabilityRecord>> FlushSecond(int s = 1) {
    dataset_.Flush(Tick(s));
    return Drain<ReliabilityRecord>(out_);
  }

  runtime::ManualClock clock_;
  std::shared_ptr<DimensionBuilder> builder_ = NewDimensionBuilder();
  Flushable<Reliability> dataset_{builder_, clock_};
  SubscriberQueue out_{16};
};

TEST_F(ReliabilityTest, NothingWhileTheLagStatusIsUnknown) {
  // A known loss status is not enough by itself: without a lag status the second does not count as
  // measured and no record is made.
  Status("", "high");
  EXPECT_TRUE(FlushSecond().empty());
}

TEST_F(ReliabilityTest, EachSecondFollowsTheStatuses) {
  // One second is worth 1000 ms in each column that applies. The loss status "none" counts as
  // measured but as neither minimal nor high, while "measuring" does not count as loss-measured at
  // all. The lag and loss columns are filled independently of each other.
  struct Case {
    std::string lag, loss;
    uint32_t unresponsive, laggy, measured, loss_measured, loss_minimal, loss_high;
  } cases[] = {
      {"responsive", "measuring", 0, 0, 1000, 0, 0, 0},
      {"unresponsive", "high", 1000, 0, 1000, 1000, 0, 1000},
      {"laggy", "minimal", 0, 1000, 1000, 1000, 1000, 0},
      {"responsive", "none", 0, 0, 1000, 1000, 0, 0},
  };
  int s = 0;
  for (const auto& c : cases) {
    Status(c.lag, c.loss);
    auto got = FlushSecond(++s);
    ASSERT_EQ(got.size(), 1u) << c.lag;
    const auto& r = *got[0];
    EXPECT_EQ(r.UnresponsiveMs, c.unresponsive) << c.lag << "/" << c.loss;
    EXPECT_EQ(r.LaggyMs, c.laggy) << c.lag << "/" << c.loss;
    EXPECT_EQ(r.MeasuredMs, c.measured) << c.lag << "/" << c.loss;
    EXPECT_EQ(r.LossMeasuredMs, c.loss_measured) << c.lag << "/" << c.loss;
    EXPECT_EQ(r.LossMinimalMs, c.loss_minimal) << c.lag << "/" << c.loss;
    EXPECT_EQ(r.LossHighMs, c.loss_high) << c.lag << "/" << c.loss;
    EXPECT_EQ(r.Meta.Timestamp, Tick(s));
  }
  // Every key is always written.
  Status("responsive", "measuring");
  // The four cases used ticks 1 to 4, so this flush is at tick 5, which gives the timestamp ending
  // in 205000.
  auto got = FlushSecond(++s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(*got[0]->Encode(),
            std::string(kEmptyDims) +
                R"("timestamp":1704067205000,"interval_ms":1000,"dataset":"reliability",)"
                R"("unresponsive_ms":0,"laggy_ms":0,"measured_ms":1000,"loss_measured_ms":0,)"
                R"("loss_minimal_ms":0,"loss_high_ms":0})");
}

TEST(ReliabilityNoBuilder, PublishesNothing) {
  // Without a builder there are no statuses to read, so the flush must return quietly instead of
  // using the null pointer.
  Flushable<Reliability> dataset(nullptr);
  SubscriberQueue out(2);
  dataset.Subscribe(out);
  dataset.Flush(Tick());
  EXPECT_EQ(out.Len(), 0u);
}

TEST(ReliabilityMerge, SumsSixtySecondsAndHoldsAtTheLimit) {
  std::vector<RecordPtr> list;
  for (int i = 0; i < 60; ++i) {
    auto r = std::make_shared<ReliabilityRecord>();
    r->Dims = std::make_shared<Dimensions>();
    r->MeasuredMs = 1000;
    // Every other second is laggy, 30 of 60, so the sum is 30000; the first three seconds with
    // high loss give 3000.
    r->LaggyMs = i % 2 == 0 ? 1000 : 0;
    r->LossHighMs = i < 3 ? 1000 : 0;
    list.push_back(r);
  }
  auto merged = std::dynamic_pointer_cast<ReliabilityRecord>(
      RecordCombiner(DatasetTypeReliability)(list));
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->MeasuredMs, 60000u);
  EXPECT_EQ(merged->LaggyMs, 30000u);
  EXPECT_EQ(merged->LossHighMs, 3000u);
  EXPECT_EQ(merged->UnresponsiveMs, 0u);
  // Each record has its own Dimensions object, so pointer equality proves that the last one was
  // kept.
  EXPECT_EQ(merged->Dims, std::static_pointer_cast<const ReliabilityRecord>(list.back())->Dims);

  auto big = std::make_shared<ReliabilityRecord>();
  big->MeasuredMs = kMax;
  // The same record twice would sum to twice the 32-bit limit; the result is held there instead of
  // wrapping. These records carry no dimensions, which the merge must accept.
  std::vector<std::shared_ptr<const ReliabilityRecord>> two = {big, big};
  EXPECT_EQ(combineReliabilityRecords(two)->MeasuredMs, kMax);
}

}  // namespace
}  // namespace qel::datasets
