// What one lag measurement reports, and the callbacks it reports through.
//
// A lag measurement sends a probe, and re-sends it at growing intervals while
// no answer has come; its lag is the time from its start to the first
// answer. LagCallbacks carries six optional callbacks; each call runs as a
// short task of its own on the default executor, so the callbacks of one
// measurement run concurrently and in no guaranteed order (an OnPingRecv may
// run after its measurement's OnLagEnd). Callback functions must be safe to
// call from several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "foundation/errors/error.h"
#include "foundation/runtime/clock.h"
#include "foundation/runtime/context.h"
#include "probes/anyping/pinger.h"

namespace qel::anyping {

// "measurement could not be completed results inconclusive": the measurement
// ended for a reason that says nothing about the network (the HTTP/3
// pinger's connection was recycled, say). A LagResult carrying it never
// reaches onLagEnd. Compare with Is(err, kInconclusive).
extern const Error kInconclusive;

// The outcome of one lag measurement.
struct LagResult {
  uint32_t LagID = 0;
  runtime::WallTime StartTS;
  // The lag, at most the measurement's maximum.
  std::chrono::nanoseconds Lag{0};
  // The ping whose result ended the measurement; none when none did.
  std::optional<uint32_t> SuccessfulPingID;
  // Re-sends before that result.
  int RetryCount = 0;
  // kPingerTimeout when the lag reached the maximum; kInconclusive, or none.
  std::optional<Error> Err;

  // True when the measurement ran into its maximum lag (Err is "pinger
  // timeout").
  bool TimedOut() const { return Err && Is(*Err, kPingerTimeout); }
};

// The outcome of one ping within a measurement.
struct ActionPingResult {
  uint32_t PingID = 0;  // for the HTTP/3 pinger: the QUIC packet number
  uint32_t LagID = 0;
  runtime::WallTime StartTS;        // when the ping was sent
  std::chrono::nanoseconds RTT{0};  // 0 when it failed
  // How long after the measurement's first send this ping was sent.
  std::chrono::nanoseconds AccumulatedDelay{0};
  std::optional<qel::Error> Error;
};

using OnLagStartType = std::function<void(uint32_t lag_id)>;
using OnLagEndType = std::function<void(const LagResult&)>;
using OnActionPingStartType = std::function<void(uint32_t ping_id, uint32_t lag_id)>;
using OnActionPingEndType = std::function<void(const ActionPingResult&)>;

// Six optional callbacks; a plain value, cheap to copy (the functions are
// shared by copies). The On* members call the matching callback as a task of
// its own and return at once; an empty callback makes them do nothing.
class LagCallbacks {
 public:
  LagCallbacks() = default;
  LagCallbacks(OnLagStartType on_lag_start, OnLagEndType on_lag_end, OnPingLostType on_ping_lost,
               OnPingRecvType on_ping_recv, OnActionPingStartType on_action_ping_start,
               OnActionPingEndType on_action_ping_end);

  // Copies with one callback set.
  LagCallbacks WithLagEnd(OnLagEndType fn) const;
  LagCallbacks WithPingLost(OnPingLostType fn) const;
  LagCallbacks WithPingRecv(OnPingRecvType fn) const;

  void OnLagStart(uint32_t lag_id) const;
  // Nothing is called for a result whose Err is kInconclusive.
  void OnLagEnd(const LagResult& result) const;
  void OnPingLost(std::chrono::nanoseconds waited) const;
  void OnPingRecv(std::chrono::nanoseconds rtt) const;
  void OnActionPingStart(uint32_t ping_id, uint32_t lag_id) const;
  void OnActionPingEnd(const ActionPingResult& result) const;

 private:
  std::shared_ptr<const OnLagStartType> on_lag_start_;
  std::shared_ptr<const OnLagEndType> on_lag_end_;
  std::shared_ptr<const OnPingLostType> on_ping_lost_;
  std::shared_ptr<const OnPingRecvType> on_ping_recv_;
  std::shared_ptr<const OnActionPingStartType> on_action_ping_start_;
  std::shared_ptr<const OnActionPingEndType> on_action_ping_end_;
};

// A pinger that measures lag with its own re-sending (the HTTP/3 pinger,
// whose QUIC connection re-sends by itself). The lag meter asks it for the
// whole measurement at once instead of re-sending plain pings. Any thread.
class PingerWithResend {
 public:
  virtual ~PingerWithResend() = default;
  virtual void EnablePacketLogging() = 0;
  // One whole lag measurement, reporting per-packet results through
  // `callbacks`; ends with its own result or at `max_lag`.
  virtual LagResult PingWithResend(const runtime::Context& ctx, uint32_t lag_id,
                                   runtime::WallTime start, std::chrono::nanoseconds max_lag,
                                   const LagCallbacks& callbacks) = 0;
  // Every packet answered or lost from now on reaches these (replacing an
  // earlier subscription); Unsubscribe ends it.
  virtual void SubscribePacketEvents(OnPingRecvType on_recv, OnPingLostType on_lost) = 0;
  virtual void UnsubscribePacketEvents() = 0;
};

// A lag meter's current target.
struct PingerInfo {
  PingProtocol Protocol;
  std::string Address;
  int IPVersion = 0;

  // "<protocol>://<address>".
  std::string URL() const { return Protocol + "://" + Address; }
};

}  // namespace qel::anyping
