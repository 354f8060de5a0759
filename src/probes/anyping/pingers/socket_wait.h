// Waiting on a socket with a deadline and a cancellation context: the one
// blocking primitive of the round trippers, so that a ping ends at its own
// deadline (kPingerTimeout) or as soon as the caller's context ends.
#pragma once

#include <chrono>
#include <string_view>

#include "foundation/errors/error.h"
#include "foundation/runtime/context.h"

namespace qel::anyping::detail {

// An eventfd that becomes readable once `ctx` is done. One per ping; the
// destructor unregisters from the context before closing the descriptor.
class ContextWaker {
 public:
  explicit ContextWaker(const runtime::Context& ctx);
  ~ContextWaker();
  ContextWaker(const ContextWaker&) = delete;
  ContextWaker& operator=(const ContextWaker&) = delete;

  const runtime::Context& context() const { return ctx_; }
  int fd() const { return fd_; }

 private:
  runtime::Context ctx_;
  int fd_ = -1;
  runtime::CallbackRegistration reg_;
};

using SteadyTime = std::chrono::steady_clock::time_point;

// Waits until `fd` reports one of `events` (poll flags). Fails with
// kPingerTimeout once `deadline` passes, with the context's error when it
// ends first, or with the poll error.
Status WaitFd(const ContextWaker& waker, int fd, short events, SteadyTime deadline);

// "<op>: <strerror(errno)>" for the current errno, keeping the number for
// permission checks.
Error ErrnoError(std::string_view op, int err);

// The errno value an error carries, or 0.
int ErrnoOf(const Error& err);

// Wall time now, in nanoseconds since the epoch (CLOCK_REALTIME, the clock of
// kernel receive timestamps).
int64_t WallNanos();

}  // namespace qel::anyping::detail
