/*
 * Implements contexts as a tree of shared states that Cancel marks done once, with the first error
 * kept. A child registers a callback with its parent, so a cancel runs down the tree by callbacks,
 * while a deadline reaches the same Cancel through an entry armed on the clock. Children hold
 * their parent strongly, but the parent's callbacks and the clock's entry hold the child weakly,
 * so a dropped child can be destroyed and unlink itself. A Context without state is never done.
 */
#include "foundation/runtime/context.h"

#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "foundation/runtime/clock.h"
#include "foundation/runtime/clock_core.h"
#include "foundation/runtime/wait.h"

namespace qel::runtime {

const Error kCanceled("context canceled");
const Error kDeadlineExceeded("context deadline exceeded");

namespace detail {

struct ContextState {
  ~ContextState() {
    // Nothing else can reach this node any more; unlink it so that neither
    // the parent's callback list nor the clock keeps a dead entry.
    if (timer) timer_core->Disarm(timer);
    if (parent && parent_reg != 0) parent->Remove(parent_reg);
  }

  std::optional<Error> Err() {
    std::lock_guard lock(mu);
    return err;
  }

  // Takes everything out under `mu` and acts on it after unlocking, because the callbacks lock
  // again: a child's callback calls Err() on this very state. A second call returns at once,
  // possibly while the first is still running callbacks.
  void Cancel(const Error& e) {
    std::map<uint64_t, std::function<void()>> to_run;
    std::shared_ptr<ContextState> old_parent;
    uint64_t old_reg = 0;
    std::shared_ptr<TimerEntry> old_timer;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = e;
      to_run.swap(callbacks);
      old_parent = std::move(parent);
      old_reg = std::exchange(parent_reg, 0);
      old_timer = std::move(timer);
      cv.notify_all();
    }
    if (old_timer) timer_core->Disarm(old_timer);
    if (old_parent && old_reg != 0) old_parent->Remove(old_reg);
    // Ids ascend, so callbacks run in registration order, and one that throws does not keep the
    // rest from running.
    for (auto& [id, fn] : to_run) {
      try {
        fn();
      } catch (const std::exception& ex) {
        std::fprintf(stderr, "qel: context done-callback threw: %s\n", ex.what());
      } catch (...) {
        std::fprintf(stderr, "qel: context done-callback threw\n");
      }
    }
  }

  // True only when the callback was still registered. False can also mean that Cancel has already
  // taken it, so it may be running right now.
  bool Remove(uint64_t id) {
    std::map<uint64_t, std::function<void()>>::node_type node;  // destroyed unlocked
    {
      std::lock_guard lock(mu);
      node = callbacks.extract(id);
    }
    return !node.empty();
  }

  // Guards the mutable fields below. It is released before callbacks run or another state is
  // locked, but is held across the clock's Arm in WithDeadline.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  std::optional<std::chrono::system_clock::time_point> deadline;  // fixed at creation
  std::map<uint64_t, std::function<void()>> callbacks;
  // Starts at 1 so that a `parent_reg` of 0 can mean "not registered".
  uint64_t next_id = 1;
  std::shared_ptr<ContextState> parent;  // held while linked, so its deadline still fires
  uint64_t parent_reg = 0;
  std::shared_ptr<ClockCore> timer_core;  // fixed at creation
  std::shared_ptr<TimerEntry> timer;
};

namespace {

std::shared_ptr<ContextState> NewChild(const std::shared_ptr<ContextState>& parent,
                                       std::optional<std::chrono::system_clock::time_point> dl) {
  auto child = std::make_shared<ContextState>();
  child->deadline = dl;
  if (!parent) return child;
  child->parent = parent;
  std::weak_ptr<ContextState> weak = child;
  ContextState* p = parent.get();  // alive while it runs its callbacks
  uint64_t id = 0;
  std::optional<Error> parent_err;
  {
    // Checking `err` and registering under one lock leaves no gap: a cancel of the parent is
    // either seen here or finds the callback.
    std::lock_guard lock(p->mu);
    if (p->err) {
      parent_err = p->err;
    } else {
      id = p->next_id++;
      p->callbacks.emplace(id, [weak, p] {
        if (auto c = weak.lock()) c->Cancel(*p->Err());
      });
    }
  }
  if (parent_err) {
    child->Cancel(*parent_err);
  } else {
    std::lock_guard lock(child->mu);
    // The parent may have cancelled the child since its lock was released; that registration is
    // already used up, so `parent_reg` stays 0.
    if (!child->err) child->parent_reg = id;
  }
  return child;
}

}  // namespace
}  // namespace detail

bool CallbackRegistration::Remove() {
  auto s = state_.lock();
  return s && s->Remove(id_);
}

bool Context::IsDone() const { return s_ && s_->Err().has_value(); }

std::optional<Error> Context::Err() const {
  if (!s_) return std::nullopt;
  return s_->Err();
}

std::optional<std::chrono::system_clock::time_point> Context::Deadline() const {
  if (!s_) return std::nullopt;
  return s_->deadline;
}

void Context::Wait() const {
  if (!s_) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->err.has_value(); });
}

bool Context::WaitFor(std::chrono::nanoseconds timeout) const {
  if (!s_) {
    // A timeout of a year or more counts as forever: Wait() does not return here.
    if (timeout < std::chrono::hours(24 * 365)) std::this_thread::sleep_for(timeout);
    else Wait();
    return false;
  }
  std::unique_lock lock(s_->mu);
  return detail::WaitCapped(s_->cv, lock, timeout, [&] { return s_->err.has_value(); });
}

CallbackRegistration Context::OnDone(std::function<void()> fn) const {
  if (!s_) return {};
  uint64_t id;
  {
    std::lock_guard lock(s_->mu);
    if (!s_->err) {
      id = s_->next_id++;
      s_->callbacks.emplace(id, std::move(fn));
      return CallbackRegistration(s_, id);
    }
  }
  // Already done: `fn` runs on the caller's thread, after the lock is released, and its exceptions
  // reach the caller.
  fn();
  return {};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto child = detail::NewChild(parent.s_, parent.Deadline());
  return {Context(child), [child] { child->Cancel(kCanceled); }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            std::chrono::system_clock::time_point deadline,
                                            const Clock& clock) {
  // With a parent due at 12:00:05 and a request for 12:00:10, the child reports 12:00:05 and arms
  // no timer; the parent's expiry cancels it.
  if (auto pd = parent.Deadline(); pd && *pd <= deadline) return WithCancel(parent);
  auto child = detail::NewChild(parent.s_, deadline);
  CancelFunc cancel = [child] { child->Cancel(kCanceled); };
  const auto wait = deadline - clock.Now();
  if (wait <= std::chrono::nanoseconds::zero()) {
    child->Cancel(kDeadlineExceeded);
    return {Context(child), std::move(cancel)};
  }
  std::weak_ptr<detail::ContextState> weak = child;
  // The expiry runs the context's done-callbacks, which may take locks: it
  // belongs on the executor, not on the clock's timer thread.
  auto entry = std::make_shared<detail::TimerEntry>(
      [weak](uint64_t) {
        if (auto c = weak.lock()) c->Cancel(kDeadlineExceeded);
      },
      detail::TimerEntry::RunOn::kExecutor);
  // Set before `timer` is published under the lock, so a Cancel that finds a timer can use
  // `timer_core` unlocked.
  child->timer_core = clock.core();
  {
    // Armed under the child's lock, so a concurrent cancel either sees the
    // timer (and disarms it) or happened before (and we skip arming).
    std::lock_guard lock(child->mu);
    if (!child->err) {
      child->timer = entry;
      bool was_pending;
      child->timer_core->Arm(entry, wait, std::chrono::nanoseconds::zero(), &was_pending);
    }
  }
  return {Context(child), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout,
                                           const Clock& clock) {
  const auto now = clock.Now();
  // Saturates so that a timeout of nanoseconds::max() gives a far deadline instead of wrapping
  // into the past and expiring at once.
  const auto deadline =
      std::chrono::system_clock::time_point(std::chrono::nanoseconds(detail::SaturatingAdd(
          std::chrono::nanoseconds(now.time_since_epoch()).count(), timeout.count())));
  return WithDeadline(parent, deadline, clock);
}

}  // namespace qel::runtime
