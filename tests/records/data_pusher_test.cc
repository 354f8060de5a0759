// Data pushers against our own HTTP server on loopback: interval boundaries
// on the manual clock, pause, time to live, masking and dataset filters,
// spool files (including a SIGKILL between writing and delivering), backfill
// without duplicates, and the last send on Stop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "foundation/log/log.h"
#include "foundation/runtime/manual_clock.h"
#include "push_testing.h"
#include "records/datasets/push/data_pusher.h"
#include "sample_source.h"
#include "records/datasets/push/http_push_target.h"
#include "support/crash/child_process.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace qel::datasets {
namespace {

using qel::testing::ReadFile;

using namespace std::chrono_literals;
using testing::Json;
using testing::MakeRecord;
using testing::Receiver;
using testing::SystemGunzip;
namespace fs = std::filesystem;

BatchPtr Batch(std::vector<RecordPtr> records) {
  return std::make_shared<const RecordBatch>(std::move(records));
}

std::vector<std::string> Objects(const std::string& payload) {
  auto decoded = DecodePayload(payload);
  EXPECT_TRUE(decoded) << decoded.error().Message();
  return decoded.value_or(std::vector<std::string>{});
}

ino_t Inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

bool Eventually(const std::function<bool()>& cond) { return ::qel::testing::Eventually(cond, 20s); }

// Counts the records the manager's push worker has taken. The worker saves a
// batch, then hands it to the pushers; a test that paces itself on this count
// never overflows the worker's bounded queue, which drops batches when full.
class CountingSaver final : public RecordSaver {
 public:
  Expected<qeltime::Time> LastRecordTime(const std::string&) override { return qeltime::Time{}; }
  Expected<std::vector<RecordPtr>> RecordsSince(const std::string&, qeltime::Time) override {
    return std::vector<RecordPtr>{};
  }
  Status SaveRecords(const std::string&, const RecordBatch& batch) override {
    saved_ += batch.size();
    return Ok();
  }
  size_t Saved() const { return saved_.load(); }

 private:
  std::atomic<size_t> saved_{0};
};

class DataPusherTest : public ::testing::Test {
 protected:
  DataPusherTest() : scoped_(capture_) {}

  std::shared_ptr<HTTPPushTarget> Target() { return NewHTTPPushTarget(rx_.URL(), nullptr).value(); }

  std::shared_ptr<DataPusher> Make(Format format, std::vector<PusherOption> options = {},
                                   std::chrono::nanoseconds interval = 2s,
                                   std::chrono::nanoseconds ttl = -1ns, bool identifiable = true,
                                   std::vector<std::string> datasets = {}) {
    options.insert(options.begin(), WithClock(clock_));
    return NewDataPusher(Target(), datasets, 4 << 20, interval, identifiable, ttl, format,
                         std::move(options));
  }

  // Moves the clock to the worker's next wake-up (waiting until `waiters`
  // timers are armed first) and returns the time it fired at.
  runtime::WallTime Wake(size_t waiters = 1) {
    EXPECT_TRUE(clock_.BlockUntilWaiters(waiters));
    auto in = clock_.NextTimerIn();
    EXPECT_TRUE(in);
    clock_.Advance(*in);
    return clock_.Now();
  }

  // Advances to `t` through every timer on the way, letting the worker re-arm
  // (`waiters` timers) between steps.
  void AdvanceTo(runtime::WallTime t, size_t waiters) {
    while (clock_.Now() < t) {
      ASSERT_TRUE(clock_.BlockUntilWaiters(waiters));
      auto step = std::min<std::chrono::nanoseconds>(clock_.NextTimerIn().value_or(t - clock_.Now()),
                                                     t - clock_.Now());
      clock_.Advance(step);
    }
  }

  std::string Spool() const { return dir_ + "/spool/remote.spool"; }

  runtime::ManualClock clock_{runtime::ManualClock::kDefaultStart + 123ms};
  Receiver rx_{clock_};
  std::shared_ptr<log::CaptureHandler> capture_ = std::make_shared<log::CaptureHandler>();
  log::ScopedHandler scoped_;
  qel::testing::TempDir tmp_{"qel-pusher"};
  const std::string dir_ = tmp_.path();
};

// Every request arrives 0-500 ms after a 2 s boundary; an empty queue sends
// nothing.
TEST_F(DataPusherTest, SendsAtIntervalBoundariesPlusJitter) {
  auto p = Make("json");
  p->Start(runtime::Background());
  size_t sent = 0;
  for (int cycle = 0; cycle < 12; ++cycle) {
    const bool push = cycle % 4 != 3;
    if (push) {
      ASSERT_TRUE(p->Push(Batch({MakeRecord(static_cast<uint32_t>(cycle))})));
    }
    auto fired = Wake();
    auto into = std::chrono::duration_cast<std::chrono::milliseconds>(fired.time_since_epoch()) % 2000;
    EXPECT_GE(into.count(), 0);
    EXPECT_LT(into.count(), 500);
    if (push) {
      ASSERT_TRUE(rx_.WaitFor(++sent));
      auto got = rx_.Requests().back();
      EXPECT_EQ(got.at, fired);
      EXPECT_EQ(Objects(got.body), std::vector<std::string>{Json(*MakeRecord(static_cast<uint32_t>(cycle)))});
    }
    ASSERT_TRUE(clock_.BlockUntilWaiters(1));
    EXPECT_EQ(rx_.Count(), sent);
  }
  p->Stop();
}

TEST_F(DataPusherTest, PausedPusherQueuesAndChecksEveryFiveSeconds) {
  auto p = Make("jsonl");
  p->Pause();
  p->Start(runtime::Background());
  for (uint32_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(p->Push(Batch({MakeRecord(i)})));
    ASSERT_TRUE(clock_.BlockUntilWaiters(1));
    EXPECT_EQ(clock_.NextTimerIn(), 5s);
    Wake();
  }
  EXPECT_EQ(p->Queue().EntryCount(), 3);
  p->Resume();
  Wake();  // the pause check, then the next boundary
  Wake();
  ASSERT_TRUE(rx_.WaitFor(1));
  EXPECT_EQ(Objects(rx_.Requests()[0].body).size(), 3u);
  p->Stop();
}

// The time to live ends the worker, paused or not; later batches are ignored.
// SetTTL with the same value changes nothing; a new value counts from the call.
TEST_F(DataPusherTest, TimeToLiveExpiresThePusher) {
  struct Case {
    std::string name;
    bool paused;
    std::optional<std::chrono::nanoseconds> set_at_8min;
    std::chrono::minutes expires_at;
  } cases[] = {
      {"running", false, std::nullopt, 10min},
      {"paused", true, std::nullopt, 10min},
      {"same ttl again", false, 10min, 10min},
      {"new ttl", false, 5min, 13min},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = clock_.Now();
    auto p = Make("json", {}, 60s, 10min);
    if (c.paused) p->Pause();
    p->Start(runtime::Background());
    if (c.set_at_8min) {
      AdvanceTo(start + 8min, 2);
      p->SetTTL(*c.set_at_8min);
    }
    AdvanceTo(start + c.expires_at - 1ms, 2);
    EXPECT_FALSE(p->IsExpired());
    EXPECT_TRUE(p->IsRunning());
    clock_.Advance(1ms);
    ASSERT_TRUE(Eventually([&] { return p->IsExpired(); }));
    EXPECT_FALSE(p->IsRunning());
    EXPECT_TRUE(p->Push(Batch({MakeRecord(1)})));
    EXPECT_EQ(p->Queue().EntryCount(), 0);
    p->Stop();
  }
  EXPECT_EQ(rx_.Count(), 0u);
}

// A non-identifiable pusher sends masked copies (the originals stay as they
// were); a dataset list lets only its keys through.
TEST_F(DataPusherTest, MasksAndFiltersRecords) {
  auto scores = MakeRecord(1, "scores_1m");
  auto other = MakeRecord(2, "sample_1s");
  const std::string scores_json = Json(*scores);
  struct Case {
    bool identifiable;
    std::vector<std::string> datasets;
    std::vector<std::string> want;
  } cases[] = {
      {true, {}, {scores_json, Json(*other)}},
      {false, {"scores_1m"}, {Json(*scores->Anonymize())}},
  };
  size_t i = 0;
  for (const auto& c : cases) {
    auto p = Make("jsonl", {}, 2s, -1ns, c.identifiable, c.datasets);
    ASSERT_TRUE(p->Push(Batch({scores, other})));
    ASSERT_TRUE(p->flushWithCtx(runtime::Background()));
    ASSERT_TRUE(rx_.WaitFor(++i));
    EXPECT_EQ(Objects(rx_.Requests().back().body), c.want);
  }
  EXPECT_NE(Json(*scores->Anonymize()), scores_json);
  EXPECT_EQ(Json(*scores), scores_json);
}

TEST_F(DataPusherTest, FailedSendsAreSpooledUntilDelivered) {
  auto a = MakeRecord(1), b = MakeRecord(2), c = MakeRecord(3);
  auto p = Make("json", {WithDiskSpool(Spool())});
  rx_.SetStatus(500);
  ASSERT_TRUE(p->Push(Batch({a, b})));
  Status st = p->flushWithCtx(runtime::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "failed to push data, status code: 500");
  ASSERT_TRUE(fs::exists(Spool()));
  EXPECT_EQ(ReadFile(Spool()), rx_.Requests()[0].body);
  EXPECT_EQ(fs::status(Spool()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir_ + "/spool").permissions(), fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(Spool() + ".tmp"));

  // Nothing new: the spool is not written again.
  const ino_t first = Inode(Spool());
  EXPECT_FALSE(p->flushWithCtx(runtime::Background()));
  EXPECT_EQ(Inode(Spool()), first);

  // A new record makes the next failure write the spool again.
  ASSERT_TRUE(p->Push(Batch({c})));
  EXPECT_FALSE(p->flushWithCtx(runtime::Background()));
  EXPECT_NE(Inode(Spool()), first);
  EXPECT_EQ(Objects(ReadFile(Spool())), (std::vector<std::string>{Json(*a), Json(*b), Json(*c)}));

  rx_.SetStatus(200);
  ASSERT_TRUE(p->flushWithCtx(runtime::Background()));
  EXPECT_FALSE(fs::exists(Spool()));
  EXPECT_EQ(SystemGunzip(rx_.Requests().back().body),
            "[" + Json(*a) + "\n," + Json(*b) + "\n," + Json(*c) + "\n]");
  EXPECT_EQ(rx_.Requests().size(), 4u);
}

// Records queued while a send fails are not in the spool written for it, so
// the next failure writes the spool again.
TEST_F(DataPusherTest, RecordsQueuedDuringAFailedSendReachTheNextSpool) {
  class PushDuringSend : public PushTarget {
   public:
    std::shared_ptr<PushTarget> inner;
    std::function<void()> during;
    Status SendDatasetRecords(const runtime::Context& ctx, const Format& f, std::string_view body) override {
      if (during) std::exchange(during, nullptr)();
      return inner->SendDatasetRecords(ctx, f, body);
    }
  };
  auto target = std::make_shared<PushDuringSend>();
  target->inner = Target();
  auto p = NewDataPusher(target, {}, 4 << 20, 2s, true, -1ns, "jsonl", {WithDiskSpool(Spool())});
  auto a = MakeRecord(1), c = MakeRecord(3);
  rx_.SetStatus(500);
  ASSERT_TRUE(p->Push(Batch({a})));
  target->during = [&] { ASSERT_TRUE(p->Push(Batch({c}))); };
  EXPECT_FALSE(p->flushWithCtx(runtime::Background()));
  EXPECT_EQ(Objects(ReadFile(Spool())), std::vector<std::string>{Json(*a)});
  EXPECT_FALSE(p->flushWithCtx(runtime::Background()));
  EXPECT_EQ(Objects(ReadFile(Spool())), (std::vector<std::string>{Json(*c), Json(*a)}));
}

// A spool restored at construction goes out with the first send in the
// pusher's format (converted when it was written in the other one).
TEST_F(DataPusherTest, RestoredSpoolIsSentInThePushersFormat) {
  auto a = MakeRecord(1), b = MakeRecord(2);
  struct Case {
    Format written, restored;
    std::string want;
  } cases[] = {
      {"json", "json", "[" + Json(*a) + "\n," + Json(*b) + "\n]"},
      {"json", "jsonl", Json(*a) + "\n" + Json(*b) + "\n"},
      {"jsonl", "json", "[" + Json(*a) + "\n," + Json(*b) + "\n]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written + " restored as " + c.restored);
    rx_.SetStatus(500);
    {
      auto first = Make(c.written, {WithDiskSpool(Spool())});
      ASSERT_TRUE(first->Push(Batch({a, b})));
      ASSERT_FALSE(first->flushWithCtx(runtime::Background()));
    }
    ASSERT_TRUE(fs::exists(Spool()));
    rx_.SetStatus(200);
    auto second = Make(c.restored, {WithDiskSpool(Spool())});
    EXPECT_EQ(capture_->Find("restored spool file into queue").size(), 1u);
    second->SetFormat(c.restored);  // as every reconfiguration does: keeps the spool
    EXPECT_EQ(second->Queue().EntryCount(), 2);
    ASSERT_TRUE(second->flushWithCtx(runtime::Background()));
    EXPECT_EQ(SystemGunzip(rx_.Requests().back().body), c.want);
    EXPECT_FALSE(fs::exists(Spool()));
    capture_->Clear();
  }
}

// A spool as large as the queue's limit is restored whole (it is the only
// copy of its records) and delivered by the first send.
TEST_F(DataPusherTest, ASpoolAsLargeAsTheQueueLimitIsRestoredWhole) {
  auto a = MakeRecord(1), b = MakeRecord(2);
  rx_.SetStatus(500);
  {
    auto first = Make("jsonl", {WithDiskSpool(Spool())});
    ASSERT_TRUE(first->Push(Batch({a, b})));
    ASSERT_FALSE(first->flushWithCtx(runtime::Background()));
  }
  const auto size = static_cast<int64_t>(fs::file_size(Spool()));
  rx_.SetStatus(200);
  auto second = NewDataPusher(Target(), {}, size, 2s, true, -1ns, "jsonl",
                              {WithClock(clock_), WithDiskSpool(Spool())});
  EXPECT_EQ(second->Queue().EntryCount(), 2);
  EXPECT_TRUE(capture_->Find("report buffer is full, dropping older data that failed to flush").empty());
  ASSERT_TRUE(second->flushWithCtx(runtime::Background()));
  EXPECT_EQ(SystemGunzip(rx_.Requests().back().body), Json(*a) + "\n" + Json(*b) + "\n");
  EXPECT_FALSE(fs::exists(Spool()));
}

// Stopping a paused pusher sends nothing, but its queue reaches the spool
// and goes out after the next start.
TEST_F(DataPusherTest, StoppingAPausedPusherSpoolsItsQueue) {
  auto a = MakeRecord(1);
  {
    auto p = Make("jsonl", {WithDiskSpool(Spool())});
    p->Start(runtime::Background());
    p->Pause();
    ASSERT_TRUE(p->Push(Batch({a})));
    p->Stop();
    EXPECT_TRUE(rx_.Requests().empty());
    EXPECT_EQ(p->Queue().EntryCount(), 1) << "a stopped pusher keeps its queue";
  }
  ASSERT_TRUE(fs::exists(Spool()));
  auto next = Make("jsonl", {WithDiskSpool(Spool())});
  ASSERT_TRUE(next->flushWithCtx(runtime::Background()));
  ASSERT_EQ(rx_.Requests().size(), 1u);
  EXPECT_EQ(SystemGunzip(rx_.Requests()[0].body), Json(*a) + "\n");
}

TEST_F(DataPusherTest, EmptyMissingAndDamagedSpools) {
  fs::create_directories(dir_ + "/spool");
  std::ofstream(Spool()).flush();
  auto empty = Make("json", {WithDiskSpool(Spool())});
  EXPECT_FALSE(fs::exists(Spool()));
  EXPECT_EQ(empty->Queue().EntryCount(), 0);

  auto missing = Make("json", {WithDiskSpool(Spool())});
  EXPECT_TRUE(capture_->Find("failed to load spool file").empty());

  std::ofstream(Spool()) << "not a payload";
  auto damaged = Make("json", {WithDiskSpool(Spool())});
  auto logged = capture_->Find("failed to load spool file");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].AttrText("path"), Spool());
  EXPECT_TRUE(logged[0].AttrText("error").starts_with("reading spool file: gzip: "))
      << logged[0].AttrText("error");
  EXPECT_EQ(damaged->Queue().EntryCount(), 0);
}

// The sensor is killed after a failed send: the spool survives and is
// delivered, once, by the next run. The child is forked before this process
// starts any thread of its own (a lock held by another thread at the fork
// would stay held in the child), and its receiver refuses connections: a
// bound socket that does not listen.
TEST(DataPusherCrashTest, SpoolSurvivesAKillAndIsDeliveredOnce) {
  qel::testing::TempDir tmp("qel-pusher");
  const std::string dir = tmp.path();
  const std::string spool = dir + "/spool/remote.spool";
  int closed = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(closed, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string refused = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/push";

  auto child = qel::testing::crash::ChildProcess::Start([&](qel::testing::crash::Reporter& report) {
    auto target = NewHTTPPushTarget(refused, nullptr).value();
    auto p = NewDataPusher(target, {}, 4 << 20, 2s, true, -1ns, "json", {WithDiskSpool(spool)});
    (void)p->Push(Batch({MakeRecord(1), MakeRecord(2)}));
    if (!p->flushWithCtx(runtime::Background())) report.Line("spooled");
    for (;;) ::pause();
  });
  ASSERT_EQ(child.WaitLine(20s), "spooled");
  EXPECT_TRUE(child.Kill());
  ::close(closed);
  ASSERT_TRUE(fs::exists(spool));

  runtime::ManualClock clock;
  Receiver rx(clock);
  auto target = NewHTTPPushTarget(rx.URL(), nullptr).value();
  auto p = NewDataPusher(target, {}, 4 << 20, 2s, true, -1ns, "json",
                         {WithDiskSpool(spool), WithClock(clock)});
  p->Start(runtime::Background());
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(clock.BlockUntilWaiters(1));
    clock.Advance(*clock.NextTimerIn());
  }
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  ASSERT_EQ(rx.Count(), 1u);
  EXPECT_EQ(Objects(rx.Requests()[0].body),
            (std::vector<std::string>{Json(*MakeRecord(1)), Json(*MakeRecord(2))}));
  EXPECT_FALSE(fs::exists(spool));
  p->Stop();
}

// Backfill of one hour: the buffered records of the last hour first, then the
// live batches that arrived meanwhile without those the backfill already
// sent; later live batches pass the same filter until a newer record passed.
TEST_F(DataPusherTest, BackfillSendsHistoryThenLiveRecordsWithoutDuplicates) {
  const qeltime::Time now = qeltime::New(clock_.Now());
  auto rec = [&](uint32_t n, std::chrono::minutes age) {
    return MakeRecord(n, "scores_1m", now.Add(-age), now.Add(-age));
  };
  auto old = rec(1, 90min), hour1 = rec(2, 30min), hour2 = rec(3, 1min);
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  auto buffer = std::make_shared<RecordBuffer>(
      ctx, 10, std::vector<BatchPtr>{Batch({old}), Batch({hour1}), Batch({hour2})});

  auto p = Make("json", {WithBackfill({{"scores_1m", 1h}})});
  EXPECT_EQ(p->Backfill().size(), 1u);
  p->beginBackfill();
  p->Start(runtime::Background());
  auto dup = rec(3, 1min);           // created with the newest backfilled record
  auto fresh = rec(4, 0min);
  fresh->Meta.CreationTS = now.Add(1s);
  ASSERT_TRUE(p->Push(Batch({dup, fresh})));  // held back while backfilling
  EXPECT_EQ(p->Queue().EntryCount(), 0);
  p->runBackfill({{"scores_1m", buffer}});
  ASSERT_TRUE(rx_.WaitFor(1));
  EXPECT_EQ(Objects(rx_.Requests()[0].body),
            (std::vector<std::string>{Json(*hour1), Json(*hour2), Json(*fresh)}));

  // The filter retired with the newer record: later batches pass whole.
  auto late = rec(5, 0min);
  late->Meta.CreationTS = now.Add(2s);
  ASSERT_TRUE(p->Push(Batch({late})));
  EXPECT_EQ(p->Queue().EntryCount(), 1);
  p->Stop();
  cancel();
}

// Through the Manager: a pusher added with a backfill window while the
// dataset keeps publishing gets every record exactly once, history first.
TEST_F(DataPusherTest, ManagerBackfillAndLiveRecordsArriveOnce) {
  auto source = std::make_shared<testing::SourceDataset>(1s, clock_);
  auto saver = std::make_shared<CountingSaver>();
  Manager m({source}, saver, ManagerConfig{}, clock_);
  m.Start(runtime::Background());
  uint32_t n = 0;
  // One record a second, each created at its own time; the next waits until
  // the buffer and the push worker have it (their queues hold only a few
  // batches and drop what does not fit).
  auto emit = [&] {
    clock_.Advance(1s);
    source->Emit(clock_.Now(), ++n);
    ASSERT_TRUE(Eventually([&] {
      return m.RecordBuffer("sample_1s")->All().size() == n && saver->Saved() == n;
    }));
  };
  for (int i = 0; i < 5; ++i) emit();

  auto p = Make("jsonl", {WithBackfill({{"sample_1s", 1h}})}, 1h);
  ASSERT_TRUE(m.AddDataPusher("https://temp.example/push", p));
  for (int i = 0; i < 5; ++i) emit();
  ASSERT_TRUE(rx_.WaitFor(1));  // the backfill's own send
  for (int i = 0; i < 5; ++i) emit();
  // Every record is either sent already or queued (none lost or doubled).
  auto delivered = [&] {
    size_t total = 0;
    for (const auto& r : rx_.Requests()) total += Objects(r.body).size();
    return total;
  };
  ASSERT_TRUE(Eventually([&] { return delivered() + p->Queue().EntryCount() == 15; }))
      << delivered() << " delivered, " << p->Queue().EntryCount() << " queued";
  m.Stop();  // the last send

  std::vector<uint32_t> got;
  static const std::regex count(R"("latency_count":(\d+))");
  for (const auto& r : rx_.Requests()) {
    for (const auto& o : Objects(r.body)) {
      std::smatch match;
      ASSERT_TRUE(std::regex_search(o, match, count)) << o;
      got.push_back(static_cast<uint32_t>(std::stoul(match[1])));
    }
  }
  std::multiset<uint32_t> all(got.begin(), got.end());
  EXPECT_EQ(all.size(), 15u);
  for (uint32_t i = 1; i <= 15; ++i) EXPECT_EQ(all.count(i), 1u) << i;
  EXPECT_EQ(std::vector<uint32_t>(got.begin(), got.begin() + 5), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
}

TEST(UnseenTest, DropsRecordsNotNewerThanTheBackfill) {
  const qeltime::Time t = qeltime::New(runtime::ManualClock::kDefaultStart);
  auto at = [&](uint32_t n, std::string key, std::chrono::seconds d) {
    return MakeRecord(n, key, t.Add(d));
  };
  auto batch = RecordBatch{at(1, "a", -1s), at(2, "a", 0s), at(3, "a", 1s), at(4, "b", -5s)};
  auto left = unseen(batch, {{"a", t}});
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0], batch[2]);
  EXPECT_EQ(left[1], batch[3]);
}

// Stop sends what is queued; when that fails it stays queued and spooled.
TEST_F(DataPusherTest, StopSendsOnceMore) {
  for (int status : {200, 503}) {
    SCOPED_TRACE(status);
    rx_.SetStatus(status);
    const size_t before = rx_.Count();
    auto p = Make("jsonl", {WithDiskSpool(Spool())});
    p->Start(runtime::Background());
    ASSERT_TRUE(p->Push(Batch({MakeRecord(7)})));
    p->Stop();
    EXPECT_FALSE(p->IsRunning());
    EXPECT_EQ(rx_.Count(), before + 1);
    EXPECT_EQ(p->Queue().EntryCount(), status == 200 ? 0 : 1);
    EXPECT_EQ(fs::exists(Spool()), status != 200);
    p->Stop();  // stopped: nothing more is sent
    EXPECT_EQ(rx_.Count(), before + 1);
  }
}

// Writers on several threads while sends fail and succeed: every record is
// delivered exactly once, in payloads that parse.
TEST_F(DataPusherTest, ConcurrentPushesAndSendsDeliverEveryRecordOnce) {
  auto p = Make("json", {WithDiskSpool(Spool())});
  constexpr int kThreads = 3, kPerThread = 150;
  std::vector<std::thread> writers;
  for (int w = 0; w < kThreads; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPerThread; ++i)
        (void)p->Push(Batch({MakeRecord(static_cast<uint32_t>(w * 1000 + i))}));
    });
  }
  for (int round = 0; round < 40; ++round) {
    rx_.SetStatus(round % 3 == 0 ? 500 : 200);
    (void)p->flushWithCtx(runtime::Background());
  }
  for (auto& t : writers) t.join();
  rx_.SetStatus(200);
  ASSERT_TRUE(p->flushWithCtx(runtime::Background()));
  std::multiset<std::string> got;
  for (const auto& r : rx_.Requests()) {
    if (r.status != 200) continue;
    for (auto& o : Objects(r.body)) got.insert(o);
  }
  EXPECT_EQ(got.size(), static_cast<size_t>(kThreads * kPerThread));
  for (int w = 0; w < kThreads; ++w)
    for (int i = 0; i < kPerThread; ++i)
      EXPECT_EQ(got.count(Json(*MakeRecord(static_cast<uint32_t>(w * 1000 + i)))), 1u);
  EXPECT_FALSE(fs::exists(Spool()));
}

}  // namespace
}  // namespace qel::datasets
