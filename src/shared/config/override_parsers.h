// The value parsers of the override keys. Each takes one text of an override
// list, logs its own warning (process default logger, warn level) when the
// text does not parse or lies outside its bounds, and then returns no value:
// a bad override value never fails a configuration update, its field simply
// keeps what it had.
//
// Pure apart from the log records; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/errors/error.h"
#include "shared/config/types.h"

namespace qel::config {

// Exactly "true" or "false"; anything else warns "Invalid boolean value"
// ("value").
std::optional<bool> TryBoolean(std::string_view text);

// A duration in the notation of Duration's JSON text ("1h30m", "1.5s"; "0"
// alone is zero). Warns "Invalid time duration" ("value", "error") when it
// does not parse and "Time duration out of bounds" ("value", "min", "max")
// outside [min, max].
std::optional<std::chrono::nanoseconds> TryTime(std::string_view text, std::chrono::nanoseconds min,
                                                std::chrono::nanoseconds max);

// A decimal real number from 0 to 100. Warns "Invalid percent" ("value",
// "error") when it does not parse and "percent out of bounds" ("value")
// outside the range; NaN is out of bounds.
std::optional<double> TryPercent(std::string_view text);

// A base-10 signed 64-bit integer in [min, max]. Warns "Invalid integer value"
// ("value", "error") or "integer out of bounds" ("value", "min", "max").
std::optional<int64_t> TryInt(std::string_view text, int64_t min, int64_t max);

// "full", "minimal" and "none" as they are; "" gives "minimal" silently; any
// other text warns "Invalid identifiable level value, forcing minimal"
// ("value") and gives "minimal".
IdentifiableLevelType TryIdentifiableLevel(std::string_view text);

// Go's strconv.ParseFloat(text, 64): decimal and hexadecimal forms, "inf",
// "infinity" and "nan" in any case. Fails with `strconv.ParseFloat: parsing
// "x": invalid syntax` or `... value out of range`.
Expected<double> ParseFloat(std::string_view text);

}  // namespace qel::config
