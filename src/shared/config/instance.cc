/*
 * Keeps one process-wide name behind a reader-writer lock and uses it to choose between two
 * spellings of an environment variable. Names are checked before they are stored, so what is read
 * back is either empty or fit to be spliced into a variable name. The short Getenv takes a copy of
 * the name and passes it, with the process environment, to the long one, which looks up without
 * holding the lock.
 */
#include "shared/config/instance.h"

#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "foundation/text/format.h"

namespace qel::config {
namespace {

std::shared_mutex instance_mu;
std::string instance_name;  // guarded by instance_mu

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

Status ValidateInstanceName(std::string_view name) {
  if (name.empty()) return Unexpected("instance name must not be empty");
  for (char c : name) {
    if (!IsNameChar(c)) {
      return Unexpected(text::Errorf(
          "instance name %q is invalid; use only letters, digits, and underscores", name));
    }
  }
  return {};
}

Status SetInstance(std::string_view name) {
  if (auto status = ValidateInstanceName(name); !status) return status;
  std::unique_lock lock(instance_mu);
  instance_name = std::string(name);
  return {};
}

std::string GetInstanceName() {
  std::shared_lock lock(instance_mu);
  // The copy is made before the lock is released, so a later change cannot reach the caller's
  // text.
  return instance_name;
}

void ResetInstanceForTesting() {
  std::unique_lock lock(instance_mu);
  instance_name.clear();
}

EnvLookup ProcessEnvLookup() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

std::string Getenv(std::string_view name, std::string_view instance, const EnvLookup& lookup) {
  constexpr std::string_view kPrefix = "QEL_";
  if (!instance.empty() && name.starts_with(kPrefix)) {
    // With instance "lab_1", "QEL_LOG" is first looked up as "QEL_LAB_1_LOG".
    const std::string instance_var = std::string(kPrefix) + AsciiUpper(instance) + "_" +
                                     std::string(name.substr(kPrefix.size()));
    if (auto value = lookup(instance_var)) return *value;
  }
  return lookup(std::string(name)).value_or("");
}

std::string Getenv(std::string_view name) {
  return Getenv(name, GetInstanceName(), ProcessEnvLookup());
}

}  // namespace qel::config
