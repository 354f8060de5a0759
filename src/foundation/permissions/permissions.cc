#include "foundation/permissions/permissions.h"

namespace qel::permissions {

Policy::Policy(State initial) : current_(std::make_shared<const State>(initial)) {}

State Policy::Get() const {
  auto s = current_.load();
  return s ? *s : State{};
}

void Policy::Set(State state) { current_.store(std::make_shared<const State>(state)); }

std::shared_ptr<Policy> NewPolicy(State initial) { return std::make_shared<Policy>(initial); }

State Get(const Policy* policy) { return policy ? policy->Get() : State{}; }

}  // namespace qel::permissions
