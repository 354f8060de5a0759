/*
 * Turns a key and a payload into a complete bus event: Event calls Build, which joins the fixed
 * namespace and metadata with a new time and identifier, then publishes the result.
 */
#include "collectors/output_publisher.h"

#include <utility>

#include "collectors/bus_keys.h"
#include "foundation/qeltime/time.h"

namespace qel::collectors {

// metadata_value_ is built from the member because the parameter has been moved from by then; this
// needs metadata_ to be declared first.
OutputPublisher::OutputPublisher(events::CollectorMetadata metadata, std::string ns,
                                 std::shared_ptr<Bus> bus, runtime::Clock clock)
    : metadata_(std::move(metadata)),
      metadata_value_(events::MetadataValue(metadata_)),
      namespace_(std::move(ns)),
      bus_(std::move(bus)),
      clock_(std::move(clock)) {}

events::Event OutputPublisher::Build(std::string_view key, Value data) const {
  events::Event event;
  event.Key = Namespaced(namespace_, key);
  event.Metadata = metadata_value_;
  event.Data = std::move(data);
  event.Time = qeltime::Time::FromSys(clock_.Now()).Local();
  event.ID = events::NewEventID();
  return event;
}

void OutputPublisher::Event(std::string_view key, Value data) {
  bus_->Publish(Build(key, std::move(data)));
}

}  // namespace qel::collectors
