// Fuzz target: the JSON reader on arbitrary bytes. Every input must parse or
// fail with an error, never crash, hang or allocate without bound. What
// parses must write, read back and write again to the same text (a whole
// double such as 1.0 comes back as an integer), Valid must agree with
// Parse, and decoding into a record with a field of every kind must either
// succeed or fail with an error whose text stays short.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json/decode.h"
#include "foundation/json/encode.h"
#include "foundation/json/parse.h"
#include "foundation/text/quote.h"

namespace fuzz {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

struct Inner {
  int64_t n = 0;
  std::string t;
  static constexpr auto kJsonFields =
      std::tuple{qel::json::Field("n", &Inner::n), qel::json::Field("t", &Inner::t)};
};

// One field of every kind the field tables support, under short keys that
// mutations find easily ("a".."q"; upper-case variants fold onto them).
struct Edge {
  bool b = false;
  int8_t i8 = 0;
  int64_t i64 = 0;
  uint16_t u16 = 0;
  uint64_t u64 = 0;
  float f32 = 0;
  double f64 = 0;
  std::string s;
  std::vector<uint8_t> raw;
  std::vector<int64_t> ints;
  std::map<std::string, double> m;
  std::optional<Inner> opt;
  std::shared_ptr<const Inner> ptr;
  std::vector<Inner> items;
  qel::Value any;
  std::chrono::milliseconds dur{};
  Inner in;
  static constexpr auto kJsonFields = std::tuple{
      qel::json::Field("a", &Edge::b),     qel::json::Field("b", &Edge::i8),
      qel::json::Field("c", &Edge::i64),   qel::json::Field("d", &Edge::u16),
      qel::json::Field("e", &Edge::u64),   qel::json::Field("f", &Edge::f32),
      qel::json::Field("g", &Edge::f64),   qel::json::Field("h", &Edge::s),
      qel::json::Field("i", &Edge::raw),   qel::json::Field("j", &Edge::ints),
      qel::json::Field("k", &Edge::m),     qel::json::Field("l", &Edge::opt),
      qel::json::Field("m", &Edge::ptr),   qel::json::Field("n", &Edge::items),
      qel::json::Field("o", &Edge::any),   qel::json::Field("p", &Edge::dur),
      qel::json::Embed(&Edge::in),
  };
};

}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = json::Parse(text);
  fuzz::Check(json::Valid(text) == value.has_value());
  if (!value) {
    // Syntax errors quote one character; a number out of range is cut.
    fuzz::Check(value.error().Message().size() < 2 * text::kMaxQuotedInput);
  } else {
    auto written = json::Marshal(*value);
    fuzz::Check(written.has_value());  // parsed numbers are always finite
    auto again = json::Parse(*written);
    fuzz::Check(again.has_value());
    auto rewritten = json::Marshal(*again);
    fuzz::Check(rewritten.has_value() && *rewritten == *written);
  }
  fuzz::Edge edge;
  auto status = json::Unmarshal(text, edge);
  if (!status) fuzz::Check(status.error().Message().size() < 2 * text::kMaxQuotedInput);
  return 0;
}
