// The event loop of one QUIC endpoint: one UDP socket, one thread. Work for
// the loop (a PING, stream data, a close) is posted from other threads and
// runs on the loop thread, which is the only thread that touches the
// endpoint's ngtcp2/nghttp3 state.
#pragma once

#include <sys/socket.h>

#include <atomic>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/async/task_group.h"
#include "foundation/errors/error.h"

namespace qel::quic {

// A monotonic timestamp in nanoseconds, as ngtcp2 wants it.
uint64_t NowTs();

std::string FormatAddr(const sockaddr_storage& addr);

class UdpLoop {
 public:
  struct Handlers {
    // A datagram arrived from `from` (to the socket's local address) at
    // `arrived_at`: the kernel's receive stamp on the monotonic clock, not
    // the later moment the loop got around to reading it (the loop's own
    // reading when the socket gives no stamp).
    std::function<void(const uint8_t* data, size_t len, const sockaddr_storage& from,
                        socklen_t from_len, std::chrono::steady_clock::time_point arrived_at)>
        on_datagram;
    // Called after every wake-up: run timers, flush writes. Returns the next
    // expiry as a NowTs() value (UINT64_MAX: none).
    std::function<uint64_t()> on_tick;
    // The socket reported an error (e.g. ECONNREFUSED from an ICMP port
    // unreachable on a connected socket), on a receive or on a send. Called on
    // the loop thread between handler calls, never from inside Send.
    // Optional.
    std::function<void(int err)> on_socket_error;
  };

  // Takes ownership of `fd` (a bound UDP socket) and asks the kernel to stamp
  // what it receives. `stop_warning_after`: how
  // long Stop waits before it warns that the loop thread is still busy (it
  // then keeps waiting).
  UdpLoop(std::string name, int fd, Handlers handlers,
          std::chrono::nanoseconds stop_warning_after = std::chrono::seconds(5));
  // Stop().
  ~UdpLoop();

  // Starts the loop thread.
  Status Start();
  // Runs `fn` on the loop thread soon. False once the loop has stopped.
  bool Post(std::function<void()> fn);
  // Ends the loop and joins it; must not be called on the loop thread. Returns
  // only once the loop thread has ended, so the handlers and whatever they
  // capture may go right after: a handler still running past
  // `stop_warning_after` is logged and waited for.
  void Stop();
  // Stops from the loop thread itself: the loop ends after this wake-up.
  void StopSoon() { stopping_ = true; }
  bool OnLoopThread() const;

  // Sends one datagram (loop thread). A refused or dropped datagram is a lost
  // packet; an error the socket reports on it (a connected socket's pending
  // ICMP error) goes to on_socket_error after the current handler returns.
  void Send(const uint8_t* data, size_t len, const sockaddr* to, socklen_t to_len);

  int fd() const { return fd_; }

 private:
  Status Run();
  // Hands an error a Send met to on_socket_error (loop thread).
  void DeliverSendError();

  std::string name_;
  int fd_;
  int wake_fd_ = -1;
  Handlers handlers_;
  std::chrono::nanoseconds stop_warning_after_;
  int send_error_ = 0;  // loop thread
  std::mutex mu_;
  std::deque<std::function<void()>> posted_;
  bool stopped_ = false;
  bool stopping_ = false;
  std::unique_ptr<async::TaskGroup> group_;
  std::atomic<uint64_t> thread_id_{0};
};

}  // namespace qel::quic
