/*
 * Wraps std::thread creation so that a std::system_error from the constructor becomes an error
 * value, and keeps a process-wide count of successful starts.
 */
#include "foundation/runtime/thread.h"

#include <pthread.h>

#include <atomic>
#include <string>
#include <system_error>

namespace qel::runtime {
namespace {

std::atomic<uint64_t> started{0};
std::atomic<bool> fail_starts{false};

}  // namespace

Expected<std::thread> StartThread(std::string_view name, std::function<void()> fn) {
  if (fail_starts.load()) {
    return Unexpected(Error("cannot start thread: Resource temporarily unavailable"));
  }
  std::string short_name(name.substr(0, 15));
  try {
    // The name is captured as an owned string because the new thread may read it after the
    // caller's `name` view has died.
    std::thread t([short_name, fn = std::move(fn)] {
      pthread_setname_np(pthread_self(), short_name.c_str());
      fn();
    });
    // Reached only when the constructor did not throw, so failed starts are not counted.
    started.fetch_add(1, std::memory_order_relaxed);
    return t;
  } catch (const std::system_error& e) {
    return Unexpected(Error(std::string("cannot start thread: ") + e.what()));
  }
}

uint64_t ThreadsStarted() { return started.load(std::memory_order_relaxed); }

namespace testing {
void SetThreadStartsFail(bool fail) { fail_starts.store(fail); }
}  // namespace testing

}  // namespace qel::runtime
