#include "net/http/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace qel::http {
namespace {

TEST(WorkerPool, RunsEveryJobAndRefusesBeyondItsQueue) {
  std::atomic<int> ran{0};
  {
    WorkerPool pool("t", 4, 10000);
    for (int i = 0; i < 5000; ++i) ASSERT_TRUE(pool.TrySubmit([&] { ++ran; }));
    pool.Stop();
    EXPECT_FALSE(pool.TrySubmit([] {})) << "stopped";
  }
  EXPECT_EQ(ran.load(), 5000);

  WorkerPool pool("t", 1, 1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  ASSERT_TRUE(pool.TrySubmit([&] {
    started.set_value();
    released.wait();
  }));
  started.get_future().wait();
  EXPECT_TRUE(pool.TrySubmit([] {}));
  EXPECT_FALSE(pool.TrySubmit([] {})) << "one running, one queued: full";
  release.set_value();
  pool.Stop();  // before the promise the jobs refer to goes
}

TEST(WorkerPool, ASlowJobDoesNotHoldUpTheOthers) {
  WorkerPool pool("t", 3, 100);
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
      if (++ran == 50) all.set_value();
    }));
  }
  EXPECT_EQ(all.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  release.set_value();
  pool.Stop();
}

}  // namespace
}  // namespace qel::http
