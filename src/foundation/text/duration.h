// Durations in Go's text notation ("1h0m0s", "1.5s", "500ms", "2µs").
//
// Both functions are pure and may be called from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "foundation/errors/error.h"

namespace qel::text {

// The duration as Go's time.Duration.String writes it: "0s" for zero; below one
// second the largest fitting unit of ns, µs (U+00B5) and ms with a trimmed
// fraction ("1.5ms"); from one second up hours (when at least one), minutes
// (whenever hours are shown or at least one minute) and seconds with a trimmed
// fraction ("1m30s", "2m0s", "1h0m0s"); a leading '-' for negative spans.
std::string FormatDuration(std::chrono::nanoseconds d);
void AppendDuration(std::string& out, std::chrono::nanoseconds d);

// Parses Go's duration notation exactly as time.ParseDuration does: an
// optional sign, then one or more decimal numbers (with optional fraction),
// each followed by a unit of "ns", "us", "µs" (U+00B5 or U+03BC), "ms", "s",
// "m", "h"; a lone "0" is zero. Fails with Go's texts:
//   time: invalid duration "x"
//   time: missing unit in duration "1"
//   time: unknown unit "d" in duration "1d"
// (overflow of the signed 64-bit nanosecond range is an invalid duration).
// The quoting is Go's: non-ASCII and control bytes are written as \xNN.
Expected<std::chrono::nanoseconds> ParseDuration(std::string_view s);

}  // namespace qel::text
