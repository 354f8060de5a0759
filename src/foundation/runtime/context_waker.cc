#include "foundation/runtime/context_waker.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace qel::runtime {

struct ContextWaker::OwnedFd {
  OwnedFd() = default;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd >= 0) close(fd);
  }
  int fd = -1;
};

ContextWaker::ContextWaker(const Context& ctx) : ctx_(ctx) {
  if (!ctx_.CanBeDone()) return;
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return;
  auto owned = std::make_shared<OwnedFd>();
  owned->fd = fd;
  fd_ = owned;
  reg_ = ctx_.OnDone([shared = fd_] {
    uint64_t one = 1;
    ssize_t n = write(shared->fd, &one, sizeof one);
    (void)n;
  });
}

ContextWaker::~ContextWaker() {
  // A callback removed here never runs and lets go of the descriptor with
  // the registration; one already running holds it until it returns.
  reg_.Remove();
}

int ContextWaker::fd() const { return fd_ ? fd_->fd : -1; }

}  // namespace qel::runtime
