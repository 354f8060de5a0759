// The collector interface the factory registry hands to the monitors.
//
// A collector turns trigger events into measurements. The monitor of a
// recipe gets a new collector from the registry (container::GetTyped with
// CollectorPtr), configures it with the recipe's options and runs Collect on
// a task of its own.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "foundation/errors/error.h"
#include "foundation/events/event.h"
#include "foundation/runtime/chan.h"
#include "foundation/runtime/context.h"
#include "foundation/value/value.h"

namespace qel::collectors {

// A collector's handle on the rest of the sensor, given to Collect by the
// monitor that runs it (collectors::OutputPublisher is the one
// implementation).
class Output {
 public:
  virtual ~Output() = default;
  // Publishes one bus event on behalf of the collector, keyed by its recipe
  // key, a dot and `key`, with `data` as its payload. Never blocks and never
  // fails: a subscriber whose queue is full misses the event. Any task of the
  // collector.
  virtual void Event(std::string_view key, Value data) = 0;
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
