#include "net/quic/udp_loop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "foundation/log/log.h"
#include "foundation/netstamp/netstamp.h"

namespace qel::quic {

uint64_t NowTs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

std::string FormatAddr(const sockaddr_storage& addr) {
  char host[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (addr.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  return "";
}

UdpLoop::UdpLoop(std::string name, int fd, Handlers handlers,
                 std::chrono::nanoseconds stop_warning_after)
    : name_(std::move(name)),
      fd_(fd),
      handlers_(std::move(handlers)),
      stop_warning_after_(stop_warning_after) {}

UdpLoop::~UdpLoop() {
  Stop();
  if (fd_ >= 0) close(fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
}

Status UdpLoop::Start() {
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) return Unexpected(std::string("eventfd: ") + std::strerror(errno));
  // Without stamps the loop's own readings stand in; nothing else changes.
  (void)netstamp::EnableReceiveStamps(fd_);
  group_ = std::make_unique<async::TaskGroup>(name_);
  group_->Run(name_, [this] { return Run(); });
  return Ok();
}

bool UdpLoop::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    posted_.push_back(std::move(fn));
  }
  uint64_t one = 1;
  [[maybe_unused]] auto n = write(wake_fd_, &one, sizeof one);
  return true;
}

void UdpLoop::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_ && !group_) return;
    stopped_ = true;
  }
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] auto n = write(wake_fd_, &one, sizeof one);
  }
  if (group_) {
    if (auto report = group_->Stop(stop_warning_after_); !report.Ok()) {
      log::Warn("UDP loop did not stop in time", {{"loop", name_}});
      // The loop runs handlers that use this object and their owner's state:
      // neither may go before it ends.
      while (!group_->Wait(std::chrono::seconds(1))) {
      }
    }
    group_.reset();
  }
}

bool UdpLoop::OnLoopThread() const {
  return thread_id_.load() == uint64_t(pthread_self());
}

void UdpLoop::Send(const uint8_t* data, size_t len, const sockaddr* to, socklen_t to_len) {
  for (;;) {
    ssize_t n = sendto(fd_, data, len, 0, to, to_len);
    if (n >= 0) return;
    if (errno == EINTR) continue;
    // A connected socket reports the ICMP error of an earlier datagram on
    // the next send, and the kernel forgets it then: keep it for the owner,
    // or a closed port would be noticed only at a later retransmission.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS && send_error_ == 0) {
      send_error_ = errno;
    }
    return;
  }
}

void UdpLoop::DeliverSendError() {
  if (send_error_ == 0) return;
  const int err = send_error_;
  send_error_ = 0;
  if (handlers_.on_socket_error) handlers_.on_socket_error(err);
}

Status UdpLoop::Run() {
  thread_id_ = uint64_t(pthread_self());
  uint8_t buf[65536];
  // The last moment the socket was found empty: whatever is read later
  // arrived after it, whatever the wall clock (and so the kernel's stamps)
  // did meanwhile.
  auto empty_at = std::chrono::steady_clock::now();
  uint64_t expiry = handlers_.on_tick();
  DeliverSendError();
  for (;;) {
    std::deque<std::function<void()>> work;
    {
      std::lock_guard lock(mu_);
      if (stopped_) break;
      work.swap(posted_);
    }
    for (auto& fn : work) fn();
    if (!work.empty()) expiry = handlers_.on_tick();
    DeliverSendError();
    if (stopping_) break;
    // Timers are kept to the nanosecond (ppoll): on loopback an ACK or probe
    // a millisecond late would be most of the round trip.
    uint64_t wait_ns = 1000000000;
    if (expiry != UINT64_MAX) {
      const uint64_t now = NowTs();
      wait_ns = expiry <= now ? 0 : std::min<uint64_t>(expiry - now, wait_ns);
    }
    timespec ts{time_t(wait_ns / 1000000000), long(wait_ns % 1000000000)};
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int rc = ppoll(fds, 2, &ts, nullptr);
    if (rc < 0 && errno != EINTR) return Unexpected(std::string("poll: ") + std::strerror(errno));
    if (rc > 0 && (fds[1].revents & POLLIN)) {
      uint64_t v;
      [[maybe_unused]] auto n = read(wake_fd_, &v, sizeof v);
    }
    if (rc > 0 && (fds[0].revents & (POLLIN | POLLERR))) {
      for (int i = 0; i < 64; ++i) {
        sockaddr_storage from{};
        iovec iov{buf, sizeof buf};
        alignas(cmsghdr) char control[netstamp::kControlSpace];
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const auto before = std::chrono::steady_clock::now();
        ssize_t n = recvmsg(fd_, &msg, MSG_DONTWAIT);
        if (n < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK) empty_at = before;
          if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR &&
              handlers_.on_socket_error) {
            handlers_.on_socket_error(errno);
          }
          break;
        }
        const auto seen = std::chrono::steady_clock::now();
        const auto arrived_at = netstamp::ArrivalTime(netstamp::KernelReceiveStamp(msg), seen,
                                                      netstamp::WallNanos(), empty_at);
        handlers_.on_datagram(buf, size_t(n), from, msg.msg_namelen, arrived_at);
      }
    }
    expiry = handlers_.on_tick();
    DeliverSendError();
    if (stopping_) break;
  }
  // Work posted before the loop noticed its end still runs (it finds the
  // connection over); nothing is accepted after.
  std::deque<std::function<void()>> rest;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    rest.swap(posted_);
  }
  for (auto& fn : rest) fn();
  return Ok();
}

}  // namespace qel::quic
