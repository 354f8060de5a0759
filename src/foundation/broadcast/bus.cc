#include "foundation/broadcast/bus.h"

#include "foundation/log/log.h"

namespace qel::broadcast {

template class Broadcaster<events::Event>;

void LogBusOverflow(const events::Event& event) {
  log::Debug("notificationBusOverflow", {{"key", event.Key}});
}

std::shared_ptr<Channel<events::Event>> NewNotificationBus() {
  return NewNonBlockingChannel<events::Event>(kBusBufferSize, LogBusOverflow);
}

}  // namespace qel::broadcast
