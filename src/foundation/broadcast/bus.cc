/*
 * Instantiates the event broadcaster for the program and builds the notification bus on it,
 * sending dropped events to the debug log and throwing callbacks to the error log.
 */
#include "foundation/broadcast/bus.h"

#include "foundation/log/log.h"

namespace qel::broadcast {

template class Broadcaster<events::Event>;

namespace detail {
void ReportCallbackFault(const char* which) {
  log::Error("notification bus callback threw", {{"callback", which}});
}
}  // namespace detail

void LogBusOverflow(const events::Event& event) {
  log::Debug("notificationBusOverflow", {{"key", event.Key}});
}

std::shared_ptr<Channel<events::Event>> NewNotificationBus() {
  return NewNonBlockingChannel<events::Event>(kBusBufferSize, LogBusOverflow);
}

}  // namespace qel::broadcast
