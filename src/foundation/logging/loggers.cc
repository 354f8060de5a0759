/*
 * Turns the logging settings into one fan-out handler and installs it as the default logger.
 * Configure calls Build, which creates or reuses the file and console handlers under mu_ in
 * BuildLocked and makes fresh remote and sensor handlers on each call. A set-up failure travels
 * back as text in `fatal`, and Build hands it to Fatal once the lock is released. The free
 * functions at the end act on one process-wide instance.
 */
#include "foundation/logging/loggers.h"

#include <cstdlib>

#include "foundation/logging/syslog_handler.h"
#include "foundation/text/format.h"

namespace qel::logging {
namespace {

constexpr std::string_view kLogStem = "qel";
// Passed to NewRotatingWriter in MiB, so a log file's limit is 1048576 bytes.
constexpr int kLogMaxSizeMb = 1;

// The name is copied into a std::string because getenv needs a terminating zero, which a
// string_view need not have. An unset variable and one set to nothing both come back as "".
std::string PlainGetenv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

log::Level LevelFromText(std::string_view text, bool debug_env) {
  // Tested before the text, so a sink set to "error" still gets kDebug when debug_env is true.
  if (debug_env) return log::Level::kDebug;
  if (text == "debug") return log::Level::kDebug;
  if (text == "warn") return log::Level::kWarn;
  if (text == "error") return log::Level::kError;
  return log::Level::kInfo;
}

LoggerSetup::Platform LoggerSetup::RealPlatform() {
  Platform p;
  p.process_env = PlainGetenv;
  p.console = log::StderrWriter();
  // The explicit shared_ptr turns the SyslogHandler pointer into the base Handler pointer this
  // callback promises; an error passes through unchanged.
  p.open_syslog = [](log::Level level) -> Expected<std::shared_ptr<log::Handler>> {
    auto h = NewSyslogHandler(level, "qel");
    if (!h) return std::unexpected(h.error());
    return std::shared_ptr<log::Handler>(*h);
  };
  p.exit = [](int code) { std::exit(code); };
  return p;
}

LoggerSetup::LoggerSetup(Platform platform) : platform_(std::move(platform)) {}

void LoggerSetup::Fatal(const std::string& message) {
  // The configured sinks may not include standard error (console logging
  // off): the reason for the exit is written there too, or it is never seen.
  log::Error(message);
  if (platform_.console) (void)platform_.console->Write(message + "\n");
  // A platform whose exit returns brings control back to Build, which then hands out its null
  // handler.
  platform_.exit(1);
}

// A true result does not mean there is a handler: with the sink disabled or in ephemeral mode
// file_handler_ stays null, so the caller has to test it.
bool LoggerSetup::CreateFileLogHandler(const Logging& logging, const LoggerEnv& env, bool debug,
                                       std::string& fatal) {
  const LoggingType& cfg = logging.FileLogging;
  if (!cfg.Enabled) return true;
  const std::string ephemeral =
      env.getenv ? env.getenv("QEL_EPHEMERAL_MODE") : PlainGetenv("QEL_EPHEMERAL_MODE");
  // Only the exact text "1" counts; "true" or "yes" leaves file logging on.
  if (ephemeral == "1") {
    log::Info("QEL_EPHEMERAL_MODE - skipping logging to disk");
    return true;
  }
  // An empty config_dir callback is turned into an ordinary error here, since calling an empty
  // std::function would throw.
  Expected<std::string> dir =
      env.config_dir ? env.config_dir()
                     : Expected<std::string>(Unexpected("no configuration directory given"));
  if (!dir) {
    fatal = text::Sprintf("Error getting file directory: %s", dir.error());
    return false;
  }
  auto writer =
      NewRotatingWriter(*dir + "/logs", std::string(kLogStem), kLogMaxSizeMb, platform_.clock);
  if (!writer) {
    fatal = text::Sprintf("Error opening log file: %s", writer.error());
    return false;
  }
  // Kept as a member too, because FlushFileLogger reaches the file through it and not through the
  // handler.
  file_writer_ = *writer;
  // The second option selects UTC times; false keeps local times, while the remote sink passes
  // true.
  const log::HandlerOptions options{LevelFromText(cfg.Level, debug), false};
  if (cfg.Format == "json") {
    file_handler_ = std::make_shared<log::JsonHandler>(file_writer_, options);
  } else if (cfg.Format == "text") {
    file_handler_ = std::make_shared<log::TextHandler>(file_writer_, options);
  } else {
    fatal = text::Sprintf("Unknown log file format: %s", cfg.Format);
    return false;
  }
  return true;
}

// Does not look at Enabled, which BuildLocked has already tested. Each path that returns true has
// assigned console_handler_, and each that returns false has filled `fatal`.
bool LoggerSetup::CreateConsoleLogHandler(const Logging& logging, bool debug, std::string& fatal) {
  const LoggingType& cfg = logging.ConsoleLogging;
  const log::Level level = LevelFromText(cfg.Level, debug);
  // "native" is handled exactly like "json".
  if (cfg.Format == "json" || cfg.Format == "native") {
    console_handler_ =
        std::make_shared<log::JsonHandler>(platform_.console, log::HandlerOptions{level, false});
  } else if (cfg.Format == "text") {
    console_handler_ =
        std::make_shared<log::TextHandler>(platform_.console, log::HandlerOptions{level, false});
  } else if (cfg.Format == "syslog") {
    // This form goes through its own handler and does not use platform_.console; the level has to
    // be given now, as the handler is made with it.
    auto h = platform_.open_syslog(level);
    if (!h) {
      fatal = text::Sprintf("failed to init syslog handler: %v", h.error());
      return false;
    }
    console_handler_ = *h;
  } else {
    fatal = text::Sprintf("Unknown log console format: %s", cfg.Format);
    return false;
  }
  return true;
}

std::shared_ptr<log::Handler> LoggerSetup::Build(
    std::shared_ptr<FlushingLogBuffer> remote,
    const std::vector<std::shared_ptr<log::Writer>>& writers, const Logging& logging,
    const LoggerEnv& env) {
  // Empty means success. A failing path must therefore leave a non-empty message, or the exit
  // below would be skipped.
  std::string fatal;
  std::shared_ptr<log::Handler> handler =
      BuildLocked(std::move(remote), writers, logging, env, fatal);
  // Outside the lock: the exit runs other code (exit handlers, a test's stand
  // in) that may well come back here.
  if (!fatal.empty()) Fatal(fatal);
  return handler;
}

std::shared_ptr<log::Handler> LoggerSetup::BuildLocked(
    std::shared_ptr<FlushingLogBuffer> remote,
    const std::vector<std::shared_ptr<log::Writer>>& writers, const Logging& logging,
    const LoggerEnv& env, std::string& fatal) {
  std::lock_guard lock(mu_);
  // Read again on each call, but a file or console handler that already exists keeps the level it
  // was made with; only handlers made in this call see the new value.
  const bool debug = platform_.process_env && platform_.process_env("DEBUG") == "1";
  std::vector<std::shared_ptr<log::Handler>> sinks;

  if (logging.FileLogging.Enabled) {
    // Creation can succeed without producing a handler, hence the second test before the push. As
    // file_handler_ is then still null, the next call goes through the creation again.
    if (!file_handler_ && !CreateFileLogHandler(logging, env, debug, fatal)) return nullptr;
    if (file_handler_) sinks.push_back(file_handler_);
  }
  if (logging.ConsoleLogging.Enabled) {
    if (!console_handler_ && !CreateConsoleLogHandler(logging, debug, fatal)) return nullptr;
    sinks.push_back(console_handler_);
  }
  // With the setting enabled but no buffer given, the remote sink is left out without an error.
  if (logging.RemoteLogging.Enabled && remote) {
    // Remote records carry UTC times; the other sinks carry local times.
    sinks.push_back(std::make_shared<log::JsonHandler>(
        remote, log::HandlerOptions{LevelFromText(logging.RemoteLogging.Level, debug), true}));
  }
  if (logging.SensorAPI.Enabled) {
    const log::Level level = LevelFromText(logging.SensorAPI.Level, debug);
    // All writers share one level and null entries are skipped: three writers with one null give
    // two sinks.
    for (const auto& w : writers) {
      if (w)
        sinks.push_back(std::make_shared<log::JsonHandler>(w, log::HandlerOptions{level, false}));
    }
  }
  // With no sink enabled the list is empty, yet the result is not null, so Configure still
  // installs it and replaces the previous default handler.
  return std::make_shared<log::FanoutHandler>(std::move(sinks));
}

void LoggerSetup::Configure(std::shared_ptr<FlushingLogBuffer> remote,
                            const std::vector<std::shared_ptr<log::Writer>>& writers,
                            const Logging& logging, const LoggerEnv& env) {
  // Null means a fatal error whose exit returned; the current default handler then stays in place.
  if (auto handler = Build(std::move(remote), writers, logging, env)) {
    log::SetDefaultHandler(std::move(handler));
  }
}

void LoggerSetup::FlushFileLogger() {
  // file_writer() holds mu_ only while copying the pointer. The flush then runs without mu_, so a
  // slow disk does not hold up Build, and the copy keeps the writer alive meanwhile.
  std::shared_ptr<RotatingWriter> writer = file_writer();
  if (writer) (void)writer->Flush();
}

std::shared_ptr<RotatingWriter> LoggerSetup::file_writer() const {
  std::lock_guard lock(mu_);
  return file_writer_;
}

std::shared_ptr<log::Handler> LoggerSetup::file_handler() const {
  std::lock_guard lock(mu_);
  return file_handler_;
}

LoggerSetup& ProcessLoggers() {
  // The language runs this initialisation once even when several threads arrive together. As the
  // object is never deleted, FlushFileLogger can still use it while exit handlers run.
  static LoggerSetup* setup = new LoggerSetup(LoggerSetup::RealPlatform());  // lives to the end
  return *setup;
}

void ConfigureLoggers(std::shared_ptr<FlushingLogBuffer> remote,
                      const std::vector<std::shared_ptr<log::Writer>>& writers,
                      const Logging& logging, const LoggerEnv& env) {
  ProcessLoggers().Configure(std::move(remote), writers, logging, env);
}

void FlushFileLogger() { ProcessLoggers().FlushFileLogger(); }

}  // namespace qel::logging
