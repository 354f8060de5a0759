/*
 * Checks a container that maps names to factory functions and hands out what they make as
 * std::any. CountingFactory gives each product a serial number and adds to a counter owned by the
 * test, so a test can tell which factory ran and how often. GetTyped then turns the std::any into
 * the wanted type or into an error, whose text is checked too.
 */
#include "foundation/container/container.h"

#include <gtest/gtest.h>

#include <any>
#include <memory>
#include <string>

#include "foundation/container/collector.h"

namespace qel::container {
namespace {

class FakeCollector final : public collectors::Collector {
 public:
  explicit FakeCollector(int serial) : serial_(serial) {}
  Status Collect(const runtime::Context&, runtime::Chan<events::Event>,
                 std::shared_ptr<collectors::Output>) override {
    return Ok();
  }
  Status Configure(const Value&) override { return Ok(); }
  std::string Version() const override { return "0.1.0-" + std::to_string(serial_); }

 private:
  int serial_;
};

FactoryFunction CountingFactory(int* calls) {
  return [calls](const Container&) -> std::any {
    // std::any remembers the exact type put in, so the pointer is converted to CollectorPtr first;
    // a shared pointer to FakeCollector would not match the type the tests ask for. The counter
    // goes up before use, so serials start at 1.
    return collectors::CollectorPtr(std::make_shared<FakeCollector>(++*calls));
  };
}

TEST(ContainerTest, RegisteringANameTwiceFailsAndKeepsTheFirstFactory) {
  Container container;
  int first_calls = 0;
  int second_calls = 0;
  ASSERT_TRUE(container.Register("bandwidth", CountingFactory(&first_calls)).has_value());
  auto again = container.Register("bandwidth", CountingFactory(&second_calls));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "factory already registered for bandwidth");

  auto product = GetTyped<collectors::CollectorPtr>(container, "bandwidth");
  ASSERT_TRUE(product.has_value()) << product.error().Message();
  EXPECT_EQ(first_calls, 1);
  EXPECT_EQ(second_calls, 0);
}

TEST(ContainerTest, EveryLookupRunsTheFactoryAgain) {
  Container container;
  int calls = 0;
  ASSERT_TRUE(container.Register("network", CountingFactory(&calls)).has_value());
  EXPECT_TRUE(container.IsAvailable("network"));
  auto a = GetTyped<collectors::CollectorPtr>(container, "network");
  auto b = GetTyped<collectors::CollectorPtr>(container, "network");
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(calls, 2);
  // Both pointers are still held here, so different addresses prove two objects and not one
  // address used again.
  EXPECT_NE(a->get(), b->get());
  EXPECT_EQ((*a)->Version(), "0.1.0-1");
  EXPECT_EQ((*b)->Version(), "0.1.0-2");
}

TEST(ContainerTest, FactoriesCanUseOtherProducts) {
  Container container;
  ASSERT_TRUE(container.Register("answer", [](const Container&) { return std::any(42); }));
  ASSERT_TRUE(container.Register("double", [](const Container& c) {
    // Looks up the other product when it runs, not when it is registered: 2 * 42 = 84. any_cast
    // throws if the result holds no int.
    return std::any(2 * std::any_cast<int>(c.Get("answer")));
  }));
  EXPECT_EQ(GetTyped<int>(container, "double").value_or(0), 84);
}

TEST(ContainerTest, MissingNamesAndWrongTypesAreErrors) {
  Container container;
  EXPECT_FALSE(container.IsAvailable("geoip"));
  EXPECT_FALSE(container.Get("geoip").has_value());
  auto missing = GetTyped<collectors::CollectorPtr>(container, "geoip");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "no factory registered for geoip");

  ASSERT_TRUE(
      container.Register("text", [](const Container&) { return std::any(std::string("x")); }));
  auto wrong = GetTyped<collectors::CollectorPtr>(container, "text");
  ASSERT_FALSE(wrong.has_value());
  // Only the start is compared, because the full type name of std::string differs between standard
  // libraries.
  EXPECT_TRUE(wrong.error().Message().starts_with("factory for text made a std::"))
      << wrong.error().Message();

  // A null factory is refused at registration, so the name stays unavailable.
  auto empty = container.Register("nothing", nullptr);
  ASSERT_FALSE(empty.has_value());
  EXPECT_FALSE(container.IsAvailable("nothing"));
}

}  // namespace
}  // namespace qel::container
