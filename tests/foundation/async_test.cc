/*
 * Checks the async layer's task runners: single runs, retry series with backoff, task groups,
 * indexed error lists, and the helpers that run several tasks together. Task bodies run on other
 * threads, so a test first lets the live-task count fall, receives from a channel or waits for a
 * clock timer, and only then reads what the tasks recorded. Retry waits use a manual clock, which
 * the test moves forward by hand once the series has registered its timer. Many tasks and handlers
 * hold references to locals of the test, which must therefore stay in scope until those tasks have
 * ended.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/async/backoff.h"
#include "foundation/async/errors.h"
#include "foundation/async/group.h"
#include "foundation/async/run.h"
#include "foundation/async/task_group.h"
#include "foundation/log/log.h"
#include "foundation/runtime/chan.h"
#include "foundation/runtime/context.h"
#include "foundation/runtime/manual_clock.h"
#include "foundation/runtime/thread.h"

namespace qel::async {
namespace {

using namespace std::chrono_literals;
using runtime::Background;
using runtime::Chan;
using runtime::ManualClock;
using std::chrono::nanoseconds;

// Every test starts and ends with no task of its own still running.
class AsyncTest : public ::testing::Test {
 protected:
  // The count is not tied to one test, so a leftover task would upset later checks for exact
  // counts. A failed ASSERT here skips the test body, while the EXPECT in TearDown only records
  // the failure.
  void SetUp() override { ASSERT_TRUE(WaitForLiveTasks(0)); }
  void TearDown() override { EXPECT_TRUE(WaitForLiveTasks(0)); }
};

// Collects the errors a handler receives, from any thread.
class Collected {
 public:
  // The returned handler holds a plain pointer to this object, so the object must outlive every
  // task that was given the handler.
  ErrorHandler Handler() {
    return [this](const Error& err) {
      std::lock_guard lock(mu_);
      // Both lists grow under one lock, so index i names the same report in each.
      texts_.push_back(err.Message());
      errors_.push_back(err);
    };
  }
  // Returns a copy made under the lock, so the caller can read it while handlers are still
  // appending.
  std::vector<std::string> Texts() {
    std::lock_guard lock(mu_);
    return texts_;
  }
  std::vector<Error> Errors() {
    std::lock_guard lock(mu_);
    return errors_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> texts_;
  std::vector<Error> errors_;
};

// Blocks each caller until `n` callers have arrived; false after 10 s.
class Rendezvous {
 public:
  explicit Rendezvous(int n) : n_(n) {}
  // The caller that completes the count finds the condition already true and does not wait: with n
  // = 3, two callers block and the third releases them. The count never goes down, so an object
  // serves one meeting and later callers pass straight through.
  bool Arrive() {
    std::unique_lock lock(mu_);
    if (++arrived_ >= n_) cv_.notify_all();
    return cv_.wait_for(lock, 10s, [&] { return arrived_ >= n_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_, arrived_ = 0;
};

// ---------------------------------------------------------------------- Run

TEST_F(AsyncTest, RunReportsErrorsOnTheTaskThreadAndSuccessSilently) {
  Chan<std::thread::id> handler_thread(1);
  const auto caller = std::this_thread::get_id();
  async::Run([] { return Status(Unexpected("broken")); },
             [&](const Error& err) {
               EXPECT_EQ(err.Message(), "broken");
               handler_thread.TrySend(std::this_thread::get_id());
             });
  // Receiving blocks until the handler has sent its thread id, so no live-count wait is needed
  // before the comparison.
  auto id = handler_thread.Receive();
  ASSERT_TRUE(id.has_value());
  EXPECT_NE(*id, caller);

  Collected seen;
  async::Run([] { return Ok(); }, seen.Handler());
  // Covers both runs: the first handler refers to handler_thread, and the second task must have
  // ended before an empty list proves that success is silent.
  ASSERT_TRUE(WaitForLiveTasks(0));
  EXPECT_TRUE(seen.Texts().empty());
}

TEST_F(AsyncTest, RunTurnsExceptionsIntoErrorsForTheHandler) {
  struct Case {
    std::function<Status()> task;
    std::string value;
  };
  // A standard exception is reported by its what() text, a thrown int in decimal and a thrown C
  // string as it stands.
  const std::vector<Case> cases = {
      {[]() -> Status { throw std::runtime_error("boom"); }, "boom"},
      {[]() -> Status { throw 42; }, "42"},
      {[]() -> Status { throw "bare text"; }, "bare text"},
  };
  for (const Case& c : cases) {
    Collected seen;
    async::Run(c.task, seen.Handler());
    ASSERT_TRUE(WaitForLiveTasks(0));
    ASSERT_EQ(seen.Texts().size(), 1u);
    const std::string text = seen.Texts()[0];
    // rfind with start position 0 can match only at the beginning, so a result of 0 means "starts
    // with". The stack text varies, so only the prefix is compared.
    EXPECT_EQ(text.rfind("async.Run panic recovered: " + c.value + " stack: ", 0), 0u) << text;
    EXPECT_GT(text.size(), ("async.Run panic recovered: " + c.value + " stack: ").size())
        << "the stack text is present";
  }
}

// Kept out of line so that the function has a frame and an address range of its own for the stack
// test to find.
[[gnu::noinline]] Status ThrowFromDeepInside() { throw std::runtime_error("deep"); }

// The absolute addresses ("[0x...]") of the frames of a panic report's stack.
std::vector<uintptr_t> FrameAddresses(const std::string& text) {
  std::vector<uintptr_t> out;
  for (size_t at = text.find("[0x"); at != std::string::npos; at = text.find("[0x", at + 1)) {
    // Skips the bracket and parses from "0x"; base 16 accepts that prefix and parsing stops at the
    // closing bracket, so "[0x1f]" gives 31.
    out.push_back(std::stoull(text.substr(at + 1), nullptr, 16));
  }
  return out;
}

TEST_F(AsyncTest, PanicStackShowsWhereTheExceptionWasThrown) {
  Collected seen;
  async::Run([]() -> Status { return ThrowFromDeepInside(); }, seen.Handler());
  ASSERT_TRUE(WaitForLiveTasks(0));
  ASSERT_EQ(seen.Texts().size(), 1u);
  const std::string text = seen.Texts()[0];
  // This marker stands in reports whose stack was taken at the catch, so its absence means the
  // stack comes from the throw itself.
  EXPECT_EQ(text.find("(where it was caught)"), std::string::npos) << text;
  // One frame returns into the throwing function (its call of the runtime's
  // throw is its last instruction, so allow its whole body and one past it).
  const auto thrower = reinterpret_cast<uintptr_t>(&ThrowFromDeepInside);
  bool found = false;
  // A return address lies after the function's entry, hence the strict lower bound. With an entry
  // at 0x5000, addresses 0x5001 to 0x6000 count as a match.
  for (uintptr_t pc : FrameAddresses(text)) found |= pc > thrower && pc <= thrower + 4096;
  EXPECT_TRUE(found) << text;

  // An exception rethrown from a pointer on another thread has no record
  // there: the report says honestly where its stack was taken.
  std::exception_ptr elsewhere;
  try {
    throw std::logic_error("carried");
  } catch (...) {
    elsewhere = std::current_exception();
  }
  Collected carried;
  async::Run([elsewhere]() -> Status { std::rethrow_exception(elsewhere); }, carried.Handler());
  ASSERT_TRUE(WaitForLiveTasks(0));
  ASSERT_EQ(carried.Texts().size(), 1u);
  EXPECT_NE(carried.Texts()[0].find("carried stack: (where it was caught)\n"), std::string::npos)
      << carried.Texts()[0];
}

TEST_F(AsyncTest, HandlerThatThrowsGetsThePanicReport) {
  Collected seen;
  std::atomic<int> calls{0};
  ErrorHandler record = seen.Handler();
  async::Run([] { return Status(Unexpected("first")); },
             [&](const Error& err) {
               record(err);
               // Only the first call throws. The second call, which carries the report of that
               // throw, returns normally, so exactly two texts are expected.
               if (++calls == 1) throw std::logic_error("handler failed");
             });
  ASSERT_TRUE(WaitForLiveTasks(0));
  auto texts = seen.Texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "first");
  EXPECT_EQ(texts[1].rfind("async.Run panic recovered: handler failed stack: ", 0), 0u);
}

TEST_F(AsyncTest, DefaultHandlerLogsAtErrorLevel) {
  auto capture = std::make_shared<log::CaptureHandler>();
  log::ScopedHandler scoped(capture);
  async::Run([] { return Status(Unexpected("disk full")); });
  // The log entry is written while the task is live, so the capture is searched only after the
  // task has ended.
  ASSERT_TRUE(WaitForLiveTasks(0));
  auto entries = capture->Find("error in async run/retry");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, log::Level::kError);
  EXPECT_EQ(entries[0].AttrText("error"), "disk full");
}

TEST(IsErrorInSliceTest, MatchesMembersThroughWrapping) {
  const Error stop("stop"), other("other");
  EXPECT_TRUE(IsErrorInSlice(Error::Wrap("a", Error::Wrap("b", stop)), {other, stop}));
  // Matching goes by identity, not text: a separately made error that also reads "stop" is not a
  // member.
  EXPECT_FALSE(IsErrorInSlice(Error("stop"), {stop}));
  EXPECT_FALSE(IsErrorInSlice(stop, {}));
}

// ----------------------------------------------------------------- backoff

TEST(NextDelayTest, SchedulesOfTheSystemsSeries) {
  using std::chrono::microseconds;
  struct Row {
    const char* series;
    nanoseconds initial;
    double factor;
    nanoseconds max;
    std::vector<nanoseconds> waits;
  };
  // The first wait is the initial value even when it exceeds the maximum; the cap applies from the
  // second on. In the last row 10s comes first, then 20s is cut to 3s. For certificate renewal,
  // 10.125s x 1.5 = 15.1875s is cut to 15s, and the repeated last value shows that the cap holds.
  const std::vector<Row> rows = {
      {"deployment token", 5s, 2, 300s, {5s, 10s, 20s, 40s, 80s, 160s, 300s, 300s}},
      {"certificate renewal", 2s, 1.5, 15s, {2s, 3s, 4500ms, 6750ms, 10125ms, 15s, 15s}},
      {"cloud link start",
       5s,
       1.5,
       30s,
       {5s, 7500ms, 11250ms, 16875ms, microseconds(25312500), 30s, 30s}},
      {"summary upload", 1s, 2, 20s, {1s, 2s, 4s}},
      {"bandwidth report upload", 2s, 1.5, 5s, {2s, 3s, 4500ms}},
      {"overrides and account refresh", 15s, 2, 120s, {15s, 30s, 60s, 120s, 120s}},
      {"initial above max", 10s, 2, 3s, {10s, 3s, 3s}},
  };
  for (const Row& row : rows) {
    // NextDelay returns the current wait and moves the object to the next one, so each row needs a
    // fresh object.
    BackoffOptions opts(row.initial, row.max, row.factor);
    for (size_t i = 0; i < row.waits.size(); ++i) {
      EXPECT_EQ(opts.NextDelay(), row.waits[i]) << row.series << " wait " << i;
    }
  }
}

TEST(NextDelayTest, CutsTowardZeroToWholeNanoseconds) {
  BackoffOptions opts(nanoseconds(3), nanoseconds(100), 1.5);
  // Each step is cut before the next: 3, 4, 6, 9, 13 (not 3 x 1.5^4 = 15.19 -> 15).
  for (int64_t want : {3, 4, 6, 9, 13}) EXPECT_EQ(opts.NextDelay(), nanoseconds(want));
}

// A task that fails every time and counts its runs.
struct FailingTask {
  // Shared, so copies of this struct and the tasks made from it all add to one counter that the
  // test can read.
  std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);
  Error error{"attempt failed"};
  Task task() const {
    // The error is copied when task() is called, so a test that wants another error must set it
    // before that call.
    return [runs = runs, error = error] {
      ++*runs;
      return Status(Unexpected(error));
    };
  }
};

TEST_F(AsyncTest, BackoffWithZeroRetriesRunsOnce) {
  ManualClock clock;
  FailingTask failing;
  Collected seen;
  RunWithBackoff(ProcessTasks(), Background(), failing.task(), seen.Handler(), 0, BackoffOptions(1s, 10s, 2),
                 clock);
  ASSERT_TRUE(WaitForLiveTasks(0));
  EXPECT_EQ(*failing.runs, 1);
  EXPECT_EQ(seen.Texts().size(), 1u);
  // A timer left here would mean that the series had planned another attempt.
  EXPECT_EQ(clock.PendingTimers(), 0u) << "no wait after the last attempt";
}

TEST_F(AsyncTest, BackoffWithThreeRetriesWaitsGrowingCappedDelays) {
  ManualClock clock;
  FailingTask failing;
  Collected seen;
  // Three retries mean four attempts with three waits between them.
  RunWithBackoff(ProcessTasks(), Background(), failing.task(), seen.Handler(), 3, BackoffOptions(1s, 3s, 2), clock);
  const std::chrono::nanoseconds waits[] = {1s, 2s, 3s};  // 1, 1x2, 1x2x2 capped at 3
  for (int i = 0; i < 3; ++i) {
    // The attempt runs on another thread. Once its wait is registered, the attempt and its handler
    // call are over, so the counts below are settled and the clock can be moved.
    ASSERT_TRUE(clock.BlockUntilWaiters(1)) << "wait " << i;
    EXPECT_EQ(clock.NextTimerIn(), waits[i]) << "wait " << i;
    EXPECT_EQ(*failing.runs, i + 1);
    EXPECT_EQ(seen.Texts().size(), static_cast<size_t>(i + 1)) << "handler sees each failure";
    // Stopping 1ns short and then adding the last nanosecond pins down the exact moment at which
    // the wait ends.
    clock.Advance(waits[i] - 1ns);
    EXPECT_EQ(*failing.runs, i + 1) << "no attempt before the wait is over";
    clock.Advance(1ns);
  }
  // No timer follows the fourth attempt, so the end is seen through the live-task count and not
  // through the clock.
  ASSERT_TRUE(WaitForLiveTasks(0));
  EXPECT_EQ(*failing.runs, 4);
  EXPECT_EQ(seen.Texts().size(), 4u);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST_F(AsyncTest, BackoffStopsAtSuccessAndRetriesThrowingAttempts) {
  ManualClock clock;
  auto runs = std::make_shared<std::atomic<int>>(0);
  Collected seen;
  // A retry count of -1 does not end the series here; the success of the third attempt does.
  // Initial and maximum wait are both 1s, so every wait is over after the same advance.
  RunWithBackoff(
      ProcessTasks(), Background(),
      [runs]() -> Status {
        // Run 1 throws, run 2 returns an error and run 3 succeeds, which gives two waits and two
        // reports.
        const int n = ++*runs;
        if (n == 1) throw std::runtime_error("crash");
        if (n == 2) return Unexpected("fail");
        return Ok();
      },
      seen.Handler(), -1, BackoffOptions(1s, 1s, 2), clock);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(clock.BlockUntilWaiters(1));
    clock.Advance(1s);
  }
  ASSERT_TRUE(WaitForLiveTasks(0));
  EXPECT_EQ(*runs, 3);
  auto texts = seen.Texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].rfind("async.Run panic recovered: crash", 0), 0u);
  EXPECT_EQ(texts[1], "fail");
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST_F(AsyncTest, BackoffStopsOnAWrappedStopErrorAfterTheHandlerSawIt) {
  auto capture = std::make_shared<log::CaptureHandler>();
  log::ScopedHandler scoped(capture);
  ManualClock clock;
  const Error stop("device is already linked");
  FailingTask failing;
  // Must come before task() is called below, because the task takes its own copy of the error.
  failing.error = Error::Wrap("link", stop);
  Collected seen;
  // The matching stop error is second in the list and wrapped in the task's error, so the search
  // has to pass a non-matching entry and look through the wrapping.
  RunWithBackoff(ProcessTasks(), Background(), failing.task(), seen.Handler(), -1,
                 BackoffOptions(1s, 10s, 2, {Error("unrelated"), stop}), clock);
  ASSERT_TRUE(WaitForLiveTasks(0));
  EXPECT_EQ(*failing.runs, 1);
  ASSERT_EQ(seen.Errors().size(), 1u);
  EXPECT_TRUE(Is(seen.Errors()[0], stop));
  auto logs = capture->Find("Stopping retries due to matching stop error");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, log::Level::kDebug);
  EXPECT_EQ(logs[0].AttrText("error"), "link: device is already linked");
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST_F(AsyncTest, CancellingDuringAWaitEndsTheSeries) {
  auto capture = std::make_shared<log::CaptureHandler>();
  log::ScopedHandler scoped(capture);
  ManualClock clock;
  auto [ctx, cancel] = runtime::WithCancel(Background());
  FailingTask failing;
  RunWithBackoff(ProcessTasks(), ctx, failing.task(), nullptr, -1, BackoffOptions(5s, 300s, 2), clock);
  // Makes sure the cancel falls inside the wait, after exactly one attempt.
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  cancel();
  ASSERT_TRUE(WaitForLiveTasks(0));
  EXPECT_EQ(*failing.runs, 1);
  // The clock was never advanced, so the timer was removed by the cancel and did not fire.
  EXPECT_EQ(clock.PendingTimers(), 0u);
  auto logs = capture->Find("Stopping retries: context done");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].AttrText("error"), "context canceled");
  EXPECT_TRUE(capture->Find("error in async run/retry").empty())
      << "without a caller handler, failures are not reported";
}

// Attempts run as tasks of the owner's group; stopping the group ends the
// series at its next wait, and the pending wait may outlive the group object.
TEST_F(AsyncTest, BackoffInAGroupRunsThereAndEndsWithIt) {
  ManualClock clock;
  FailingTask failing;
  auto group = std::make_unique<TaskGroup>("owner");
  auto in_group = std::make_shared<std::atomic<size_t>>(0);
  // A plain pointer, because a shared owner inside the task would keep the group alive past the
  // reset below. The task uses it only while an attempt runs in the group.
  TaskGroup* g = group.get();
  Task task = [failing, in_group, g] {
    *in_group = g->Running();
    return failing.task()();
  };
  RunWithBackoff(*group, Background(), task, nullptr, -1, BackoffOptions(1s, 1s, 2), clock);
  // The first attempt is over at this point, so Stop finds no running task and only the timer
  // remains.
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  EXPECT_EQ(*in_group, 1u) << "the attempt counted in the owner's group";
  EXPECT_TRUE(group->Stop().Ok());
  group.reset();
  clock.Advance(1s);  // the wait fires after the group is gone
  ASSERT_TRUE(WaitForLiveTasks(0));
  // The count stays at 1: the timer fired, but the stopped group accepted no second attempt.
  EXPECT_EQ(*failing.runs, 1);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

// When no thread can be started, the failed attempt's report comes on the
// caller's thread; the wait before the next attempt is a clock callback, so
// the caller still returns at once (it once slept through every retry).
TEST_F(AsyncTest, BackoffReturnsAtOnceWhenNoThreadCanStart) {
  ManualClock clock;
  FailingTask failing;
  Collected seen;
  runtime::testing::SetThreadStartsFail(true);
  RunWithBackoff(ProcessTasks(), Background(), failing.task(), seen.Handler(), 3, BackoffOptions(1s, 10s, 2),
                 clock);
  // Thread starts must work again before the clock moves, or the second attempt would fail to
  // start as well.
  runtime::testing::SetThreadStartsFail(false);
  // The failure was reported on this thread before RunWithBackoff returned, so the text is read
  // without waiting.
  ASSERT_EQ(seen.Texts().size(), 1u);
  EXPECT_EQ(seen.Texts()[0].rfind("async.Run: cannot start thread", 0), 0u) << seen.Texts()[0];
  EXPECT_EQ(*failing.runs, 0);
  EXPECT_EQ(clock.NextTimerIn(), 1s) << "the retry waits on the clock, not on this thread";
  clock.Advance(1s);
  // The second attempt runs and fails too; the timer for its next wait shows that it has finished.
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  EXPECT_EQ(*failing.runs, 1) << "threads are back: the next attempt ran";
  // A pending wait is not a live task, so the count reaches zero although the series has retries
  // left.
  ASSERT_TRUE(WaitForLiveTasks(0));
}

// ---------------------------------------------------------------- TaskGroup

TEST_F(AsyncTest, TaskGroupStopCancelsJoinsAndRefusesLaterTasks) {
  TaskGroup group("workers");
  std::atomic<int> ended{0};
  for (int i = 0; i < 3; ++i) {
    group.Run("waiter", [&]() -> Status {
      // Blocks until Stop cancels the group's context, so the three tasks cannot end on their own
      // before the check below.
      group.Context().Wait();
      ++ended;
      return Ok();
    });
  }
  // A task counts from the moment Run accepts it, whether or not its thread has begun, so no
  // waiting is needed.
  EXPECT_EQ(group.Running(), 3u);
  StopReport report = group.Stop(10s);
  EXPECT_TRUE(report.Ok());
  EXPECT_EQ(ended.load(), 3) << "every task ended before Stop returned";
  EXPECT_EQ(group.Running(), 0u);

  Collected seen;
  group.Run("late", [] { return Ok(); }, seen.Handler());
  // A refused task's handler is called before Run returns, so the report can be read at once.
  ASSERT_EQ(seen.Texts().size(), 1u);
  EXPECT_EQ(seen.Texts()[0], "async.Run: task group workers is stopped");
}

TEST_F(AsyncTest, TaskGroupReportsTasksThatOutliveTheDeadlineAndJoinsThemLater) {
  // Declared outside the block and captured by value, because the task is still blocked on it
  // after the group is destroyed. Copies refer to the same channel.
  Chan<int> release(1);
  {
    TaskGroup group("stubborn");
    group.Run("ignores-cancel", [release]() -> Status {
      (void)release.Receive();  // does not watch the group's context
      return Ok();
    });
    group.Run("quick", [] { return Ok(); });
    // Leaves only the stubborn task running, so the report of unfinished tasks can name just that
    // one.
    ASSERT_TRUE(WaitForLiveTasks(1)) << "the quick task ends by itself";
    StopReport report = group.Stop(20ms);
    EXPECT_EQ(report.unfinished, std::vector<std::string>{"ignores-cancel"});
  }  // the group is gone; its straggler is still tracked
  EXPECT_EQ(LiveTasks(), 1u);
  // Lets the straggler end; otherwise TearDown would find it still running.
  release.TrySend(1);
  EXPECT_TRUE(WaitForLiveTasks(0));
}

TEST_F(AsyncTest, TaskGroupErrorsAndPanicsGoToTheHandler) {
  TaskGroup group("reporting");
  Collected seen;
  group.Run("fails", [] { return Status(Unexpected("broken")); }, seen.Handler());
  group.Run("throws", []() -> Status { throw std::runtime_error("boom"); }, seen.Handler());
  ASSERT_TRUE(group.Wait(10s));
  auto texts = seen.Texts();
  ASSERT_EQ(texts.size(), 2u);
  // The two tasks run side by side and may report in either order. Sorting puts "async..." before
  // "broken".
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts[0].rfind("async.Run panic recovered: boom stack: ", 0), 0u) << texts[0];
  EXPECT_EQ(texts[1], "broken");
}

// A component may be released (and its group stopped) by one of the group's
// own tasks; Stop must not wait for the task it runs on.
TEST_F(AsyncTest, TaskGroupStoppedFromItsOwnTaskDoesNotWaitForItself) {
  auto group = std::make_shared<TaskGroup>("self");
  Chan<StopReport> reported(1);
  std::shared_ptr<TaskGroup> held = group;
  group->Run("releaser", [&held, reported]() -> Status {
    // Sending is the task's last use of the group, so the test may drop its owners once it has
    // received the report. A good report means that the calling task is not listed as unfinished.
    reported.TrySend(held->Stop(10s));
    return Ok();
  });
  auto report = reported.Receive();
  ASSERT_TRUE(report.has_value());
  EXPECT_TRUE(report->Ok());
  held.reset();
  group.reset();
  EXPECT_TRUE(WaitForLiveTasks(0));
}

// ------------------------------------------------------------------ Errors

TEST(ErrorsTest, TextCountsAndReplaces) {
  auto errs = NewErrors();
  EXPECT_FALSE(errs->Any());
  // Index 2 is filled twice and the later error wins, while the empty entry at index 1 is not
  // stored, so the length is 2. The text numbers entries from 1, so indexes 0 and 2 appear as
  // error[1] and error[3].
  errs->Add(2, Error("stale"));
  errs->Add(0, Error("a"));
  errs->Add(1, std::nullopt);
  errs->Add(2, Error("b"));
  EXPECT_EQ(errs->Len(), 2);
  EXPECT_TRUE(errs->Any());
  Error err(errs);
  EXPECT_EQ(err.Message(), "2 error(s) occurred:\nerror[1]:\na\nerror[3]:\nb\n");
  // Added after err was built, yet counted through it, because err holds the same list and not a
  // copy.
  errs->Add(5, Error("late"));
  EXPECT_EQ(As<Errors>(err)->Len(), 3) << "shared by reference";
}

// ------------------------------------------------------------------ groups

TEST(GroupTest, ParallelRunsAllAtOnceAndIndexesFailures) {
  // Each task waits for the other two. Run one after another, the first would time out after 10 s
  // and return an error of its own.
  Rendezvous all(3);
  auto ok = [&]() -> Status {
    if (!all.Arrive()) return Unexpected("tasks did not run at the same time");
    return Ok();
  };
  auto fail_x = [&]() -> Status {
    all.Arrive();
    return Unexpected("x");
  };
  auto st = Parallel({ok, fail_x, ok});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "1 error(s) occurred:\nerror[2]:\nx\n");
  ASSERT_NE(As<Errors>(st.error()), nullptr);

  EXPECT_TRUE(Parallel({[] { return Ok(); }, [] { return Ok(); }}).has_value());
  EXPECT_TRUE(Parallel({}).has_value());

  auto thrown = Parallel({[] { return Ok(); }, []() -> Status { throw std::runtime_error("p"); }});
  ASSERT_FALSE(thrown.has_value());
  auto entries = As<Errors>(thrown.error())->Entries();
  ASSERT_EQ(entries.size(), 1u);
  // Keys are zero-based task positions, so the second task is at 1 here but would print as
  // error[2].
  EXPECT_EQ(entries.at(1).Message().rfind("async.Parallel panic recovered: p stack: ", 0), 0u);
}

TEST(GroupTest, WithConcurrencyLimitsRunningTasksAndStartsInOrder) {
  for (int limit : {1, 2}) {
    std::mutex mu;
    std::vector<int> started;
    int running = 0, max_running = 0;
    std::vector<Task> tasks;
    for (int i = 0; i < 6; ++i) {
      tasks.push_back([&, i]() -> Status {
        {
          std::lock_guard lock(mu);
          started.push_back(i);
          max_running = std::max(max_running, ++running);
        }
        // Gives other tasks a chance to overlap with this one before the running count drops, so
        // that a broken limit can show.
        std::this_thread::yield();
        std::lock_guard lock(mu);
        --running;
        // Only task 4 fails, printed as error[5]. Task 5 must still start, so a failure does not
        // stop the tasks behind it.
        return i == 4 ? Status(Unexpected("four")) : Ok();
      });
    }
    auto st = WithConcurrency(limit, tasks);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "1 error(s) occurred:\nerror[5]:\nfour\n");
    EXPECT_LE(max_running, limit);
    // With two tasks at once, they may reach the lock in either order, so the start order is
    // checked only for a limit of 1.
    if (limit == 1) {
      EXPECT_EQ(started, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    }
  }
  auto thrown = WithConcurrency(1, {[]() -> Status { throw std::runtime_error("w"); }});
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(As<Errors>(thrown.error())
                ->Entries()
                .at(0)
                .Message()
                .rfind("async.WithConcurrency panic recovered: w stack: ", 0),
            0u);
  EXPECT_TRUE(WithConcurrency(0, {[] { return Ok(); }}).has_value()) << "a limit below 1 is 1";
}

// First's tasks finish in an order the test controls: once all have
// started, a task waits until the tasks before it in that order have ended
// (a task's result is queued before its thread ends).
TEST_F(AsyncTest, FirstReturnsTheFirstSuccessNotTheFirstResult) {
  // Both tasks must be live before either counts; otherwise the second could see a count of 1
  // while the first had not yet started.
  Rendezvous started(2);
  auto r = First<int>({
      [&]() -> Expected<int> {
        started.Arrive();
        return Unexpected("fast failure");
      },
      [&]() -> Expected<int> {
        started.Arrive();
        WaitForLiveTasks(1);  // only this task is left
        return 7;
      },
  }, ProcessTasks());
  // The streamed message is evaluated only when the assertion fails, so error() is not called on a
  // result that holds a value.
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*r, 7);
}

TEST_F(AsyncTest, FirstIndexesFailuresInArrivalOrder) {
  Rendezvous started(3);
  auto r = First<std::string>({
      [&]() -> Expected<std::string> {
        started.Arrive();
        WaitForLiveTasks(1);
        return Unexpected("third to fail");
      },
      [&]() -> Expected<std::string> {
        started.Arrive();
        return Unexpected("first to fail");
      },
      [&]() -> Expected<std::string> {
        started.Arrive();
        // Waits for the second task to end, leaving two. When this one ends in turn, the count of
        // 1 releases the first task, so the arrival order is second, third, first.
        WaitForLiveTasks(2);
        throw std::runtime_error("second to fail");
      },
  }, ProcessTasks());
  ASSERT_FALSE(r.has_value());
  const Errors* errs = As<Errors>(r.error());
  ASSERT_NE(errs, nullptr);
  auto entries = errs->Entries();
  ASSERT_EQ(entries.size(), 3u);
  // Unlike in Parallel, the key is the order of arrival and not the task's position: entry 0 comes
  // from the second task in the list.
  EXPECT_EQ(entries.at(0).Message(), "first to fail");
  EXPECT_EQ(entries.at(1).Message().rfind("async.Run panic recovered: second to fail", 0), 0u);
  EXPECT_EQ(entries.at(2).Message(), "third to fail");

  // With no tasks there can be no success, so an empty list is a failure with zero errors, whereas
  // Parallel treats it as success.
  auto none = First<int>({}, ProcessTasks());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "0 error(s) occurred:\n");
}

// The losers of First are told to stop through their context.
TEST_F(AsyncTest, FirstCancelsTheLosers) {
  Chan<bool> loser_saw_cancel(1);
  auto r = First<int>(Background(), {
                                        [](const runtime::Context&) -> Expected<int> { return 1; },
                                        [loser_saw_cancel](const runtime::Context& ctx) -> Expected<int> {
                                          // Captured by value, since this task may still be
                                          // running after First has returned. WaitFor gives true
                                          // if the cancel arrives within 10 s, and that result is
                                          // what the test receives below.
                                          loser_saw_cancel.TrySend(ctx.WaitFor(10s));
                                          return 2;
                                        },
                                    },
                      ProcessTasks());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 1);
  EXPECT_EQ(loser_saw_cancel.Receive(), true);
  EXPECT_TRUE(WaitForLiveTasks(0));
}

}  // namespace
}  // namespace qel::async
