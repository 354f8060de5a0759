// What service discovery is asked to do: the port to announce, the names to
// announce it under, and which kinds of service to browse for; and the
// announcement made from it.
//
// Plain data and pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/discovery/host_facts.h"
#include "platform/discovery/service.h"

namespace qel::discovery {

// Names to announce instead of the defaults; an empty field keeps the default.
struct NameOverrides {
  std::string HostName;     // the host name to announce
  std::string ServiceName;  // the instance name to announce

  friend bool operator==(const NameOverrides&, const NameOverrides&) = default;
};

// Receives the whole table after every browse event, on the responder's
// task. It may call ServiceDiscovery's read operations, nothing else.
using Callback = std::function<void(const ServiceTable&)>;

struct ServiceDiscoveryConfiguration {
  uint16_t PublishPort = 0;  // 0: nothing is published
  // Kept only when PublishPort is not 0.
  std::optional<NameOverrides> PublishOverrides;
  bool MeasureServer = false;  // announce that this sensor serves speed tests
  ::qel::discovery::BrowseTypes BrowseTypes = 0;  // 0: nothing is browsed
  Callback BrowseCallback;                        // optional

  bool IsEnabled() const { return PublishPort != 0 || BrowseTypes != 0; }
  bool Publish() const { return PublishPort != 0; }
};

// The service type and domain of the sensor's own announcement.
inline constexpr std::string_view kSensorServiceType = "_qel._tcp";
inline constexpr std::string_view kSensorDomain = "local";

// The instance name to announce: the ServiceName override when not empty,
// else the host name, else "unknown"; then one trailing ".local" is removed,
// and then one trailing ".localdomain".
std::string InstanceName(const std::optional<NameOverrides>& overrides, const HostFacts& host);

// The sensor's announcement for `config` (which must publish): instance
// name, "_qel._tcp" in "local", the HostName override (empty: the
// responder's default), the port, and the TXT strings "v=<version>",
// "bd=<build date>" and, with MeasureServer, "ms=1".
ServiceEntry Announcement(const ServiceDiscoveryConfiguration& config, const HostFacts& host);

}  // namespace qel::discovery
