// Kernel receive stamps are taken on arrival only once the host has turned
// stamping on, which the kernel does a moment after the first socket asks
// for it (deferred work); until then a datagram is stamped when it is read.
// Tests that hold a stamp against the moment of sending wait for that here.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "foundation/netstamp/netstamp.h"

namespace qel::testing {

// Keeps a stamping socket open (so the host keeps stamping on) and waits
// until a loopback datagram is stamped well before it is read. False when
// that never happens within about a second.
class ReceiveStampsOn {
 public:
  ReceiveStampsOn() {
    rx_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    tx_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (rx_ < 0 || tx_ < 0 || !netstamp::EnableReceiveStamps(rx_)) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(rx_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        getsockname(rx_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    for (int i = 0; i < 200 && !on_; ++i) {
      if (sendto(tx_, "x", 1, 0, reinterpret_cast<sockaddr*>(&addr), len) != 1) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      char buf[8];
      iovec iov{buf, sizeof buf};
      alignas(cmsghdr) char control[netstamp::kControlSpace];
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      if (recvmsg(rx_, &msg, 0) != 1) return;
      const int64_t read_at = netstamp::WallNanos();
      on_ = read_at - netstamp::KernelReceiveStamp(msg) >= 2'000'000;
    }
  }
  ~ReceiveStampsOn() {
    if (rx_ >= 0) close(rx_);
    if (tx_ >= 0) close(tx_);
  }
  ReceiveStampsOn(const ReceiveStampsOn&) = delete;
  ReceiveStampsOn& operator=(const ReceiveStampsOn&) = delete;

  bool ok() const { return on_; }

 private:
  int rx_ = -1;
  int tx_ = -1;
  bool on_ = false;
};

}  // namespace qel::testing
