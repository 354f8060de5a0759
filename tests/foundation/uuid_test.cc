#include "foundation/events/uuid.h"

#include <set>

#include <gtest/gtest.h>

namespace qel::events {
namespace {

TEST(UUIDTest, Version7LayoutAndText) {
  auto u = NewUUIDAt(0x0123456789ab);
  ASSERT_TRUE(u);
  std::string s = u->String();
  ASSERT_EQ(s.size(), 36u);
  EXPECT_EQ(s.substr(0, 13), "01234567-89ab");
  EXPECT_EQ(s[14], '7');                                  // version
  EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos);  // variant 10xx
  auto back = UUIDBytes::Parse(s);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *u);
}

TEST(UUIDTest, SameMillisecondStaysOrdered) {
  std::vector<UUIDBytes> ids;
  for (int i = 0; i < 1000; ++i) ids.push_back(*NewUUIDAt(1700000000000));
  for (size_t i = 1; i < ids.size(); ++i) EXPECT_LT(ids[i - 1], ids[i]);
  std::set<std::string> unique;
  for (int i = 0; i < 1000; ++i) unique.insert(NewUUID().String());
  EXPECT_EQ(unique.size(), 1000u);
}

TEST(UUIDTest, ParseRejectsMalformedText) {
  for (std::string_view bad : {"", "0123", "01234567-89ab-7def-8123-456789abcdeg",
                               "0123456789ab-7def-8123-456789abcdef--",
                               "01234567+89ab-7def-8123-456789abcdef"}) {
    EXPECT_FALSE(UUIDBytes::Parse(bad)) << bad;
  }
  EXPECT_TRUE(UUIDBytes::Parse("{01234567-89AB-7DEF-8123-456789ABCDEF}"));
  EXPECT_TRUE(UUIDBytes().IsNil());
}

}  // namespace
}  // namespace qel::events
