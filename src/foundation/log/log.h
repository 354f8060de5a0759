// The structured logger core: a record is a short message plus key/value
// attributes at one of four levels. Handlers decide where records go
// (handlers.h has the JSON and text handlers and the fan-out; the sinks -
// console, files, the remote buffer, the ring - live in foundation/logging and
// are installed with SetDefaultHandler).
//
// All functions are safe to call from any thread. Logging below the installed
// handler's lowest level costs one relaxed atomic load and builds nothing
// beyond the caller's attribute list.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "foundation/errors/error.h"
#include "foundation/value/value.h"

namespace qel::log {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LevelName(Level level);

struct Attr;
using AttrGroup = std::vector<Attr>;
using TimePoint = std::chrono::system_clock::time_point;

// One attribute value: text, signed and unsigned integers, floating point,
// flag, duration, error (its message), nested group, any dynamic value
// (qel::Value, written as its JSON or %v form) and a point in time.
using AttrValue = std::variant<std::string, int64_t, uint64_t, double, bool,
                               std::chrono::nanoseconds, Error, AttrGroup, Value, TimePoint>;

struct Attr {
  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v) {}
  Attr(std::string k, int v) : key(std::move(k)), value(int64_t{v}) {}
  Attr(std::string k, long v) : key(std::move(k)), value(int64_t{v}) {}
  Attr(std::string k, long long v) : key(std::move(k)), value(int64_t{v}) {}
  Attr(std::string k, unsigned v) : key(std::move(k)), value(uint64_t{v}) {}
  Attr(std::string k, unsigned long v) : key(std::move(k)), value(uint64_t{v}) {}
  Attr(std::string k, unsigned long long v) : key(std::move(k)), value(uint64_t{v}) {}
  Attr(std::string k, double v) : key(std::move(k)), value(v) {}
  Attr(std::string k, std::chrono::nanoseconds v) : key(std::move(k)), value(v) {}
  Attr(std::string k, Error v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, AttrGroup v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, Value v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, TimePoint v) : key(std::move(k)), value(v) {}
  Attr(std::string k, std::nullptr_t) : key(std::move(k)), value(Value()) {}

  std::string key;
  AttrValue value;
};

// A group attribute: Group("req", {{"method", "GET"}, {"status", 200}}).
inline Attr Group(std::string key, std::initializer_list<Attr> attrs) {
  return Attr(std::move(key), AttrGroup(attrs));
}

struct Record {
  TimePoint time;
  Level level;
  std::string_view message;
  std::span<const Attr> attrs;
};

// Where records go. Implementations must be safe to call from any thread, and
// a handler's Enabled answers must not change once it is installed (the
// default logger caches its lowest enabled level).
class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(Level level) const = 0;
  // Handles a record the handler is enabled for. Failures (a sink that cannot
  // write) drop the record; they are never reported to the caller.
  virtual void Handle(const Record& record) = 0;
};

// Replaces the process-wide handler (nullptr: records go nowhere). Until first
// called, records at info level and above go to stderr as text.
void SetDefaultHandler(std::shared_ptr<Handler> handler);
std::shared_ptr<Handler> DefaultHandler();

// True when the default handler takes records of `level`.
bool Enabled(Level level);
// Logs through the default handler, stamped with the system clock. A record
// logged from inside a handler more than a few levels deep (a sink that logs
// while writing) is dropped rather than recursing without end.
void Log(Level level, std::string_view message, std::initializer_list<Attr> attrs = {});
void Log(Level level, std::string_view message, std::span<const Attr> attrs);

inline void Debug(std::string_view m, std::initializer_list<Attr> a = {}) {
  Log(Level::kDebug, m, a);
}
inline void Info(std::string_view m, std::initializer_list<Attr> a = {}) {
  Log(Level::kInfo, m, a);
}
inline void Warn(std::string_view m, std::initializer_list<Attr> a = {}) {
  Log(Level::kWarn, m, a);
}
inline void Error(std::string_view m, std::initializer_list<Attr> a = {}) {
  Log(Level::kError, m, a);
}

// A handler that keeps records in memory, for tests.
class CaptureHandler final : public Handler {
 public:
  struct Entry {
    Level level;
    std::string message;
    std::vector<Attr> attrs;
    TimePoint time;
    // The attribute's value as text (AttrValueText), or "" when absent.
    std::string AttrText(std::string_view key) const;
  };
  explicit CaptureHandler(Level min = Level::kDebug) : min_(min) {}
  bool Enabled(Level level) const override { return level >= min_; }
  void Handle(const Record& record) override;
  std::vector<Entry> Entries() const;
  // Entries whose message equals `message`.
  std::vector<Entry> Find(std::string_view message) const;
  void Clear();

 private:
  Level min_;
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

// Installs a handler for the lifetime of the object and restores the previous
// one afterwards (tests).
class ScopedHandler {
 public:
  explicit ScopedHandler(std::shared_ptr<Handler> handler);
  ~ScopedHandler();
  ScopedHandler(const ScopedHandler&) = delete;
  ScopedHandler& operator=(const ScopedHandler&) = delete;

 private:
  std::shared_ptr<Handler> previous_;
};

// The attribute value in its default (%v) text form: strings as they are,
// integers in decimal, floats as Go's %v ("1.5", "1e+21"), durations in Go's
// form ("1.5s"), errors as their message, groups as "[k=v k2=v2]", dynamic
// values as their %v text, times as RFC 3339 text in the local zone.
std::string AttrValueText(const AttrValue& value);
void AppendAttrValueText(std::string& out, const AttrValue& value);

}  // namespace qel::log
