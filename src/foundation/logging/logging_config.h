// The logging section of the configuration: one setting per sink.
//
// The configuration package holds a Logging in its data and binds the
// environment into it; the sinks read it when ConfigureLoggers builds them.
// Plain values; copy freely between threads.
#pragma once

#include <string>
#include <tuple>

#include "foundation/json/fields.h"

namespace qel::logging {

// One sink's setting. Level: "debug", "info", "warn", "error" (any other text
// means info). Format: "json" or "text" for files; "json", "native", "text" or
// "syslog" for the console; the remote and sensor API sinks always write JSON.
struct LoggingType {
  bool Enabled = false;  // "enabled", environment name ENABLED
  std::string Level;     // "level", LEVEL
  std::string Format;    // "format", FORMAT

  static constexpr std::string_view kTypeName = "config.LoggingType";
  static constexpr auto kJsonFields = std::tuple{
      json::Field("enabled", &LoggingType::Enabled),
      json::Field("level", &LoggingType::Level),
      json::Field("format", &LoggingType::Format),
  };

  friend bool operator==(const LoggingType&, const LoggingType&) = default;
};

struct Logging {
  LoggingType FileLogging;     // "file", environment prefix QEL_LOG_FILE_
  LoggingType ConsoleLogging;  // "console", environment prefix QEL_LOG_CONSOLE_
  LoggingType RemoteLogging;   // "remote", no prefix (bare ENABLED, LEVEL, FORMAT)
  LoggingType SensorAPI;       // "sensor_api", no prefix (shares the bare names)

  static constexpr std::string_view kTypeName = "config.Logging";
  static constexpr auto kJsonFields = std::tuple{
      json::Field("file", &Logging::FileLogging),
      json::Field("console", &Logging::ConsoleLogging),
      json::Field("remote", &Logging::RemoteLogging),
      json::Field("sensor_api", &Logging::SensorAPI),
  };

  friend bool operator==(const Logging&, const Logging&) = default;
};

// The plain defaults: file {false, "info", "json"}, console {false, "info",
// "text"}, remote {true, "error", "json"}, sensor_api {true, "info", "json"}.
// (Client types change some of them; that is the configuration's business.)
inline Logging DefaultLogging() {
  return Logging{
      .FileLogging = {false, "info", "json"},
      .ConsoleLogging = {false, "info", "text"},
      .RemoteLogging = {true, "error", "json"},
      .SensorAPI = {true, "info", "json"},
  };
}

}  // namespace qel::logging
