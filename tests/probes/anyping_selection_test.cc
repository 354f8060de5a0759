// Target selection and the pinger pool over scripted pingers and a manual
// clock: the race, the cutoff window, the best pick, the prioritized
// fallback, skip marks and the candidate order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/async/run.h"

#include <algorithm>
#include <future>
#include <random>

#include "foundation/async/task_group.h"
#include "foundation/log/log.h"
#include "foundation/runtime/manual_clock.h"
#include "probes/anyping/selection/pinger_pool.h"
#include "probes/anyping/selection/selection.h"
#include "probes/fake_pinger.h"

namespace qel::anyping {
namespace {

using namespace std::chrono_literals;

// The group the races' tasks run in, as a selection's owner has one.
async::TaskGroup& TestTasks() {
  static async::TaskGroup* group = new async::TaskGroup("selection-test");
  return *group;
}
using testing::FakePinger;
using testing::Step;

// Keeps the messages of every record at or above `min`.
class CaptureHandler final : public log::Handler {
 public:
  bool Enabled(log::Level) const override { return true; }
  void Handle(const log::Record& r) override {
    std::lock_guard lock(mu_);
    messages_.emplace_back(r.message);
  }
  bool Saw(std::string_view m) const {
    std::lock_guard lock(mu_);
    return std::find(messages_.begin(), messages_.end(), m) != messages_.end();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> messages_;
};

struct CaptureLogs {
  std::shared_ptr<CaptureHandler> handler = std::make_shared<CaptureHandler>();
  std::shared_ptr<log::Handler> old = log::DefaultHandler();
  CaptureLogs() { log::SetDefaultHandler(handler); }
  ~CaptureLogs() { log::SetDefaultHandler(old); }
};

std::vector<std::string> URLs(const std::vector<std::shared_ptr<SelectionResult>>& results) {
  std::vector<std::string> out;
  for (const auto& r : results) out.push_back(r->URL());
  return out;
}

TEST(PingerSelectionTest, NoPingersGiveNothingAndAllFailingGiveTheFailures) {
  auto none = PingerSelection(TestTasks(), runtime::Background(), 400ms, 2s, 1, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->best, nullptr);
  EXPECT_EQ(none->candidates, nullptr);

  auto [a, rt_a] = FakePinger("icmp", "10.0.0.1", {Step{Unexpected(kPingerTimeout)}});
  auto [b, rt_b] = FakePinger("dns", "10.0.0.2:53", {Step{5ms}});
  rt_b->FailResolve(Error("no such host"));
  auto failed = PingerSelection(TestTasks(), runtime::Background(), 400ms, 2s, 1, {a, b});
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(), ::testing::StartsWith("2 error(s) occurred:\n"));
  EXPECT_THAT(failed.error().Message(), ::testing::HasSubstr("pinger timeout"));
  EXPECT_THAT(failed.error().Message(), ::testing::HasSubstr("no such host"));
  EXPECT_EQ(rt_b->pings(), 0);  // a failed resolution pings nothing
}

TEST(PingerSelectionTest, BestIsByPriorityThenAverage) {
  runtime::ManualClock clock;
  // icmp answers first; h3 and dns come 10 ms later, inside the window.
  auto [icmp, rt1] = FakePinger("icmp", "10.0.0.1", {Step{30ms}}, clock);
  auto [h3, rt2] = FakePinger("h3", "10.0.0.2:443", {Step{25ms, 10ms}}, clock);
  auto [dns, rt3] = FakePinger("dns", "10.0.0.3:53", {Step{5ms, 10ms}}, clock);
  auto race = std::async(std::launch::async, [&, icmp = icmp, h3 = h3, dns = dns] {
    return PingerSelection(TestTasks(), runtime::Background(), 400ms, 2s, 1, {icmp, h3, dns}, clock);
  });
  ASSERT_TRUE(clock.BlockUntilWaiters(3));  // two pings asleep, the cutoff window
  clock.Advance(10ms);
  auto outcome = race.get();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->best->URL(), "h3://10.0.0.2:443");
  EXPECT_EQ(outcome->best->AvgRTT, 25ms);
  EXPECT_EQ(outcome->candidates->Results().size(), 3u);
  EXPECT_TRUE(outcome->candidates->Closed());
}

TEST(PingerSelectionTest, CandidatesAnsweringAfterTheCutoffAreLeftOut) {
  runtime::ManualClock clock;
  auto [fast, rt1] = FakePinger("icmp", "10.0.0.1", {Step{20ms}}, clock);
  auto [late, rt2] = FakePinger("icmp", "10.0.0.2", {Step{1ms, 500ms}}, clock);
  auto race = std::async(std::launch::async, [&, fast = fast, late = late] {
    return PingerSelection(TestTasks(), runtime::Background(), 400ms, 2s, 1, {fast, late}, clock);
  });
  ASSERT_TRUE(clock.BlockUntilWaiters(2));
  clock.Advance(400ms);
  auto outcome = race.get();
  ASSERT_TRUE(outcome);
  EXPECT_THAT(URLs(outcome->candidates->Results()), ::testing::ElementsAre("icmp://10.0.0.1"));
  EXPECT_EQ(outcome->best->URL(), "icmp://10.0.0.1");
  clock.Advance(100ms);  // the late one answers now; its result is ignored
  EXPECT_TRUE(async::ProcessTasks().Wait(5s));
  EXPECT_EQ(outcome->candidates->Results().size(), 1u);
}

TEST(PingerSelectionTest, CountBelowOnePingsOnceAndCountsAreAveraged) {
  auto [a, rt_a] = FakePinger("icmp", "10.0.0.1", {Step{10ms}});
  auto once = PingerSelection(TestTasks(), runtime::Background(), 400ms, 2s, 0, {a});
  ASSERT_TRUE(once);
  EXPECT_EQ(rt_a->pings(), 1);

  auto [b, rt_b] = FakePinger("icmp", "10.0.0.2", {Step{10ms}, Step{30ms}, Step{20ms}});
  auto three = PingerSelection(TestTasks(), runtime::Background(), 400ms, 2s, 3, {b});
  ASSERT_TRUE(three);
  EXPECT_EQ(three->best->PingCount, 3);
  EXPECT_EQ(three->best->AvgRTT, 20ms);
  EXPECT_EQ(three->best->MinRtt, 10ms);
  EXPECT_EQ(three->best->MaxRTT, 30ms);
}

TEST(PrioritizedPingerSelectionTest, PrimariesWinAndCancelTheSecondaryRace) {
  runtime::ManualClock clock;
  auto [primary, rt1] = FakePinger("icmp", "10.0.0.1", {Step{10ms}}, clock);
  // The secondary would answer only after a minute: the cancellation ends it.
  auto [secondary, rt2] = FakePinger("https", "10.0.0.2:443", {Step{1ms, 60s}}, clock);
  auto outcome = PrioritizedPingerSelection(TestTasks(), runtime::Background(), 400ms, 2s, {primary},
                                            {secondary}, clock);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->best->URL(), "icmp://10.0.0.1");
  EXPECT_THAT(URLs(outcome->candidates->Results()), ::testing::ElementsAre("icmp://10.0.0.1"));
  // The secondary race ends by its cancellation, without the clock; it must
  // have ended before the clock it waits on goes with this test.
  ASSERT_TRUE(TestTasks().Wait(60s));
}

TEST(PrioritizedPingerSelectionTest, SecondariesAnswerWhenPrimariesFailOrAreAbsent) {
  auto [primary, rt1] = FakePinger("icmp", "10.0.0.1", {Step{Unexpected(kPingerTimeout)}});
  auto [secondary, rt2] = FakePinger("https", "10.0.0.2:443", {Step{40ms}});
  for (const auto& primaries : {std::vector<std::shared_ptr<Pinger>>{primary},
                                std::vector<std::shared_ptr<Pinger>>{}}) {
    auto outcome =
        PrioritizedPingerSelection(TestTasks(), runtime::Background(), 400ms, 2s, primaries, {secondary});
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->best->URL(), "https://10.0.0.2:443");
  }
  auto none = PrioritizedPingerSelection(TestTasks(), runtime::Background(), 400ms, 2s, {primary}, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->candidates, nullptr);
}

std::shared_ptr<SelectionResult> Result(std::string protocol, std::chrono::nanoseconds avg,
                                        std::string address = "") {
  auto r = std::make_shared<SelectionResult>();
  if (address.empty()) address = protocol + "-" + std::to_string(avg.count());
  r->pinger = FakePinger(std::move(protocol), address, {}).first;
  r->AvgRTT = avg;
  return r;
}

TEST(CandidateOrderTest, Table) {
  struct Case {
    std::vector<std::pair<std::string, std::chrono::nanoseconds>> in;
    std::vector<std::string> want;  // protocols in order
  };
  const Case cases[] = {
      // Only 10 ms and 33% slower: priority decides.
      {{{"https", 30ms}, {"h3", 40ms}}, {"h3", "https"}},
      // Same priority: the faster first.
      {{{"icmp", 80ms}, {"h3", 30ms}}, {"h3", "icmp"}},
      {{{"dns", 10ms}, {"icmp", 10ms}, {"https", 5ms}}, {"icmp", "dns", "https"}},
      // The unordered pair (h3 70 ms and 233% slower than https, but of a
      // higher priority): input order is kept, either way round.
      {{{"h3", 100ms}, {"https", 30ms}}, {"h3", "https"}},
      {{{"https", 30ms}, {"h3", 100ms}}, {"https", "h3"}},
  };
  for (const auto& c : cases) {
    std::vector<std::shared_ptr<SelectionResult>> results;
    for (const auto& [p, avg] : c.in) results.push_back(Result(p, avg));
    SortCandidates(results);
    std::vector<std::string> got;
    for (const auto& r : results) got.push_back(r->pinger->Protocol());
    EXPECT_EQ(got, c.want);
  }
  EXPECT_FALSE(CandidateBefore(*Result("h3", 100ms), *Result("https", 30ms)));
  EXPECT_FALSE(CandidateBefore(*Result("https", 30ms), *Result("h3", 100ms)));
  // A result holding only its pinger (AvgRTT 0) is never divided by.
  EXPECT_FALSE(CandidateBefore(*Result("h3", 30ms), *Result("dns", 0ns)));
}

TEST(CandidateOrderTest, SortingIntransitiveSetsNeverCrashesAndKeepsEveryResult) {
  // Mixes of priorities and averages far apart make cycles in the relation,
  // which breaks std::sort; every permutation must still come out whole.
  std::mt19937 rng(7);
  const std::string protocols[] = {"h3", "icmp", "dns", "https"};
  for (int round = 0; round < 200; ++round) {
    std::vector<std::shared_ptr<SelectionResult>> results;
    for (int i = 0; i < 40; ++i) {
      results.push_back(Result(protocols[rng() % 4], std::chrono::milliseconds(1 + rng() % 300),
                               "t" + std::to_string(i)));
    }
    auto before = URLs(results);
    SortCandidates(results);
    auto after = URLs(results);
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    ASSERT_EQ(before, after);
  }
}

// A race's tasks that go on after the cutoff belong to the pool: destroying
// the pool joins them, nothing of the race runs on behind it.
TEST(PingerPoolTest, RaceTasksStillPingingAreJoinedWhenThePoolGoes) {
  auto [fast, rt1] = FakePinger("icmp", "10.0.0.1", {Step{1ms}});
  auto [late, rt2] = FakePinger("icmp", "10.0.0.2", {Step{1ms, 700ms}});  // past the cutoff
  {
    auto pool = PingerPool::FromPingers({fast, late});
    auto candidates = pool->Candidates(runtime::Background());
    ASSERT_TRUE(candidates);
    EXPECT_EQ(candidates->Results().size(), 1u);
    EXPECT_EQ(rt2->ended(), 0) << "the late candidate is still pinging";
  }
  EXPECT_EQ(rt2->ended(), 1) << "its ping ended before the pool went";
}

TEST(PingerPoolTest, KeysTypesAndDuplicates) {
  auto pool = NewPingerPool({"icmp://127.0.0.1", "https://127.0.0.1:443#skipverify=1",
                             "https://127.0.0.1:443", "dns://127.0.0.1:53"});
  ASSERT_TRUE(pool) << pool.error().Message();
  auto table = (*pool)->Pingers();
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table.at("icmp://127.0.0.1").Type, "primary");
  EXPECT_EQ(table.at("dns://127.0.0.1:53").Type, "primary");
  EXPECT_EQ(table.at("https://127.0.0.1:443").Type, "secondary");
  // The later URL replaced the earlier: no skip flag from the first one.
  EXPECT_FALSE(table.at("https://127.0.0.1:443").pinger->Options().skip_tls_verification);

  auto bad = NewPingerPool({"icmp://127.0.0.1", "ftp://x"});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), ::testing::StartsWith("anyping URL has unsupported protocol"));

  auto defaults = (*pool)->DefaultCandidates()->Results();
  ASSERT_EQ(defaults.size(), 3u);
  EXPECT_EQ(defaults.back()->URL(), "https://127.0.0.1:443");
  EXPECT_EQ(ProtocolPriority(defaults.front()->pinger->Protocol()), 4);
  EXPECT_EQ(defaults.front()->AvgRTT, 0ns);
}

TEST(PingerPoolTest, SkipMarksAndReset) {
  runtime::ManualClock clock;
  auto [a, rt_a] = FakePinger("icmp", "10.0.0.1", {Step{10ms}}, clock);
  auto [b, rt_b] = FakePinger("dns", "10.0.0.2:53", {Step{12ms}}, clock);
  auto pool = PingerPool::FromPingers({a, b}, clock);
  auto urls = [&] {
    auto c = pool->Candidates(runtime::Background());
    return c ? URLs(c->Results()) : std::vector<std::string>{};
  };
  EXPECT_THAT(urls(), ::testing::ElementsAre("icmp://10.0.0.1", "dns://10.0.0.2:53"));

  pool->SetSkipNext("icmp://10.0.0.1");
  pool->SetSkipNext("not-a-key");
  EXPECT_THAT(urls(), ::testing::ElementsAre("dns://10.0.0.2:53"));
  EXPECT_THAT(urls(), ::testing::ElementsAre("icmp://10.0.0.1", "dns://10.0.0.2:53"));
  pool->SetSkipNext("icmp://10.0.0.1");
  pool->ResetSkipNext("icmp://10.0.0.1");
  EXPECT_EQ(urls().size(), 2u);

  pool->SetSkipUntil("dns://10.0.0.2:53", clock.Now() + 30min);
  EXPECT_THAT(urls(), ::testing::ElementsAre("icmp://10.0.0.1"));
  clock.Advance(30min);  // at that very time it is back
  EXPECT_EQ(urls().size(), 2u);

  pool->SetSkipUntil("dns://10.0.0.2:53", clock.Now() + 1h);
  pool->SetSkipNext("icmp://10.0.0.1");
  pool->Reset();
  EXPECT_EQ(urls().size(), 2u);
}

TEST(PingerPoolTest, NothingToRaceOrAllFailingGiveNothingAndALog) {
  CaptureLogs logs;
  auto empty = PingerPool::FromPingers({});
  EXPECT_EQ(empty->Candidates(runtime::Background()), nullptr);
  EXPECT_TRUE(logs.handler->Saw("PrioritizedPingerSelection candidates are nil"));

  auto [a, rt_a] = FakePinger("icmp", "10.0.0.1", {Step{10ms}});
  auto skipped = PingerPool::FromPingers({a});
  skipped->SetSkipNext("icmp://10.0.0.1");
  EXPECT_EQ(skipped->Candidates(runtime::Background()), nullptr);

  auto [b, rt_b] = FakePinger("https", "10.0.0.2:443", {Step{Unexpected(Error("refused"))}});
  auto failing = PingerPool::FromPingers({b});
  EXPECT_EQ(failing->Candidates(runtime::Background()), nullptr);
  EXPECT_TRUE(logs.handler->Saw("error selecting pinger"));
}

}  // namespace
}  // namespace qel::anyping
