// A latest-wins runner: a stream of requests served by at most one run at a
// time, the newest pending request winning.
//
// Users push a request and then start a task that drains the debouncer. The
// simplest drain is RunPending:
//
//   d.Push(v);
//   async::Run([&] { d.RunPending([](const T& v) { ... }); });
//
// A hand-written drain must loop on Done's result:
//
//   while (auto v = d.TryRun()) {
//     Work(*v);
//     if (!d.Done()) break;
//   }
//
// Done reports whether a request arrived while the run was active. A task
// started for such a request found the run busy and gave up, so the runner
// that releases the run must pick the request up; otherwise it would be lost.
//
// All operations may be called from any thread; TryRun never waits for a run.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace qel::debouncer {

template <class T>
class Debouncer {
 public:
  using OnDebounce = std::function<void(const T&)>;

  Debouncer() = default;
  Debouncer(const Debouncer&) = delete;
  Debouncer& operator=(const Debouncer&) = delete;

  // Sets the callback told of a pending request that a newer one replaces.
  // Returns *this for chaining at construction. The callback runs on the
  // pushing thread, serialised with other pushes; it must not call Push.
  Debouncer& WithOnDebounce(OnDebounce callback) {
    std::lock_guard push_lock(push_mu_);
    on_debounce_ = std::move(callback);
    return *this;
  }

  // Makes `value` the pending request. A request still pending is replaced;
  // it is handed to the OnDebounce callback first (in push order).
  void Push(T value) {
    std::lock_guard push_lock(push_mu_);
    std::optional<T> replaced;
    {
      std::lock_guard lock(mu_);
      if (on_debounce_ && next_.has_value()) replaced = std::move(next_);
      next_ = std::move(value);
    }
    if (replaced) on_debounce_(*replaced);
  }

  // When no run is active and a request is pending: takes the request, marks
  // a run active and returns the request; the caller must call Done when its
  // run is over. Otherwise returns nothing at once, leaving any pending
  // request in place.
  std::optional<T> TryRun() {
    std::lock_guard lock(mu_);
    if (running_ || !next_.has_value()) return std::nullopt;
    running_ = true;
    std::optional<T> out = std::move(next_);
    next_.reset();
    return out;
  }

  // Ends the active run. Returns true when a request is pending: the caller
  // should call TryRun again, since a task started for that request may have
  // given up while this run was active.
  bool Done() {
    std::lock_guard lock(mu_);
    running_ = false;
    return next_.has_value();
  }

  // Drains the debouncer: runs `fn` on each request taken, until nothing is
  // pending or another task holds the run. No request pushed before this call
  // returns is left without a runner.
  void RunPending(const std::function<void(const T&)>& fn) {
    while (auto v = TryRun()) {
      try {
        fn(*v);
      } catch (...) {
        Done();
        throw;
      }
      if (!Done()) break;
    }
  }

 private:
  std::mutex push_mu_;  // serialises pushes, so callbacks see replacements in order
  std::mutex mu_;       // guards the fields below
  bool running_ = false;
  std::optional<T> next_;
  OnDebounce on_debounce_;  // written under push_mu_, read by Push under it
};

// Go-style constructor spelling.
template <class T>
std::unique_ptr<Debouncer<T>> NewDebouncer() {
  return std::make_unique<Debouncer<T>>();
}

}  // namespace qel::debouncer
