// Broadcaster: the non-blocking Channel implementation.
//
// Publishing never waits: each subscriber has a queue of fixed room, and a
// value that does not fit is dropped for that subscriber only and handed to
// the overflow callback. Publishers run in parallel under a read lock;
// subscribing, unsubscribing and Close take the write lock, so a queue is
// never closed while a publisher is putting a value into it. Subscription
// numbers count up from 0 and are never reused.
//
// A subscription ends when its context ends: a done-callback on the context
// (not a watcher thread) marks the subscriber ended and closes its queue, on
// the thread that ends the context, without taking the broadcaster's lock:
// a context may end on any thread, one that is publishing (inside a filter or
// the overflow callback) included, so the callback must not wait for the
// read lock's holders. Ended subscribers are skipped by publishers and swept
// from the table by the next Subscribe or Close.
//
// A filter or overflow callback that throws is a programming fault: the
// exception is caught and logged, the value is not delivered to that
// subscriber, and delivery to the others goes on.
#pragma once

#include <atomic>
#include <cstddef>
#include <iterator>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "foundation/broadcast/channel.h"
#include "foundation/runtime/chan.h"
#include "foundation/runtime/context.h"

namespace qel::broadcast {

namespace detail {
// Logs a filter or overflow callback that threw ("filter" or "overflow").
void ReportCallbackFault(const char* which);
}  // namespace detail

template <class T>
class Broadcaster final : public Channel<T> {
 public:
  // Told of every value dropped for a full subscriber queue. Runs on the
  // publisher's thread under the read lock: quick, and no calls back into the
  // broadcaster.
  using OverflowFunc = std::function<void(const T&)>;

  // A broadcaster whose subscriber queues hold `buffer_size` values each.
  Broadcaster(size_t buffer_size, OverflowFunc on_overflow)
      : state_(std::make_shared<State>(buffer_size, std::move(on_overflow))) {}
  // Closes the broadcaster: subscribers see their queues end.
  ~Broadcaster() override { state_->Close(); }
  Broadcaster(const Broadcaster&) = delete;
  Broadcaster& operator=(const Broadcaster&) = delete;

  void Close() override { state_->Close(); }
  void Publish(const T& value) override { state_->Publish(value); }
  runtime::Chan<T> Subscribe(const runtime::Context& ctx) override {
    return SubscribeWithFilter(ctx, nullptr);
  }
  runtime::Chan<T> SubscribeWithFilter(const runtime::Context& ctx, Filter<T> filter) override {
    return State::Subscribe(state_, ctx, std::move(filter));
  }
  // Publishing through the result after this broadcaster is closed or
  // destroyed reaches nobody.
  std::shared_ptr<Publisher<T>> WithModifier(Modifier<T> modifier) override {
    return std::make_shared<Writer>(state_, std::move(modifier));
  }

  // The number of live subscriptions. Any thread.
  size_t SubscriberCount() const { return state_->Count(); }
  // The number the next subscription will get. Any thread.
  uint64_t NextID() const { return state_->NextID(); }

 private:
  // What a subscription's done-callback needs, apart from the table.
  struct ReaderQueue {
    explicit ReaderQueue(size_t room) : ch(room) {}
    runtime::Chan<T> ch;
    std::atomic<bool> ended{false};

    void End() {
      ended.store(true);  // before the close: a failed send then sees it
      ch.Close();
    }
  };

  struct Reader {
    std::shared_ptr<ReaderQueue> queue;
    Filter<T> filter;  // empty: accept all
    runtime::CallbackRegistration on_done;
  };

  // Shared with the done-callbacks (weakly) and the modifier writers, so that
  // neither depends on the Broadcaster object's lifetime.
  class State {
   public:
    State(size_t buffer_size, OverflowFunc on_overflow)
        : buffer_size_(buffer_size), on_overflow_(std::move(on_overflow)) {}

    void Publish(const T& value) {
      std::shared_lock lock(mu_);
      for (auto& [id, reader] : readers_) {
        ReaderQueue& q = *reader.queue;
        if (q.ended.load(std::memory_order_relaxed)) continue;
        try {
          if (reader.filter && !reader.filter(value)) continue;
        } catch (...) {
          detail::ReportCallbackFault("filter");
          continue;
        }
        if (q.ch.TrySend(value) || q.ended.load() || !on_overflow_) continue;
        try {
          on_overflow_(value);
        } catch (...) {
          detail::ReportCallbackFault("overflow");
        }
      }
    }

    static runtime::Chan<T> Subscribe(const std::shared_ptr<State>& self,
                                      const runtime::Context& ctx, Filter<T> filter) {
      auto queue = std::make_shared<ReaderQueue>(self->buffer_size_);
      runtime::Chan<T> ch = queue->ch;
      uint64_t id;
      std::map<uint64_t, Reader> swept;  // released after the lock
      {
        std::unique_lock lock(self->mu_);
        if (self->closed_) {
          // A closed bus has nothing to deliver: the subscription ends at once.
          ch.Close();
          return ch;
        }
        self->SweepLocked(swept);
        id = self->next_id_++;
        self->readers_.emplace(id, Reader{queue, std::move(filter), {}});
      }
      // Registered outside the lock: on a context that is already done the
      // callback runs here and now. The callback holds only the queue.
      std::weak_ptr<ReaderQueue> weak = queue;
      runtime::CallbackRegistration reg = ctx.OnDone([weak] {
        if (auto q = weak.lock()) q->End();
      });
      std::unique_lock lock(self->mu_);
      if (auto it = self->readers_.find(id); it != self->readers_.end()) it->second.on_done = reg;
      return ch;
    }

    void Close() {
      std::map<uint64_t, Reader> dropped;
      {
        std::unique_lock lock(mu_);
        closed_ = true;
        dropped.swap(readers_);
        for (auto& [id, reader] : dropped) reader.queue->End();
      }
      // Unregister outside the lock; a callback already running finds nothing.
      for (auto& [id, reader] : dropped) reader.on_done.Remove();
    }

    size_t Count() const {
      std::shared_lock lock(mu_);
      size_t n = 0;
      for (const auto& [id, reader] : readers_) n += reader.queue->ended.load() ? 0 : 1;
      return n;
    }

    uint64_t NextID() const {
      std::shared_lock lock(mu_);
      return next_id_;
    }

   private:
    // mu_ held for writing: moves ended subscribers out of the table.
    void SweepLocked(std::map<uint64_t, Reader>& out) {
      for (auto it = readers_.begin(); it != readers_.end();) {
        if (it->second.queue->ended.load()) {
          auto next = std::next(it);
          out.insert(readers_.extract(it));
          it = next;
        } else {
          ++it;
        }
      }
    }

    mutable std::shared_mutex mu_;
    const size_t buffer_size_;
    const OverflowFunc on_overflow_;
    std::map<uint64_t, Reader> readers_;
    uint64_t next_id_ = 0;
    bool closed_ = false;
  };

  class Writer final : public Publisher<T> {
   public:
    Writer(std::shared_ptr<State> state, Modifier<T> modifier)
        : state_(std::move(state)), modifier_(std::move(modifier)) {}
    void Publish(const T& value) override { state_->Publish(modifier_ ? modifier_(value) : value); }

   private:
    std::shared_ptr<State> state_;
    Modifier<T> modifier_;
  };

  std::shared_ptr<State> state_;
};

// A broadcaster whose subscriber queues hold `buffer_size` values each and
// drop what does not fit, telling `on_overflow` (when set) of each dropped
// value.
template <class T>
std::shared_ptr<Channel<T>> NewNonBlockingChannel(
    size_t buffer_size, typename Broadcaster<T>::OverflowFunc on_overflow) {
  return std::make_shared<Broadcaster<T>>(buffer_size, std::move(on_overflow));
}

}  // namespace qel::broadcast
