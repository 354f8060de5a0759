// Duration: a span of time in recipes and configuration records, written in
// JSON as Go's duration text ("500ms", "1.5s", "1m30s").
//
// A plain value; copy freely between threads.
#pragma once

#include <chrono>
#include <compare>
#include <string>

#include "foundation/errors/error.h"

namespace qel {
class Value;
namespace json {
class Writer;
}
}  // namespace qel

namespace qel::config {

class Duration {
 public:
  constexpr Duration() = default;
  // Any std::chrono span converts implicitly (cut toward zero to nanoseconds).
  template <class Rep, class Period>
  constexpr Duration(std::chrono::duration<Rep, Period> d)  // NOLINT: a span is a Duration
      : ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}

  constexpr std::chrono::nanoseconds value() const { return ns_; }
  // Go's notation: "0s", "100ns", "2µs", "1.5ms", "1m30s", "1h0m0s".
  std::string String() const;

  // JSON out: the text of String(); zero is "0s" (never left out).
  void WriteJson(json::Writer& writer) const;
  // JSON in: a number is nanoseconds (fraction cut toward zero); a text is
  // parsed in Go's notation and fails with the parser's error ("time: missing
  // unit in duration \"5\""); anything else, null included, fails with
  // "invalid duration", as does a number outside the nanosecond range.
  Status ReadJson(const Value& value);

  friend constexpr auto operator<=>(const Duration&, const Duration&) = default;

 private:
  std::chrono::nanoseconds ns_{0};
};

}  // namespace qel::config
