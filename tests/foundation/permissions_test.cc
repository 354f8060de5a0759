/*
 * Checks that a null policy reads as the default state, and that replacing a policy's state while
 * another thread reads it shows the reader only states that were stored.
 */
#include "foundation/permissions/permissions.h"

#include <thread>

#include <gtest/gtest.h>

namespace qel::permissions {
namespace {

TEST(PermissionsTest, AbsentPolicyAllowsEverything) {
  EXPECT_EQ(Get(nullptr), State{});
  EXPECT_FALSE(Get(nullptr).DisableLocalNetwork);
  EXPECT_FALSE(Get(nullptr).DisableLocationRequest);
}

TEST(PermissionsTest, SetSwapsWhileReadersRead) {
  auto policy = NewPolicy(State{true, true});
  EXPECT_EQ(Get(policy), (State{true, true}));
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      State s = policy->Get();
      // Every state ever stored keeps location requests disabled.
      ASSERT_TRUE(s.DisableLocationRequest);
    }
  });
  // The last round has i = 999, which is odd, so the final state is {true, false}.
  for (int i = 0; i < 1000; ++i) policy->Set(State{true, i % 2 == 0});
  stop = true;
  reader.join();
  EXPECT_EQ(policy->Get(), (State{true, false}));
}

}  // namespace
}  // namespace qel::permissions
