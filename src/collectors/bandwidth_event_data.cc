/*
 * Wraps the event record in a Value by move, avoiding a further copy.
 */
#include "collectors/bandwidth_event_data.h"

#include <utility>

#include "foundation/json/any.h"

namespace qel::collectors {

Value BandwidthEventValue(BandwidthEventData data) { return json::MakeAny(std::move(data)); }

}  // namespace qel::collectors
