/*
 * Checks that Below and DurationBelow scale a draw from [0, 1) to their bound, with exact results
 * from an injected draw and range checks on the process-wide source.
 */
#include "foundation/random/random.h"

#include <gtest/gtest.h>

namespace qel::random {
namespace {

TEST(RandomTest, DrawsStayBelowTheirBoundForEveryInjectedValue) {
  struct Row {
    double u;
    int64_t n, want;
  } rows[] = {
      {0.0, 10, 0},
      {0.5, 10, 5},
      {0.9999999999999999, 10, 9},
      {0.5, 0, 0},
      {0.5, -3, 0},
  };
  // The draw just under 1 must still give 9.
  for (const Row& r : rows) {
    EXPECT_EQ(Below(r.n, [&] { return r.u; }), r.want) << r.u << " " << r.n;
  }
  EXPECT_EQ(DurationBelow(std::chrono::seconds(2), [] { return 0.25; }),
            std::chrono::milliseconds(500));
  for (int i = 0; i < 1000; ++i) {
    const double u = Process();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
    ASSERT_LT(Below(7), 7);
  }
}

}  // namespace
}  // namespace qel::random
