// Small, allocation-light readers of /proc and sysfs files. Each returns
// nullopt when the file is missing, unreadable or malformed, never throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qel::hardware::linux_backend {

// The whole file (at most `limit` bytes), or nullopt when it cannot be read.
std::optional<std::string> ReadFile(const std::string& path, size_t limit = 64 * 1024);

// The file's first line, trimmed of white space and NUL bytes.
std::optional<std::string> ReadTrimmed(const std::string& path);

// The file's content as one unsigned decimal (or, with base 16, "0x"-prefixed
// hexadecimal) number.
std::optional<uint64_t> ReadNumber(const std::string& path, int base = 10);

// A decimal unsigned number that is the whole of `text` (white space
// trimmed).
std::optional<uint64_t> ParseNumber(std::string_view text, int base = 10);

// The value of "Key:   123 kB" in /proc/meminfo text, in bytes.
std::optional<uint64_t> MeminfoBytes(std::string_view meminfo, std::string_view key);

// Busy and idle ticks from the aggregate "cpu" line of /proc/stat text: busy
// is user + nice + system + irq + softirq + steal, idle is idle + iowait.
bool ParseCpuTicks(std::string_view stat, uint64_t* busy, uint64_t* idle);

std::string_view TrimSpace(std::string_view s);

}  // namespace qel::hardware::linux_backend
