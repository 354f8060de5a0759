// The "qel.", "datasets." and "sensor_api." override keys.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <set>

#include "foundation/log/log.h"
#include "foundation/url/url_parse.h"
#include "shared/config/override_parsers.h"
#include "shared/config/override_values.h"

namespace qel::config {
namespace {

// The first text of a key's list, or nullptr when the key is absent or its
// list empty (such keys skip themselves).
const std::string* First(const OverrideSection& section, std::string_view key) {
  auto it = section.find(std::string(key));
  if (it == section.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

const std::vector<std::string>* List(const OverrideSection& section, std::string_view key) {
  auto it = section.find(std::string(key));
  return it == section.end() ? nullptr : &it->second;
}

// Whether an item's name suggests a credential ("api_key", "Token", ...): the
// value of such an unknown item is not logged, since it is most likely a
// mistyped key whose value is a secret.
bool LooksSecret(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view word : {"key", "token", "secret", "pass", "auth"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// The value of an unknown push or API item as it may be logged.
std::string LoggableValue(std::string_view name, std::string_view value) {
  // A mistyped "url" item may carry a URL with a credential in it.
  return LooksSecret(name) ? std::string("[redacted]") : url::RedactURL(value);
}

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Whether `host` can name a machine: an IPv4 or IPv6 address, or a DNS name
// (labels of letters, digits, "-" and "_" joined by dots).
bool ValidEndpointHost(const std::string& host) {
  if (host.find(':') != std::string::npos) {
    // An IPv6 address, perhaps with a zone ("fe80::1%eth0").
    const size_t percent = host.find('%');
    if (percent != std::string::npos) {
      const std::string zone = host.substr(percent + 1);
      if (zone.empty() ||
          zone.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                 "0123456789._-") != std::string::npos) {
        return false;
      }
    }
    in6_addr v6{};
    return inet_pton(AF_INET6, host.substr(0, percent).c_str(), &v6) == 1;
  }
  if (host.size() > 253) return false;
  size_t label = 0;
  for (char c : host) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  return true;
}

// "qel.endpoint" with a non-empty list: host [":" port] or a URL.
void ApplyEndpoint(ConfigData& data, const std::string& value) {
  std::string text = value;
  if (auto url = url::ParseURL(text); url && !url->Host.empty()) text = url->Host;
  std::string host;
  int64_t port = kDefaultEndpointPort;
  if (auto split = url::SplitHostPort(text)) {
    host = split->first;
    if (auto parsed = TryInt(split->second, 1, 65535)) {
      port = *parsed;
    } else {
      log::Warn("Invalid port in qel.endpoint, using default",
                {{"value", text}, {"default", kDefaultEndpointPort}});
    }
  } else {
    host = text;
    // A bracketed IPv6 address without port: keep the address alone, or the
    // brackets would be doubled when the address is formed again.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
  }
  if (host.empty()) {
    log::Warn("Empty host in qel.endpoint, ignoring", {{"value", text}});
    return;
  }
  if (!ValidEndpointHost(host)) {
    // Neither an address nor a host name nor a URL: taking it would point
    // every measurement at a name no resolver can answer.
    log::Warn("Invalid qel.endpoint, ignoring", {{"value", url::RedactURL(value)}});
    return;
  }
  data.QelEndpoint = QelEndpoint{.Host = host, .Port = port, .Name = "", .SkipVerify = false};
}

}  // namespace

void ApplyQelConfig(ConfigData& data, const OverrideSection& section) {
  // An empty list under "debug" or "identifiable_level" ends the section.
  if (const auto* debug = List(section, "debug")) {
    if (debug->empty()) return;
    if (TryBoolean(debug->front()).value_or(false)) {
      data.Logging.ConsoleLogging.Level = "debug";
      data.Logging.FileLogging.Level = "debug";
      data.Logging.RemoteLogging.Level = "debug";
    }
  }
  if (const auto* level = List(section, "identifiable_level")) {
    if (level->empty()) return;
    data.Privacy.IdentifiableLevel = TryIdentifiableLevel(level->front());
  }
  if (const auto* endpoint = List(section, "endpoint")) {
    if (endpoint->empty()) {
      data.QelEndpoint.reset();
    } else {
      ApplyEndpoint(data, endpoint->front());
    }
  }
  if (const std::string* skip = First(section, "endpoint_skip_verify")) {
    if (!data.QelEndpoint) {
      log::Warn("qel.endpoint_skip_verify set but no endpoint configured, ignoring");
    } else if (auto flag = TryBoolean(*skip)) {
      data.QelEndpoint->SkipVerify = *flag;
    }
  }
  if (const auto* name = List(section, "endpoint_name")) {
    if (!data.QelEndpoint) {
      log::Warn("qel.endpoint_name set but no endpoint configured, ignoring");
    } else {
      data.QelEndpoint->Name = name->empty() ? std::string() : name->front();
    }
  }
}

void ApplyDataPushConfig(DataPush& target, const std::vector<std::string>& items,
                         const EnvLookup& getenv) {
  if (items.empty()) {
    target.Enabled = false;
    return;
  }
  target.Enabled = true;
  for (const std::string& item : items) {
    const size_t eq = item.find('=');
    if (eq == std::string::npos) {
      target.Datasets.push_back(item);
      continue;
    }
    const std::string name = item.substr(0, eq);
    std::string value = item.substr(eq + 1);
    if (name == "url") {
      const std::string upper = Upper(value);
      if (upper.starts_with("ENV.")) {
        const std::string variable = upper.substr(4);
        auto found = getenv ? getenv(variable) : std::nullopt;
        if (!found || found->empty()) {
          log::Error("Configured environment variable not set", {{"key", variable}});
          value.clear();
        } else {
          value = std::move(*found);
        }
      }
      target.URL = std::move(value);
    } else if (name == "format") {
      target.Format = std::move(value);
    } else if (name == "buffer_kb") {
      if (auto v = TryInt(value, 1, 1000000000)) target.BufferKb = *v;
    } else if (name == "interval_ms") {
      if (auto v = TryInt(value, 1, 1000000000)) target.IntervalMs = *v;
    } else if (name == "identifiable") {
      if (auto v = TryBoolean(value)) target.Identifiable = *v;
    } else {
      log::Warn("Unknown key in data push config",
                {{"key", name}, {"value", LoggableValue(name, value)}});
    }
  }
}

void ApplyDatasetsConfig(ConfigData& data, const OverrideSection& section,
                         const EnvLookup& getenv) {
  if (section.empty()) return;
  if (!data.Datasets) data.Datasets.emplace();
  config::Datasets& datasets = *data.Datasets;
  bool identifiable = false;
  if (const std::string* first = First(section, "identifiable")) {
    identifiable = TryBoolean(*first).value_or(false);
  }
  if (const auto* items = List(section, "cloud_push")) {
    ApplyDataPushConfig(datasets.CloudPush, *items, getenv);
    if (identifiable) datasets.CloudPush.Identifiable = true;
  }
  if (const auto* items = List(section, "push")) {
    ApplyDataPushConfig(datasets.Push, *items, getenv);
    if (identifiable) datasets.Push.Identifiable = true;
  }
  if (const auto* items = List(section, "api")) {
    DataAPI& api = datasets.API;
    for (const std::string& item : *items) {
      const size_t eq = item.find('=');
      if (eq == std::string::npos) {
        api.Datasets.push_back(item);
        continue;
      }
      const std::string name = item.substr(0, eq);
      const std::string value = item.substr(eq + 1);
      if (name == "key") {
        api.APIKey = value;
      } else if (name == "port") {
        if (auto v = TryInt(value, 1, 65535)) api.Port = *v;
      } else if (name == "buffer") {
        if (auto v = TryInt(value, 1, 1000000)) api.Buffer = *v;
      } else if (name == "identifiable") {
        if (auto v = TryBoolean(value)) api.Identifiable = *v;
      } else {
        log::Warn("Unknown key in data API config",
                  {{"key", name}, {"value", LoggableValue(name, value)}});
      }
    }
    api.Enabled = true;
    if (identifiable) api.Identifiable = true;
  }
  // Every dataset some target names (enabled or not) is kept.
  std::set<std::string> names;
  for (const auto* list :
       {&datasets.CloudPush.Datasets, &datasets.Push.Datasets, &datasets.API.Datasets}) {
    names.insert(list->begin(), list->end());
  }
  datasets.Enabled = !names.empty();
  datasets.DatasetKeys.assign(names.begin(), names.end());
}

void ApplySensorAPIConfig(ConfigData& data, const OverrideSection& section) {
  if (const std::string* first = First(section, "measure_server_enabled")) {
    if (auto v = TryBoolean(*first)) data.QelSensorAPI.MeasureServerEnabled = *v;
  }
}

}  // namespace qel::config
