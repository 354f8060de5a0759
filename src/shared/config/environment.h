// The environment binder: sets configuration fields from environment
// variables, read either from the process or from an explicit table (the form
// the instance-aware lookup and the tests use).
//
// Binding rules: a variable that is unset or empty leaves its field alone;
// flags take Go's strconv.ParseBool texts; integers are decimal within the
// signed 32-bit range; texts are taken as they are. A value that does not
// parse leaves its field alone and is listed in the binder's error, while the
// other fields are still bound.
//
// The functions here are reentrant; reading the process environment races
// only with setenv, which the sensor does not call once started.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/errors/error.h"

namespace qel::config {

struct ConfigData;

// Variable name to value.
using EnvTable = std::map<std::string, std::string, std::less<>>;

// What the binder reads.
struct EnvOptions {
  // The variables; absent: the process environment, read at binding time.
  std::optional<EnvTable> environment;
};

// A snapshot of the process environment.
EnvTable ProcessEnvironment();

// Go's strconv.ParseBool: "1", "t", "T", "TRUE", "true", "True", "0", "f", "F",
// "FALSE", "false", "False"; anything else fails with
// `strconv.ParseBool: parsing "x": invalid syntax`.
Expected<bool> ParseBool(std::string_view text);

// Go's strconv.ParseInt(text, 10, bit_size): an optional sign and decimal
// digits. Fails with `strconv.ParseInt: parsing "x": invalid syntax` or
// `strconv.ParseInt: parsing "x": value out of range`.
Expected<int64_t> ParseInt(std::string_view text, int bit_size = 64);

// Binds variables into fields one by one and gathers the failures.
// Use on one thread.
class EnvBinder {
 public:
  explicit EnvBinder(const EnvOptions& options) : options_(options) {}

  void Bool(std::string_view name, bool& field);
  // A decimal integer within the signed 32-bit range.
  void Int(std::string_view name, int64_t& field);
  void Text(std::string_view name, std::string& field);

  // Success, or one error listing every failing variable in binding order:
  // `env: parse error on variable "QEL_SENSOR_API_PORT": strconv.ParseInt:
  // parsing "abc": invalid syntax`, several joined by "; ".
  Status Finish() const;

 private:
  // The value to bind, or none when the variable is unset or empty.
  std::optional<std::string> Lookup(std::string_view name) const;
  void Fail(std::string_view name, const Error& err);

  const EnvOptions& options_;
  std::vector<std::pair<std::string, std::string>> failures_;  // variable, message
};

// Binds the configuration's own variables (not the recipes'): the cloud
// hosts, sensor API, measurement server, service discovery (when present),
// the four log sinks (QEL_LOG_FILE_*, QEL_LOG_CONSOLE_*, and the bare ENABLED,
// LEVEL and FORMAT into both the remote and the sensor API sink) and the local
// API port (when the datasets record is present).
Status BindConfigData(ConfigData& data, const EnvOptions& options);

// The binder options for an instance name: without one, `environment` as is;
// with one, `environment` in which every QEL_<INSTANCE>_X variable replaces
// QEL_X. The bare names (ENABLED, LEVEL, FORMAT, DISABLED) have no instance form.
EnvOptions InstanceEnvOptions(std::string_view instance, EnvTable environment);

// The binder options for the process: its environment read by the binder
// without an instance name, the instance table from the process environment
// with one (the instance name of instance.h).
EnvOptions InstanceEnvOptions();

// Binds the environment into `data` and into the options of each of its
// recipes. Failures are logged ("Error parsing environment variables";
// "Failed to parse env vars for collector" with "recipe" and "error"), never
// returned: the fields that parsed keep their new values.
void ApplyEnvironmentOverrides(ConfigData& data, const EnvOptions& options);
// The same with InstanceEnvOptions().
void ApplyEnvironmentOverrides(ConfigData& data);

}  // namespace qel::config
