/*
 * Reads one discrete value from the store and turns it into one of three outcomes: a Wi-Fi
 * interface name, an empty name, or nothing.
 */
#include "collectors/wifi/wifi_interface.h"

#include <span>

#include "foundation/log/log.h"

namespace qel::collectors {
namespace {

std::string TextOf(const Value::Object& map, std::string_view key) {
  auto it = map.find(key);
  if (it == map.end()) return "";
  const std::string* text = it->second.GetIf<std::string>();
  return text ? *text : "";
}

}  // namespace

std::optional<std::string> WifiInterfaceToPoll(const qelstore::MeasureIntake& store) {
  const std::string key = "network_interface";
  auto values = store.Discrete(std::span<const std::string>(&key, 1));
  // An empty string is still a present result, so the caller goes on polling; only std::nullopt
  // stops it. A map without "iface_name" therefore stops the poll, while a missing map does not.
  if (!values || values->empty() || values->front().Value == nullptr) return std::string();
  Value value = values->front().Value->Value();
  if (!value.IsObject()) return std::string();
  const auto& map = value.AsObject();
  std::string name = TextOf(map, "iface_name");
  if (name.empty() || TextOf(map, "type") != "WiFi") {
    log::Debug("no valid wifi interface found in latest discrete network_interface");
    return std::nullopt;
  }
  return name;
}

}  // namespace qel::collectors
