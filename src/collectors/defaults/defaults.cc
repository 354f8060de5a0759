#include "collectors/defaults/defaults.h"

#include <any>

#include "collectors/bandwidth/bandwidth_collector.h"
#include "collectors/geoip/geoip.h"
#include "collectors/network/network_collector.h"
#include "collectors/qelring/qelring.h"
#include "collectors/response/register.h"
#include "collectors/runtime/runtime_collector.h"
#include "collectors/systemtelemetry/system_telemetry.h"
#include "collectors/wifi/nearby_ap.h"
#include "collectors/wifi/network_link.h"
#include "foundation/log/log.h"
#include "platform/certificates/ca_pool.h"
#include "shared/config/collector_options.h"

namespace qel::collectors {

bandwidth::BandwidthCollectorDeps BandwidthDepsOf(const CollectorDeps& deps, qelstore::MeasureIntake* store) {
  bandwidth::BandwidthCollectorDeps out;
  out.web.store = store;
  out.web.hal = deps.hardware;
  out.web.permissions = deps.policy;
  // The process pool as it is when the collector starts (the sensor core
  // builds it before any monitor runs); the resolver reads the system's
  // name servers.
  out.web.ca_pool = certificates::GetCACertPool();
  out.cloud = deps.cloud;
  return out;
}

void AddDefaultCollectors(container::Container& registry, const CollectorDeps& deps) {
  // Not a collector: a new platform layer for whoever asks for one.
  (void)registry.Register("hardware", [](const container::Container&) -> std::any {
    auto hal = hardware::New();
    if (!hal) {
      log::Error("error initializing hardware", {{"error", hal.error().Message()}});
      return {};
    }
    return *hal;
  });
  // Collectors register below, one each, in the order geoip, network,
  // runtime, system_telemetry, bandwidth, response, network_link, qelring,
  // nearby_ap. The store outlives every collector (the core owns both).
  qelstore::MeasureIntake* store = deps.store.get();
  const std::shared_ptr<qelstore::MeasureIntake> shared_store = deps.store;
  if (deps.cloud) {
    (void)registry.Register("geoip", GeoIPFactory(GeoIPProviderOf(deps.cloud), shared_store));
  }
  (void)registry.Register("network", [store, deps](const container::Container&) -> std::any {
    return CollectorPtr(std::make_shared<network::NetworkCollector>(deps.hardware, store, deps.policy));
  });
  (void)registry.Register("runtime", [store, deps](const container::Container&) -> std::any {
    return CollectorPtr(std::make_shared<runtime_info::RuntimeCollector>(deps.hardware, store));
  });
  SystemTelemetryOptions telemetry;
  telemetry.data_dir = deps.data_dir;
  telemetry.config_dir = deps.config_dir;
  (void)registry.Register("system_telemetry", SystemTelemetryFactory(deps.hardware, shared_store,
                                                                     std::move(telemetry)));
  if (deps.cloud) {
    (void)registry.Register("bandwidth", [store, deps](const container::Container&) -> std::any {
      return CollectorPtr(std::make_shared<bandwidth::BandwidthCollector>(BandwidthDepsOf(deps, store)));
    });
  }
  (void)response::RegisterResponse(registry, store, deps.hardware);
  (void)registry.Register(config::kCollectorNetworkLink,
                          NetworkLinkFactory(deps.hardware, shared_store, deps.policy));
  if (deps.discovery) {
    (void)registry.Register(config::kCollectorQelring, QelringFactory(deps.discovery, shared_store));
  }
  (void)registry.Register(config::kCollectorNearbyAP, NearbyAPFactory(deps.hardware, shared_store));
}

}  // namespace qel::collectors
