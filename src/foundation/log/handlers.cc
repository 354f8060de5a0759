/*
 * Turns log records into lines of JSON or text and writes them to file descriptors.
 * LineHandler::Handle borrows the thread's buffer, lets the subclass's AppendRecord append one
 * line with its newline, and hands it to the Writer in a single Write call. JSON lines go through
 * json::Writer, which places the separators; text lines are appended directly, with group names
 * carried along as a dotted prefix. Both formats share the same time formatting. FanoutHandler
 * sits above this and passes a record on to several handlers.
 */
#include "foundation/log/handlers.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "foundation/calendar/calendar.h"
#include "foundation/json/encode.h"
#include "foundation/json/writer.h"
#include "foundation/text/duration.h"
#include "foundation/text/float_format.h"
#include "foundation/text/quote.h"
#include "foundation/text/utf8.h"

namespace qel::log {
namespace {

// A per-thread formatting buffer, so a record costs no allocation once the
// buffer has grown. A handler that runs while the thread's buffer is already
// in use (a sink logging from inside its own write) gets a fresh string.
class BufferLease {
 public:
  BufferLease() {
    if (!busy_) {
      busy_ = true;
      leased_ = true;
      buf_.clear();
      p_ = &buf_;
    } else {
      p_ = &own_;
    }
  }
  // Only the lease holding the shared buffer gives it back. clear() keeps the capacity, so a
  // buffer grown past 64 KiB by one huge record is swapped away rather than held for the thread's
  // lifetime.
  ~BufferLease() {
    if (!leased_) return;
    if (buf_.capacity() > kKeepCapacity) std::string().swap(buf_);
    busy_ = false;
  }
  BufferLease(const BufferLease&) = delete;
  BufferLease& operator=(const BufferLease&) = delete;
  std::string& str() { return *p_; }

 private:
  static constexpr size_t kKeepCapacity = 64 * 1024;
  static thread_local std::string buf_;
  static thread_local bool busy_;
  std::string own_;
  std::string* p_ = nullptr;
  bool leased_ = false;
};
thread_local std::string BufferLease::buf_;
thread_local bool BufferLease::busy_ = false;

// Does not own the descriptor and never closes it. The mutex belongs to the object, so writers
// made separately for one descriptor do not exclude each other; StderrWriter hands out one shared
// instance, so its users do.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Expected<size_t> Write(std::string_view data) override {
    // One record at a time: a write(2) larger than the pipe's atomic size may
    // be cut short, and the rest must follow before another record starts.
    std::lock_guard lock(mu_);
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0) {
        // Interrupted before anything was written, so the same range is tried again. Other errors
        // end the call even when part of the record is already out.
        if (errno == EINTR) continue;
        return Unexpected(qel::Error(std::string("write: ") + std::strerror(errno)));
      }
      done += static_cast<size_t>(n);
    }
    return done;
  }

 private:
  const int fd_;
  std::mutex mu_;
};

// ---- time ----

constexpr size_t kTimeBufSize = calendar::kMaxRfc3339Size;

calendar::Digits CalendarDigits(TimeDigits digits) {
  switch (digits) {
    case TimeDigits::kMilli:
      return calendar::Digits::kMilli;
    case TimeDigits::kSeconds:
      return calendar::Digits::kSeconds;
    default:
      return calendar::Digits::kNano;
  }
}

// Formats the time into `buf` (kTimeBufSize bytes); returns the length.
size_t FormatUnixTime(char* buf, int64_t unix_seconds, int64_t frac, int offset_seconds,
                      TimeDigits digits) {
  return calendar::FormatRfc3339(buf, unix_seconds, frac, offset_seconds, CalendarDigits(digits));
}

// Rounds towards minus infinity where / truncates towards zero: -1 ns divided by 1'000'000'000
// gives -1, which leaves a fraction of 999'999'999 instead of a negative one for times before
// 1970.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// ---- JSON ----

// The JSON string of a time: quoted RFC 3339 text, into `buf`; returns its length.
size_t FormatJsonTime(char* buf, TimePoint t, bool utc) {
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const int64_t secs = FloorDiv(ns, 1'000'000'000);
  buf[0] = '"';
  size_t n = 1 + FormatUnixTime(buf + 1, secs, ns - secs * 1'000'000'000,
                                utc ? 0 : LocalOffsetSeconds(t), TimeDigits::kNano);
  buf[n++] = '"';
  return n;
}

void WriteUnsupported(json::Writer& w, double v) {
  std::string msg = "!ERROR:json: unsupported value: ";
  text::AppendFloat(msg, v, 'g', -1, 64);
  w.String(msg);
}

void WriteJsonAttr(json::Writer& w, const Attr& a, bool utc);

void WriteJsonAttrs(json::Writer& w, std::span<const Attr> attrs, bool utc) {
  for (const Attr& a : attrs) WriteJsonAttr(w, a, utc);
}

void WriteJsonAttr(json::Writer& w, const Attr& a, bool utc) {
  if (const auto* g = std::get_if<AttrGroup>(&a.value)) {
    // Tested before the key is written, so an empty group leaves no trace; one holding only empty
    // groups still appears as {}.
    if (g->empty()) return;
    if (a.key.empty()) {
      WriteJsonAttrs(w, *g, utc);
      return;
    }
    w.Key(a.key);
    w.BeginObject();
    WriteJsonAttrs(w, *g, utc);
    w.EndObject();
    return;
  }
  w.Key(a.key);
  struct Visitor {
    json::Writer& w;
    const Attr& a;
    bool utc;
    void operator()(const std::string& s) const { w.String(s); }
    void operator()(int64_t v) const { w.Int(v); }
    void operator()(uint64_t v) const { w.Uint(v); }
    void operator()(double v) const {
      // Tried on a scratch string because Writer::Double would record an error in w and write
      // null; a NaN or infinity becomes an !ERROR string instead.
      std::string num;
      if (json::Writer::AppendDouble(num, v)) {
        w.RawValue(num);
      } else {
        WriteUnsupported(w, v);
      }
    }
    void operator()(bool v) const { w.Bool(v); }
    void operator()(std::chrono::nanoseconds v) const { w.Int(v.count()); }
    void operator()(const qel::Error& e) const { w.String(e.Message()); }
    void operator()(const AttrGroup&) const {}
    void operator()(const Value& v) const {
      // Encoded into a scratch string first, so that a value failing halfway leaves no broken JSON
      // in the line, only its error message.
      std::string text;
      json::Writer inner(text);
      inner.SetEscapeHtml(false);
      json::WriteValue(inner, v);
      if (inner.ok()) {
        w.RawValue(text);
      } else {
        w.String("!ERROR:" + inner.error()->Message());
      }
    }
    void operator()(TimePoint t) const {
      char buf[kTimeBufSize + 2];
      // utc applies to attributes whose key is exactly "time", at any group depth; other times
      // keep the local offset.
      w.RawValue(std::string_view(buf, FormatJsonTime(buf, t, utc && a.key == "time")));
    }
  };
  std::visit(Visitor{w, a, utc}, a.value);
}

// ---- text ----

// Go's slog rule: quote texts that are empty or hold spaces, '=', '"',
// control characters, invalid UTF-8 or non-printable characters.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // A backslash alone does not force quoting: C:\tmp stays bare.
      if (b != '\\' && (b == ' ' || b == '=' || b == '"' || b < 0x20)) return true;
      ++i;
      continue;
    }
    const text::DecodedRune r = text::DecodeRune(s.substr(i));
    // Unlike json::Writer::AppendString this does not look at the size, so a genuine U+FFFD causes
    // quoting just as an invalid byte does.
    if (r.rune == 0xFFFD || !text::IsPrint(r.rune)) return true;
    i += static_cast<size_t>(r.size);
  }
  return false;
}

void AppendTextString(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    text::AppendQuote(out, s);
  } else {
    out += s;
  }
}

void AppendTextAttr(std::string& out, const Attr& a, std::string& prefix, bool utc);

void AppendTextAttrs(std::string& out, std::span<const Attr> attrs, std::string& prefix, bool utc) {
  for (const Attr& a : attrs) AppendTextAttr(out, a, prefix, utc);
}

void AppendTextAttr(std::string& out, const Attr& a, std::string& prefix, bool utc) {
  if (const auto* g = std::get_if<AttrGroup>(&a.value)) {
    if (g->empty()) return;
    if (a.key.empty()) {
      AppendTextAttrs(out, *g, prefix, utc);
      return;
    }
    // One prefix string serves the whole walk: for group req it grows by "req.", so member id is
    // written as req.id, and it is cut back to mark so that the next sibling does not inherit it.
    const size_t mark = prefix.size();
    prefix += a.key;
    prefix += '.';
    AppendTextAttrs(out, *g, prefix, utc);
    prefix.resize(mark);
    return;
  }
  out += ' ';
  if (prefix.empty()) {
    AppendTextString(out, a.key);
  } else {
    AppendTextString(out, prefix + a.key);
  }
  out += '=';
  if (const auto* s = std::get_if<std::string>(&a.value)) {
    AppendTextString(out, *s);
  } else if (const auto* e = std::get_if<qel::Error>(&a.value)) {
    AppendTextString(out, e->Message());
  } else if (const auto* v = std::get_if<Value>(&a.value)) {
    std::string text;
    v->FormatGo(text, text::Spec{});
    AppendTextString(out, text);
  } else if (const auto* t = std::get_if<TimePoint>(&a.value)) {
    AppendTime(out, *t, utc && a.key == "time", TimeDigits::kMilli);
  } else {
    AppendAttrValueText(out, a.value);
  }
}

}  // namespace

std::shared_ptr<Writer> StderrWriter() {
  // Created on first use; initialisation of a local static is thread-safe, and all callers share
  // this writer's lock.
  static const std::shared_ptr<Writer> writer = NewFdWriter(STDERR_FILENO);
  return writer;
}

std::shared_ptr<Writer> NewFdWriter(int fd) { return std::make_shared<FdWriter>(fd); }

int LocalOffsetSeconds(TimePoint t) {
  // Asks for the offset at t, not now, so times on either side of a clock change each get their
  // own.
  return calendar::LocalOffsetAt(std::chrono::system_clock::to_time_t(t));
}

void AppendTime(std::string& out, TimePoint t, bool utc, TimeDigits digits) {
  AppendTimeWithOffset(out, t, utc ? 0 : LocalOffsetSeconds(t), digits);
}

void AppendTimeWithOffset(std::string& out, TimePoint t, int offset_seconds, TimeDigits digits) {
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const int64_t secs = FloorDiv(ns, 1'000'000'000);
  AppendUnixTime(out, secs, ns - secs * 1'000'000'000, offset_seconds, digits);
}

void AppendUnixTime(std::string& out, int64_t unix_seconds, int64_t frac, int offset_seconds,
                    TimeDigits digits) {
  char buf[kTimeBufSize];
  out.append(buf, FormatUnixTime(buf, unix_seconds, frac, offset_seconds, digits));
}

// ---- LineHandler ----

LineHandler::LineHandler(std::shared_ptr<Writer> out, HandlerOptions options)
    : out_(std::move(out)), options_(options) {}

std::string LineHandler::Format(const Record& record) const {
  std::string out;
  AppendRecord(out, record);
  return out;
}

void LineHandler::Handle(const Record& record) {
  BufferLease buf;
  AppendRecord(buf.str(), record);
  (void)out_->Write(buf.str());  // a failed write drops the record
}

// ---- JsonHandler ----

JsonHandler::JsonHandler(std::shared_ptr<Writer> out, HandlerOptions options)
    : LineHandler(std::move(out), options) {}

void JsonHandler::AppendRecord(std::string& out, const Record& r) const {
  // Appends to whatever out already holds. The calls below record no error in w, since numbers
  // that could fail are handled in WriteJsonAttr, so its status is not read.
  json::Writer w(out);
  w.SetEscapeHtml(false);
  w.BeginObject();
  w.PlainKey("time");
  char t[kTimeBufSize + 2];
  w.RawValue(std::string_view(t, FormatJsonTime(t, r.time, options().utc_time)));
  w.PlainKey("level");
  w.String(LevelName(r.level));
  w.PlainKey("msg");
  w.String(r.message);
  // Attributes follow in record order and are not checked for duplicates: one named msg adds a
  // second msg member.
  WriteJsonAttrs(w, r.attrs, options().utc_time);
  w.EndObject();
  out += '\n';
}

// ---- TextHandler ----

TextHandler::TextHandler(std::shared_ptr<Writer> out, HandlerOptions options)
    : LineHandler(std::move(out), options) {}

void TextHandler::AppendRecord(std::string& out, const Record& r) const {
  out += "time=";
  AppendTime(out, r.time, options().utc_time, TimeDigits::kMilli);
  out += " level=";
  out += LevelName(r.level);
  out += " msg=";
  AppendTextString(out, r.message);
  // Each named group restores the prefix on leaving, so it is empty again for every top-level
  // attribute.
  std::string prefix;
  AppendTextAttrs(out, r.attrs, prefix, options().utc_time);
  out += '\n';
}

// ---- FanoutHandler ----

FanoutHandler::FanoutHandler(std::vector<std::shared_ptr<Handler>> handlers)
    : handlers_(std::move(handlers)) {}

bool FanoutHandler::Enabled(Level level) const {
  for (const auto& h : handlers_) {
    if (h->Enabled(level)) return true;
  }
  return false;
}

void FanoutHandler::Handle(const Record& record) {
  for (const auto& h : handlers_) {
    // Enabled above is true when just one handler wants the level, so each is asked again: with
    // one at info and one at debug, a debug record reaches only the second.
    if (h->Enabled(record.level)) h->Handle(record);
  }
}

}  // namespace qel::log
