// The standard handlers: one JSON object or one key=value line per record,
// written to a Writer, and the fan-out that hands a record to several
// handlers.
//
// JSON: {"time":"2026-12-14T14:00:00.123456789+02:00","level":"INFO","msg":"started",...}
//   the time as RFC 3339 with trailing zeros of the fraction trimmed (local
//   zone, or UTC with the utc_time option), then the attributes in order;
//   strings escaped as JSON but "<", ">" and "&" kept as they are; numbers as
//   the JSON writer writes them (a NaN or infinity becomes the text
//   "!ERROR:json: unsupported value: NaN"); durations as integer nanoseconds;
//   errors as their message; groups as nested objects (an empty group is left
//   out, a group with an empty key is inlined); dynamic values as their JSON.
// Text: time=2026-12-14T14:00:00.123+02:00 level=INFO msg=started port=7443
//   the time with exactly three fraction digits; keys of nested groups joined
//   with "."; texts, keys and error messages quoted (Go's strconv.Quote) when
//   empty or when they hold spaces, "=", '"', control or non-printable
//   characters; durations in Go's form ("1.5s"); floats in Go's %v form.
// Each record is formatted in full and handed to its Writer in one call.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors/error.h"
#include "foundation/log/log.h"

namespace qel::log {

// A byte sink. Write takes one whole record at a time and may be called from
// several threads at once: implementations serialise themselves.
class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `data`; the count written, or why not.
  virtual Expected<size_t> Write(std::string_view data) = 0;
};

// Standard error (one write(2) per record). The process has one such writer,
// so records from different threads never mix, even when a write is cut short.
std::shared_ptr<Writer> StderrWriter();
// A writer on an open file descriptor that it does not own: each record is
// written whole (partial writes continued, EINTR retried) before the next
// starts. Fails with "write: <reason>".
std::shared_ptr<Writer> NewFdWriter(int fd);

struct HandlerOptions {
  // The lowest level the handler takes.
  Level level = Level::kInfo;
  // Writes the record's time and every time attribute keyed "time" in UTC
  // rather than the local zone.
  bool utc_time = false;
};

// What the JSON and text handlers share: records below the level are not
// taken; each record is formatted as one line and handed to the Writer in one
// call (a failed write drops the record). Handle may be called from several
// threads at once.
class LineHandler : public Handler {
 public:
  bool Enabled(Level level) const override { return level >= options_.level; }
  void Handle(const Record& record) override;
  // The line Handle would write, ending in "\n".
  std::string Format(const Record& record) const;
  // Appends that line to `out`.
  virtual void AppendRecord(std::string& out, const Record& record) const = 0;

 protected:
  LineHandler(std::shared_ptr<Writer> out, HandlerOptions options);
  const HandlerOptions& options() const { return options_; }

 private:
  std::shared_ptr<Writer> out_;
  HandlerOptions options_;
};

class JsonHandler final : public LineHandler {
 public:
  JsonHandler(std::shared_ptr<Writer> out, HandlerOptions options);
  void AppendRecord(std::string& out, const Record& record) const override;
};

class TextHandler final : public LineHandler {
 public:
  TextHandler(std::shared_ptr<Writer> out, HandlerOptions options);
  void AppendRecord(std::string& out, const Record& record) const override;
};

// Gives each record to every handler enabled for its level, in order. With no
// handlers it takes nothing.
class FanoutHandler final : public Handler {
 public:
  explicit FanoutHandler(std::vector<std::shared_ptr<Handler>> handlers);
  bool Enabled(Level level) const override;
  void Handle(const Record& record) override;
  const std::vector<std::shared_ptr<Handler>>& handlers() const { return handlers_; }

 private:
  std::vector<std::shared_ptr<Handler>> handlers_;
};

// RFC 3339 text of a point in time, in the local zone or in UTC ("Z" for a
// zero offset). kNano trims trailing zeros of the fraction and leaves it out
// when zero ("2006-01-02T15:04:05.5+02:00"); kMilli always writes three
// digits; kSeconds writes none.
enum class TimeDigits { kNano, kMilli, kSeconds };
void AppendTime(std::string& out, TimePoint t, bool utc, TimeDigits digits);
// The zone offset east of UTC, in seconds, of the local zone at `t`.
int LocalOffsetSeconds(TimePoint t);
// As AppendTime, with an explicit offset (0 writes "Z").
void AppendTimeWithOffset(std::string& out, TimePoint t, int offset_seconds, TimeDigits digits);
// As AppendTimeWithOffset, for Unix seconds and nanoseconds (0 to 999999999),
// which reach further than a TimePoint (back to year 1).
void AppendUnixTime(std::string& out, int64_t unix_seconds, int64_t nanos, int offset_seconds,
                    TimeDigits digits);

}  // namespace qel::log
