/*
 * Checks a JSON-like dynamic value type through its public interface: the kind each C++ literal
 * takes, deep equality, copy-on-write sharing, lookups and Go-style printing. The tests share no
 * state, so they can run alone or in any order. Numeric kinds count as part of a value's identity
 * throughout, which is why many checks name a kind and not just a number.
 */
#include "foundation/value/value.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "foundation/json/json.h"
#include "foundation/text/format.h"

namespace qel {
namespace {

TEST(ValueTest, KindsFromLiterals) {
  EXPECT_TRUE(Value().IsNull());
  EXPECT_TRUE(Value(nullptr).IsNull());
  EXPECT_TRUE(Value(true).IsBool());
  EXPECT_EQ(Value(7).kind(), Value::Kind::kInt);
  EXPECT_EQ(Value(0).kind(), Value::Kind::kInt);
  EXPECT_EQ(Value(int64_t{-7}).AsInt(), -7);
  EXPECT_EQ(Value(7u).kind(), Value::Kind::kUint);
  EXPECT_EQ(Value(2.5).AsDouble(), 2.5);
  // Plain widening would give about 0.10000000149, which differs from the double 0.1, so the
  // conversion has to go through the decimal text.
  EXPECT_EQ(Value(0.1f).AsDouble(), 0.1);  // the float's shortest digits
  EXPECT_EQ(Value("x").AsString(), "x");
  EXPECT_EQ(Value(std::string_view("y")).AsString(), "y");
  EXPECT_TRUE(Value(Value::Array{1, "a"}).IsArray());
  Value object{{"b", 2}, {"a", Value::Array{1, 2.5}}};
  ASSERT_TRUE(object.IsObject());
  EXPECT_EQ(object.AsObject().begin()->first, "a");  // byte order
  EXPECT_EQ(Value(std::vector<std::string>{"p", "q"}), Value(Value::Array{"p", "q"}));
  EXPECT_EQ(Value(std::map<std::string, int>{{"k", 1}}), Value({{"k", 1}}));
  // A null object pointer must become the null value, not an object with nothing behind it.
  EXPECT_TRUE(Value(std::shared_ptr<const ValueObject>()).IsNull());
}

TEST(ValueTest, DeepEqualityTellsNumericKindsApart) {
  EXPECT_NE(Value(1), Value(1.0));
  EXPECT_NE(Value(1), Value(1u));
  EXPECT_EQ(Value(1), Value(int64_t{1}));
  EXPECT_NE(Value(), Value(false));
  EXPECT_NE(Value(Value::Array{}), Value(Value::Object{}));
  Value a{{"m", Value{{"x", Value::Array{1, "s", Value()}}}}};
  Value b{{"m", Value{{"x", Value::Array{1, "s", Value()}}}}};
  EXPECT_EQ(a, b);
  // The new element is numerically equal to the old one; only its kind changes from int to double,
  // and that alone must break equality two levels down.
  b["m"]["x"].MutableArray()[0] = 1.0;
  EXPECT_NE(a, b);
  EXPECT_NE(Value({{"a", 1}}), Value({{"a", 1}, {"b", 2}}));
}

TEST(ValueTest, CopiesShareUntilChanged) {
  Value original{{"list", Value::Array{1, 2}}};
  Value copy = original;
  EXPECT_EQ(&copy.AsObject(), &original.AsObject());  // shared
  // This write has to detach both the outer object and the nested list, otherwise the original
  // would also show three elements.
  copy["list"].PushBack(3);
  copy["new"] = "n";
  EXPECT_EQ(original.Find("list")->size(), 2u);
  EXPECT_EQ(original.Find("new"), nullptr);
  EXPECT_EQ(copy.Find("list")->size(), 3u);

  Value built;
  built["a"]["b"] = 1;  // null becomes an object at each level
  EXPECT_EQ(built, Value({{"a", Value{{"b", 1}}}}));
  Value list;
  list.PushBack("x");
  EXPECT_EQ(list, Value(Value::Array{"x"}));
}

TEST(ValueTest, AccessorsAndLookups) {
  Value v{{"s", "text"}, {"n", 3}};
  EXPECT_EQ(v.Find("s")->AsString(), "text");
  EXPECT_EQ(v.Find("missing"), nullptr);
  // A lookup on a value that is not an object gives a null pointer instead of failing.
  EXPECT_EQ(Value(5).Find("s"), nullptr);
  ASSERT_NE(v.Find("n")->GetIf<int64_t>(), nullptr);
  EXPECT_EQ(v.Find("n")->GetIf<double>(), nullptr);
  EXPECT_EQ(v.Find("n")->NumberAsDouble(), 3.0);
  EXPECT_EQ(v.GetIf<Value::Object>()->size(), 2u);
  EXPECT_EQ(Value("x").GetIf<Value::Array>(), nullptr);
  EXPECT_EQ(v.size(), 2u);
  EXPECT_TRUE(Value(7).empty());
}

TEST(ValueTest, FormatsLikeGoAny) {
  // The keys go in as b, a, c, d but print sorted. 1e21 is where Go's %v changes to exponent form.
  Value v{{"b", Value::Array{"x", 2.5, Value()}}, {"a", 1}, {"c", 1e21}, {"d", true}};
  EXPECT_EQ(text::Sprintf("%v", v), "map[a:1 b:[x 2.5 <nil>] c:1e+21 d:true]");
  EXPECT_EQ(text::Sprintf("%v|%q|%d|%s", Value(), Value("q"), Value(42), Value(42)),
            "<nil>|\"q\"|42|%!s(int64=42)");
  EXPECT_EQ(text::Sprintf("%T %T %T %T %T", Value(), Value(1), Value(1.5), Value("s"), v),
            "<nil> int64 float64 string map[string]interface {}");
  EXPECT_EQ(text::Sprintf("%T", Value(Value::Array{})), "[]interface {}");
}

}  // namespace
}  // namespace qel
