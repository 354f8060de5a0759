/*
 * Overlays environment variables on a loaded configuration. InstanceEnvOptions picks the source,
 * either the live process environment or a table in which the instance's variables have replaced
 * the plain ones. BindConfigData then passes each name and field to an EnvBinder, which looks the
 * text up, parses it and stores it, or records a failure and goes on; Finish must come last, as it
 * reports what was gathered. ApplyEnvironmentOverrides runs this for the main record, then gives
 * the same options to each recipe's collector.
 */
#include "shared/config/environment.h"

#include <cstdlib>
#include <limits>

#include "foundation/log/log.h"
#include "foundation/text/format.h"
#include "shared/config/config_data.h"
#include "shared/config/instance.h"

extern char** environ;

namespace qel::config {
namespace {

Error NumError(std::string_view fn, std::string_view text, std::string_view reason) {
  return text::Errorf("strconv.%s: parsing %q: %s", fn, text, reason);
}

// QEL_LOG_FILE_ENABLED and the like: a sink's prefix followed by the field's name.
void BindSink(EnvBinder& binder, std::string_view prefix, logging::LoggingType& sink) {
  const std::string p(prefix);
  binder.Bool(p + "ENABLED", sink.Enabled);
  binder.Text(p + "LEVEL", sink.Level);
  binder.Text(p + "FORMAT", sink.Format);
}

}  // namespace

EnvTable ProcessEnvironment() {
  EnvTable table;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const size_t eq = text.find('=');
    // Only the first "=" splits an entry, so a value may contain more of them. Entries without a
    // name or without "=" are skipped.
    if (eq == std::string_view::npos || eq == 0) continue;
    // The first definition of a name wins, as getenv finds it.
    table.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return table;
}

Expected<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return false;
  }
  return Unexpected(text::Errorf("strconv.ParseBool: parsing %q: invalid syntax", text));
}

// Collects the magnitude unsigned and applies the sign at the end, because the negative range
// reaches one further than the positive. A bit_size outside 1 to 64 is taken as 64.
Expected<int64_t> ParseInt(std::string_view text, int bit_size) {
  constexpr std::string_view kFn = "ParseInt";
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return Unexpected(NumError(kFn, text, "invalid syntax"));
  if (bit_size <= 0 || bit_size > 64) bit_size = 64;
  const uint64_t cutoff = uint64_t{1} << (bit_size - 1);  // |min|; max is cutoff - 1
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return Unexpected(NumError(kFn, text, "invalid syntax"));
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so n cannot wrap. With 32 bits cutoff is 2147483648: after
    // 214748364 a digit 8 passes, since (cutoff - 8) / 10 is 214748364, but a 9 lowers the limit
    // to 214748363 and is refused.
    if (n > (cutoff - d) / 10) return Unexpected(NumError(kFn, text, "value out of range"));
    n = n * 10 + d;  // at most cutoff
  }
  // The loop lets the magnitude reach cutoff, which only a negative number may have: "-2147483648"
  // fits in 32 bits, "2147483648" does not.
  if (!negative && n == cutoff) return Unexpected(NumError(kFn, text, "value out of range"));
  // At 64 bits a magnitude of 2^63 does not fit int64_t, so n - 1 is converted and the last 1
  // subtracted afterwards. Zero is handled apart because n - 1 would wrap.
  if (negative) return n == 0 ? 0 : -static_cast<int64_t>(n - 1) - 1;
  return static_cast<int64_t>(n);
}

// When a table is given it is the sole source: a name absent from it is unset, even if the process
// environment has it.
std::optional<std::string> EnvBinder::Lookup(std::string_view name) const {
  std::optional<std::string> value;
  if (options_.environment) {
    if (auto it = options_.environment->find(name); it != options_.environment->end()) {
      value = it->second;
    }
  } else if (const char* v = std::getenv(std::string(name).c_str())) {
    value = v;
  }
  if (value && value->empty()) value.reset();
  return value;
}

void EnvBinder::Fail(std::string_view name, const Error& err) {
  for (const auto& [variable, message] : failures_) {
    if (variable == name) return;  // a shared name (ENABLED) is reported once
  }
  failures_.emplace_back(std::string(name), err.Message());
}

void EnvBinder::Bool(std::string_view name, bool& field) {
  auto value = Lookup(name);
  if (!value) return;
  auto parsed = ParseBool(*value);
  if (!parsed) return Fail(name, parsed.error());
  field = *parsed;
}

void EnvBinder::Int(std::string_view name, int64_t& field) {
  auto value = Lookup(name);
  if (!value) return;
  // The field is 64 bits wide, but the value is held to the signed 32-bit range, so 2147483648 is
  // refused.
  auto parsed = ParseInt(*value, 32);
  if (!parsed) return Fail(name, parsed.error());
  field = *parsed;
}

void EnvBinder::Text(std::string_view name, std::string& field) {
  if (auto value = Lookup(name)) field = std::move(*value);
}

Status EnvBinder::Finish() const {
  if (failures_.empty()) return {};
  std::string message;
  for (const auto& [variable, reason] : failures_) {
    if (!message.empty()) message += "; ";
    message += text::Sprintf("env: parse error on variable %q: %s", variable, reason);
  }
  return Unexpected(std::move(message));
}

Status BindConfigData(ConfigData& data, const EnvOptions& options) {
  EnvBinder binder(options);
  binder.Text("QEL_CLOUD_HOST", data.QelCloud.Host);
  binder.Text("QEL_MQTT_HOST", data.QelCloud.MQTTHost);
  binder.Int("QEL_SENSOR_API_PORT", data.QelSensorAPI.Port);
  binder.Bool("QEL_MEASURE_SERVER_ENABLED", data.QelSensorAPI.MeasureServerEnabled);
  binder.Bool("QEL_MEASURE_SERVER_REQUIRE_CERT", data.QelMeasureServer.RequireCert);
  binder.Int("QEL_MEASURE_SERVER_PORT", data.QelMeasureServer.Port);
  // An absent record stays absent; its variables are then not even parsed, so a bad value in them
  // goes unreported.
  if (data.ServiceDiscovery) {
    binder.Bool("QEL_ZEROCONF_PUBLISH", data.ServiceDiscovery->Publish);
    binder.Bool("QEL_ZEROCONF_BROWSE", data.ServiceDiscovery->Browse);
  }
  BindSink(binder, "QEL_LOG_FILE_", data.Logging.FileLogging);
  BindSink(binder, "QEL_LOG_CONSOLE_", data.Logging.ConsoleLogging);
  BindSink(binder, "", data.Logging.RemoteLogging);
  BindSink(binder, "", data.Logging.SensorAPI);
  if (data.Datasets) binder.Int("QEL_LOCAL_API_PORT", data.Datasets->API.Port);
  return binder.Finish();
}

EnvOptions InstanceEnvOptions(std::string_view instance, EnvTable environment) {
  if (instance.empty()) return EnvOptions{std::move(environment)};
  std::string prefix = "QEL_";
  // Only ASCII letters are raised, independent of the locale: "lab" gives "QEL_LAB_". Names that
  // differ only in case therefore share one set of variables.
  for (char c : instance) prefix += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  prefix += '_';
  EnvTable instance_values;
  for (const auto& [name, value] : environment) {
    // Collected apart from the table being walked. Written straight into it, QEL_LAB_LAB_X would
    // become QEL_LAB_X, which the loop would meet later and rename again to QEL_X.
    if (name.starts_with(prefix)) instance_values["QEL_" + name.substr(prefix.size())] = value;
  }
  // An instance variable that is set but empty also replaces the plain one; Lookup then treats it
  // as unset and the field keeps its value.
  for (auto& [name, value] : instance_values) environment[name] = std::move(value);
  return EnvOptions{std::move(environment)};
}

EnvOptions InstanceEnvOptions() {
  const std::string instance = GetInstanceName();
  if (instance.empty()) return EnvOptions{};
  return InstanceEnvOptions(instance, ProcessEnvironment());
}

void ApplyEnvironmentOverrides(ConfigData& data, const EnvOptions& options) {
  if (auto status = BindConfigData(data, options); !status) {
    log::Error("Error parsing environment variables", {{"error", status.error()}});
  }
  // Each collector is tried even if the main record or an earlier recipe failed, and the log entry
  // names the recipe by its key.
  for (auto& [key, recipe] : data.Recipes) {
    if (auto status = recipe.Collector.ParseEnvWithOptions(options); !status) {
      log::Error("Failed to parse env vars for collector",
                 {{"recipe", key}, {"error", status.error()}});
    }
  }
}

void ApplyEnvironmentOverrides(ConfigData& data) {
  ApplyEnvironmentOverrides(data, InstanceEnvOptions());
}

}  // namespace qel::config
