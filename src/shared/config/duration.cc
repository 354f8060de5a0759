/*
 * Converts a Duration to and from its JSON form; ReadJson assigns ns_ only once a value has been
 * accepted, so a refused one leaves the earlier span in place.
 */
#include "shared/config/duration.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "foundation/json/writer.h"
#include "foundation/text/duration.h"
#include "foundation/value/value.h"

namespace qel::config {

std::string Duration::String() const { return text::FormatDuration(ns_); }

void Duration::WriteJson(json::Writer& writer) const { writer.String(String()); }

Status Duration::ReadJson(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kInt:
      ns_ = std::chrono::nanoseconds(value.AsInt());
      return {};
    case Value::Kind::kUint:
      // A larger value would turn negative in the signed count; the break leads to the shared
      // error below.
      if (value.AsUint() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) break;
      ns_ = std::chrono::nanoseconds(static_cast<int64_t>(value.AsUint()));
      return {};
    case Value::Kind::kDouble: {
      // A number beyond the int64 range has no defined conversion; refuse it
      // rather than store garbage.
      const double d = std::trunc(value.AsDouble());
      // The negated test also catches NaN, which fails both comparisons. The upper bound is strict
      // because 2^63 is one past the largest int64, while -2^63 still fits.
      if (!(d >= -0x1p63 && d < 0x1p63)) break;
      ns_ = std::chrono::nanoseconds(static_cast<int64_t>(d));
      return {};
    }
    case Value::Kind::kString: {
      auto parsed = text::ParseDuration(value.AsString());
      if (!parsed) return Unexpected(parsed.error());
      ns_ = *parsed;
      return {};
    }
    default:
      break;
  }
  return Unexpected("invalid duration");
}

}  // namespace qel::config
