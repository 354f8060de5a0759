// Small terminal helpers the commands share: reading a confirmation and
// showing a time the way the commands print expiries.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "foundation/runtime/clock.h"

namespace qel::cli {

// One line read from `in`, without its line end. At the end of input the
// text read so far is returned with `ended` set; a read error gives nullopt.
struct LineRead {
  std::string text;
  bool ended = false;  // end of input before a line end
};
std::optional<LineRead> ReadLine(std::FILE* in);

// True when the answer, trimmed of white space and lower-cased, is "y".
bool IsYes(const std::string& answer);

// "Mar 05 14:07": month, two-digit day and 24-hour time in the local zone.
std::string MonthDayTime(runtime::WallTime t);

}  // namespace qel::cli
