// A pool of pingers built from pinger URLs, sorted into primary and
// secondary targets, with per-target skip marks, that yields the ranked
// candidates of a prioritized race.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/runtime/clock.h"
#include "probes/anyping/pinger.h"
#include "probes/anyping/selection/selection.h"

namespace qel::anyping {

// "primary" or "secondary".
using SelectionType = std::string;
inline constexpr std::string_view kPrimary = "primary";
inline constexpr std::string_view kSecondary = "secondary";

struct PooledPinger {
  SelectionType Type;
  bool SkipNextSelection = false;
  runtime::WallTime SkipUntil{};  // the zero time: no bound
  std::shared_ptr<Pinger> pinger;
};

class PingerPool {
 public:
  // Builds each URL in order with NewPingerFromURL; the first failure is
  // returned. Keys are "<protocol>://<address>"; a later URL with the same
  // key replaces the earlier. Then SetInitialTypes. `clock` gives the time
  // that skip-until marks are compared with.
  static Expected<std::shared_ptr<PingerPool>> New(const std::vector<std::string>& urls,
                                                   std::vector<Option> options = {},
                                                   const runtime::Clock& clock = runtime::RealClock());
  // The same over pingers already built (keys from their protocol and address).
  static std::shared_ptr<PingerPool> FromPingers(const std::vector<std::shared_ptr<Pinger>>& pingers,
                                                 const runtime::Clock& clock = runtime::RealClock());

  // "https" pingers become secondary, every other one primary.
  void SetInitialTypes();
  // Skip marks for the pinger under `key`; an unknown key changes nothing.
  void SetSkipUntil(const std::string& key, runtime::WallTime t);
  void SetSkipNext(const std::string& key);
  void ResetSkipNext(const std::string& key);
  // SetInitialTypes, and every skip mark cleared.
  void Reset();

  // Races the eligible pingers (a skip-next mark is consumed here; a
  // skip-until later than now leaves one out) with PrioritizedPingerSelection
  // and returns the ranked results, or null (logged) when the race failed or
  // had nothing to race. The pool lock is not held during the race. The
  // race's tasks belong to the pool's own group: the ones still pinging
  // after the call are joined when the pool goes.
  std::shared_ptr<SelectionCandidates> Candidates(const runtime::Context& ctx);

  // One result per pinger (pinger only), highest priority first.
  std::shared_ptr<SelectionCandidates> DefaultCandidates() const;

  // A copy of the table, for inspection.
  std::map<std::string, PooledPinger> Pingers() const;

  std::chrono::nanoseconds PingerSelectionCutoff = std::chrono::milliseconds(400);
  std::chrono::nanoseconds PingerSelectionTimeout = std::chrono::seconds(2);

 private:
  explicit PingerPool(const runtime::Clock& clock) : clock_(clock) {}
  void SetInitialTypesLocked();

 public:
  // Stops the race tasks still running; warns and waits when they outlast
  // the stop deadline (they end with their pings' timeouts).
  ~PingerPool();

 private:

  runtime::Clock clock_;
  mutable std::mutex mu_;
  std::map<std::string, PooledPinger> pingers_;  // guarded by mu_
  async::TaskGroup tasks_{"pinger-pool"};
};

// PingerPool::New.
inline Expected<std::shared_ptr<PingerPool>> NewPingerPool(
    const std::vector<std::string>& urls, std::vector<Option> options = {},
    const runtime::Clock& clock = runtime::RealClock()) {
  return PingerPool::New(urls, std::move(options), clock);
}

}  // namespace qel::anyping
