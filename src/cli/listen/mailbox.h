// Mailbox: messages handed from worker tasks to the loop thread, with an
// eventfd the loop waits on beside the terminal. Any thread may Post; one
// thread Takes.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <mutex>

namespace qel::listen {

template <class T>
class Mailbox {
 public:
  Mailbox() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Mailbox() {
    if (fd_ >= 0) close(fd_);
  }
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;

  void Post(T item) {
    {
      std::lock_guard lock(mu_);
      items_.push_back(std::move(item));
    }
    const uint64_t one = 1;
    (void)!write(fd_, &one, sizeof one);
  }
  // Everything posted so far, oldest first; clears the wake-up.
  std::deque<T> Take() {
    uint64_t n;
    (void)!read(fd_, &n, sizeof n);
    std::lock_guard lock(mu_);
    return std::exchange(items_, {});
  }
  int Fd() const { return fd_; }

 private:
  int fd_;
  std::mutex mu_;
  std::deque<T> items_;
};

}  // namespace qel::listen
