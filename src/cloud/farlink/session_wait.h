// Waiting for the first of several contexts to end: the farlink waits (a
// limit on the clock, the caller's context, a state reached) are all
// contexts.
//
// Threads: any.
#pragma once

#include <initializer_list>
#include <vector>

#include "foundation/runtime/context.h"

namespace qel::farlink {

// Blocks until one of `contexts` is done.
inline void WaitForAny(std::initializer_list<runtime::Context> contexts) {
  auto [any, cancel] = runtime::WithCancel(runtime::Background());
  std::vector<runtime::CallbackRegistration> regs;
  for (const auto& c : contexts) regs.push_back(c.OnDone(cancel));
  any.Wait();
  for (auto& r : regs) r.Remove();
  cancel();
}

}  // namespace qel::farlink
