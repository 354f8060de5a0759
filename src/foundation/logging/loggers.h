// Setting up the process's logging: the fan-out over the configured sinks.
//
//   file       daily files in "logs" of the configuration directory (json or text)
//   console    standard error as JSON ("json", "native") or text, or the
//              system log ("syslog")
//   remote     JSON records into a FlushingLogBuffer, times in UTC
//   sensor_api JSON records into each extra writer (the sensor core's ring)
//
// Sink levels come from their settings ("debug", "info", "warn", "error";
// anything else is info); with DEBUG=1 in the environment every sink takes
// debug records. The file and console handlers are made once per process and
// reused by later calls with the level and format they were made with.
//
// A sink that cannot be set up (configuration directory not found, log folder
// or file not opened, unknown format, system log unreachable) writes its
// message to the log and to standard error, then ends the process with exit
// status 1 (holding no lock of the set-up while it exits).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors/error.h"
#include "foundation/log/handlers.h"
#include "foundation/log/log.h"
#include "foundation/logging/flushing_log_buffer.h"
#include "foundation/logging/logging_config.h"
#include "foundation/logging/rotating_writer.h"
#include "foundation/runtime/clock.h"

namespace qel::logging {

// What the set-up needs from the layers above it.
struct LoggerEnv {
  // The configuration directory (resolved by the configuration package).
  // Asked only when file logging is enabled; its error ends the process.
  std::function<Expected<std::string>()> config_dir;
  // The instance-aware environment lookup (for QEL_EPHEMERAL_MODE); the
  // plain process environment when empty.
  std::function<std::string(std::string_view)> getenv;
};

// The level a setting's text names, exact lower-case match; any other text
// (empty included) is info. `debug_env` true (DEBUG=1) makes it debug.
log::Level LevelFromText(std::string_view text, bool debug_env);

// The package's process-wide state and the platform facilities it uses,
// replaceable for tests.
class LoggerSetup {
 public:
  struct Platform {
    // The plain process environment (DEBUG).
    std::function<std::string(std::string_view)> process_env;
    // Standard error.
    std::shared_ptr<log::Writer> console;
    // The system log handler (NewSyslogHandler with the tag "qel").
    std::function<Expected<std::shared_ptr<log::Handler>>(log::Level)> open_syslog;
    // Ends the process (std::exit). When it returns, as a test's does, the
    // set-up is abandoned and the default logger is left as it was.
    std::function<void(int)> exit;
    // The clock the log files take their dates from.
    runtime::Clock clock = runtime::RealClock();
  };
  static Platform RealPlatform();

  explicit LoggerSetup(Platform platform);

  // ConfigureLoggers on this state.
  void Configure(std::shared_ptr<FlushingLogBuffer> remote,
                 const std::vector<std::shared_ptr<log::Writer>>& writers, const Logging& logging,
                 const LoggerEnv& env);
  // The fan-out Configure installs, or nullptr after a fatal set-up error.
  std::shared_ptr<log::Handler> Build(std::shared_ptr<FlushingLogBuffer> remote,
                                      const std::vector<std::shared_ptr<log::Writer>>& writers,
                                      const Logging& logging, const LoggerEnv& env);
  // Forces the open log file to disk, when there is one; errors are ignored.
  void FlushFileLogger();

  // The file writer, once the file sink was set up (tests).
  std::shared_ptr<RotatingWriter> file_writer() const;
  // The file sink's handler, once it was set up; nullptr otherwise (front
  // ends that draw on the terminal log to the file alone).
  std::shared_ptr<log::Handler> file_handler() const;

 private:
  // Writes `message` at error level to the current log and, as a plain line,
  // to standard error, then ends the process. Called without mu_ held.
  void Fatal(const std::string& message);
  // Build under mu_; a fatal error leaves its message in `fatal` and gives
  // nullptr.
  std::shared_ptr<log::Handler> BuildLocked(
      std::shared_ptr<FlushingLogBuffer> remote,
      const std::vector<std::shared_ptr<log::Writer>>& writers, const Logging& logging,
      const LoggerEnv& env, std::string& fatal);
  // Each returns false after a fatal error, with its message in `fatal`.
  bool CreateFileLogHandler(const Logging& logging, const LoggerEnv& env, bool debug,
                            std::string& fatal);
  bool CreateConsoleLogHandler(const Logging& logging, bool debug, std::string& fatal);

  Platform platform_;
  mutable std::mutex mu_;
  std::shared_ptr<log::Handler> file_handler_;
  std::shared_ptr<log::Handler> console_handler_;
  std::shared_ptr<RotatingWriter> file_writer_;
};

// The process's own LoggerSetup, on the real platform.
LoggerSetup& ProcessLoggers();

// Builds the fan-out of the enabled sinks and makes it the process default
// logger: the file and console sinks, the remote sink when `remote` is given,
// and one sensor API sink per extra writer. Called from the start-up path,
// one call after the other.
void ConfigureLoggers(std::shared_ptr<FlushingLogBuffer> remote,
                      const std::vector<std::shared_ptr<log::Writer>>& writers,
                      const Logging& logging, const LoggerEnv& env);

// Forces the open log file to disk (the app host's way out). Any thread.
void FlushFileLogger();

}  // namespace qel::logging
