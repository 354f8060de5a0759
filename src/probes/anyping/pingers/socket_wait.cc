/*
 * Waits for a socket until a deadline or a cancellation, and times replies on two clocks. A
 * SendStamp taken at the send goes into RoundTrip together with the moment the reply was seen and
 * the kernel's stamp. Errno values travel inside the errors, so that ErrnoOf can read them back.
 */
#include "probes/anyping/pingers/socket_wait.h"

#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "probes/anyping/pinger.h"

namespace qel::anyping::detail {
namespace {

class ErrnoErrorImpl final : public ErrorImpl {
 public:
  ErrnoErrorImpl(std::string message, int err) : message_(std::move(message)), errno_(err) {}
  std::string Message() const override { return message_; }
  std::string TypeName() const override { return "*os.SyscallError"; }
  int err() const { return errno_; }

 private:
  std::string message_;
  int errno_;
};

}  // namespace

Status WaitFd(const ContextWaker& waker, int fd, short events, SteadyTime deadline) {
  for (;;) {
    if (auto e = waker.context().Err()) return Unexpected(*e);
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return Unexpected(kPingerTimeout);
    // Rounded up, because 0.3 ms left would otherwise become 0, and poll would return at once and
    // spin until the deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd fds[2] = {{fd, events, 0}, {waker.fd(), POLLIN, 0}};
    int n = poll(fds, waker.fd() >= 0 ? 2 : 1, static_cast<int>(std::min<int64_t>(left, 1 << 30)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(ErrnoError("poll", errno));
    }
    if (n == 0) continue;
    // Error and hang-up flags count as ready too, so the next call on the socket reports them. If
    // just the waker fired, the loop goes round and the context is checked again at the top.
    if (fds[0].revents != 0) return Ok();
  }
}

Error ErrnoError(std::string_view op, int err) {
  std::string message(op);
  message += ": ";
  message += std::strerror(err);
  return Error(std::make_shared<ErrnoErrorImpl>(std::move(message), err));
}

int ErrnoOf(const Error& err) {
  const auto* e = As<ErrnoErrorImpl>(err);
  return e == nullptr ? 0 : e->err();
}

SendStamp StampNow() {
  SendStamp s;
  s.wall_ns = WallNanos();
  s.steady = std::chrono::steady_clock::now();
  return s;
}

std::chrono::nanoseconds RoundTrip(const SendStamp& sent, int64_t kernel_rx_wall_ns,
                                   SteadyTime seen) {
  const auto steady = std::max(std::chrono::duration_cast<std::chrono::nanoseconds>(seen - sent.steady),
                               std::chrono::nanoseconds(0));
  if (kernel_rx_wall_ns == 0) return steady;
  const std::chrono::nanoseconds kernel(kernel_rx_wall_ns - sent.wall_ns);
  // With 12 ms measured up to seen, a kernel time of 11 ms is returned, but one of 3600 s or -5 ms
  // gives 12 ms.
  if (kernel <= std::chrono::nanoseconds(0) || kernel > steady) return steady;
  return kernel;
}

}  // namespace qel::anyping::detail
