/*
 * Turns a diagnostics record into its log, CSV and time stamp texts, and gathers the memory
 * figures that go into it. CsvLine and the log branch of Print both reduce the database map
 * through Figures, so the two outputs agree. Time stamps go through one parser and one formatter;
 * JSON keeps their fraction while the CSV line drops it.
 */
#include "foundation/diagnostics/summary.h"

#include <malloc.h>

#include "foundation/calendar/calendar.h"
#include "foundation/diagnostics/rss.h"
#include "foundation/json/writer.h"
#include "foundation/log/handlers.h"
#include "foundation/log/log.h"
#include "foundation/text/format.h"
#include "foundation/value/value.h"

namespace qel::diagnostics {
namespace {

struct DbFigures {
  uint64_t main_db = 0, main_db_cache = 0, cache_db = 0, cache_db_cache = 0;
};

// Reduces the map to two databases; others are ignored and a missing one leaves zeros. With size
// 100, log 20 and cache 8, "main" gives 120 and 8, while "cachedb" gives 128 and 8.
DbFigures Figures(const std::map<std::string, DatabaseInfo>& dbs) {
  DbFigures f;
  if (auto it = dbs.find("main"); it != dbs.end()) {
    f.main_db = it->second.SizeKB + it->second.WALSizeKB;
    f.main_db_cache = it->second.CacheSizeKB;
  }
  if (auto it = dbs.find("cachedb"); it != dbs.end()) {
    // The cache database's cache counts in its size as well.
    f.cache_db = it->second.SizeKB + it->second.WALSizeKB + it->second.CacheSizeKB;
    f.cache_db_cache = it->second.CacheSizeKB;
  }
  return f;
}

}  // namespace

Expected<qeltime::Time> ParseRfc3339(std::string_view s) {
  Expected<calendar::Parsed> parsed = calendar::ParseRfc3339(s);
  if (!parsed) return Unexpected(parsed.error());
  // The offset goes along with the instant, so formatting the result later can use the zone that
  // was read.
  return qeltime::Time::FromUnixInZone(parsed->unix_seconds, parsed->nanos, parsed->offset_seconds,
                                       parsed->utc);
}

std::string FormatRfc3339(const qeltime::Time& t, bool whole_seconds) {
  std::string out;
  calendar::AppendRfc3339(out, t.Unix(), t.Nanosecond(), t.IsUTC() ? 0 : t.ZoneOffsetSeconds(),
                          whole_seconds ? calendar::Digits::kSeconds : calendar::Digits::kNano);
  return out;
}

void Rfc3339Time::WriteJson(json::Writer& writer) const { writer.String(FormatRfc3339(time)); }

Status Rfc3339Time::ReadJson(const Value& token) {
  if (token.IsNull()) return Ok();
  if (!token.IsString()) return Unexpected("Time.UnmarshalJSON: input is not a JSON string");
  Expected<qeltime::Time> t = ParseRfc3339(token.AsString());
  if (!t) return std::unexpected(t.error());
  // Assigned only after a successful parse, so a failed read keeps the earlier time.
  time = *t;
  return Ok();
}

std::string DiagnosticsSummaryCSVHeader() {
  return "timestamp,rss,sys_kb,heap_alloc_kb,heap_sys_kb,heap_idle_kb,heap_inuse_kb,"
         "heap_released_kb,main_db,main_db_cache,cache_db,cache_db_cache";
}

std::string DiagnosticsSummary::CsvLine() const {
  const DbFigures f = Figures(Databases);
  const MemoryInfo& m = Memory;
  std::string line = FormatRfc3339(Timestamp.time, /*whole_seconds=*/true);
  // The values carry no names: their order must match DiagnosticsSummaryCSVHeader, and a new
  // column has to be added in both places.
  for (uint64_t v : {m.RSSKB, m.SysKB, m.HeapAllocKB, m.HeapSysKB, m.HeapIdleKB, m.HeapInuseKB,
                     m.HeapReleasedKB, f.main_db, f.main_db_cache, f.cache_db, f.cache_db_cache}) {
    line += ", ";
    line += std::to_string(v);
  }
  line += '\n';
  return line;
}

void DiagnosticsSummary::Print(std::string_view format, std::FILE* out) const {
  if (format == "log") {
    const DbFigures f = Figures(Databases);
    const MemoryInfo& m = Memory;
    log::Info("diagnostics summary", {{"rss", m.RSSKB},
                                      {"sys_kb", m.SysKB},
                                      {"heap_alloc_kb", m.HeapAllocKB},
                                      {"heap_sys_kb", m.HeapSysKB},
                                      {"heap_idle_kb", m.HeapIdleKB},
                                      {"heap_inuse_kb", m.HeapInuseKB},
                                      {"heap_released_kb", m.HeapReleasedKB},
                                      {"main_db_kb", f.main_db},
                                      {"main_db_cache_kb", f.main_db_cache},
                                      {"cache_db_kb", f.cache_db},
                                      {"cache_db_cache_kb", f.cache_db_cache}});
  } else if (format == "csv") {
    const std::string line = CsvLine();
    // The whole line goes out in one call, so lines printed by several threads to the same stream
    // don't mix; the flush then passes it on at once.
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
  }
}

MemoryInfo ReadMemoryInfo() {
  MemoryInfo m;
  const struct mallinfo2 mi = ::mallinfo2();
  // glibc counts blocks it maps singly in hblkhd, outside both arena and uordblks, so they are
  // added to the system and the in-use totals alike. With arena 4 MiB, hblkhd 1 MiB and uordblks 3
  // MiB, SysKB is 5120 and HeapAllocKB 4096.
  m.SysKB = (mi.arena + mi.hblkhd) / 1024;
  m.HeapSysKB = m.SysKB;
  m.HeapAllocKB = (mi.uordblks + mi.hblkhd) / 1024;
  m.HeapInuseKB = m.HeapAllocKB;
  m.HeapIdleKB = mi.fordblks / 1024;
  // A failed read isn't reported: RSSKB stays 0 and the other figures still stand.
  if (Expected<uint64_t> rss = RSS()) m.RSSKB = *rss / 1024;
  return m;
}

}  // namespace qel::diagnostics
