// Select: wait for the first of several channel operations, a context or a
// timeout, like Go's select statement.
//
//   Select()
//       .Receive(jobs, [&](std::optional<Job> job) { ... })   // nullopt: closed
//       .Send(out, std::move(result), [&](Status st) { ... })   // fails when closed
//       .Done(ctx, [&] { ... })
//       .Timeout(clock, 5s, [&] { ... })
//       .Wait();
//
// Wait completes exactly one case, runs that case's callback and returns the
// case's index (cases are numbered 0, 1, ... in the order they were added,
// the default case included). When several cases are ready, one is chosen at
// random. With a Default case Wait never blocks. The waiting thread sleeps on
// one waiter that the channels and the context notify: no polling.
//
// A Select is built and waited on by one thread, once. Callbacks run on that
// thread after the operation is complete, with no lock held.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/errors/error.h"
#include "foundation/runtime/chan.h"
#include "foundation/runtime/clock.h"
#include "foundation/runtime/context.h"
#include "foundation/runtime/select_core.h"

namespace qel::runtime {

class Select {
 public:
  Select() = default;
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;

  // Receives from `ch`: the value, or nullopt once `ch` is closed and drained.
  template <class T>
  Select& Receive(const Chan<T>& ch,
                  std::type_identity_t<std::function<void(std::optional<T>)>> fn = nullptr) {
    return Add(std::make_unique<detail::RecvCase<T>>(detail::StateOf(ch), std::move(fn)));
  }

  // Sends `value` on `ch`; the callback gets kSendOnClosed when `ch` is
  // closed (the value is then dropped). When another case wins, the value is
  // not sent.
  template <class T>
  Select& Send(const Chan<T>& ch, std::type_identity_t<T> value,
               std::function<void(Status)> fn = nullptr) {
    return Add(std::make_unique<detail::SendCase<T>>(detail::StateOf(ch), std::move(value),
                                                     std::move(fn)));
  }

  // Ready once `ctx` is done (never for the background context).
  Select& Done(const Context& ctx, std::function<void()> fn = nullptr);

  // Ready once `d` has passed on `clock`, counted from this call.
  Select& Timeout(const Clock& clock, std::chrono::nanoseconds d,
                  std::function<void()> fn = nullptr);

  // Taken when no other case is ready at once; makes Wait non-blocking.
  Select& Default(std::function<void()> fn = nullptr);

  // Completes one case as described above and returns its index. With no
  // cases at all, returns -1 at once.
  int Wait();

 private:
  Select& Add(std::unique_ptr<detail::Case> c);

  std::vector<std::unique_ptr<detail::Case>> cases_;
  std::vector<int> index_;  // the user-visible index of each case
  int next_index_ = 0;
  int default_index_ = -1;
  std::function<void()> default_fn_;
  std::vector<Timer> timers_;  // stopped when the Select goes
};

}  // namespace qel::runtime
