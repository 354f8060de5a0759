// The collector interface the factory registry hands to the monitors.
//
// A collector turns trigger events into measurements. The monitor of a
// recipe gets a new collector from the registry (container::GetTyped with
// CollectorPtr), configures it with the recipe's options and runs Collect on
// a task of its own.
#pragma once

#include <memory>
#include <string>

#include "foundation/errors/error.h"
#include "foundation/events/event.h"
#include "foundation/runtime/chan.h"
#include "foundation/runtime/context.h"
#include "foundation/value/value.h"

namespace qel::collectors {

// A collector's handle on the rest of the sensor, given to Collect by the
// monitor that runs it. The collectors subsystem defines what a collector
// can hand out through it.
class Output {
 public:
  virtual ~Output() = default;
};

class Collector {
 public:
  virtual ~Collector() = default;

  // Runs until `ctx` ends, acting on each event read from `triggers`;
  // returns an error or nothing.
  virtual Status Collect(const runtime::Context& ctx, runtime::Chan<events::Event> triggers,
                         std::shared_ptr<Output> output) = 0;
  // Takes the recipe's options (any value); called before Collect.
  virtual Status Configure(const Value& options) = 0;
  // The collector's version text.
  virtual std::string Version() const = 0;
};

// What a collector factory returns (inside the std::any of the registry).
using CollectorPtr = std::shared_ptr<Collector>;

}  // namespace qel::collectors
