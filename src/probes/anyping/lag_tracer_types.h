// What one lag measurement reports: its result, the result of each packet
// that served it, and the callbacks the lag tracer calls per packet.
//
// The lag meter shares these types; until it lands, the HTTP/3 pinger takes
// the two per-packet callbacks directly.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "foundation/errors/error.h"
#include "foundation/runtime/clock.h"

namespace qel::anyping {

// "measurement could not be completed results inconclusive": the measurement
// ended for a reason that says nothing about the network (the connection was
// recycled or closed by the peer, a packet carried no usable number). Compare
// with Is(err, kInconclusive).
extern const Error kInconclusive;

// The outcome of one lag measurement.
struct LagResult {
  uint32_t LagID = 0;
  runtime::WallTime StartTS;
  std::chrono::nanoseconds Lag{0};
  // The packet whose acknowledgement ended the measurement; none when none did.
  std::optional<uint32_t> SuccessfulPingID;
  int RetryCount = 0;
  std::optional<Error> Err;
};

// The outcome of one packet within a measurement.
struct ActionPingResult {
  uint32_t PingID = 0;  // the QUIC packet number
  uint32_t LagID = 0;
  runtime::WallTime StartTS;  // when the packet was sent
  std::chrono::nanoseconds RTT{0};  // 0 when it failed
  std::chrono::nanoseconds AccumulatedDelay{0};  // since the measurement's first packet
  std::optional<qel::Error> Error;
};

using OnActionPingStartType = std::function<void(uint32_t ping_id, uint32_t lag_id)>;
using OnActionPingEndType = std::function<void(const ActionPingResult&)>;

// The per-packet callbacks of one measurement; either may be empty. They are
// called on the QUIC event path, so they must return at once (hand the work
// to a task or the executor).
struct LagActionCallbacks {
  OnActionPingStartType on_action_ping_start;
  OnActionPingEndType on_action_ping_end;
};

}  // namespace qel::anyping
