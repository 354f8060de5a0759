// The callbacks the lag tracer calls per packet. The results they carry
// (LagResult, ActionPingResult) are the lag meter's, in lag_callbacks.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "probes/anyping/lag/lag_callbacks.h"

namespace qel::anyping {

// The per-packet callbacks of one measurement; either may be empty. They are
// called on the QUIC event path, so they must return at once (hand the work
// to a task or the executor).
struct LagActionCallbacks {
  OnActionPingStartType on_action_ping_start;
  OnActionPingEndType on_action_ping_end;
};

}  // namespace qel::anyping
