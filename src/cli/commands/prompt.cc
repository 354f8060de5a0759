/*
 * Reads one answer from the user, judges it, and formats times for display in the local zone.
 */
#include "cli/commands/prompt.h"

#include <cctype>
#include <chrono>

#include "foundation/calendar/calendar.h"

namespace qel::cli {

std::optional<LineRead> ReadLine(std::FILE* in) {
  LineRead line;
  while (true) {
    int c = std::fgetc(in);
    if (c == EOF) {
      // fgetc reports failure and end of input alike; ferror tells them apart, and text read
      // before a failure is dropped.
      if (std::ferror(in)) return std::nullopt;
      line.ended = true;
      return line;
    }
    if (c == '\n') return line;
    line.text.push_back(static_cast<char>(c));
  }
}

bool IsYes(const std::string& answer) {
  std::string_view trimmed = answer;
  // The casts keep bytes above 127 from reaching isspace as negative values, which is undefined. "
  // Y " trims to "Y" and passes; "yes" does not.
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) {
    trimmed.remove_prefix(1);
  }
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) {
    trimmed.remove_suffix(1);
  }
  return trimmed.size() == 1 && std::tolower(static_cast<unsigned char>(trimmed[0])) == 'y';
}

std::string MonthDayTime(runtime::WallTime t) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int64_t unix = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // The offset is taken at `t` itself, not now, so a time across a daylight-saving change shows
  // its own local hour.
  calendar::CivilTime c = calendar::CivilFromUnix(unix, calendar::LocalOffsetAt(unix));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s %02u %02u:%02u", kMonths[c.date.month - 1], c.date.day,
                c.hour, c.minute);
  return buf;
}

}  // namespace qel::cli
