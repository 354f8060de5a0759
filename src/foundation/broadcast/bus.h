// The notification bus: the one broadcaster of events the sensor core owns.
#pragma once

#include <cstddef>
#include <memory>

#include "foundation/broadcast/broadcaster.h"
#include "foundation/broadcast/channel.h"
#include "foundation/events/event.h"

namespace qel::broadcast {

// The room of each subscriber's queue on the notification bus.
inline constexpr size_t kBusBufferSize = 128;

// A non-blocking channel of events with queues of kBusBufferSize whose
// overflow callback writes a debug log "notificationBusOverflow" with the
// attribute "key" (the dropped event's key). Any thread.
std::shared_ptr<Channel<events::Event>> NewNotificationBus();

// The bus logs a dropped event this way (exposed for tests).
void LogBusOverflow(const events::Event& event);

extern template class Broadcaster<events::Event>;

}  // namespace qel::broadcast
