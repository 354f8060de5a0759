// The sensor-shaped runtime load, briefly: it runs, and stopping it joins
// every task within a second. Run under AddressSanitizer, the leak check at
// exit then finds everything released.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/sensor_load.h"
#include "foundation/async/run.h"

namespace qel::testing {
namespace {

TEST(RuntimeLoadTest, RunsAndStopsWithinASecond) {
  {
    SensorLoad load;
    load.Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(load.Stop(std::chrono::seconds(1)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_GT(load.Ticks(), 0u);
    EXPECT_GT(load.Received(), 0u);
  }
  EXPECT_TRUE(async::WaitForLiveTasks(0, std::chrono::seconds(5)));
}

}  // namespace
}  // namespace qel::testing
