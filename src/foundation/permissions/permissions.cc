/*
 * Keeps both permission flags in one atomic byte, so a reader cannot see one flag from an old
 * state and the other from a new one.
 */
#include "foundation/permissions/permissions.h"

namespace qel::permissions {

uint8_t Policy::Pack(State s) {
  return static_cast<uint8_t>((s.DisableLocationRequest ? 1 : 0) | (s.DisableLocalNetwork ? 2 : 0));
}

State Policy::Unpack(uint8_t bits) { return State{(bits & 1) != 0, (bits & 2) != 0}; }

Policy::Policy(State initial) : current_(Pack(initial)) {}

State Policy::Get() const { return Unpack(current_.load(std::memory_order_acquire)); }

// The release store pairs with the acquire load in Get.
void Policy::Set(State state) { current_.store(Pack(state), std::memory_order_release); }

std::shared_ptr<Policy> NewPolicy(State initial) { return std::make_shared<Policy>(initial); }

State Get(const Policy* policy) { return policy ? policy->Get() : State{}; }

}  // namespace qel::permissions
