// OutputPublisher: the Output through which a collector publishes its bus
// events.
//
// The monitor builds one for each start of a collector. Every event it
// publishes is keyed "<namespace>.<key>" (the namespace is the recipe key),
// carries the collector's metadata and a fresh identifier and time, and has
// the empty type of published events.
//
// Threads: Event reads only what is fixed at construction; any task of the
// collector may call it, concurrently.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "foundation/broadcast/channel.h"
#include "foundation/container/collector.h"
#include "foundation/events/event.h"
#include "foundation/runtime/clock.h"
#include "foundation/value/value.h"

namespace qel::collectors {

using Bus = broadcast::Channel<events::Event>;

class OutputPublisher final : public Output {
 public:
  // `metadata` names the collector (its recipe's collector name and its
  // Version); `ns` is the recipe key; `bus` must not be null. Event times
  // are read from `clock`.
  OutputPublisher(events::CollectorMetadata metadata, std::string ns, std::shared_ptr<Bus> bus,
                  runtime::Clock clock = runtime::RealClock());

  // Publishes {Key "<namespace>.<key>", Type "", Metadata, Data = data,
  // Time = now, ID = a new UUID}. Never blocks: a subscriber whose queue is
  // full misses it (the bus logs that at debug level).
  void Event(std::string_view key, Value data) override;

  // The event Event would publish, without publishing it (tests and logs).
  events::Event Build(std::string_view key, Value data) const;

  const events::CollectorMetadata& metadata() const { return metadata_; }
  const std::string& ns() const { return namespace_; }

 private:
  const events::CollectorMetadata metadata_;
  const Value metadata_value_;
  const std::string namespace_;
  const std::shared_ptr<Bus> bus_;
  const runtime::Clock clock_;
};

}  // namespace qel::collectors
