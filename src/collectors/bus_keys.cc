/*
 * Joins and compares bus keys as plain text, without escaping or checking the parts.
 */
#include "collectors/bus_keys.h"

namespace qel::collectors {

std::string Namespaced(std::string_view ns, std::string_view key) {
  std::string out;
  out.reserve(ns.size() + 1 + key.size());
  out.append(ns).append(".").append(key);
  return out;
}

std::string OptionsChangedKey(std::string_view recipe_key) {
  return Namespaced(recipe_key, kOptionsChangedTrigger);
}

// The match ignores dot boundaries: "runtime.start" also matches "runtime.started".
bool KeyMatches(std::string_view on, std::string_view key) { return key.starts_with(on); }

}  // namespace qel::collectors
