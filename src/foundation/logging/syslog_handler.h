// SyslogHandler: the console sink's "syslog" form. Each record becomes one
// line in the local system log (facility daemon, the given tag, the process
// number), the message alone or followed by " | map[k:v ...]".
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors/error.h"
#include "foundation/log/log.h"

namespace qel::logging {

// Severities, as syslog(3) numbers them.
enum class SyslogSeverity : int { kError = 3, kWarning = 4, kInfo = 6, kDebug = 7 };

// Where the lines go. Send may be called from any thread.
class SyslogSender {
 public:
  virtual ~SyslogSender() = default;
  virtual void Send(SyslogSeverity severity, std::string_view line) = 0;
};

class SyslogHandler final : public log::Handler {
 public:
  SyslogHandler(log::Level level, std::shared_ptr<SyslogSender> sender);
  bool Enabled(log::Level level) const override { return level >= level_; }
  void Handle(const log::Record& record) override;

  // The line for a record: the message alone without attributes; otherwise
  // the message, " | " and the attributes by key (a later one replacing an
  // earlier one with the same key) as "map[k:v k2:v2]" in ascending key order,
  // each value in its default text form.
  static std::string Line(const log::Record& record);
  // error for levels from 8, warning from 4, info from 0, debug below.
  static SyslogSeverity SeverityFor(log::Level level);

 private:
  log::Level level_;
  std::shared_ptr<SyslogSender> sender_;
};

// The socket paths where a local system log listens.
const std::vector<std::string>& DefaultSyslogPaths();

// Checks that a system log accepts connections at one of `paths` (datagram,
// then stream); "Unix syslog delivery error" when none does.
Status ProbeSyslog(const std::vector<std::string>& paths);

// A handler writing through syslog(3) with facility daemon and `tag`, or the
// error of ProbeSyslog when no system log can be reached. The tag is
// process-wide (syslog(3) has one), so the last handler made sets it.
Expected<std::shared_ptr<SyslogHandler>> NewSyslogHandler(log::Level level, std::string_view tag);

}  // namespace qel::logging
