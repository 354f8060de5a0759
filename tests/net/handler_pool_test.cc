/*
 * Exercises runtime::Executor as a bounded queue served by a fixed number of workers: which jobs
 * it accepts, that accepted ones run, and that a stuck one does not hold back the rest. A job that
 * must block announces its start through one promise and waits for another, so the order does not
 * depend on timing.
 */
#include "foundation/runtime/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace qel::http {
namespace {

TEST(HandlerPool, RunsEveryJobAndRefusesBeyondItsQueue) {
  std::atomic<int> ran{0};
  {
    runtime::Executor pool({.threads = 4, .queue_capacity = 10000, .name = "t"});
    for (int i = 0; i < 5000; ++i) ASSERT_TRUE(pool.TrySubmit([&] { ++ran; }));
    pool.Shutdown();
    EXPECT_FALSE(pool.TrySubmit([] {})) << "stopped";
  }
  EXPECT_EQ(ran.load(), 5000);

  runtime::Executor pool({.threads = 1, .queue_capacity = 1, .name = "t"});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  ASSERT_TRUE(pool.TrySubmit([&] {
    started.set_value();
    released.wait();
  }));
  // Once the job has started it no longer occupies the queue's single place; without this wait the
  // next submit could be refused.
  started.get_future().wait();
  EXPECT_TRUE(pool.TrySubmit([] {}));
  EXPECT_FALSE(pool.TrySubmit([] {})) << "one running, one queued: full";
  release.set_value();
  pool.Shutdown();  // before the promise the jobs refer to goes
}

TEST(HandlerPool, ASlowJobDoesNotHoldUpTheOthers) {
  runtime::Executor pool({.threads = 3, .queue_capacity = 100, .name = "t"});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  ASSERT_TRUE(pool.TrySubmit([&] {
    started.set_value();
    released.wait();
  }));
  started.get_future().wait();
  // Queued in a burst behind the stuck one: idle workers must take them.
  std::atomic<int> ran{0};
  std::promise<void> all;
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(pool.TrySubmit([&] {
      // The atomic increment gives each job its own number, so exactly one sees 50. A second
      // set_value would throw.
      if (++ran == 50) all.set_value();
    }));
  }
  // An EXPECT, so that a timeout still reaches the release and Shutdown while the locals captured
  // by the jobs exist.
  EXPECT_EQ(all.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  release.set_value();
  pool.Shutdown();
}

}  // namespace
}  // namespace qel::http
