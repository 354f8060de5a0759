// WorkerPool: jobs on long-lived workers of a group, elastic for blocking
// jobs, ended with their group.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/async/task_group.h"
#include "foundation/async/worker_pool.h"
#include "foundation/runtime/thread.h"
#include "support/eventually.h"

namespace qel::async {
namespace {

using namespace std::chrono_literals;
using qel::testing::Eventually;

// A gate that blocking jobs wait at until the test opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Counts the caller as arrived before it blocks, and wakes a test that may be sitting in
  // WaitForWaiting. Once the gate is open it stays open, so later callers go straight through.
  void Pass() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  // True once at least n callers have reached Pass. The count never goes down, so this also holds
  // after the gate has opened. Both sides share one condition variable, which is why the others
  // use notify_all.
  bool WaitForWaiting(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

// Checks for zero live tasks before and after a test, so a worker left behind fails the test that
// leaked it and does not disturb the counts of the next one.
class WorkerPoolTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(WaitForLiveTasks(0)); }
  void TearDown() override { EXPECT_TRUE(WaitForLiveTasks(0)); }
};

TEST_F(WorkerPoolTest, WorkArrivingAgainAndAgainKeepsTheSameWorker) {
  TaskGroup group("pool-test");
  WorkerPool pool(group, {.name = "steady"});
  std::atomic<int> ran{0};
  for (int i = 0; i < 50; ++i) {
    pool.Run([&] {
      ran.fetch_add(1);
      return Ok();
    });
    // Waiting here in every round makes the next job arrive while the worker is free. Without it
    // the jobs could overlap and the pool might rightly start more workers.
    ASSERT_TRUE(pool.WaitIdle(20s));
  }
  EXPECT_EQ(ran.load(), 50);
  // One worker for all fifty jobs.
  EXPECT_EQ(pool.WorkersStarted(), 1u);
  EXPECT_EQ(pool.Workers(), 1u);
  // Joins the workers while the locals that the jobs capture by reference still exist.
  group.StopAndWait();
}

TEST_F(WorkerPoolTest, BlockingJobsGetWorkersUpToTheLimitAndTheRestWaitInOrder) {
  TaskGroup group("pool-test");
  WorkerPool pool(group, {.name = "limit", .max_workers = 2});
  Gate gate;
  std::mutex mu;
  std::vector<int> order;
  for (int i = 0; i < 4; ++i) {
    pool.Run([&, i] {
      // Jobs 0 and 1 occupy both workers at the gate, which leaves 2 and 3 in the queue with
      // nobody to run them.
      if (i < 2) gate.Pass();
      std::lock_guard lock(mu);
      order.push_back(i);
      return Ok();
    });
  }
  ASSERT_TRUE(gate.WaitForWaiting(2));
  EXPECT_EQ(pool.Workers(), 2u);
  EXPECT_FALSE(pool.WaitIdle(10ms));  // jobs 2 and 3 wait for a worker
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(order.empty());
  }
  gate.Open();
  ASSERT_TRUE(pool.WaitIdle(20s));
  // Only the number of jobs is checked, because two workers may append their entries in either
  // order.
  EXPECT_EQ(order.size(), 4u);
  EXPECT_EQ(pool.Workers(), 2u);

  // With one worker, waiting jobs run in the order they came.
  WorkerPool single(group, {.name = "single", .max_workers = 1});
  Gate second;
  // The first pool is idle by now, so no job still writes to the list.
  order.clear();
  for (int i = 0; i < 4; ++i) {
    single.Run([&, i] {
      if (i == 0) second.Pass();
      std::lock_guard lock(mu);
      order.push_back(i);
      return Ok();
    });
  }
  ASSERT_TRUE(second.WaitForWaiting(1));
  second.Open();
  ASSERT_TRUE(single.WaitIdle(20s));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  group.StopAndWait();
}

TEST_F(WorkerPoolTest, IdleWorkersEndDownToTheOnesThatStay) {
  TaskGroup group("pool-test");
  WorkerPool pool(group, {.name = "idle", .max_workers = 8, .min_idle = 1, .idle_timeout = 20ms});
  Gate gate;
  for (int i = 0; i < 3; ++i) {
    pool.Run([&] {
      gate.Pass();
      return Ok();
    });
  }
  // Three jobs blocked at the same moment prove three workers; had they run one after another, one
  // worker could have served them all.
  ASSERT_TRUE(gate.WaitForWaiting(3));
  EXPECT_EQ(pool.Workers(), 3u);
  gate.Open();
  // Workers end on their own after 20 ms without work, so the count is polled until two of the
  // three are gone.
  ASSERT_TRUE(Eventually([&] { return pool.Workers() == 1; }));
  // The one that stays keeps serving without a new worker. (The process's
  // thread count is not the measure: other parts of the process start
  // threads of their own meanwhile.)
  const uint64_t started = pool.WorkersStarted();
  std::atomic<bool> ran{false};
  pool.Run([&] {
    ran = true;
    return Ok();
  });
  ASSERT_TRUE(pool.WaitIdle(20s));
  EXPECT_TRUE(ran.load());
  EXPECT_EQ(pool.WorkersStarted(), started);
  group.StopAndWait();
}

TEST_F(WorkerPoolTest, FailuresGoToTheHandlerOnTheWorkerOrTheCaller) {
  struct Case {
    const char* name;
    bool stop_group_first;
    bool threads_fail;
    Task job;
    // An empty prefix matches any text, so that row checks just that the handler was called and on
    // which thread.
    std::string want;  // the handler's error text (prefix)
    bool on_caller;
  };
  const std::vector<Case> cases = {
      {"a job's error", false, false, [] { return Status(Unexpected("bad ping")); }, "bad ping",
       false},
      {"an exception escaping a job", false, false,
       []() -> Status { throw std::runtime_error("boom"); }, "async.Run panic recovered: boom",
       false},
      {"a stopped group", true, false, [] { return Ok(); }, "async.Run: task group", true},
      {"no thread to be had", false, true, [] { return Ok(); }, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaskGroup group("pool-test");
    WorkerPool pool(group, {.name = "fail"});
    // The group must be stopped before Run, so that the pool is refused a worker and reports the
    // error from inside Run, on the calling thread.
    if (c.stop_group_first) group.StopAndWait();
    runtime::testing::SetThreadStartsFail(c.threads_fail);
    std::mutex mu;
    std::optional<std::string> got;
    bool got_on_caller = false;
    const auto caller = std::this_thread::get_id();
    pool.Run(c.job, [&](const Error& err) {
      std::lock_guard lock(mu);
      got = err.Message();
      got_on_caller = std::this_thread::get_id() == caller;
    });
    // Thread starts are made to fail only around Run, so that later starts in this process work
    // again.
    runtime::testing::SetThreadStartsFail(false);
    ASSERT_TRUE(pool.WaitIdle(20s));
    std::lock_guard lock(mu);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->starts_with(c.want)) << *got;
    EXPECT_EQ(got_on_caller, c.on_caller);
    // A worker outlives a failed or throwing job, so one remains. When the caller got the error,
    // no worker was ever started and the count is 0.
    EXPECT_EQ(pool.Workers(), 0u + (c.on_caller ? 0 : 1));
    group.StopAndWait();
  }
}

TEST_F(WorkerPoolTest, StoppingTheGroupRunsTheQueuedJobsAndJoinsTheWorkers) {
  TaskGroup group("pool-test");
  std::atomic<int> ran{0};
  Gate gate;
  {
    // With a single worker, the gated job holds the next three in the queue, which gives the total
    // of four checked at the end.
    WorkerPool pool(group, {.name = "stop", .max_workers = 1, .min_idle = 1});
    pool.Run([&] {
      gate.Pass();
      ran.fetch_add(1);
      return Ok();
    });
    ASSERT_TRUE(gate.WaitForWaiting(1));
    for (int i = 0; i < 3; ++i) {
      pool.Run([&] {
        ran.fetch_add(1);
        return Ok();
      });
    }
    // The pool object may go first; its worker finishes the queue.
  }
  // Cancelling before the gate opens means that the three queued jobs can only run after
  // cancellation, so the final count shows that none were dropped.
  group.Cancel();
  gate.Open();
  EXPECT_TRUE(group.Stop(20s).Ok());
  EXPECT_EQ(ran.load(), 4);
  EXPECT_EQ(group.Running(), 0u);
}

}  // namespace
}  // namespace qel::async
