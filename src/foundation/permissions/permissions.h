// The permissions state: whether the sensor may ask for the location
// permission and whether it may be active on the local network.
//
// One Policy exists per process when a host app decides these (created with
// both flags set); the command-line modes have none, and readers treat an
// absent policy as the zero State, which allows everything.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace qel::permissions {

struct State {
  // The network collectors do not ask for the location permission.
  bool DisableLocationRequest = false;
  // No activity on the local network (listeners, discovery, remote sessions,
  // bandwidth tests wait or withhold).
  bool DisableLocalNetwork = false;

  friend bool operator==(const State&, const State&) = default;
};

class Policy {
 public:
  explicit Policy(State initial);

  // A copy of the current state. Lock-free; any thread.
  State Get() const;
  // Replaces the state with a fresh copy, swapped in atomically; readers that
  // already loaded the previous state keep using it. Any thread.
  void Set(State state);

 private:
  // The two flags packed into one word: a state is small enough that the
  // atomic swap of a whole state is a single store.
  static uint8_t Pack(State s);
  static State Unpack(uint8_t bits);
  std::atomic<uint8_t> current_;
};

std::shared_ptr<Policy> NewPolicy(State initial);

// The state of a possibly absent policy: the zero State when absent.
State Get(const Policy* policy);
inline State Get(const std::shared_ptr<Policy>& policy) { return Get(policy.get()); }

}  // namespace qel::permissions
