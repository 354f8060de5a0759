// What the system's sleep watch shares with the power-state pollers.
#pragma once

#include <atomic>
#include <cstdint>

namespace qel::hardware {

// Written by the watch (on its own task) and by the pollers; every field is
// read and written atomically.
struct SleepNotices {
  // 1 from the notice that the system is about to sleep until the notice
  // that it woke, 0 otherwise. Written by the watch.
  std::atomic<int32_t> asleep{0};
  // "About to sleep" notices seen so far. The watch counts one before it
  // sets `asleep`.
  std::atomic<uint64_t> sleeps{0};
  // The count of `sleeps` when a poller last offered "sleep" to its reader.
  std::atomic<uint64_t> offered{0};
  // Power-state listenings running now. While there is one, the watch holds
  // a delay lock on sleep (where the system offers one) from each wake until
  // the sleep that follows has been offered, so that the reader sees it
  // before the machine suspends.
  std::atomic<int32_t> listeners{0};

  // Whether the latest sleep notice has been offered to a reader.
  bool SleepOffered() const { return offered.load() >= sleeps.load(); }
};

}  // namespace qel::hardware
