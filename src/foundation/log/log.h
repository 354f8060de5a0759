// The structured logger core: a record is a short message plus key/value
// attributes at one of four levels. Handlers decide where records go; the
// sinks (console, files, the remote buffer, the ring) live in
// foundation/logging and are installed with SetDefaultHandler.
//
// All functions are safe to call from any thread. Logging below the handler's
// level costs one virtual call and builds nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "foundation/errors/error.h"

namespace qel::log {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LevelName(Level level);

struct Attr;
using AttrGroup = std::vector<Attr>;

// One attribute value. Durations print in Go's form ("1.5s"), errors as their
// message, groups as nested objects.
using AttrValue = std::variant<std::string, int64_t, uint64_t, double, bool,
                               std::chrono::nanoseconds, Error, AttrGroup>;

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

  std::string key;
  AttrValue value;
};

struct Record {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string_view message;
  const std::vector<Attr>* attrs;  // never null while handled
};

// Where records go. Implementations must be safe to call from any thread.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(Level level) const = 0;
  virtual void Handle(const Record& record) = 0;
};

// Replaces the process-wide handler. Until first called, records at info level
// and above go to stderr as text.
void SetDefaultHandler(std::shared_ptr<Handler> handler);
std::shared_ptr<Handler> DefaultHandler();

bool Enabled(Level level);
void Log(Level level, std::string_view message, std::initializer_list<Attr> attrs = {});
void Log(Level level, std::string_view message, std::vector<Attr> attrs);

inline void Debug(std::string_view m, std::initializer_list<Attr> a = {}) { Log(Level::kDebug, m, a); }
inline void Info(std::string_view m, std::initializer_list<Attr> a = {}) { Log(Level::kInfo, m, a); }
inline void Warn(std::string_view m, std::initializer_list<Attr> a = {}) { Log(Level::kWarn, m, a); }
inline void Error(std::string_view m, std::initializer_list<Attr> a = {}) { Log(Level::kError, m, a); }

// A handler that keeps records in memory, for tests.
class CaptureHandler final : public Handler {
 public:
  struct Entry {
    Level level;
    std::string message;
    std::vector<Attr> attrs;
    // The attribute's value as text (strings unquoted), or "" when absent.
    std::string AttrText(std::string_view key) const;
  };
  explicit CaptureHandler(Level min = Level::kDebug) : min_(min) {}
  bool Enabled(Level level) const override { return level >= min_; }
  void Handle(const Record& record) override;
  std::vector<Entry> Entries() const;
  // Entries whose message equals `message`.
  std::vector<Entry> Find(std::string_view message) const;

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

// The attribute value as plain text: strings as they are, numbers in decimal,
// durations in Go's form, errors as their message, groups as "[k=v ...]".
std::string AttrValueText(const AttrValue& value);

}  // namespace qel::log
