/*
 * Gets the process's resident memory by reading /proc/self/status whole and scanning the text line
 * by line for one figure.
 */
#include "foundation/diagnostics/rss.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace qel::diagnostics {

Expected<uint64_t> ParseVmRSS(std::string_view status) {
  size_t pos = 0;
  while (pos < status.size()) {
    size_t end = status.find('\n', pos);
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(pos, end - pos);
    // After a last line without a newline this is size + 1, which still ends the loop.
    pos = end + 1;
    if (!line.starts_with("VmRSS:")) continue;
    line.remove_prefix(6);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    uint64_t kb = 0;
    auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), kb);
    // A missing number or one too large for 64 bits ends in the same error as a missing line. For
    // "VmRSS: 2048 kB", from_chars stops at the space and 2097152 is returned.
    if (ec != std::errc() || p == line.data()) break;
    return kb * 1024;  // the kernel counts in KiB ("kB")
  }
  return Unexpected("VmRSS not found in process status");
}

Expected<uint64_t> RSS() {
  std::ifstream in("/proc/self/status");
  if (!in) {
    return Unexpected(std::string("open /proc/self/status: ") + std::strerror(errno));
  }
  std::ostringstream text;
  text << in.rdbuf();
  return ParseVmRSS(text.str());
}

}  // namespace qel::diagnostics
