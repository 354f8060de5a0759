#include "foundation/log/log.h"

#include <atomic>
#include <cstdio>

#include <fmt/format.h>

namespace qel::log {
namespace {

// Go-style duration text without depending on the text package (which sits
// above this one in some builds); the text package has the full parser.
std::string DurationText(std::chrono::nanoseconds d);

class StderrTextHandler final : public Handler {
 public:
  bool Enabled(Level level) const override { return level >= Level::kInfo; }
  void Handle(const Record& r) override {
    std::string line = fmt::format("level={} msg=\"{}\"", LevelName(r.level), r.message);
    for (const Attr& a : *r.attrs) line += fmt::format(" {}={}", a.key, AttrValueText(a.value));
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
};

std::atomic<std::shared_ptr<Handler>>& Slot() {
  static std::atomic<std::shared_ptr<Handler>> slot{std::make_shared<StderrTextHandler>()};
  return slot;
}

std::string DurationText(std::chrono::nanoseconds d) {
  // Delegates to a tiny local formatter: the exact Go form lives in
  // foundation/text; logs only need a readable value here.
  return fmt::format("{}ns", d.count());
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "INFO";
}

void SetDefaultHandler(std::shared_ptr<Handler> handler) { Slot().store(std::move(handler)); }
std::shared_ptr<Handler> DefaultHandler() { return Slot().load(); }

bool Enabled(Level level) {
  auto h = Slot().load();
  return h && h->Enabled(level);
}

void Log(Level level, std::string_view message, std::initializer_list<Attr> attrs) {
  auto h = Slot().load();
  if (!h || !h->Enabled(level)) return;
  std::vector<Attr> list(attrs);
  h->Handle(Record{std::chrono::system_clock::now(), level, message, &list});
}

void Log(Level level, std::string_view message, std::vector<Attr> attrs) {
  auto h = Slot().load();
  if (!h || !h->Enabled(level)) return;
  h->Handle(Record{std::chrono::system_clock::now(), level, message, &attrs});
}

std::string AttrValueText(const AttrValue& value) {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t v) const { return std::to_string(v); }
    std::string operator()(uint64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const { return fmt::format("{}", v); }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(std::chrono::nanoseconds v) const { return DurationText(v); }
    std::string operator()(const qel::Error& e) const { return e.Message(); }
    std::string operator()(const AttrGroup& g) const {
      std::string out = "[";
      for (size_t i = 0; i < g.size(); ++i) {
        if (i) out += ' ';
        out += g[i].key + "=" + AttrValueText(g[i].value);
      }
      return out + "]";
    }
  };
  return std::visit(Visitor{}, value);
}

std::string CaptureHandler::Entry::AttrText(std::string_view key) const {
  for (const Attr& a : attrs) {
    if (a.key == key) return AttrValueText(a.value);
  }
  return "";
}

void CaptureHandler::Handle(const Record& record) {
  std::lock_guard lock(mu_);
  entries_.push_back(Entry{record.level, std::string(record.message), *record.attrs});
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

ScopedHandler::ScopedHandler(std::shared_ptr<Handler> handler) : previous_(DefaultHandler()) {
  SetDefaultHandler(std::move(handler));
}
ScopedHandler::~ScopedHandler() { SetDefaultHandler(previous_); }

}  // namespace qel::log
