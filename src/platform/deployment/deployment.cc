/*
 * Merges managed preferences and a token file into the process environment, where later readers
 * find the result. The preferences go first, and the file is opened only if the token variable is
 * still empty after them. The environment is the shared state, and changing it while other threads
 * read it is a race, so loading must finish before they start.
 */
#include "platform/deployment/deployment.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/log/log.h"
#include "foundation/text/format.h"
#include "shared/config/directories.h"
#include "shared/config/file_error.h"
#include "shared/config/instance.h"

namespace qel::deployment {

const Error kDeploymentTokenInvalid("deployment token is invalid");
const Error kDeploymentTokenAlreadyLinked("deployment token failed, device is already linked");

namespace {

// setenv with the checks that libc leaves to the caller: a name with '=' or
// a NUL anywhere would set some other variable or cut the value short.
Status Setenv(const std::string& name, const std::string& value) {
  if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos ||
      value.find('\0') != std::string::npos) {
    return Unexpected("setenv: invalid argument");
  }
  // The last argument, 1, replaces an existing value; that is how the preferences override what
  // the process was started with.
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) {
    return Unexpected(text::Sprintf("setenv: %s", std::strerror(errno)));
  }
  return Ok();
}

// Returns a view into `s`, so the text behind it must outlive the result. Text made only of blanks
// gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

Status loadConfiguration(const std::string& path) {
  auto config = loadMDMConfig(path);
  if (!config) {
    log::Warn("Failed to load MDM configuration", {{"error", config.error()}});
    return Unexpected(config.error());
  }
  // Success can still mean no record, as when the file is missing or ignored; the token file then
  // gets its turn.
  if (*config) {
    const MDMConfig& c = **config;
    if (!c.deployment_token.empty()) {
      if (auto st = Setenv(kDeploymentTokenVariable, c.deployment_token); !st) return st;
    }
    for (const auto& [name, value] : c.environment) {
      log::Info("Using environment setting from MDM configuration", {{"variable", name}});
      if (auto st = Setenv(name, value); !st) {
        return Unexpected(text::Errorf("failed to apply MDM variable %s: %w", name, st.error()));
      }
    }
  }
  // Read after the preferences are applied, so it sees their value. A variable that is set but
  // empty counts as unset.
  const char* current = std::getenv(kDeploymentTokenVariable);
  if (current == nullptr || *current == '\0') {
    auto contents = config::LoadFileFromConfig(kDeploymentTokenFile);
    if (!contents) {
      if (config::IsNotExist(contents.error())) return Ok();
      return Unexpected(contents.error());
    }
    // `token` points into `*contents`, and a trailing newline is dropped: "abc\n" gives "abc". A
    // file of blanks leaves the variable as it was.
    std::string_view token = TrimSpace(*contents);
    if (!token.empty()) {
      if (auto st = Setenv(kDeploymentTokenVariable, std::string(token)); !st) return st;
    }
  }
  return Ok();
}

Status LoadConfiguration() { return loadConfiguration(ManagedPreferencesPath()); }

std::string DeploymentToken() { return config::Getenv(kDeploymentTokenVariable); }

}  // namespace qel::deployment
