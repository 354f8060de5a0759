// AddDefaultCollectors: the sensor core's collector registry, one factory per
// collector name of the recipes ("geoip", "network", "runtime",
// "system_telemetry", "bandwidth", "response", "network_link", "qelring",
// "nearby_ap") plus "hardware", a fresh platform layer (not a collector).
//
// Each factory builds a new instance on every lookup from the shared parts
// in CollectorDeps. A collector registers here once it exists; a recipe whose
// collector is not registered is left without a monitor by the sensor core
// (with a warning), so the sensor runs whatever the registry holds.
//
// Threads: call once, on the empty registry, before any monitor reads it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "cloud/qelcloud/client.h"
#include "collectors/bandwidth/bandwidth_collector.h"
#include "foundation/container/container.h"
#include "foundation/permissions/permissions.h"
#include "platform/discovery/service_discovery.h"
#include "platform/hardware/hardware.h"
#include "store/qelstore/qel_store.h"

namespace qel::collectors {

// What the collectors are built with; all shared with the sensor core, which
// outlives every collector it runs.
struct CollectorDeps {
  std::shared_ptr<qelstore::QelStore> store;
  // Also the geo-IP provider.
  std::shared_ptr<qelcloud::Client> cloud;
  hardware::Hardware hardware;
  std::shared_ptr<discovery::ServiceDiscovery> discovery;
  // May be null: everything is allowed.
  std::shared_ptr<permissions::Policy> policy;
  // The sensor's data and configuration folders, whose files count as its
  // own disk use; GetDataDir and GetConfigDir when absent.
  std::optional<std::string> data_dir;
  std::optional<std::string> config_dir;
};

// The bandwidth collector's parts from `deps`: its store (the core's, as
// its measure intake), hardware, policy, the process CA pool and the cloud
// client; the speed test and the web probe's server choice are its own.
bandwidth::BandwidthCollectorDeps BandwidthDepsOf(const CollectorDeps& deps, qelstore::MeasureIntake* store);

// Registers the factories on `registry` ("geoip" and "bandwidth" only with
// a cloud client, "qelring" only with service discovery). Registration results are not
// checked: the names are distinct.
void AddDefaultCollectors(container::Container& registry, const CollectorDeps& deps);

}  // namespace qel::collectors
