#include "collectors/defaults/defaults.h"

#include <any>

#include "foundation/log/log.h"

namespace qel::collectors {

void AddDefaultCollectors(container::Container& registry, const CollectorDeps& deps) {
  (void)deps;
  // Not a collector: a new platform layer for whoever asks for one.
  (void)registry.Register("hardware", [](const container::Container&) -> std::any {
    auto hal = hardware::New();
    if (!hal) {
      log::Error("error initializing hardware", {{"error", hal.error().Message()}});
      return {};
    }
    return *hal;
  });
  // Collectors register below, one line each, in the order geoip, network,
  // runtime, system_telemetry, bandwidth, response, network_link, qelring,
  // nearby_ap.
}

}  // namespace qel::collectors
