#include "foundation/log/log.h"

#include <atomic>
#include <climits>
#include <mutex>

#include "foundation/log/handlers.h"
#include "foundation/text/duration.h"
#include "foundation/text/float_format.h"

namespace qel::log {
namespace {

constexpr Level kLevels[] = {Level::kDebug, Level::kInfo, Level::kWarn, Level::kError};
// Records logged while this many Log calls are already active on the thread
// are dropped: a sink that logs while it writes must not recurse forever.
constexpr int kMaxDepth = 3;

// The handler behind a small mutex rather than std::atomic<std::shared_ptr>:
// libstdc++ 12's load() releases that type's internal lock with relaxed
// ordering, a data race that ThreadSanitizer reports. The lock is held only
// to copy one pointer.
class HandlerSlot {
 public:
  std::shared_ptr<Handler> load() const {
    std::lock_guard lock(mu_);
    return handler_;
  }
  void store(std::shared_ptr<Handler> h) {
    std::lock_guard lock(mu_);
    handler_.swap(h);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<Handler> handler_;
};

struct DefaultState {
  HandlerSlot handler;
  // The lowest level the handler takes (INT_MAX: none). Checked before the
  // handler is loaded, so a disabled record costs one relaxed load.
  std::atomic<int> min_level{static_cast<int>(Level::kInfo)};
};

int LowestEnabled(const Handler* h) {
  if (h == nullptr) return INT_MAX;
  for (Level l : kLevels) {
    if (h->Enabled(l)) return static_cast<int>(l);
  }
  return INT_MAX;
}

DefaultState& State() {
  static DefaultState* state = [] {
    auto* s = new DefaultState;  // never destroyed: loggers may run during exit
    auto h = std::make_shared<TextHandler>(StderrWriter(), HandlerOptions{Level::kInfo, false});
    s->min_level.store(LowestEnabled(h.get()));
    s->handler.store(std::move(h));
    return s;
  }();
  return *state;
}

thread_local int log_depth = 0;

struct DepthGuard {
  DepthGuard() { ++log_depth; }
  ~DepthGuard() { --log_depth; }
};

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

void SetDefaultHandler(std::shared_ptr<Handler> handler) {
  static std::mutex setter_mu;  // keeps the threshold in step with the handler
  std::lock_guard lock(setter_mu);
  DefaultState& s = State();
  const int min = LowestEnabled(handler.get());
  // Lower the threshold before the new handler is visible and raise it after,
  // so a record is never dropped by a stale threshold that is stricter than
  // both handlers.
  if (min < s.min_level.load()) s.min_level.store(min);
  s.handler.store(std::move(handler));
  s.min_level.store(min);
}

std::shared_ptr<Handler> DefaultHandler() { return State().handler.load(); }

bool Enabled(Level level) {
  DefaultState& s = State();
  if (static_cast<int>(level) < s.min_level.load(std::memory_order_relaxed)) return false;
  auto h = s.handler.load();
  return h && h->Enabled(level);
}

void Log(Level level, std::string_view message, std::initializer_list<Attr> attrs) {
  Log(level, message, std::span<const Attr>(attrs.begin(), attrs.size()));
}

void Log(Level level, std::string_view message, std::span<const Attr> attrs) {
  DefaultState& s = State();
  if (static_cast<int>(level) < s.min_level.load(std::memory_order_relaxed)) return;
  if (log_depth >= kMaxDepth) return;
  auto h = s.handler.load();
  if (!h || !h->Enabled(level)) return;
  DepthGuard guard;
  h->Handle(Record{std::chrono::system_clock::now(), level, message, attrs});
}

void AppendAttrValueText(std::string& out, const AttrValue& value) {
  struct Visitor {
    std::string& out;
    void operator()(const std::string& s) const { out += s; }
    void operator()(int64_t v) const { out += std::to_string(v); }
    void operator()(uint64_t v) const { out += std::to_string(v); }
    void operator()(double v) const { text::AppendFloat(out, v, 'g', -1, 64); }
    void operator()(bool v) const { out += v ? "true" : "false"; }
    void operator()(std::chrono::nanoseconds v) const { text::AppendDuration(out, v); }
    void operator()(const qel::Error& e) const { out += e.Message(); }
    void operator()(const AttrGroup& g) const {
      out += '[';
      for (size_t i = 0; i < g.size(); ++i) {
        if (i) out += ' ';
        out += g[i].key;
        out += '=';
        AppendAttrValueText(out, g[i].value);
      }
      out += ']';
    }
    void operator()(const Value& v) const { v.FormatGo(out, text::Spec{}); }
    void operator()(TimePoint t) const { AppendTime(out, t, false, TimeDigits::kNano); }
  };
  std::visit(Visitor{out}, value);
}

std::string AttrValueText(const AttrValue& value) {
  std::string out;
  AppendAttrValueText(out, value);
  return out;
}

std::string CaptureHandler::Entry::AttrText(std::string_view key) const {
  for (const Attr& a : attrs) {
    if (a.key == key) return AttrValueText(a.value);
  }
  return "";
}

void CaptureHandler::Handle(const Record& record) {
  std::lock_guard lock(mu_);
  entries_.push_back(Entry{record.level, std::string(record.message),
                           std::vector<Attr>(record.attrs.begin(), record.attrs.end()),
                           record.time});
}

std::vector<CaptureHandler::Entry> CaptureHandler::Entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

std::vector<CaptureHandler::Entry> CaptureHandler::Find(std::string_view message) const {
  std::lock_guard lock(mu_);
  std::vector<Entry> out;
  for (const Entry& e : entries_) {
    if (e.message == message) out.push_back(e);
  }
  return out;
}

void CaptureHandler::Clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

ScopedHandler::ScopedHandler(std::shared_ptr<Handler> handler) : previous_(DefaultHandler()) {
  SetDefaultHandler(std::move(handler));
}
ScopedHandler::~ScopedHandler() { SetDefaultHandler(previous_); }

}  // namespace qel::log
