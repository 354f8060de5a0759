/*
 * Queues an event without waiting and, when it does not fit, tells an ended context apart from a
 * full queue.
 */
#include "collectors/trigger_channel.h"

#include <utility>

#include "foundation/log/log.h"

namespace qel::collectors {

TriggerChannel::TriggerChannel(std::string collector)
    : collector_(std::move(collector)), chan_(kCapacity) {}

TriggerChannel::Delivery TriggerChannel::Offer(const runtime::Context& ctx, events::Event event) {
  // Tested before sending because the queue is not given the context and could still accept the
  // event.
  if (ctx.IsDone()) return Delivery::kContextEnded;
  if (chan_.TrySend(event)) return Delivery::kQueued;
  // Full, or the context ended while we looked: only a live trigger reports
  // an overflow.
  if (ctx.IsDone()) return Delivery::kContextEnded;
  // Relaxed is enough: the count guards no other data.
  dropped_.fetch_add(1, std::memory_order_relaxed);
  std::string trigger = event.Key;
  log::Warn("collector event overflow", {log::Attr("event", events::EventValue(event)),
                                         log::Attr("collector", collector_),
                                         log::Attr("trigger", trigger)});
  return Delivery::kDropped;
}

}  // namespace qel::collectors
