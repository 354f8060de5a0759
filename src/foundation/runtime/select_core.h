// The waiting machinery under channels and Select. Not for use outside the
// runtime.
//
// A thread that must block on one or more operations makes one Waiter and
// queues an entry for each operation on its channel. A peer that can complete
// an entry first claims the waiter (an atomic compare-and-swap that only one
// party can win), then performs the transfer under the channel's lock, then
// wakes the waiter. Entries whose waiter was already claimed elsewhere are
// stale and simply skipped. The waiting thread removes its remaining entries
// under each channel's lock before it returns, so entries (which live on its
// stack) are never touched after that.
//
// Lock order: channel mutexes (several only inside RunSelect, by address),
// then a context's mutex, then a waiter's mutex. Context done-callbacks run
// without the context's mutex held.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "foundation/runtime/context.h"

namespace qel::runtime::detail {

class Waiter {
 public:
  // True for exactly one caller: the one that completes case `index`.
  bool Claim(int index) {
    int expected = -1;
    return fired_.compare_exchange_strong(expected, index, std::memory_order_acq_rel);
  }
  // Called by the claimer once its transfer is done. Notifies under the
  // mutex, so the waiter cannot return (and free itself) before this ends.
  void Wake() {
    std::lock_guard lock(mu_);
    woken_ = true;
    cv_.notify_one();
  }
  // Blocks until woken; returns the claimed case.
  int Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return woken_; });
    return fired_.load(std::memory_order_acquire);
  }

 private:
  std::atomic<int> fired_{-1};
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
};

// Links of an intrusive wait queue entry.
struct QueueLinks {
  QueueLinks* prev = nullptr;
  QueueLinks* next = nullptr;
  bool queued = false;
};

// A FIFO of entries that live elsewhere (on waiting threads' stacks).
template <class E>
class WaitQueue {
 public:
  void PushBack(E* e) {
    e->prev = tail_;
    e->next = nullptr;
    e->queued = true;
    (tail_ ? tail_->next : head_) = e;
    tail_ = e;
  }
  E* PopFront() {
    if (!head_) return nullptr;
    E* e = static_cast<E*>(head_);
    Remove(e);
    return e;
  }
  void Remove(E* e) {
    if (!e->queued) return;
    (e->prev ? e->prev->next : head_) = e->next;
    (e->next ? e->next->prev : tail_) = e->prev;
    e->prev = e->next = nullptr;
    e->queued = false;
  }

 private:
  QueueLinks* head_ = nullptr;
  QueueLinks* tail_ = nullptr;
};

// One case of a select. Cases with a channel report its mutex; RunSelect
// holds the mutexes of all cases while it calls the *Locked members.
class Case {
 public:
  virtual ~Case() = default;
  virtual std::mutex* Mutex() { return nullptr; }
  // Completes the operation now if it can without blocking.
  virtual bool TryLocked() = 0;
  // Arranges for a peer (or a context) to complete the case as `index` of `w`.
  virtual void EnqueueLocked(const std::shared_ptr<Waiter>& w, int index) = 0;
  // Withdraws what EnqueueLocked arranged, if it is still pending.
  virtual void DequeueLocked() = 0;
  // Runs after the case completed, with no lock held (the case's callback).
  virtual void Finish() = 0;
};

// The "context is done" case.
class DoneCase : public Case {
 public:
  explicit DoneCase(Context ctx, std::function<void()> fn = nullptr)
      : ctx_(std::move(ctx)), fn_(std::move(fn)) {}
  bool TryLocked() override { return ctx_.IsDone(); }
  void EnqueueLocked(const std::shared_ptr<Waiter>& w, int index) override;
  void DequeueLocked() override { reg_.Remove(); }
  void Finish() override {
    if (fn_) fn_();
  }

 private:
  Context ctx_;
  std::function<void()> fn_;
  CallbackRegistration reg_;
};

// Completes one of `cases` and returns its index (after calling its Finish).
// Cases that are ready at once are chosen among at random. When none is ready
// and `block` is false, returns -1; otherwise waits. With no cases, returns -1.
int RunSelect(std::span<Case* const> cases, bool block);

}  // namespace qel::runtime::detail
