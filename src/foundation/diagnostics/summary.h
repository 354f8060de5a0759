// DiagnosticsSummary: the sensor's self-diagnostics record - a time stamp,
// the process's memory figures and the sizes of its databases, all in KiB.
// It is the JSON body of the sensor API's diagnostics route, and it prints
// itself as one log record or as one comma-separated line.
//
// Plain values; Print may be called from any thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <tuple>

#include "foundation/errors/error.h"
#include "foundation/json/fields.h"
#include "foundation/qeltime/time.h"

namespace qel {
class Value;
}

namespace qel::diagnostics {

// A point in time whose JSON form is RFC 3339 text with fractional seconds
// (trailing zeros trimmed) and the zone: "2026-12-14T20:15:04.5Z".
struct Rfc3339Time {
  qeltime::Time time;

  void WriteJson(json::Writer& writer) const;
  // Reads such a text (any fraction, "Z" or a numeric offset); null leaves the
  // value as it is; anything else fails.
  Status ReadJson(const Value& token);
  friend bool operator==(const Rfc3339Time&, const Rfc3339Time&) = default;
};

// Parses RFC 3339 text ("2026-12-14T20:15:04.5+02:00").
Expected<qeltime::Time> ParseRfc3339(std::string_view text);
// RFC 3339 text with the fraction trimmed (none when zero), or with whole
// seconds only.
std::string FormatRfc3339(const qeltime::Time& t, bool whole_seconds = false);

struct DatabaseInfo {
  uint64_t SizeKB = 0;       // the database file
  uint64_t WALSizeKB = 0;    // its write-ahead log
  uint64_t CacheSizeKB = 0;  // its cache

  static constexpr std::string_view kTypeName = "diagnostics.DatabaseInfo";
  static constexpr auto kJsonFields = std::tuple{
      json::Field("size_kb", &DatabaseInfo::SizeKB),
      json::Field("wal_size_kb", &DatabaseInfo::WALSizeKB),
      json::Field("cache_size_kb", &DatabaseInfo::CacheSizeKB),
  };
  friend bool operator==(const DatabaseInfo&, const DatabaseInfo&) = default;
};

struct MemoryInfo {
  uint64_t SysKB = 0;           // obtained from the system by the allocator
  uint64_t HeapAllocKB = 0;     // heap in live use
  uint64_t HeapSysKB = 0;       // heap obtained from the system
  uint64_t HeapIdleKB = 0;      // heap not in use
  uint64_t HeapInuseKB = 0;     // heap in blocks that are in use
  uint64_t HeapReleasedKB = 0;  // heap returned to the system
  uint64_t RSSKB = 0;           // resident set size

  static constexpr std::string_view kTypeName = "diagnostics.MemoryInfo";
  static constexpr auto kJsonFields = std::tuple{
      json::Field("sys_kb", &MemoryInfo::SysKB),
      json::Field("heap_alloc_kb", &MemoryInfo::HeapAllocKB),
      json::Field("heap_sys_kb", &MemoryInfo::HeapSysKB),
      json::Field("heap_idle_kb", &MemoryInfo::HeapIdleKB),
      json::Field("heap_inuse_kb", &MemoryInfo::HeapInuseKB),
      json::Field("heap_released_kb", &MemoryInfo::HeapReleasedKB),
      json::Field("rss_kb", &MemoryInfo::RSSKB),
  };
  friend bool operator==(const MemoryInfo&, const MemoryInfo&) = default;
};

struct DiagnosticsSummary {
  Rfc3339Time Timestamp;
  // By database name; "main" and "cachedb" are the ones that count.
  std::map<std::string, DatabaseInfo> Databases;
  MemoryInfo Memory;

  static constexpr std::string_view kTypeName = "diagnostics.DiagnosticsSummary";
  static constexpr auto kJsonFields = std::tuple{
      json::Field("timestamp", &DiagnosticsSummary::Timestamp),
      json::Field("databases", &DiagnosticsSummary::Databases),
      json::Field("memory", &DiagnosticsSummary::Memory),
  };

  // "log": one info record "diagnostics summary" with the attributes rss,
  // sys_kb, heap_alloc_kb, heap_sys_kb, heap_idle_kb, heap_inuse_kb,
  // heap_released_kb, main_db_kb, main_db_cache_kb, cache_db_kb,
  // cache_db_cache_kb. "csv": one line to `out` in the columns of
  // DiagnosticsSummaryCSVHeader, values separated by ", ". Any other format
  // (compared exactly) prints nothing.
  void Print(std::string_view format, std::FILE* out = stdout) const;
  // The "csv" line, ending in "\n".
  std::string CsvLine() const;
};

// "timestamp,rss,sys_kb,heap_alloc_kb,heap_sys_kb,heap_idle_kb,heap_inuse_kb,
// heap_released_kb,main_db,main_db_cache,cache_db,cache_db_cache" (one line,
// no line end).
std::string DiagnosticsSummaryCSVHeader();

// The memory figures of this process: the allocator's statistics (glibc
// mallinfo2; zero where it offers none) and the resident set size. Any thread.
MemoryInfo ReadMemoryInfo();

}  // namespace qel::diagnostics
