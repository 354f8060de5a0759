/*
 * Works off a queue of closures on the thread that calls Run. Started, Finished and Quit only
 * append to it, so the flags and the exit code belong to that one thread and need no lock; the
 * mutex guards the queue alone. A closure ends the loop through Terminate, which Run notices
 * before it would wait again.
 */
#include "cli/apphost/headless_native_side.h"

#include <cstdio>

#include "cli/apphost/sensor_control.h"
#include "foundation/log/log.h"

namespace qel::apphost {

int HeadlessNativeSide::Run(const LaunchFlags& flags) {
  running_ = true;
  qel_start_sensor();
  qel_set_local_network_activity_allowed(flags.defer_introduction ? 0 : 1);
  while (running_) {
    std::function<void()> next;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !queue_.empty(); });
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    // Called with the lock released, so that a closure can itself post without deadlocking.
    next();
  }
  return code_;
}

void HeadlessNativeSide::Started() {
  Post([this] {
    started_ = true;
    log::Info("Qel Sensor is running.");
  });
}

void HeadlessNativeSide::Finished(int code) {
  Post([this, code] {
    if (code != 0) {
      std::fputs("Qel could not start; see the user's Qel logs.\n", stderr);
      Terminate(code);
      return;
    }
    finished_ = true;
    Terminate(0);
  });
}

void HeadlessNativeSide::Quit() {
  Post([this] {
    if (finished_) {
      Terminate(code_);
      return;
    }
    if (terminating_) return;
    terminating_ = true;
    qel_request_stop();
  });
}

void HeadlessNativeSide::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(fn));
  }
  cv_.notify_one();
}

void HeadlessNativeSide::Terminate(int code) {
  code_ = code;
  running_ = false;
}

}  // namespace qel::apphost
