/*
 * Reads small kernel text files and picks unsigned numbers out of them. ReadFile does the input
 * for ReadTrimmed and ReadNumber, while MeminfoBytes and ParseCpuTicks work on text the caller has
 * already read. All number conversion goes through ParseNumber, so its strictness applies
 * throughout. Nothing is kept between calls.
 */
#include "platform/hardware/linux/proc_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <limits>

namespace qel::hardware::linux_backend {

std::optional<std::string> ReadFile(const std::string& path, size_t limit) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  std::array<char, 4096> buf;
  for (;;) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A signal interrupted the read before any data arrived; trying again loses nothing.
      if (errno == EINTR) continue;
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
    // A read can overshoot the limit, so the excess is cut: with limit 256, a 300-byte file
    // arrives in one read and is resized to 256. The caller is not told of the cut.
    if (out.size() >= limit) {
      out.resize(limit);
      break;
    }
  }
  close(fd);
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  auto junk = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\0'; };
  while (!s.empty() && junk(s.front())) s.remove_prefix(1);
  while (!s.empty() && junk(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::string> ReadTrimmed(const std::string& path) {
  auto text = ReadFile(path, 4096);
  if (!text) return std::nullopt;
  std::string_view v = *text;
  if (auto nl = v.find('\n'); nl != std::string_view::npos) v = v.substr(0, nl);
  return std::string(TrimSpace(v));
}

std::optional<uint64_t> ParseNumber(std::string_view text, int base) {
  text = TrimSpace(text);
  // from_chars does not accept a prefix itself: "0x1f" becomes "1f", which gives 31.
  if (base == 16 && (text.starts_with("0x") || text.starts_with("0X"))) text.remove_prefix(2);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  // Refuses overflow, signs and trailing text: for "12 34" the conversion stops at the space,
  // short of the end, so the result is nullopt.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<uint64_t> ReadNumber(const std::string& path, int base) {
  auto text = ReadFile(path, 256);
  if (!text) return std::nullopt;
  return ParseNumber(*text, base);
}

std::optional<uint64_t> MeminfoBytes(std::string_view meminfo, std::string_view key) {
  size_t pos = 0;
  while (pos < meminfo.size()) {
    size_t end = meminfo.find('\n', pos);
    if (end == std::string_view::npos) end = meminfo.size();
    std::string_view line = meminfo.substr(pos, end - pos);
    pos = end + 1;
    // The colon must follow the key directly, so "Swap" does not match "SwapTotal:". The length
    // test comes first to keep the index in range.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
    std::string_view rest = TrimSpace(line.substr(key.size() + 1));
    uint64_t multiplier = 1;
    if (rest.ends_with("kB")) {
      multiplier = 1024;
      rest = TrimSpace(rest.substr(0, rest.size() - 2));
    }
    auto v = ParseNumber(rest);
    // Dividing the maximum avoids a product that wraps. "16 kB" passes and gives 16384.
    if (!v || *v > std::numeric_limits<uint64_t>::max() / multiplier) return std::nullopt;
    return *v * multiplier;
  }
  return std::nullopt;
}

bool ParseCpuTicks(std::string_view stat, uint64_t* busy, uint64_t* idle) {
  if (!stat.starts_with("cpu ")) return false;
  std::string_view line = stat.substr(0, stat.find('\n'));
  line.remove_prefix(4);
  // Zeroed so that columns absent from a shorter line count as 0. For "cpu  10 2 3 80 5 0 1 0"
  // busy is 10+2+3+0+1+0 = 16 and idle is 80+5 = 85.
  std::array<uint64_t, 8> f{};
  size_t count = 0;
  while (count < f.size()) {
    line = TrimSpace(line);
    if (line.empty()) break;
    size_t sp = line.find(' ');
    auto v = ParseNumber(line.substr(0, sp));
    if (!v) return false;
    f[count++] = *v;
    if (sp == std::string_view::npos) break;
    line.remove_prefix(sp);
  }
  if (count < 4) return false;  // user nice system idle are always there
  // user nice system idle iowait irq softirq steal
  *busy = f[0] + f[1] + f[2] + f[5] + f[6] + f[7];
  *idle = f[3] + f[4];
  return true;
}

}  // namespace qel::hardware::linux_backend
