// Chan<T>: a bounded, closable channel between tasks, with Go's semantics.
//
// A Chan is a handle: copies share one channel, which lives as long as any
// handle (so a blocked sender or receiver always holds it alive). Capacity 0
// makes a rendezvous channel: a send completes only when a receiver takes the
// value. Close wakes every blocked sender (which fails) and receiver (which,
// once the buffer is drained, sees nullopt). T may be move-only.
//
// All members are safe to call from any thread; they are const because they
// act on the shared channel, not on the handle. Blocking members wait
// without polling and end early when their context is done.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "foundation/errors/error.h"
#include "foundation/runtime/context.h"
#include "foundation/runtime/select_core.h"

namespace qel::runtime {

// "send on closed channel".
extern const Error kSendOnClosed;

template <class T>
class Chan;

namespace detail {

template <class T>
struct RecvEntry : QueueLinks {
  Waiter* waiter;
  int index;
  std::optional<T>* slot;  // receives the value; left empty when closed
};

template <class T>
struct SendEntry : QueueLinks {
  Waiter* waiter;
  int index;
  T* value;      // moved out by the receiver
  bool* closed;  // set when the channel closed instead
};

template <class T>
struct ChanState {
  explicit ChanState(size_t capacity) : cap(capacity) {}

  enum class SendResult { kSent, kClosed, kFull };

  // Hands `v` to a waiting receiver or the buffer. `v` is only moved from
  // when the result is kSent.
  template <class U>
  SendResult TrySendLocked(U&& v) {
    if (closed) return SendResult::kClosed;
    while (RecvEntry<T>* r = recvq.PopFront()) {
      if (!r->waiter->Claim(r->index)) continue;  // stale: its select completed elsewhere
      r->slot->emplace(std::forward<U>(v));
      r->waiter->Wake();
      return SendResult::kSent;
    }
    if (buf.size() < cap) {
      buf.emplace_back(std::forward<U>(v));
      return SendResult::kSent;
    }
    return SendResult::kFull;
  }

  // Takes a value from a waiting sender or the buffer into `out`. True when
  // the receive is complete: with a value, or with `out` empty when the
  // channel is closed and drained.
  bool TryRecvLocked(std::optional<T>& out) {
    while (SendEntry<T>* s = sendq.PopFront()) {
      if (!s->waiter->Claim(s->index)) continue;
      if (buf.empty()) {
        out.emplace(std::move(*s->value));
      } else {  // buffer full: take its head, the sender's value joins the tail
        out.emplace(std::move(buf.front()));
        buf.pop_front();
        buf.emplace_back(std::move(*s->value));
      }
      s->waiter->Wake();
      return true;
    }
    if (!buf.empty()) {
      out.emplace(std::move(buf.front()));
      buf.pop_front();
      return true;
    }
    return closed;
  }

  void Close() {
    std::lock_guard lock(mu);
    if (closed) return;
    closed = true;
    while (RecvEntry<T>* r = recvq.PopFront()) {
      if (r->waiter->Claim(r->index)) r->waiter->Wake();
    }
    while (SendEntry<T>* s = sendq.PopFront()) {
      if (!s->waiter->Claim(s->index)) continue;
      *s->closed = true;
      s->waiter->Wake();
    }
  }

  std::mutex mu;
  const size_t cap;
  std::deque<T> buf;
  bool closed = false;
  WaitQueue<RecvEntry<T>> recvq;
  WaitQueue<SendEntry<T>> sendq;
};

template <class T>
class RecvCase : public Case {
 public:
  RecvCase(std::shared_ptr<ChanState<T>> s, std::function<void(std::optional<T>)> fn)
      : s_(std::move(s)), fn_(std::move(fn)) {}
  std::mutex* Mutex() override { return &s_->mu; }
  bool TryLocked() override { return s_->TryRecvLocked(slot_); }
  void EnqueueLocked(const std::shared_ptr<Waiter>& w, int index) override {
    entry_.waiter = w.get();
    entry_.index = index;
    entry_.slot = &slot_;
    s_->recvq.PushBack(&entry_);
  }
  void DequeueLocked() override { s_->recvq.Remove(&entry_); }
  void Finish() override {
    if (fn_) fn_(std::move(slot_));
  }
  std::optional<T>& slot() { return slot_; }

 private:
  std::shared_ptr<ChanState<T>> s_;
  std::function<void(std::optional<T>)> fn_;
  std::optional<T> slot_;
  RecvEntry<T> entry_;
};

template <class T>
class SendCase : public Case {
 public:
  SendCase(std::shared_ptr<ChanState<T>> s, T value, std::function<void(Status)> fn)
      : s_(std::move(s)), value_(std::move(value)), fn_(std::move(fn)) {}
  std::mutex* Mutex() override { return &s_->mu; }
  bool TryLocked() override {
    auto r = s_->TrySendLocked(std::move(value_));
    closed_ = r == ChanState<T>::SendResult::kClosed;
    return r != ChanState<T>::SendResult::kFull;
  }
  void EnqueueLocked(const std::shared_ptr<Waiter>& w, int index) override {
    entry_.waiter = w.get();
    entry_.index = index;
    entry_.value = &value_;
    entry_.closed = &closed_;
    s_->sendq.PushBack(&entry_);
  }
  void DequeueLocked() override { s_->sendq.Remove(&entry_); }
  void Finish() override {
    if (fn_) fn_(result());
  }
  Status result() const { return closed_ ? Unexpected(kSendOnClosed) : Ok(); }

 private:
  std::shared_ptr<ChanState<T>> s_;
  T value_;
  std::function<void(Status)> fn_;
  bool closed_ = false;
  SendEntry<T> entry_;
};

template <class T>
std::shared_ptr<ChanState<T>> StateOf(const Chan<T>& ch);

}  // namespace detail

template <class T>
class Chan {
 public:
  // A new channel holding up to `capacity` values (0: rendezvous).
  explicit Chan(size_t capacity = 0) : s_(std::make_shared<detail::ChanState<T>>(capacity)) {}

  // Blocks until `value` is taken by a receiver or buffered. Fails with the
  // context's error when `ctx` ends the wait, and with kSendOnClosed when the
  // channel is or becomes closed (the value is then dropped).
  Status Send(const Context& ctx, T value) const {
    {
      std::lock_guard lock(s_->mu);
      auto r = s_->TrySendLocked(std::move(value));
      if (r == detail::ChanState<T>::SendResult::kSent) return Ok();
      if (r == detail::ChanState<T>::SendResult::kClosed) return Unexpected(kSendOnClosed);
    }
    if (auto err = ctx.Err()) return Unexpected(*err);
    detail::SendCase<T> send(s_, std::move(value), nullptr);
    detail::DoneCase done(ctx);
    detail::Case* cases[] = {&send, &done};
    std::span<detail::Case* const> list(cases, ctx.CanBeDone() ? 2 : 1);
    if (detail::RunSelect(list, true) == 1) return Unexpected(*ctx.Err());
    return send.result();
  }
  Status Send(T value) const { return Send(Context(), std::move(value)); }

  // Blocks until a value arrives (returned) or the channel is closed and
  // drained (nullopt). Fails with the context's error when `ctx` ends the wait.
  Expected<std::optional<T>> Receive(const Context& ctx) const {
    std::optional<T> out;
    {
      std::lock_guard lock(s_->mu);
      if (s_->TryRecvLocked(out)) return out;
    }
    if (auto err = ctx.Err()) return Unexpected(*err);
    detail::RecvCase<T> recv(s_, nullptr);
    detail::DoneCase done(ctx);
    detail::Case* cases[] = {&recv, &done};
    std::span<detail::Case* const> list(cases, ctx.CanBeDone() ? 2 : 1);
    if (detail::RunSelect(list, true) == 1) return Unexpected(*ctx.Err());
    return std::move(recv.slot());
  }
  std::optional<T> Receive() const { return *Receive(Context()); }

  // Sends without blocking: true when a receiver took the value or it was
  // buffered; false when the channel is full or closed (the argument is then
  // left untouched).
  bool TrySend(T&& value) const { return TrySendImpl(std::move(value)); }
  bool TrySend(const T& value) const { return TrySendImpl(value); }

  // Receives without blocking: a value, or nullopt when none is ready (or the
  // channel is closed and drained).
  std::optional<T> TryReceive() const {
    std::optional<T> out;
    std::lock_guard lock(s_->mu);
    s_->TryRecvLocked(out);
    return out;
  }

  // Closes the channel; idempotent. Buffered values can still be received.
  void Close() const { s_->Close(); }

  size_t Len() const {
    std::lock_guard lock(s_->mu);
    return s_->buf.size();
  }
  size_t Cap() const { return s_->cap; }

  // True when both handles are the same channel.
  bool operator==(const Chan& other) const { return s_ == other.s_; }

 private:
  friend std::shared_ptr<detail::ChanState<T>> detail::StateOf<T>(const Chan<T>&);

  template <class U>
  bool TrySendImpl(U&& value) const {
    std::lock_guard lock(s_->mu);
    return s_->TrySendLocked(std::forward<U>(value)) == detail::ChanState<T>::SendResult::kSent;
  }
  std::shared_ptr<detail::ChanState<T>> s_;
};

namespace detail {
template <class T>
std::shared_ptr<ChanState<T>> StateOf(const Chan<T>& ch) {
  return ch.s_;
}
}  // namespace detail

}  // namespace qel::runtime
