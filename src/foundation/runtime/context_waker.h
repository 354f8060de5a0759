// A descriptor that turns readable once a context is done, for code that
// blocks in poll() on sockets and must also end as soon as its caller's
// context does.
#pragma once

#include <memory>

#include "foundation/runtime/context.h"

namespace qel::runtime {

// An eventfd that becomes readable once `ctx` is done. Made per blocking
// operation (one ping, one transfer). The descriptor is shared with the
// context's done-callback and closed by whichever of the two lets go last, so
// a callback still running on the cancelling thread never writes into a
// descriptor the process reused.
//
// fd() is -1 when the context can never be done, or when no eventfd could be
// made; waiters then look at the context between bounded waits.
// Any thread may read fd() and context(); one owner destroys it.
class ContextWaker {
 public:
  explicit ContextWaker(const Context& ctx);
  ~ContextWaker();
  ContextWaker(const ContextWaker&) = delete;
  ContextWaker& operator=(const ContextWaker&) = delete;

  const Context& context() const { return ctx_; }
  int fd() const;

 private:
  struct OwnedFd;
  Context ctx_;
  std::shared_ptr<const OwnedFd> fd_;
  CallbackRegistration reg_;
};

}  // namespace qel::runtime
