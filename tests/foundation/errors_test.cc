#include "foundation/errors/error.h"

#include <gtest/gtest.h>

namespace qel {
namespace {

const Error kSentinel("override unchanged");

TEST(ErrorTest, WrapJoinsActionAndCause) {
  Error inner("connection refused");
  Error outer = Error::Wrap("dial", inner);
  EXPECT_EQ(outer.Message(), "dial: connection refused");
  ASSERT_NE(outer.Cause(), nullptr);
  EXPECT_EQ(outer.Cause()->Message(), "connection refused");
}

TEST(ErrorTest, IsFindsSentinelThroughAnyDepth) {
  Error e = kSentinel;
  for (int i = 0; i < 10; ++i) e = Error::Wrap("layer", e);
  EXPECT_TRUE(Is(e, kSentinel));
  // Same text is not the same error.
  EXPECT_FALSE(Is(e, Error("override unchanged")));
  EXPECT_FALSE(Is(Error("x"), kSentinel));
}

TEST(ErrorTest, ExpectedCarriesValueOrError) {
  auto half = [](int x) -> Expected<int> {
    if (x % 2) return Unexpected("odd");
    return x / 2;
  };
  EXPECT_EQ(half(4).value(), 2);
  EXPECT_EQ(half(3).error().Message(), "odd");
}

}  // namespace
}  // namespace qel
