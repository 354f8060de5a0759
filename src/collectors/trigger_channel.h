// TriggerChannel: the bounded queue of trigger events from a monitor to its
// collector, which never blocks whoever delivers into it.
//
// It holds up to kCapacity undelivered events. Delivering into a full
// channel drops the event, counts it and logs the warning "collector event
// overflow" with "event", "collector" and "trigger"; a slow collector thus
// never holds up a trigger task, the scheduler or the bus. The channel is
// never closed: the collector learns of its end from its context.
//
// Threads: Offer may be called from any number of tasks at once; the
// collector reads chan() from its own task.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/events/event.h"
#include "foundation/runtime/chan.h"
#include "foundation/runtime/context.h"

namespace qel::collectors {

class TriggerChannel {
 public:
  static constexpr size_t kCapacity = 64;

  // `collector` names the recipe in the overflow warning.
  explicit TriggerChannel(std::string collector);

  // The queue the collector reads.
  const runtime::Chan<events::Event>& chan() const { return chan_; }

  enum class Delivery {
    kQueued,
    kContextEnded,  // `ctx` had ended: nothing was queued, nothing logged
    kDropped,       // the channel was full: dropped, counted and logged
  };
  // Queues `event` without waiting, unless `ctx` (the trigger context) has
  // ended.
  Delivery Offer(const runtime::Context& ctx, events::Event event);

  // The number of events dropped because the channel was full.
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  const std::string collector_;
  const runtime::Chan<events::Event> chan_;
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace qel::collectors
