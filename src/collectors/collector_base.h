// CollectorBase: what every collector of the sensor shares.
//
// Collectors derive from it and implement Collect; those without options
// keep its Configure, which accepts anything. The contract a collector can
// rely on (a fresh instance per start, Configure before Collect, the
// monitor's context, the trigger channel that is never closed, the implicit
// "options.changed" trigger) is the monitor's (sensor/core/monitor.h).
#pragma once

#include <string>
#include <string_view>

#include "foundation/container/collector.h"

namespace qel::collectors {

// The version every collector of the sensor reports.
inline constexpr std::string_view kCollectorVersion = "0.1.0";

class CollectorBase : public Collector {
 public:
  // Accepts any options and keeps none. Never fails.
  Status Configure(const Value& options) override;
  // kCollectorVersion.
  std::string Version() const override;
};

}  // namespace qel::collectors
