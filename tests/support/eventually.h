// Eventually: the one way tests wait for a condition that another thread
// makes true (a server's counter, a file appearing, a task ending).
//
// Polls `cond` every `step` of real time until it holds or `limit` passes;
// returns whether it held. The limit is generous on purpose: it bounds a
// failing test, never a passing one, so a loaded machine only makes a test
// slower, not red. Time-based behaviour of our own code belongs on the
// manual clock instead; this is for waiting on real threads and peers.
#pragma once

#include <chrono>
#include <thread>
#include <utility>

namespace qel::testing {

template <class Cond>
bool Eventually(Cond&& cond, std::chrono::nanoseconds limit = std::chrono::seconds(20),
                std::chrono::nanoseconds step = std::chrono::milliseconds(1)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (std::forward<Cond>(cond)()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
}

}  // namespace qel::testing
