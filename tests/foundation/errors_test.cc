#include "foundation/errors/error.h"
#include "foundation/errors/join.h"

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

// A joined error is found through either of its causes, each wrapped or
// wrapping further, and so is the error around it.
TEST(ErrorTest, WrapBothKeepsBothCausesIdentifiable) {
  const Error kFatal("fatal");
  const Error root("no route");
  Error joined = WrapBoth(kFatal, Error::Wrap("dial", root));
  EXPECT_EQ(joined.Message(), "fatal: dial: no route");
  Error outer = Error::Wrap("test", joined);
  for (const Error* e : {&joined, &outer}) {
    EXPECT_TRUE(Is(*e, kFatal));
    EXPECT_TRUE(Is(*e, root));
    EXPECT_FALSE(Is(*e, kSentinel));
  }
  // Nested on the first side as well.
  EXPECT_TRUE(Is(WrapBoth(Error::Wrap("a", kSentinel), Error("b")), kSentinel));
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
