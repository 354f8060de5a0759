#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/text/duration.h"
#include "foundation/text/float_format.h"
#include "foundation/text/format.h"
#include "foundation/text/quote.h"

namespace qel::widgets {
struct Gadget {};
struct Named {
  static constexpr std::string_view kTypeName = "config.Recipe";
};
struct Level {
  int n = 0;
  std::string String() const { return "level-" + std::to_string(n); }
};
}  // namespace qel::widgets

namespace qel::text {
namespace {

using std::chrono::nanoseconds;
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(DurationTest, FormatsLikeGo) {
  const struct {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1100, "1.1\u00b5s"},
      {2'200'000, "2.2ms"},
      {500'000'000, "500ms"},
      {1'500'000'000, "1.5s"},
      {3'300'000'000, "3.3s"},
      {90'000'000'000, "1m30s"},
      {120'000'000'000, "2m0s"},
      {3'600'000'000'000, "1h0m0s"},
      {4 * 60'000'000'000 + 5'001'000'000, "4m5.001s"},
      {5 * 3'600'000'000'000 + 6 * 60'000'000'000 + 7'001'000'000, "5h6m7.001s"},
      {8 * 60'000'000'000 + 1, "8m0.000000001s"},
      {1000, "1\u00b5s"},
      {-90'000'000'000, "-1m30s"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.want) << c.ns;
  }
}

TEST(DurationTest, ParsesLikeGo) {
  constexpr int64_t kMs = 1'000'000;
  constexpr int64_t kS = 1'000'000'000;
  const struct {
    const char* text;
    int64_t want;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"5s", 5 * kS},
      {"-5s", -5 * kS},
      {"+5s", 5 * kS},
      {"1.5s", 1500 * kMs},
      {"5.s", 5 * kS},
      {".5s", 500 * kMs},
      {"1.0040s", kS + 4 * kMs},
      {"10ns", 10},
      {"11us", 11'000},
      {"12\u00b5s", 12'000},
      {"12\u03bcs", 12'000},
      {"500ms", 500 * kMs},
      {"15m", 15 * 60 * kS},
      {"16h", 16 * 3600 * kS},
      {"1m30s", 90 * kS},
      {"10.5s4m", 4 * 60 * kS + 10 * kS + 500 * kMs},
      {"-2m3.4s", -(2 * 60 * kS + 3400 * kMs)},
      {"1h2m3s4ms5us6ns", 3600 * kS + 2 * 60 * kS + 3 * kS + 4 * kMs + 5000 + 6},
      {"0.3333333333333333333h", 20 * 60 * kS},
      {"9007199254740993ns", (int64_t{1} << 53) + 1},
      {"9223372036854775807ns", kMax},
      {"9223372036854775.807us", kMax},
      {"-9223372036854775808ns", kMin},
      {"-2562047h47m16.854775808s", kMin},
      {"0.830103483285477580700h", 49 * 60 * kS + 48 * kS + 372539827},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(got->count(), c.want) << c.text;
  }
}

TEST(DurationTest, RoundTrips) {
  for (const char* text : {"1.5s", "1m30s", "2m0s", "1h0m0s", "0s", "1\u00b5s", "500ms", "100ns"}) {
    auto d = ParseDuration(text);
    ASSERT_TRUE(d.has_value()) << text;
    EXPECT_EQ(FormatDuration(*d), text);
  }
}

TEST(DurationTest, ErrorsHaveGoTexts) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"x", R"(time: invalid duration "x")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"-", R"(time: invalid duration "-")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1.5sx", R"(time: unknown unit "sx" in duration "1.5sx")"},
      {"\xff"
       "ff",
       R"(time: invalid duration "\xffff")"},
      {"1\u00b5", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      {"a\"b", R"(time: invalid duration "a\"b")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(QuoteTest, MatchesStrconvQuote) {
  const struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"hello", R"("hello")"},
      {"\a\b\f\r\n\t\v", R"("\a\b\f\r\n\t\v")"},
      {"\\\"", R"("\\\"")"},
      {"abc\xff"
       "def",
       R"("abc\xffdef")"},
      {"\xc3", R"("\xc3")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\u263a \U0001F600", "\"\u263a \U0001F600\""},
      {"\U0010ffff", R"("\U0010ffff")"},
      {std::string("\x00\x04", 2), R"("\x00\x04")"},
      {"\x7f", R"("\x7f")"},
      {"!\u00a0!\u2000!\u3000!\u2028", R"("!\u00a0!\u2000!\u3000!\u2028")"},
      {"\ufeff\u200b", R"("\ufeff\u200b")"},
      {"caf\u00e9 \u00b5", "\"caf\u00e9 \u00b5\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(FloatFormatTest, MatchesStrconv) {
  const struct {
    double v;
    char fmt;
    int prec;
    int bits;
    const char* want;
  } cases[] = {
      {1e6, 'g', -1, 64, "1e+06"},
      {123456, 'g', -1, 64, "123456"},
      {1234567, 'g', -1, 64, "1.234567e+06"},
      {0.1, 'g', -1, 64, "0.1"},
      {3, 'g', -1, 64, "3"},
      {1e21, 'g', -1, 64, "1e+21"},
      {1e-5, 'g', -1, 64, "1e-05"},
      {0.0001, 'g', -1, 64, "0.0001"},
      {-0.0, 'g', -1, 64, "-0"},
      {0, 'e', -1, 64, "0e+00"},
      {static_cast<float>(0.1), 'g', -1, 32, "0.1"},
      {static_cast<float>(0.1), 'g', -1, 64, "0.10000000149011612"},
      {1.0 / 3, 'f', -1, 64, "0.3333333333333333"},
      {1e20, 'f', -1, 64, "100000000000000000000"},
      {5e-324, 'g', -1, 64, "5e-324"},
      {1234.5678, 'e', 6, 64, "1.234568e+03"},
      {1234.5678, 'E', 2, 64, "1.23E+03"},
      {1234.0, 'g', 3, 64, "1.23e+03"},
      {1.0, 'g', 3, 64, "1"},
      {0.0001234, 'g', 5, 64, "0.0001234"},
      {100000, 'g', 5, 64, "1e+05"},
      {0.125, 'f', 2, 64, "0.12"},
      {0.375, 'f', 2, 64, "0.38"},
      {2.675, 'f', 2, 64, "2.67"},
      {std::nan(""), 'g', -1, 64, "NaN"},
      {-std::numeric_limits<double>::infinity(), 'g', -1, 64, "-Inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloat(c.v, c.fmt, c.prec, c.bits), c.want) << c.want;
  }
}

TEST(SprintfTest, VerbsOnScalars) {
  EXPECT_EQ(Sprintf("%d|%v|%5d|%-5d|%05d|%+d", 42, 42, 42, 42, -42, 5),
            "42|42|   42|42   |-0042|+5");
  EXPECT_EQ(Sprintf("%x %X %04x %#x %x", 255, 255, 10, 255, -255), "ff FF 000a 0xff -ff");
  EXPECT_EQ(Sprintf("%b %o %c %U %q", 5, 8, 65, 0x1F600, 'x'), "101 10 A U+1F600 'x'");
  EXPECT_EQ(Sprintf("%d", uint64_t{18446744073709551615u}), "18446744073709551615");
  EXPECT_EQ(Sprintf("%d", int64_t{kMin}), "-9223372036854775808");
  EXPECT_EQ(Sprintf("%.2f|%8.3f|%e|%g|%v|%v", 1.005, 3.14159, 1234.5678, 1e6, 0.1, 1e21),
            "1.00|   3.142|1.234568e+03|1e+06|0.1|1e+21");
  EXPECT_EQ(Sprintf("%v %v %.1f %v", 3.0, static_cast<float>(0.1), 0.25, std::nan("")),
            "3 0.1 0.2 NaN");
  EXPECT_EQ(Sprintf("%v %t", true, false), "true false");
  EXPECT_EQ(Sprintf("%s|%q|%5s|%-5s|%.1s|%x", "hi", "hi\n", "ab", "ab", "\u65e5\u672c", "hi"),
            "hi|\"hi\\n\"|   ab|ab   |\u65e5|6869");
  EXPECT_EQ(Sprintf("%s %s", std::string("a"), std::string_view("b")), "a b");
  EXPECT_EQ(Sprintf("100%%"), "100%");
}

TEST(SprintfTest, CompositesAndMethods) {
  EXPECT_EQ(Sprintf("%v", std::vector<int>{1, 2, 3}), "[1 2 3]");
  EXPECT_EQ(Sprintf("%q", std::vector<std::string>{"a", "b"}), R"(["a" "b"])");
  EXPECT_EQ(Sprintf("%v", std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]");
  EXPECT_EQ(Sprintf("%v", std::map<std::string, std::vector<int>>{}), "map[]");
  EXPECT_EQ(Sprintf("%v %v", std::optional<int>(), std::optional<int>(7)), "<nil> 7");
  EXPECT_EQ(Sprintf("%v", std::shared_ptr<int>()), "<nil>");
  EXPECT_EQ(Sprintf("%v|%s|%d", std::chrono::milliseconds(1500), nanoseconds(90'000'000'000),
                    std::chrono::milliseconds(1500)),
            "1.5s|1m30s|1500000000");
  EXPECT_EQ(Sprintf("%v %s %q", widgets::Level{3}, widgets::Level{4}, widgets::Level{5}),
            "level-3 level-4 \"level-5\"");
  EXPECT_EQ(Sprintf("%v: %s", Error("boom"), Error("bang")), "boom: bang");
}

TEST(SprintfTest, TypeNames) {
  EXPECT_EQ(Sprintf("%T %T %T %T %T %T", 1, int64_t{1}, 1.0, 1.0f, "s", true),
            "int int64 float64 float32 string bool");
  EXPECT_EQ(Sprintf("%T %T", std::vector<std::string>{}, std::map<std::string, int>{}),
            "[]string map[string]int");
  EXPECT_EQ(Sprintf("%T %T", Error("x"), Error("y", Error("x"))),
            "*errors.errorString *fmt.wrapError");
  EXPECT_EQ(Sprintf("%T %T", nanoseconds(1), std::optional<int64_t>()), "time.Duration *int64");
  EXPECT_EQ(TypeNameOf<widgets::Gadget>(), "widgets.Gadget");
  EXPECT_EQ(TypeNameOf<widgets::Named>(), "config.Recipe");
}

TEST(SprintfTest, BadVerbsMissingAndExtraArguments) {
  EXPECT_EQ(Sprintf("%d", "x"), "%!d(string=x)");
  EXPECT_EQ(Sprintf("%s", 5), "%!s(int=5)");
  EXPECT_EQ(Sprintf("%d %d", 1), "1 %!d(MISSING)");
  EXPECT_EQ(Sprintf("hi", 1, "a"), "hi%!(EXTRA int=1, string=a)");
  EXPECT_EQ(Sprintf("50%"), "50%!(NOVERB)");
  EXPECT_EQ(Sprintf("%w", Error("e")), "%!w(*errors.errorString=e)");
}

TEST(ErrorfTest, WrapsTheW) {
  const Error cause("override unchanged");
  Error err = Errorf("applying %s: %w", "layer", cause);
  EXPECT_EQ(err.Message(), "applying layer: override unchanged");
  EXPECT_TRUE(Is(err, cause));
  EXPECT_EQ(err.TypeName(), "*fmt.wrapError");

  Error plain = Errorf("count %d: %v", 3, cause);
  EXPECT_EQ(plain.Message(), "count 3: override unchanged");
  EXPECT_FALSE(Is(plain, cause));
  EXPECT_EQ(plain.TypeName(), "*errors.errorString");

  Error not_error = Errorf("bad %w", "text");
  EXPECT_EQ(not_error.Message(), "bad %!w(string=text)");
  EXPECT_EQ(not_error.Cause(), nullptr);

  // Go 1.19 wraps one error only: a second %w is a bad verb and nothing is wrapped.
  Error twice = Errorf("%w and %w", cause, Error("other"));
  EXPECT_EQ(twice.Message(), "override unchanged and %!w(*errors.errorString=other)");
  EXPECT_FALSE(Is(twice, cause));
}

}  // namespace
}  // namespace qel::text
