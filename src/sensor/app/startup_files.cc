/*
 * Reads the start-up settings from the environment and the configuration directory. For the PEM
 * texts an environment variable wins over the file in the directory, and a missing file there
 * counts as no custom value. LongTokenIssuer and OrgLabel only derive strings from what the caller
 * passes in.
 */
#include "sensor/app/startup_files.h"

#include <cctype>
#include <cstdlib>
#include <string_view>

#include "foundation/log/log.h"
#include "platform/certificates/ca_pool.h"
#include "shared/config/directories.h"
#include "shared/config/environment.h"
#include "shared/config/file_error.h"
#include "shared/config/instance.h"

extern char** environ;

namespace qel::app {
namespace {

// Returns a view into the caller's text, which must outlive it. The casts matter because isspace
// is undefined for negative char values.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A file of the configuration directory: its text, "" when it is missing,
// "failed to read <name> from config dir: %w" for any other failure.
Expected<std::string> OptionalConfigFile(std::string_view name, std::string_view found_message) {
  auto data = config::LoadFileFromConfig(name);
  if (!data) {
    // Only a missing file is optional. One that exists but can't be read is an error, so a custom
    // setting is not silently dropped.
    if (config::IsNotExist(data.error())) return std::string();
    return Unexpected(Error::Wrap("failed to read " + std::string(name) + " from config dir", data.error()));
  }
  log::Info(found_message, {{"file", std::string(name)}});
  return *data;
}

}  // namespace

bool IsAppInitialized() {
  static constexpr std::string_view kWatched[] = {
      "HOME",          "QEL_DATA_DIR",       "QEL_CONFIG_DIR",
      "QEL_DB_DIR",    "QEL_EPHEMERAL_MODE", "QEL_CLOUD_HOST",
      "QEL_CA_CERT_KEY", "QEL_CA_CERT_PATH", "QEL_JWT_VERIFY_KEY_PATH",
      "QEL_DISABLE_STARTUP_RECOVERY"};
  std::string vars;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry = *e;
    // An entry without '=' makes find return npos, and substr then takes the whole entry as the
    // name.
    std::string_view name = entry.substr(0, entry.find('='));
    for (std::string_view watched : kWatched) {
      if (name == watched) {
        if (!vars.empty()) vars += " ";
        vars += entry;
      }
    }
  }
  if (!vars.empty()) log::Info("Found environment variables", {{"vars", vars}});
  auto dir = config::GetConfigDir();
  if (!dir) {
    log::Error("Could not determine Qel configuration directory", {{"error", dir.error()}});
    return false;
  }
  log::Info("Using config dir: " + *dir);
  // Only the presence of both files is tested; their contents are not read here.
  if (config::ConfigFileExists("private.key") && config::ConfigFileExists("certificate.crt")) {
    return true;
  }
  log::Error(
      "Unable to find qel configuration.\nIf qel is already running, run this command as the same "
      "user running Qel with any appropriate environment variables set.\nIf qel has not yet been "
      "initialized, run `qel setup` or `qel sensor` to register with Qel Cloud.");
  return false;
}

bool FarlinkServerDisabled() {
  const std::string raw = config::Getenv("QEL_FARLINK_SERVER_DISABLED");
  std::string_view text = Trim(raw);
  // Blank text counts as unset, so a value of spaces leaves incoming sessions enabled.
  if (text.empty()) return false;
  auto value = config::ParseBool(text);
  if (!value) {
    log::Error("disabling incoming Farlink: invalid QEL_FARLINK_SERVER_DISABLED",
               {{"error", value.error()}});
    // Unparsable text errs towards disabled: someone who set the variable probably wanted the
    // server off, and a typo must not leave it on.
    return true;
  }
  if (*value) log::Info("incoming Farlink disabled by QEL_FARLINK_SERVER_DISABLED");
  return *value;
}

Expected<std::string> CustomCACertPEM() {
  // The variable holds the PEM text itself, so when it is set neither the path variable nor the
  // configuration directory is consulted.
  if (std::string key = config::Getenv("QEL_CA_CERT_KEY"); !key.empty()) return key;
  if (std::string path = config::Getenv("QEL_CA_CERT_PATH"); !path.empty()) {
    auto data = config::ReadFile(path);
    // A path that was set but can't be read ends the lookup with an error; it does not fall back
    // to the configuration directory.
    if (!data) return Unexpected(Error::Wrap("failed to read QEL_CA_CERT_PATH", data.error()));
    return *data;
  }
  return OptionalConfigFile("ca-intermediate.crt", "using custom CA cert from config dir");
}

// Same order as for the CA, but no variable carries the key's text directly.
Expected<std::string> JwtVerifyKeyPEM() {
  if (std::string path = config::Getenv("QEL_JWT_VERIFY_KEY_PATH"); !path.empty()) {
    auto data = config::ReadFile(path);
    if (!data) return Unexpected(Error::Wrap("failed to read QEL_JWT_VERIFY_KEY_PATH", data.error()));
    return *data;
  }
  return OptionalConfigFile("jwt-user.pub", "using custom JWT verify key from config dir");
}

std::string LongTokenIssuer(const std::string& cloud_api_host) {
  std::string_view host = cloud_api_host;
  // rfind with position 0 matches only at the start, so this is a prefix test: "core.eu.test"
  // passes, "my.core.eu.test" gives an empty issuer.
  if (host.rfind("core.", 0) != 0) return "";
  // Skips the five characters of "core.", so "core.eu.test" leaves "eu.test" to follow "auth.".
  return "https://auth." + std::string(host.substr(5)) + "/oidc";
}

std::string OrgLabel(const std::string& custom_ca_pem) {
  if (custom_ca_pem.empty()) return "Qel";
  std::string org = certificates::OrgFromCertPEM(custom_ca_pem);
  return org.empty() ? "Qel-Custom" : "Qel-Custom (" + org + ")";
}

}  // namespace qel::app
