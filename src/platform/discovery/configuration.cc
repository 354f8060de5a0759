/*
 * Builds the DNS-SD record a sensor announces, taking the instance name from the override, the
 * host or a fixed fallback, and the rest from configuration and build version.
 */
#include "platform/discovery/configuration.h"

#include "foundation/version/version.h"

namespace qel::discovery {

namespace {

void TrimSuffix(std::string& s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.resize(s.size() - suffix.size());
}

}  // namespace

std::string InstanceName(const std::optional<NameOverrides>& overrides, const HostFacts& host) {
  std::string name;
  if (overrides && !overrides->ServiceName.empty()) {
    name = overrides->ServiceName;
  } else if (auto h = host.HostName()) {
    name = *h;
  } else {
    name = "unknown";
  }
  // Overrides are trimmed too. Each suffix is tried once, in this order: "a.localdomain.local"
  // becomes "a", but "a.local.localdomain" keeps "a.local".
  TrimSuffix(name, ".local");
  TrimSuffix(name, ".localdomain");
  return name;
}

ServiceEntry Announcement(const ServiceDiscoveryConfiguration& config, const HostFacts& host) {
  ServiceEntry e;
  e.Instance = InstanceName(config.PublishOverrides, host);
  e.Type = std::string(kSensorServiceType);
  e.Domain = std::string(kSensorDomain);
  // Left empty otherwise, in which case the avahi client passes a null host and the daemon's own
  // name is used.
  if (config.PublishOverrides) e.HostName = config.PublishOverrides->HostName;
  e.Port = config.PublishPort;
  e.Text.push_back("v=" + version::GetVersion());
  e.Text.push_back("bd=" + version::GetBuildDate());
  if (config.MeasureServer) e.Text.push_back("ms=1");
  return e;
}

}  // namespace qel::discovery
