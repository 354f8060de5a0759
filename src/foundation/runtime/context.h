// Context: a cheap, copyable handle on a node of a cancellation tree.
//
// A context becomes done once, for good, when it is cancelled, when its
// deadline passes or when its parent becomes done; its error then tells why
// (`kCanceled` or `kDeadlineExceeded`, or the parent's error). Blocking calls
// of the runtime (channel send and receive, Select, Clock::Sleep) take a
// context and return its error when it ends their wait.
//
// All members are safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "foundation/errors/error.h"

namespace qel::runtime {

class Clock;

namespace detail {
struct ContextState;
}  // namespace detail

// "context canceled": the context, or an ancestor, was cancelled.
extern const Error kCanceled;
// "context deadline exceeded": the deadline of the context, or of an ancestor, passed.
extern const Error kDeadlineExceeded;

// A done-callback registration (see Context::OnDone). Copyable; dropping it
// leaves the callback registered.
class CallbackRegistration {
 public:
  CallbackRegistration() = default;

  // Unregisters the callback. True when it was removed before it started: it
  // will never run. False when it has run, is running on another thread, or
  // was never registered (the context was already done, or never ends).
  bool Remove();

 private:
  friend class Context;
  CallbackRegistration(std::weak_ptr<detail::ContextState> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}

  std::weak_ptr<detail::ContextState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The background context: never done, no deadline.
  Context() = default;

  // True once the context is done.
  bool IsDone() const;

  // False for the background context, which never becomes done.
  bool CanBeDone() const { return s_ != nullptr; }

  // Why the context is done, or nullopt while it is not. Compare with
  // qel::Is(err, kCanceled) / qel::Is(err, kDeadlineExceeded).
  std::optional<Error> Err() const;

  // The time after which the context is done by deadline, if it has one.
  std::optional<std::chrono::system_clock::time_point> Deadline() const;

  // Blocks until the context is done. On the background context this never
  // returns.
  void Wait() const;

  // Blocks until the context is done or `timeout` of real time has passed;
  // true when done. Time-based logic should wait through a Clock instead
  // (Clock::Sleep), so that tests can drive it with a manual clock.
  bool WaitFor(std::chrono::nanoseconds timeout) const;

  // Registers `fn` to run once when the context becomes done, on the thread
  // that ends it (the canceller, or a clock's timer thread for deadlines).
  // Callbacks run in registration order, outside any lock of the context;
  // they must be short and must not block (notify, close a channel, cancel).
  // When the context is already done, `fn` runs at once on the caller's
  // thread. On the background context `fn` is dropped (it would never run).
  CallbackRegistration OnDone(std::function<void()> fn) const;

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  friend std::pair<Context, std::function<void()>> WithDeadline(
      const Context& parent, std::chrono::system_clock::time_point deadline, const Clock& clock);

  explicit Context(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}

  std::shared_ptr<detail::ContextState> s_;  // null for the background context
};

// A function that cancels a context; safe to call any number of times from
// any thread.
using CancelFunc = std::function<void()>;

// The root of every cancellation tree.
inline Context Background() { return Context(); }

// A child of `parent` that is done when `cancel` is called (error kCanceled)
// or when the parent is done (the parent's error). Cancelling releases the
// child's link to its parent; so does dropping every handle on the child.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);

// Like WithCancel, and also done with kDeadlineExceeded once `clock` reaches
// `deadline`. A child's deadline is never later than its parent's: when the
// parent's deadline comes first, the child simply shares it.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            std::chrono::system_clock::time_point deadline,
                                            const Clock& clock);

// WithDeadline(parent, clock.Now() + timeout, clock).
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout,
                                           const Clock& clock);

}  // namespace qel::runtime
