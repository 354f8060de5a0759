// The publish/subscribe interfaces of the notification bus.
//
// A Channel offers every published value to every subscriber whose filter
// accepts it; each subscriber reads from a bounded queue of its own. The rest
// of the system holds the bus as a Channel; Broadcaster (broadcaster.h) is its
// implementation.
#pragma once

#include <functional>
#include <memory>

#include "foundation/runtime/chan.h"
#include "foundation/runtime/context.h"

namespace qel::broadcast {

// Decides whether a subscriber gets a value (true: deliver). Runs on the
// publisher's thread while the bus is read-locked: it must be quick and must
// not call back into the bus.
template <class T>
using Filter = std::function<bool(const T&)>;

// Returns a rewritten copy of a value.
template <class T>
using Modifier = std::function<T(const T&)>;

template <class T>
class Publisher {
 public:
  virtual ~Publisher() = default;
  // Offers `value` to the subscribers. Never fails; any thread.
  virtual void Publish(const T& value) = 0;
};

template <class T>
class Channel : public Publisher<T> {
 public:
  // Closes every subscriber queue and forgets the subscribers; later
  // publishing reaches nobody. Idempotent; any thread.
  virtual void Close() = 0;

  // Publish (from Publisher): offers `value` to every subscriber whose filter
  // accepts it.

  // A subscription that receives every value; see SubscribeWithFilter.
  virtual runtime::Chan<T> Subscribe(const runtime::Context& ctx) = 0;

  // A new subscription: the returned queue receives the published values
  // `filter` accepts (all values when `filter` is empty) until `ctx` ends or
  // the channel is closed; then the queue is closed. Values published before
  // the end was noticed may still arrive. Any thread.
  virtual runtime::Chan<T> SubscribeWithFilter(const runtime::Context& ctx, Filter<T> filter) = 0;

  // A publisher that publishes `modifier(value)` on this channel. The
  // publisher keeps the channel alive.
  virtual std::shared_ptr<Publisher<T>> WithModifier(Modifier<T> modifier) = 0;
};

}  // namespace qel::broadcast
