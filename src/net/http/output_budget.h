// The response bytes a whole server may hold for its clients at once.
//
// Each exchange bounds its own buffer; this bounds their sum, so that many
// clients that stop reading (or never open their HTTP/2 window) cannot make
// the server hold buffer after buffer. A handler's write takes room before
// buffering and the network side gives it back as it sends; a write that
// finds none left waits. Any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace qel::http::detail {

class OutputBudget {
 public:
  explicit OutputBudget(size_t limit) : limit_(limit == 0 ? 1 : limit) {}

  // Takes between 1 and `want` bytes of room, waiting while none is left;
  // 0 (nothing taken) once `give_up` holds. `give_up` is looked at again
  // whenever room comes back or Nudge is called.
  size_t Take(size_t want, const std::function<bool()>& give_up) {
    if (want == 0) return 0;
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return used_ < limit_ || give_up(); });
    if (used_ >= limit_) return 0;
    size_t n = std::min(want, limit_ - used_);
    used_ += n;
    return n;
  }

  // Takes `n` bytes of room without waiting, past the limit if need be: for
  // a handler that must never wait (it runs on the network thread, which is
  // what gives room back), whose response is small by contract.
  void Charge(size_t n) {
    if (n == 0) return;
    std::lock_guard lock(mu_);
    used_ += n;
  }

  // Gives back `n` bytes taken before.
  void Give(size_t n) {
    if (n == 0) return;
    {
      std::lock_guard lock(mu_);
      used_ -= std::min(n, used_);
    }
    cv_.notify_all();
  }

  // Makes waiters look at their give-up condition again.
  void Nudge() {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  }

  size_t Used() const {
    std::lock_guard lock(mu_);
    return used_;
  }

 private:
  const size_t limit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t used_ = 0;
};

}  // namespace qel::http::detail
