/*
 * Sends log records to the local system log through the C library. NewSyslogHandler first probes
 * the usual socket paths, because openlog and syslog return no error, and only then opens the log
 * and builds a SyslogHandler around a LibcSyslogSender. Handle maps each record to a severity and
 * one line of text for that sender.
 */
#include "foundation/logging/syslog_handler.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>

namespace qel::logging {
namespace {

class LibcSyslogSender final : public SyslogSender {
 public:
  // The line is an argument and not the format, so a percent sign in a message is written as it
  // stands. The precision is needed because a string_view has no terminating zero.
  void Send(SyslogSeverity severity, std::string_view line) override {
    ::syslog(LOG_DAEMON | static_cast<int>(severity), "%.*s", static_cast<int>(line.size()),
             line.data());
  }
};

bool CanConnect(const std::string& path, int type) {
  sockaddr_un addr{};
  // Using >= keeps one byte free for the terminating zero, which the zeroed addr supplies.
  if (path.size() >= sizeof(addr.sun_path)) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

SyslogHandler::SyslogHandler(log::Level level, std::shared_ptr<SyslogSender> sender)
    : level_(level), sender_(std::move(sender)) {}

SyslogSeverity SyslogHandler::SeverityFor(log::Level level) {
  // Works on the number, so levels between the named ones fall to the step below: 5 is a warning
  // and -1 is debug.
  const int l = static_cast<int>(level);
  if (l >= 8) return SyslogSeverity::kError;
  if (l >= 4) return SyslogSeverity::kWarning;
  if (l >= 0) return SyslogSeverity::kInfo;
  return SyslogSeverity::kDebug;
}

std::string SyslogHandler::Line(const log::Record& record) {
  std::string line(record.message);
  if (record.attrs.empty()) return line;
  // The map sorts by key and only points into the record. Attributes b=1, a=2, b=3 give "map[a:2
  // b:3]".
  std::map<std::string_view, const log::AttrValue*> by_key;
  for (const log::Attr& a : record.attrs) by_key[a.key] = &a.value;
  line += " | map[";
  bool first = true;
  for (const auto& [key, value] : by_key) {
    if (!first) line += ' ';
    first = false;
    line += key;
    line += ':';
    log::AppendAttrValueText(line, *value);
  }
  line += ']';
  return line;
}

void SyslogHandler::Handle(const log::Record& record) {
  sender_->Send(SeverityFor(record.level), Line(record));
}

const std::vector<std::string>& DefaultSyslogPaths() {
  static const std::vector<std::string> paths = {"/dev/log", "/var/run/syslog", "/var/run/log"};
  return paths;
}

Status ProbeSyslog(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    // Both types are tried because connecting with a type the listening socket does not have
    // fails.
    if (CanConnect(path, SOCK_DGRAM) || CanConnect(path, SOCK_STREAM)) return Ok();
  }
  return Unexpected("Unix syslog delivery error");
}

Expected<std::shared_ptr<SyslogHandler>> NewSyslogHandler(log::Level level, std::string_view tag) {
  if (Status st = ProbeSyslog(DefaultSyslogPaths()); !st) return std::unexpected(st.error());
  // openlog keeps the pointer it is given: the tag must outlive every call.
  static std::mutex mu;
  // The lock keeps two calls from changing this text at once. openlog has to follow each assign,
  // which may move the text to another buffer.
  static std::string ident;
  {
    std::lock_guard lock(mu);
    ident.assign(tag);
    ::openlog(ident.c_str(), LOG_PID | LOG_NDELAY, LOG_DAEMON);
  }
  return std::make_shared<SyslogHandler>(level, std::make_shared<LibcSyslogSender>());
}

}  // namespace qel::logging
