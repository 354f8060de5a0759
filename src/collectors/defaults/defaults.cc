#include "collectors/defaults/defaults.h"

#include <any>

#include "collectors/network/network_collector.h"
#include "collectors/response/register.h"
#include "collectors/runtime/runtime_collector.h"
#include "foundation/log/log.h"
#include "shared/config/collector_options.h"

namespace qel::collectors {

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
  (void)registry.Register("network", [store, deps](const container::Container&) -> std::any {
    return CollectorPtr(std::make_shared<network::NetworkCollector>(deps.hardware, store, deps.policy));
  });
  (void)registry.Register("runtime", [store, deps](const container::Container&) -> std::any {
    return CollectorPtr(std::make_shared<runtime_info::RuntimeCollector>(deps.hardware, store));
  });
  (void)response::RegisterResponse(registry, store, deps.hardware);
}

}  // namespace qel::collectors
