#include "foundation/diagnostics/summary.h"

#include <malloc.h>

#include "foundation/diagnostics/rss.h"
#include "foundation/json/writer.h"
#include "foundation/log/handlers.h"
#include "foundation/log/log.h"
#include "foundation/text/format.h"
#include "foundation/value/value.h"

namespace qel::diagnostics {
namespace {

constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

// Days from 1970-01-01 to a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysIn(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Reads `n` decimal digits at `pos`.
bool Digits(std::string_view s, size_t& pos, int n, int64_t& out) {
  if (pos + static_cast<size_t>(n) > s.size()) return false;
  out = 0;
  for (int i = 0; i < n; ++i) {
    const char c = s[pos + static_cast<size_t>(i)];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += static_cast<size_t>(n);
  return true;
}

bool Expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

struct DbFigures {
  uint64_t main_db = 0, main_db_cache = 0, cache_db = 0, cache_db_cache = 0;
};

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
  auto fail = [&]() {
    return Unexpected(text::Sprintf("parsing time %q as %q: cannot parse", s, kLayout));
  };
  size_t pos = 0;
  int64_t year, month, day, hour, minute, second;
  if (!Digits(s, pos, 4, year) || !Expect(s, pos, '-') || !Digits(s, pos, 2, month) ||
      !Expect(s, pos, '-') || !Digits(s, pos, 2, day) || !Expect(s, pos, 'T') ||
      !Digits(s, pos, 2, hour) || !Expect(s, pos, ':') || !Digits(s, pos, 2, minute) ||
      !Expect(s, pos, ':') || !Digits(s, pos, 2, second)) {
    return fail();
  }
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(year, static_cast<unsigned>(month)) ||
      hour > 23 || minute > 59 || second > 59) {
    return fail();
  }
  int64_t nanos = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    ++pos;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (n < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++n;
      }
      ++pos;
    }
    if (n == 0) return fail();
    for (; n < 9; ++n) nanos *= 10;
  }
  int offset = 0;
  bool utc = false;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
    utc = true;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    int64_t oh, om;
    if (!Digits(s, pos, 2, oh) || !Expect(s, pos, ':') || !Digits(s, pos, 2, om) || oh > 23 ||
        om > 59) {
      return fail();
    }
    offset = sign * static_cast<int>(oh * 3600 + om * 60);
  } else {
    return fail();
  }
  if (pos != s.size()) return fail();
  const int64_t local =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second;
  return qeltime::Time::FromUnixInZone(local - offset, nanos, offset, utc);
}

std::string FormatRfc3339(const qeltime::Time& t, bool whole_seconds) {
  std::string out;
  log::AppendUnixTime(out, t.Unix(), t.Nanosecond(), t.IsUTC() ? 0 : t.ZoneOffsetSeconds(),
                      whole_seconds ? log::TimeDigits::kSeconds : log::TimeDigits::kNano);
  return out;
}

void Rfc3339Time::WriteJson(json::Writer& writer) const { writer.String(FormatRfc3339(time)); }

Status Rfc3339Time::ReadJson(const Value& token) {
  if (token.IsNull()) return Ok();
  if (!token.IsString()) return Unexpected("Time.UnmarshalJSON: input is not a JSON string");
  Expected<qeltime::Time> t = ParseRfc3339(token.AsString());
  if (!t) return std::unexpected(t.error());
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
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
  }
}

MemoryInfo ReadMemoryInfo() {
  MemoryInfo m;
  const struct mallinfo2 mi = ::mallinfo2();
  m.SysKB = (mi.arena + mi.hblkhd) / 1024;
  m.HeapSysKB = m.SysKB;
  m.HeapAllocKB = (mi.uordblks + mi.hblkhd) / 1024;
  m.HeapInuseKB = m.HeapAllocKB;
  m.HeapIdleKB = mi.fordblks / 1024;
  if (Expected<uint64_t> rss = RSS()) m.RSSKB = *rss / 1024;
  return m;
}

}  // namespace qel::diagnostics
